// The facade: its identity, its count, the operations it forwards and wraps, its
// answers to bad input, its removals and its API records.
#include <gtest/gtest.h>

#include "source/Common/IcfxEnum.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientObject.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "support/Tracer.h"
#include "tests/source/Servers/In/Orb/client/ClientFixture.h"
#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"

namespace cfxtest {
namespace {

// Two facades over one server configuration report three different ids between them, the third
// being the server's own. The rest of the test takes the fixture's facade through its interfaces,
// checking the shared reference count after each successful query.
TEST_F(ClientTest, EachFacadeHasItsOwnIdentityOverTheOneServer) {
  CcfxInProcessClientCfg* second = MakeFacade();
  cfxID first{}, other{}, server{};
  ASSERT_EQ(client->GetConfigurationID(&first), S_OK);
  ASSERT_EQ(static_cast<IcfxConfiguration3*>(second)->GetConfigurationID(&other), S_OK);
  ASSERT_EQ(config->GetConfigurationID(&server), S_OK);
  EXPECT_FALSE(cfxIsEqualGuid(first, other));
  EXPECT_FALSE(cfxIsEqualGuid(first, server));
  // Two references per facade make four of the six. The count has to be read while the second
  // facade is still alive, so its release comes after.
  EXPECT_EQ(References(config), 6u) << "each facade holds the server and its lock interface";
  // The creator's reference is the last one here, so the count drops straight to zero and the
  // steps below work with the fixture's facade alone.
  EXPECT_EQ(static_cast<IcfxConfiguration3*>(second)->Release(), 0u);

  // The interfaces it answers, all on one count; the notifier it is not.
  const struct {
    IID iid;
    HRESULT result;
  } rows[] = {
      {IID_IUnknown, S_OK},          {IID_IcfxStorage, S_OK},
      {IID_IcfxConfiguration, S_OK}, {IID_IcfxConfiguration3, S_OK},
      {IID_IcfxFastStorage, S_OK},   {IID_IcfxSynchronizedConfiguration, S_OK},
      {IID_IcfxTransactionLockCfg, S_OK}, {IID_IcfxChangeNotify, S_OK},
      {IID_IcfxChangeListNotifier, E_NOINTERFACE}, {IID_IcfxServerStatus, E_NOINTERFACE},
  };
  // A successful row gives its reference back before the next, so each row starts from a count of
  // one.
  for (const auto& row : rows) {
    // The start value is not null, so finding null after a refused interface proves that the call
    // cleared the output itself.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(client->QueryInterface(row.iid, &out), row.result);
    if (row.result != S_OK) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    // One reference belongs to the fixture and one to the query just made. Seeing 2 whichever
    // interface was asked for shows that they share a single count.
    EXPECT_EQ(ClientTestAccess::References(*facade), 2);
    static_cast<IUnknown*>(out)->Release();
  }
  EXPECT_EQ(client->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

  IcfxStorage* storage = nullptr;
  ASSERT_EQ(client->GetStorage(&storage), S_OK);
  // The cast matters: the facade has several interface bases, and the comparison has to be made on
  // its storage base.
  EXPECT_EQ(storage, static_cast<IcfxStorage*>(client)) << "the facade, not the server's storage";
  storage->Release();
  // The pointer can still be passed after its release because it is the facade itself, which the
  // fixture's reference keeps alive.
  EXPECT_EQ(client->SetStorage(storage), CFX_E_READONLY);
  EXPECT_EQ(client->AddObserver2(0, {}, nullptr, nullptr), E_NOTIMPL);
}

// The count is forced to zero so that one more release takes it below zero. The release must
// answer -1, write a failure trace and leave the object usable, which the id query then checks.
TEST_F(ClientTest, AnOverReleaseIsReportedAndDestroysNothing) {
  // Failure tracing is directed to stderr because that is the stream captured around the release.
  // It is switched off again once the text has been read.
  cfTraceInitialize(kCfTraceFailure, kCfTraceToStderr, nullptr, 0);
  testing::internal::CaptureStderr();
  ClientTestAccess::SetReferences(*facade, 0);
  // Release returns an unsigned count, so the cast is needed to read the wrapped value as -1.
  EXPECT_EQ(static_cast<int32_t>(client->Release()), -1);
  const std::string text = testing::internal::GetCapturedStderr();
  cfTraceInitialize(0, 0, nullptr, 0);
  EXPECT_NE(text.find("In process client configuration over-released, Error."), std::string::npos) << text;
  cfxID id{};
  EXPECT_EQ(client->GetConfigurationID(&id), S_OK) << "still alive";
  // The forced count is put back to the one reference really held, so that the later release of
  // the facade balances.
  ClientTestAccess::SetReferences(*facade, 1);
}

// Operations that only pass through answer what the server answers.
TEST_F(ClientTest, ForwardedOperationsAnswerAsTheServer) {
  // Made before the rows run, so the facade and the server are asked about the same stored object.
  const cfxID configured = NewObject(kConfiguredID);
  const cfxID missing = kUnknownClass;
  using Row = std::function<std::string(IcfxConfiguration3*)>;
  // Folds a result and an output value into one string, so a single comparison covers both: S_OK
  // with the value 1 becomes "0:1".
  const auto text = [](HRESULT result, const std::string& value = "") {
    return std::to_string(result) + ":" + value;
  };
  // Each row takes the interface that the facade and the server share, so the same calls can be
  // run on either. Both runs reach one server, so a row has to leave it in a state that gives the
  // other run the same answer.
  const std::vector<std::pair<const char*, Row>> rows = {
      {"GetURL",
       [&](IcfxConfiguration3* c) {
         wchar_t* url = nullptr;
         const HRESULT result = c->GetURL(&url);
         // The length of the URL is what gets compared, with "null" standing for no string. The
         // caller owns the string and frees it.
         const std::string value = url != nullptr ? std::to_string(std::wstring(url).size()) : "null";
         cfxFree(url);
         return text(result, value);
       }},
      {"SetLocale then GetLocale",
       [&](IcfxConfiguration3* c) {
         cfxLocale locale = 0;
         const HRESULT set = c->SetLocale(0x409);
         return text(set) + text(c->GetLocale(&locale), std::to_string(locale));
       }},
      {"GetObjectU32Value", [&](IcfxConfiguration3* c) {
         uint32_t value = 0;
         return text(c->GetObjectU32Value(configured, kGroupTag, &value), std::to_string(value));
       }},
      {"GetObjectI32Value of no object", [&](IcfxConfiguration3* c) {
         int32_t value = 7;
         return text(c->GetObjectI32Value(missing, kGroupTag, &value), std::to_string(value));
       }},
      {"GetObjectGuidValue of no attribute", [&](IcfxConfiguration3* c) {
         GUID value{};
         return text(c->GetObjectGuidValue(configured, 0x12345, &value));
       }},
      {"query and enumeration of objects", [&](IcfxConfiguration3* c) {
         IcfxQuery* query = nullptr;
         HRESULT result = c->CreateObjectQuery(CoreClassGuid(kConfiguredID), 1, 0, &query);
         if (FAILED(result)) return text(result);
         IcfxEnumID* ids = nullptr;
         result = c->EnumObjects(query, &ids);
         query->Release();
         if (FAILED(result)) return text(result);
         cfxID chunk[8];
         uint32_t fetched = 0, total = 0;
         while (ids->Next(8, chunk, &fetched) == S_OK) total += fetched;
         // Next answers S_OK only for a full chunk, so the last, partial one ends the loop
         // uncounted and is added here. With ten objects the loop adds 8, the final call fetches
         // 2, and the total is 10.
         total += fetched;
         ids->Release();
         return text(result, std::to_string(total));
       }},
      {"UpdateIndices", [&](IcfxConfiguration3* c) { return text(c->UpdateIndices()); }},
      {"AddIndex and RemoveIndex", [&](IcfxConfiguration3* c) {
         return text(c->AddIndex(CoreClassGuid(kConfiguredID), kGroupTag)) +
                text(c->RemoveIndex(CoreClassGuid(kConfiguredID), kGroupTag));
       }},
      {"ReserveSpace", [&](IcfxConfiguration3* c) { return text(c->ReserveSpace(CoreClassGuid(kDeviceID), 4)); }},
      {"configuration observers", [&](IcfxConfiguration3* c) {
         FakeObserver observer;
         // The observer is a local of this row, so it has to be removed again before the row
         // returns.
         const HRESULT added = c->AddConfigurationObserver(&observer);
         return text(added) + text(c->RemoveConfigurationObserver(&observer), std::to_string(observer.refs));
       }},
      {"Logon and Logoff", [&](IcfxConfiguration3* c) {
         return text(c->Logon(L"user", L"domain", L"secret")) + text(c->Logoff());
       }},
  };
  for (const auto& [name, row] : rows) EXPECT_EQ(row(client), row(config)) << name;
}

// Objects are reached by id, by the fast interface, as a reference value and through an
// enumerator, and each must come out as a client wrapper. Classes are checked by an interface that
// the wrapper refuses.
TEST_F(ClientTest, ObjectsClassesAndEnumeratorsComeOutWrapped) {
  const cfxID id = NewObject();
  IcfxObject* first = Wrapped(id);
  IcfxObject* second = Wrapped(id);
  EXPECT_TRUE(IsClientObject(first));
  EXPECT_NE(first, second) << "every call makes a new wrapper";
  EXPECT_TRUE(cfxIsEqualGuid(IdOf(first), id));
  // The first wrapper stays held to the end of the test, which shows that the two have separate
  // lifetimes.
  second->Release();

  IcfxObject* fetched = nullptr;
  ASSERT_EQ(clientFast->GetObject(id, CoreClassGuid(kDeviceID), &fetched), S_OK);
  EXPECT_TRUE(IsClientObject(fetched));
  fetched->Release();

  // A reference value, read through the facade, is wrapped too.
  IcfxObject* bus = Create(kPCIBusID);
  IcfxObject* stored = nullptr;
  // The reference is set on the server's own object, so the facade is involved only in reading it
  // back.
  ASSERT_EQ(config->GetObject(id, &stored), S_OK);
  ASSERT_EQ(stored->SetReference(kBusTag, bus), S_OK);
  stored->Release();
  IcfxObject* reference = nullptr;
  ASSERT_EQ(client->GetObjectReferenceValue(id, kBusTag, &reference), S_OK);
  EXPECT_TRUE(IsClientObject(reference));
  EXPECT_TRUE(cfxIsEqualGuid(IdOf(reference), IdOf(bus)));
  reference->Release();
  bus->Release();

  IcfxClass* klass = nullptr;
  ASSERT_EQ(client->GetClass(CoreClassGuid(kDeviceID), &klass), S_OK);
  // Starts as a non-null value so that the refusal can be seen to clear it.
  void* extended = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(klass->QueryInterface(IID_IcfxClassEx, &extended), E_NOINTERFACE) << "not the stored class";
  EXPECT_EQ(extended, nullptr);
  klass->Release();

  IcfxEnumObject* objects = nullptr;
  ASSERT_EQ(clientFast->EnumObjects(nullptr, &objects), S_OK);
  IcfxObject* each = nullptr;
  uint32_t count = 0;
  // A null fetched count is allowed here because one object is asked for at a time; S_OK alone
  // then says that an object came.
  while (objects->Next(1, &each, nullptr) == S_OK) {
    EXPECT_TRUE(IsClientObject(each));
    each->Release();
    ++count;
  }
  // The device and the bus made above give the lower bound. The null query names no class, so
  // other stored objects may be counted as well.
  EXPECT_GE(count, 2u);
  objects->Release();
  first->Release();
}

// Both batch reads stop at the first failure and leave nothing held.
TEST_F(ClientTest, BatchReadsAreAllOrNothing) {
  // Two real objects go on either side of an unknown id, so the failure falls in the middle of the
  // batch, with one slot before it and one after.
  const cfxID a = NewObject(), c = NewObject();
  const cfxID device = CoreClassGuid(kDeviceID);
  using Batch = std::function<HRESULT(uint32_t, cfxID*, IcfxObject**)>;
  // Gives both reads one signature, so the same checks run on each of them.
  const std::pair<const char*, Batch> reads[] = {
      {"storage", [&](uint32_t n, cfxID* ids, IcfxObject** out) { return client->GetObjects(n, ids, out); }},
      {"fast", [&](uint32_t n, cfxID* ids, IcfxObject** out) {
         // The fast read wants a class id beside each object id. Three entries cover the largest
         // batch asked for here.
         cfxID classes[3] = {device, device, device};
         return clientFast->GetObjects(n, ids, classes, out);
       }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    cfxID ids[3] = {a, kUnknownClass, c};
    // The marker tells a slot that was left alone from one that was set to null.
    IcfxObject* out[3] = {kUntouched, kUntouched, kUntouched};
    // An empty batch answers S_FALSE and writes nothing, so the marker is still in the first slot.
    EXPECT_EQ(read(0, ids, out), S_FALSE);
    EXPECT_EQ(out[0], kUntouched);
    EXPECT_TRUE(FAILED(read(3, ids, out)));
    EXPECT_EQ(out[0], nullptr) << "released again";
    EXPECT_EQ(out[1], nullptr);
    EXPECT_EQ(out[2], kUntouched) << "nothing written past the failure";
    // The ids are now a, c, c. An id given twice is valid, and each slot holds its own reference,
    // so the loop releases all three.
    ids[1] = c;
    ASSERT_EQ(read(3, ids, out), S_OK);
    for (IcfxObject* object : out) {
      EXPECT_TRUE(IsClientObject(object));
      object->Release();
    }
    EXPECT_EQ(read(2, nullptr, out), E_POINTER);
    EXPECT_EQ(read(2, ids, nullptr), E_POINTER);
  }
}

TEST_F(ClientTest, BadInputsGetClearErrorsAndChangeNothing) {
  // This class id also stands in for an object id in the rows below. E_POINTER, not a lookup
  // failure, is expected, so the missing output pointer decides the answer.
  const cfxID device = CoreClassGuid(kDeviceID);
  IcfxQuery* query = nullptr;
  ASSERT_EQ(client->CreateObjectQuery(device, 1, 0, &query), S_OK);
  // An object that implements the interface but is not one of the facade's wrappers, so the
  // removals have nothing of theirs to remove.
  ForeignObject foreign;
  IcfxObject* foreignObject = &foreign;
  const std::pair<const char*, std::function<HRESULT()>> rows[] = {
      {"GetObject", [&] { return client->GetObject(device, nullptr); }},
      {"fast GetObject", [&] { return clientFast->GetObject(device, device, nullptr); }},
      {"GetObjectReferenceValue", [&] { return client->GetObjectReferenceValue(device, kBusTag, nullptr); }},
      {"GetClass", [&] { return client->GetClass(device, nullptr); }},
      {"EnumClasses output", [&] { return client->EnumClasses(query, nullptr); }},
      {"EnumClasses query", [&] {
         IcfxEnumID* out = nullptr;
         return client->EnumClasses(nullptr, &out);
       }},
      {"EnumObjects", [&] { return client->EnumObjects(query, static_cast<IcfxEnumID**>(nullptr)); }},
      {"fast EnumObjects", [&] { return clientFast->EnumObjects(query, nullptr); }},
      {"GetConfigurationID", [&] { return client->GetConfigurationID(nullptr); }},
      {"RemoveObject null", [&] { return clientFast->RemoveObject(nullptr); }},
      {"RemoveObjects null", [&] { return clientFast->RemoveObjects(2, nullptr); }},
  };
  for (const auto& [name, call] : rows) EXPECT_EQ(call(), E_POINTER) << name;
  // The single removal names the bad object, while the batch answers E_FAIL when it removed
  // nothing. An empty batch counts as that too, unlike the batch reads, which answer S_FALSE for
  // zero.
  EXPECT_EQ(clientFast->RemoveObject(foreignObject), CFX_E_INVALIDOBJECT);
  EXPECT_EQ(clientFast->RemoveObjects(1, &foreignObject), E_FAIL);
  EXPECT_EQ(clientFast->RemoveObjects(0, &foreignObject), E_FAIL);
  // Still the count it started with, so the refused calls kept no reference to it.
  EXPECT_EQ(foreign.refs, 1u);
  EXPECT_TRUE(cfxIsNilGuid(Holder())) << "a call that changes nothing takes no lock";
  query->Release();
}

TEST_F(ClientTest, RemovingWrappersRemovesTheirObjectsUnderTheFacadesLock) {
  // The second is a smart object, claimed by an expert.
  const cfxID a = NewObject(), b = NewObject(kPCIBusID);
  ForeignObject foreign;
  // The foreign object sits between two wrappers, so removing the last one shows that the batch
  // goes on past a refusal. The batch reads, by contrast, stop at the first failure.
  IcfxObject* objects[3] = {Wrapped(a), &foreign, Wrapped(b)};
  EXPECT_EQ(clientFast->RemoveObjects(3, objects), S_FALSE) << "the foreign one was not removed";
  // The removal took the transaction lock in the facade's name and still holds it after returning.
  EXPECT_TRUE(cfxIsEqualGuid(Holder(), FacadeID()));
  IcfxObject* gone = nullptr;
  // The server is asked directly, so the answer does not depend on anything the facade does.
  EXPECT_TRUE(FAILED(config->GetObject(a, &gone)));
  EXPECT_TRUE(FAILED(config->GetObject(b, &gone)));
  // Removing an object does not use up the caller's reference to its wrapper, so both are still
  // released here. The foreign object is a local and is left out.
  objects[0]->Release();
  objects[2]->Release();

  const cfxID c = NewObject();
  IcfxObject* one = Wrapped(c);
  EXPECT_TRUE(SUCCEEDED(clientFast->RemoveObject(one)));
  EXPECT_TRUE(FAILED(config->GetObject(c, &gone)));
  one->Release();
  // The lock has been held since the first removal, so the test gives it back explicitly and then
  // finds no holder.
  EXPECT_EQ(facade->ReleaseTransactionLock(kCfxNilID), S_OK);
  EXPECT_TRUE(cfxIsNilGuid(Holder()));
}

// ---- API records

TEST_F(ClientTest, ApiRecordsNameEveryArgumentKind) {
  // Created before the capture starts, so its creation adds nothing to the records.
  const cfxID id = NewObject(kConfiguredID);
  const std::string objid = GuidText(id);
  IcfxObject* object = nullptr;
  uint32_t value = 0;
  // Collects what is traced while the calls run. Pointers appear as P in the expected text, which
  // keeps it the same from run to run.
  const std::vector<std::string> records = ApiRecords([&] {
    client->GetObject(id, &object);
    object->GetU32(kGroupTag, &value);
    // The object has no attribute 0x77, which the records show as 119. Both setters therefore
    // fail, and the null string is recorded as (NULL).
    object->SetString(0x77, nullptr);
    object->SetF64(0x77, 1.5);
    client->Logon(L"user", L"domain", L"secret");
  });
  const std::string facadeSig = "Func: virtual HRESULT CcfxInProcessClientCfg::";
  const std::string objectSig = "Func: virtual HRESULT CcfxInProcessClientObject::";
  // An entry record starts with ">" and lists the inputs; an exit record starts with "<" and lists
  // the result, plus the outputs where the call succeeded. Wrapping the object calls its GetClass
  // and EnumAttributes, so their four records lie between the entry and exit of GetObject.
  const std::vector<std::string> expected = {
      "> " + facadeSig + "GetObject(cfxID, IcfxObject**) Args: objid=" + objid + " ",
      "> " + objectSig + "GetClass(IcfxClass**)",
      "< " + objectSig + "GetClass(IcfxClass**) Args: result=0 *clazz=P ",
      "> " + objectSig + "EnumAttributes(IcfxEnumAttributeID**)",
      "< " + objectSig + "EnumAttributes(IcfxEnumAttributeID**) Args: result=0 *ids=P ",
      "< " + facadeSig + "GetObject(cfxID, IcfxObject**) Args: result=0 *object=P ",
      "> " + objectSig + "GetU32(cfxAttributeID, u32*) Args: aid=" + std::to_string(kGroupTag) + " ",
      "< " + objectSig + "GetU32(cfxAttributeID, u32*) Args: result=0 *value=1 ",
      "> " + objectSig + "SetString(cfxAttributeID, const wchar_t*) Args: aid=119 value=(NULL) ",
      "< " + objectSig + "SetString(cfxAttributeID, const wchar_t*) Args: result=" +
          std::to_string(CFX_E_NOATTRIBUTE) + " ",
      "> " + objectSig + "SetF64(cfxAttributeID, f64) Args: aid=119 value=1.5 ",
      "< " + objectSig + "SetF64(cfxAttributeID, f64) Args: result=" + std::to_string(CFX_E_NOATTRIBUTE) + " ",
      "> " + facadeSig + "Logon(const wchar_t*, const wchar_t*, const wchar_t*) Args: user=user domain=domain ",
      "< " + facadeSig + "Logon(const wchar_t*, const wchar_t*, const wchar_t*) Args: result=" +
          std::to_string(E_NOTIMPL) + " ",
  };
  EXPECT_EQ(records, expected);
  // The password was passed to Logon, whose entry names only the user and the domain. The search
  // covers every record, not just that one.
  for (const std::string& record : records) EXPECT_EQ(record.find("secret"), std::string::npos);
  ASSERT_NE(object, nullptr);

  // A blob's records: the count, the bytes' address and what was fetched.
  auto* fake = new FakeObject();
  // Three bytes are stored and four are asked for below, so the exit record must show 3 fetched
  // with a result of 0.
  fake->attributes[5].bytes = {1, 2, 3};
  CcfxInProcessClientObject* wrapper = nullptr;
  ASSERT_EQ(facade->TransformInternalToExternal(fake, &wrapper), S_OK);
  // The wrapper holds its own reference by now, so the fake lives on for the blob read.
  fake->Release();
  IcfxBlob* blob = nullptr;
  ASSERT_EQ(static_cast<IcfxObject2*>(wrapper)->GetBlob(5, &blob), S_OK);
  unsigned char bytes[4] = {};
  uint32_t fetched = 0;
  // The blob is fetched before the capture, so only the entry and exit of GetBytes are recorded.
  const std::vector<std::string> blobRecords = ApiRecords([&] { blob->GetBytes(4, bytes, &fetched); });
  const std::string blobSig = "Func: virtual HRESULT CcfxInProcessClientBlob::GetBytes(u32, unsigned char*, u32*)";
  EXPECT_EQ(blobRecords, (std::vector<std::string>{"> " + blobSig + " Args: count=4 bytes=P ",
                                                    "< " + blobSig + " Args: hr=0 *fetched=3 "}));
  blob->Release();
  static_cast<IcfxObject2*>(wrapper)->Release();
  object->Release();
}

// Entry and exit each look at the tracing state for themselves. Switching it on between the two
// must give an exit record with no entry before it.
TEST_F(ClientTest, TracingSwitchedOnDuringTheWorkGivesOnlyTheExitRecord) {
  const cfxID id = NewObject();
  IcfxObject* object = nullptr;
  // A trial run finds the one test point in the facade's source that GetObject reaches, so the
  // action can be hung on a place inside the call.
  const std::string wrapping = orbtestpoints::OnePoint("TestHookNT", "client/CcfxInProcessClientCfg.cpp", [&] {
    client->GetObject(id, &object);
    object->Release();
  });
  // Tracing is turned on when the call reaches the point, by which time the entry has already
  // passed with tracing off.
  orbtestpoints::OnPoint(wrapping, [] { cfTraceInitialize(kCfTraceApi, kCfTraceToStderr, nullptr, 0); });
  cfTraceInitialize(0, 0, nullptr, 0);
  testing::internal::CaptureStderr();
  client->GetObject(id, &object);
  const std::string text = testing::internal::GetCapturedStderr();
  cfTraceInitialize(0, 0, nullptr, 0);
  // The action is taken off the point so that later wrappings do not switch tracing on again.
  orbtestpoints::OnPoint(wrapping, {});
  EXPECT_EQ(text.find("> Func: virtual HRESULT CcfxInProcessClientCfg::GetObject"), std::string::npos) << text;
  EXPECT_NE(text.find("< Func: virtual HRESULT CcfxInProcessClientCfg::GetObject"), std::string::npos) << text;
  object->Release();
}

}  // namespace
}  // namespace cfxtest
