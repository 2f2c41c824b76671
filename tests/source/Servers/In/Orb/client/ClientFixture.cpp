/*
 * LayeredObject answers a read with its tag when the attribute is in its own list and with
 * CFX_E_NOATTRIBUTE otherwise, so a test can tell from the value whether object or class supplied
 * it. ClientTest stacks the expert registrar, the base fixture's configuration and a facade in
 * that order, and takes them down in reverse, checking at each stage that no reference is left
 * over. The free functions look inside a wrapper or turn the trace output of a call into
 * comparable lines.
 */
#include "tests/source/Servers/In/Orb/client/ClientFixture.h"

#include <algorithm>
#include <regex>

#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientObject.h"
#include "source/Servers/In/Orb/config/CcfxCfgSmartObject.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "support/Tracer.h"

namespace cfxtest {

namespace {

// One count for all layered objects, checked in TearDown. It is a plain int, so they must not be
// made or destroyed on several threads at once.
int& LiveLayered() {
  static int live = 0;
  return live;
}

// An attribute enumerator over a fixed list.
class ListedAttributes final : public IcfxEnumAttributeID {
 public:
  // Holds its own list, so the enumerator stays usable after the object it came from is gone.
  explicit ListedAttributes(std::vector<cfxAttributeID> ids) : ids_(std::move(ids)) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override {
    const uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }
  // With three IDs and a count of 2, the first call gives two and S_OK, the second gives one and
  // S_FALSE, and further ones give none and S_FALSE.
  HRESULT Next(uint32_t count, cfxAttributeID* ids, uint32_t* fetched) override {
    uint32_t n = 0;
    for (; n < count && next_ < ids_.size(); ++n) ids[n] = ids_[next_++];
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(uint32_t) override { return E_NOTIMPL; }
  HRESULT Reset() override { return E_NOTIMPL; }
  HRESULT Clone(IcfxEnumAttributeID**) override { return E_NOTIMPL; }

 private:
  std::vector<cfxAttributeID> ids_;
  size_t next_ = 0;
  uint32_t references_ = 1;
};

}  // namespace

// ---- LayeredObject

LayeredObject::LayeredObject(int32_t tag, std::vector<cfxAttributeID> attributes, LayeredObject* klass)
    : tag_(tag), attributes_(std::move(attributes)), class_(klass) {
  ++LiveLayered();
  // This is a reference of the object's own; whoever created the class still has to release
  // theirs.
  if (class_ != nullptr) class_->AddRef();
}

LayeredObject::~LayeredObject() {
  // No reference was added when a test filled the vector, so putting an object there hands over
  // the caller's reference. Entries must not be null.
  for (IcfxObject* reference : references) reference->Release();
  if (class_ != nullptr) class_->Release();
  --LiveLayered();
}

int LayeredObject::Live() { return LiveLayered(); }

uint32_t LayeredObject::Release() {
  const uint32_t left = --references_;
  if (left == 0) delete this;
  return left;
}

// One pointer can serve all three IDs because the object has a single base. The client wrapper's
// ID is refused, which makes IsClientObject false for a bare layered object.
HRESULT LayeredObject::QueryInterface(REFIID iid, void** out) {
  *out = nullptr;
  if (!cfxIsEqualGuid(iid, IID_IUnknown) && !cfxIsEqualGuid(iid, IID_IcfxObject) &&
      !cfxIsEqualGuid(iid, IID_IcfxClass))
    return E_NOINTERFACE;
  *out = static_cast<IcfxClass*>(this);
  AddRef();
  return S_OK;
}

// The ID depends on the tag alone: tag 1 gives Letter('B'), and two objects with the same tag
// share an ID.
HRESULT LayeredObject::GetID(cfxID* out) {
  *out = Letter(static_cast<char>('A' + tag_));
  return S_OK;
}

HRESULT LayeredObject::GetClass(IcfxClass** out) {
  if (class_ == nullptr) return E_FAIL;
  class_->AddRef();
  *out = class_;
  return S_OK;
}

HRESULT LayeredObject::EnumAttributes(IcfxEnumAttributeID** out) {
  *out = new ListedAttributes(attributes_);
  return S_OK;
}

// Looks at the object's own list only and never asks the class, so any fallback to the class has
// to come from the caller.
bool LayeredObject::Has(cfxAttributeID id) const {
  return std::find(attributes_.begin(), attributes_.end(), id) != attributes_.end();
}

// Serves the array getters. None of them writes to the buffer, so the count must not be used to
// read elements from it.
HRESULT LayeredObject::Count(cfxAttributeID id, uint32_t* count) {
  if (!Has(id)) return CFX_E_NOATTRIBUTE;
  *count = static_cast<uint32_t>(tag_);
  return S_OK;
}

HRESULT LayeredObject::GetI32(cfxAttributeID id, int32_t* out) {
  if (!Has(id)) return CFX_E_NOATTRIBUTE;
  *out = tag_;
  return S_OK;
}
HRESULT LayeredObject::GetU32(cfxAttributeID id, uint32_t* out) {
  if (!Has(id)) return CFX_E_NOATTRIBUTE;
  *out = static_cast<uint32_t>(tag_);
  return S_OK;
}
HRESULT LayeredObject::GetF64(cfxAttributeID id, double* out) {
  if (!Has(id)) return CFX_E_NOATTRIBUTE;
  *out = tag_;
  return S_OK;
}
HRESULT LayeredObject::GetGuid(cfxAttributeID id, GUID* out) {
  if (!Has(id)) return CFX_E_NOATTRIBUTE;
  *out = GUID{static_cast<uint32_t>(tag_), 0, 0, {}};
  return S_OK;
}
// The text is a new allocation that passes to the caller; tag 2 reads as "2".
HRESULT LayeredObject::GetString(cfxAttributeID id, wchar_t** out) {
  if (!Has(id)) return CFX_E_NOATTRIBUTE;
  *out = cfxCopyString(std::to_wstring(tag_).c_str());
  return S_OK;
}
HRESULT LayeredObject::GetBlob(cfxAttributeID id, IcfxBlob** out) {
  if (!Has(id)) return CFX_E_NOATTRIBUTE;
  *out = new FakeBlob(bytes, false, blobCalls);
  return S_OK;
}

HRESULT LayeredObject::GetReference(cfxAttributeID id, IcfxObject** out) {
  if (!Has(id)) return CFX_E_NOATTRIBUTE;
  // S_FALSE leaves the output as it was, so a caller has to initialise it.
  if (references.empty()) return S_FALSE;
  references[0]->AddRef();
  *out = references[0];
  return S_OK;
}

HRESULT LayeredObject::GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer,
                                         uint32_t* count) {
  if (!Has(id)) return CFX_E_NOATTRIBUTE;
  // A capacity of zero asks for the size: no reference is added and the buffer is not touched.
  // Otherwise a short buffer is filled without any sign of the rest: three references and a
  // capacity of 2 give a count of 2 and S_OK.
  if (capacity == 0) {
    *count = static_cast<uint32_t>(references.size());
    return S_OK;
  }
  uint32_t n = 0;
  for (; n < capacity && n < references.size(); ++n) {
    references[n]->AddRef();
    buffer[n] = references[n];
  }
  *count = n;
  return S_OK;
}

// ---- ClientTest

void ClientTest::SetUp() {
  IcfxRegistrar* catalogue = CatalogueRegistrar();
  // A failure here leaves SetUp at once, but TearDown still runs; that is why it tests the facade
  // and the registrar for null.
  ASSERT_NE(catalogue, nullptr) << "the catalogue's registrar cannot be made";
  // ServerRegistrar returns this pointer, so it is set before the base fixture's SetUp.
  experts = new ExpertRegistrar(catalogue);
  experts->words[catalogue::kObjectPciBus].notify = 1;
  ConfigTest::SetUp();
  // Needs the configuration, so it comes after the base SetUp.
  facade = MakeFacade();
  client = facade;
  clientFast = facade;
}

void ClientTest::TearDown() {
  if (facade != nullptr) {
    // The facade holds the configuration, so it has to go before the base TearDown checks the
    // server's references. Zero also shows that no wrapper still holds the facade.
    EXPECT_EQ(facade->Release(), 0u) << "the facade is still held";
  }
  facade = nullptr;
  EXPECT_EQ(LayeredObject::Live(), 0) << "a layered object is still held";
  ConfigTest::TearDown();
  if (experts != nullptr) {
    // Checked after the base TearDown, when only the reference the registrar was created with
    // should remain; it is then deleted directly.
    EXPECT_EQ(experts->refs, 1) << "registrar references do not balance";
    delete experts;
  }
  EXPECT_EQ(script.alive, 0) << "experts left alive";
}

CcfxInProcessClientCfg* ClientTest::MakeFacade(const cfxStartupOptions* options) {
  // Adds a reference for the facade to hold, so that its release does not use up the fixture's
  // own.
  static_cast<IcfxConfiguration3*>(configuration)->AddRef();
  // Starts as a failure, so a constructor that never reports a result fails the check below. That
  // check does not stop the test, and the facade is returned either way.
  HRESULT made = E_FAIL;
  auto* f = new CcfxInProcessClientCfg(options, configuration, made);
  EXPECT_EQ(made, S_OK);
  return f;
}

cfxID ClientTest::NewObject(int32_t classID) {
  IcfxObject* object = Create(classID);
  // The ID is read while the reference from Create is still held; after the release the caller has
  // only the ID.
  const cfxID id = IdOf(object);
  object->Release();
  return id;
}

cfxID ClientTest::StoredObject(int32_t classID) {
  const cfxID id = NewObject(classID);
  EXPECT_EQ(config->Commit(0, nullptr), S_OK);
  return id;
}

bool ClientTest::Delivered() {
  return WaitUntil([&] {
    // Taken anew at each poll and dropped in between, so that a thread needing the lock to finish
    // the delivery can get it.
    const CcfxOrbLock hold;
    return StorageTestAccess::Outbound(*storage) == StorageTestAccess::Removed(*storage);
  });
}

// The caller releases the result. It may be null, since a failed GetObject is recorded without
// ending the test.
IcfxObject* ClientTest::Wrapped(const cfxID& id, CcfxInProcessClientCfg* through) {
  IcfxObject* object = nullptr;
  EXPECT_EQ(static_cast<IcfxStorage*>(through != nullptr ? through : facade)->GetObject(id, &object), S_OK);
  return object;
}

bool IsClientObject(IUnknown* object) {
  void* out = nullptr;
  if (object == nullptr || object->QueryInterface(IID_CcfxInProcessClientObject, &out) != S_OK) return false;
  // The void pointer is cast back to IcfxObject2, the type it is handed out as, before going to
  // IUnknown; a direct cast could give a wrong address. The release undoes the reference from the
  // query.
  static_cast<IUnknown*>(static_cast<IcfxObject2*>(out))->Release();
  return true;
}

// False also when the object is no client wrapper at all, so a test that expects false may need
// IsClientObject as well.
bool IsClaimed(IcfxObject* wrapper) {
  void* found = nullptr;
  if (wrapper->QueryInterface(IID_CcfxInProcessClientObject, &found) != S_OK) return false;
  auto* client = static_cast<CcfxInProcessClientObject*>(static_cast<IcfxObject2*>(found));
  IcfxObject* inner = nullptr;
  client->GetInternalObject(&inner);
  // The dynamic type of the inner object decides, so it must be examined before the inner
  // reference is released.
  const bool smart = dynamic_cast<CcfxCfgSmartObject*>(inner) != nullptr;
  inner->Release();
  static_cast<IcfxObject2*>(client)->Release();
  return smart;
}

std::vector<std::string> ApiRecords(const std::function<void()>& call) {
  cfTraceInitialize(kCfTraceApi, kCfTraceToStderr, nullptr, 0);
  testing::internal::CaptureStderr();
  call();
  // Taken before tracing is switched off, so the records cover the call alone. Tracing ends up
  // off, not back at any earlier setting.
  const std::string text = testing::internal::GetCapturedStderr();
  cfTraceInitialize(0, 0, nullptr, 0);
  std::vector<std::string> records;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts; start then passes the end of the text and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // Other output on stderr is dropped. In the lines kept, "=0x7f10 " becomes "=P ", which makes
    // runs comparable; the pattern needs the space after the value, and "=0 " does not match.
    if (!line.empty() && (line[0] == '>' || line[0] == '<'))
      records.push_back(std::regex_replace(line, std::regex("=0x[0-9a-fA-F]+ "), "=P "));
    start = end + 1;
  }
  return records;
}

}  // namespace cfxtest
