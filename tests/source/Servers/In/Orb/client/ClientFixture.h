#pragma once
// In-process client facades over a server configuration on the storage fixture's
// storage, and a layered fake object for what a real class cannot show: attributes
// that only the class has, and reference reads of a class.
//
// The server configuration reads the expert catalogue (ExpertCatalogue.h): an object
// of the PCI bus class is a smart object claimed by the test expert library's
// object expert, which hears every read and set; a device is claimed by none.
//
// Every test ends by releasing its facade; the configuration fixture then checks
// that the server is back at its two references, so a wrapper left alive anywhere
// (each holds its facade, which holds the server) fails the test, and so does an
// expert left alive.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "source/Servers/In/Orb/client/CcfxInProcessClientCfg.h"
#include "tests/source/Common/FakeObject.h"
#include "tests/source/Servers/In/Orb/config/ConfigFixture.h"
#include "tests/source/Servers/In/Orb/experts/ExpertCatalogue.h"

// The facade's inner state, for the tests only.
struct ClientTestAccess {
  static int32_t References(CcfxInProcessClientCfg& f) { return f.references_.get(); }
  static void SetReferences(CcfxInProcessClientCfg& f, int32_t count) { f.references_.set(count); }
  static cfxID ID(CcfxInProcessClientCfg& f) { return f.id_; }
  static CcfxObserverManager* Observers(CcfxInProcessClientCfg& f) { return f.observers_.load(); }
};

namespace cfxtest {

// Attributes of layered objects whose classes have kOwn and kClassOnly.
constexpr cfxAttributeID kOwn = 1;         // on the object
constexpr cfxAttributeID kClassOnly = 2;   // on its class only
constexpr cfxAttributeID kNeither = 3;

// An object whose getters answer where the value came from ("tag": 1 for this
// object, 2 for its class), whose class is another LayeredObject, and whose
// reference reads hand out the objects it is given. Setters count their calls.
class LayeredObject final : public IcfxClass {
 public:
  LayeredObject(int32_t tag, std::vector<cfxAttributeID> attributes, LayeredObject* klass = nullptr);
  static int Live();

  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override;
  HRESULT GetID(cfxID* out) override;
  HRESULT GetClass(IcfxClass** out) override;
  HRESULT IsType(uint32_t, cfxID*, int32_t*) override { return E_NOTIMPL; }
  HRESULT EnumAttributes(IcfxEnumAttributeID** out) override;

  HRESULT SetI32(cfxAttributeID, int32_t) override { return Changed(); }
  HRESULT SetU32(cfxAttributeID, uint32_t) override { return Changed(); }
  HRESULT SetF64(cfxAttributeID, double) override { return Changed(); }
  HRESULT SetGuid(cfxAttributeID, GUID) override { return Changed(); }
  HRESULT SetString(cfxAttributeID, const wchar_t*) override { return Changed(); }
  HRESULT SetBlob(cfxAttributeID, IcfxBlob*) override { return Changed(); }
  HRESULT SetI32Array(cfxAttributeID, uint32_t, int32_t*) override { return Changed(); }
  HRESULT SetU32Array(cfxAttributeID, uint32_t, uint32_t*) override { return Changed(); }
  HRESULT SetF64Array(cfxAttributeID, uint32_t, double*) override { return Changed(); }
  HRESULT SetGuidArray(cfxAttributeID, uint32_t, GUID*) override { return Changed(); }
  HRESULT SetStringArray(cfxAttributeID, uint32_t, wchar_t**) override { return Changed(); }

  HRESULT GetI32(cfxAttributeID id, int32_t* out) override;
  HRESULT GetU32(cfxAttributeID id, uint32_t* out) override;
  HRESULT GetF64(cfxAttributeID id, double* out) override;
  HRESULT GetGuid(cfxAttributeID id, GUID* out) override;
  HRESULT GetString(cfxAttributeID id, wchar_t** out) override;
  HRESULT GetBlob(cfxAttributeID id, IcfxBlob** out) override;
  // The arrays answer the tag as the fetched count.
  HRESULT GetI32Array(cfxAttributeID id, uint32_t, int32_t*, uint32_t* count) override { return Count(id, count); }
  HRESULT GetU32Array(cfxAttributeID id, uint32_t, uint32_t*, uint32_t* count) override { return Count(id, count); }
  HRESULT GetF64Array(cfxAttributeID id, uint32_t, double*, uint32_t* count) override { return Count(id, count); }
  HRESULT GetGuidArray(cfxAttributeID id, uint32_t, GUID*, uint32_t* count) override { return Count(id, count); }
  HRESULT GetStringArray(cfxAttributeID id, uint32_t, wchar_t**, uint32_t* count) override { return Count(id, count); }
  // The first of `references`, or all of them, each with a reference added.
  HRESULT GetReference(cfxAttributeID id, IcfxObject** out) override;
  HRESULT GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer, uint32_t* count) override;
  // Succeeds without an enumerator.
  HRESULT GetReferenceArrayAsEnum(IcfxQuery*, cfxAttributeID id, IcfxEnumID** out) override {
    if (!Has(id)) return CFX_E_NOATTRIBUTE;
    *out = nullptr;
    return S_OK;
  }

  // Not used by the tests.
  HRESULT Check(IcfxError**) override { return E_NOTIMPL; }
  HRESULT Commit(IcfxError**) override { return E_NOTIMPL; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT SetReference(cfxAttributeID, IcfxObject*) override { return E_NOTIMPL; }
  HRESULT SetReferenceArray(cfxAttributeID, uint32_t, IcfxObject**) override { return E_NOTIMPL; }
  HRESULT AddToReferenceArray(cfxAttributeID, IcfxObject*) override { return E_NOTIMPL; }
  HRESULT RemoveFromReferenceArray(cfxAttributeID, IcfxObject*) override { return E_NOTIMPL; }
  HRESULT Clone(BOOL, IcfxObject**) override { return E_NOTIMPL; }
  HRESULT GetAccess(uint32_t*) override { return E_NOTIMPL; }
  HRESULT SetAccess(uint32_t) override { return E_NOTIMPL; }
  HRESULT GetStorage(IcfxStorage**) override { return E_NOTIMPL; }
  HRESULT GetName(wchar_t**) override { return E_NOTIMPL; }
  HRESULT GetBaseClass(IcfxClass**) override { return E_NOTIMPL; }
  HRESULT GetMetaAttribute(cfxAttributeID, IcfxMetaAttribute**) override { return E_NOTIMPL; }
  HRESULT EnumMetaAttributes(IcfxEnumAttributeID**) override { return E_NOTIMPL; }

  int changes = 0;
  // Held with one reference each, released with the object.
  std::vector<IcfxObject*> references;
  std::vector<unsigned char> bytes;
  std::vector<std::string> blobCalls;

 private:
  ~LayeredObject();
  HRESULT Changed() {
    ++changes;
    return S_OK;
  }
  bool Has(cfxAttributeID id) const;
  HRESULT Count(cfxAttributeID id, uint32_t* count);

  uint32_t references_ = 1;
  int32_t tag_;
  std::vector<cfxAttributeID> attributes_;
  LayeredObject* class_;
};

class ClientTest : public ConfigTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  IcfxRegistrar* ServerRegistrar() override { return experts; }

  // A new facade over the fixture's configuration; the caller releases it.
  CcfxInProcessClientCfg* MakeFacade(const cfxStartupOptions* options = nullptr);
  // A new object of the class, made through the server.
  cfxID NewObject(int32_t classID = kDeviceID);
  // The same, committed: a facade that reverts what is pending cannot take it.
  cfxID StoredObject(int32_t classID = kDeviceID);
  // The facade's wrapper of an object, made through its GetObject.
  IcfxObject* Wrapped(const cfxID& id, CcfxInProcessClientCfg* through = nullptr);
  // Waits until the storage holds out no object but those it keeps for removal:
  // committed lists reach the notifiers on the storage's events thread, which lets
  // their objects go only afterwards. For tests that leave nothing pending.
  bool Delivered();
  // Who holds the server's transaction lock (nil when free).
  cfxID Holder() { return ConfigurationTestAccess::TransactionHolder(*configuration); }
  cfxID FacadeID(CcfxInProcessClientCfg* f = nullptr) { return ClientTestAccess::ID(f != nullptr ? *f : *facade); }

  ExpertLibrary library{ExpertLibraryPath()};
  expertscript::Control& script = library.control();
  ExpertRegistrar* experts = nullptr;
  CcfxInProcessClientCfg* facade = nullptr;
  IcfxConfiguration3* client = nullptr;
  IcfxFastStorage* clientFast = nullptr;
};

// Whether the object is one of the client's object wrappers.
bool IsClientObject(IUnknown* object);
// Whether the configuration object inside a client object wrapper is a smart one.
bool IsClaimed(IcfxObject* wrapper);
// The API records (lines starting with '>' or '<') that `call` writes with trace
// category 0x10 on, pointer values shown as "P" (null stays "0").
std::vector<std::string> ApiRecords(const std::function<void()>& call);

}  // namespace cfxtest
