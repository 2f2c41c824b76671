// The expert view's configuration operations as one table by kind (refused,
// passed through, wrapping, self, unwrapping, locking, locking and releasing), run
// as it is and in a process in lockdown; bad inputs; a thread the quantum lock
// refuses; and every allocation of the view failing in turn, each in a process of
// its own (the first failure puts the process in lockdown).
#include <cstdlib>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/config/CcfxIppConfiguration.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "support/Lockdown.h"
#include "support/Tracer.h"
#include "tests/common/ChildProcess.h"
#include "tests/source/Servers/In/Orb/config/LockFixture.h"
#include "tests/source/Servers/In/Orb/config/NextCounts.h"
#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"

namespace cfxtest {
namespace {

using zk::qal::osdep::GetCurrentThreadID;

// QueryInterface for IID_CcfxIppObject is what tells a view object from a plain configuration
// object. The reference it adds is dropped at once, so the caller's count is unchanged. Null
// answers false.
bool IsViewObject(IUnknown* object) {
  void* out = nullptr;
  if (object == nullptr || FAILED(object->QueryInterface(IID_CcfxIppObject, &out))) return false;
  static_cast<IUnknown*>(out)->Release();
  return true;
}

// A view class answers the view as its storage.
bool IsViewClass(IcfxClass* object, IcfxStorage* view) {
  // The reference from GetStorage is given back before the comparison; after that the pointer
  // serves only as an address.
  IcfxStorage* storage = nullptr;
  if (object == nullptr || FAILED(object->GetStorage(&storage))) return false;
  storage->Release();
  return storage == view;
}

// Fixture for the view over a configuration with one device in it. Each row's kind decides which
// quantum check RunTable makes after the call, so a new operation must be filed under the right
// kind as well as given the right result.
class ExpertViewTest : public LockTest {
 protected:
  // RunTable treats kRefused, kLocking and kLockingAndReleasing specially. The other four share
  // one rule, that the quantum's ownership is the same after the call as before, and differ in
  // what the row's own lambda checks.
  enum class Kind { kRefused, kPassThrough, kWrapping, kSelf, kUnwrapping, kLocking, kLockingAndReleasing };
  struct Row {
    const char* name;
    Kind kind;
    std::function<HRESULT()> call;
    // The answer outside lockdown. In lockdown the kind alone decides the answer and this field is
    // not read.
    HRESULT expected;
    // Runs first, outside what the row is checked for.
    std::function<void()> prepare = {};
  };

  void SetUp() override {
    LockTest::SetUp();
    deviceClass = CoreClassGuid(kDeviceID);
    device = CreateID();
    // Held for the whole test and released in TearDown. Tests that pass viewDevice on must not
    // release it themselves.
    ASSERT_EQ(view->GetObject(device, &viewDevice), S_OK);
  }
  void TearDown() override {
    // Still null when SetUp stopped before the view handed the object out.
    if (viewDevice != nullptr) viewDevice->Release();
    // Reverts through the configuration and not through the view: in a process in lockdown the
    // view's own Revert answers E_OUTOFMEMORY and does nothing, and some of these tests end in
    // lockdown.
    config->Revert();
    LockTest::TearDown();
  }
  // The cast fixes which base the IcfxStorage pointer is reached through. The GetStorage and
  // GetClass rows compare addresses with this result, so it has to be the same base that the view
  // hands out.
  IcfxStorage* ViewStorage() { return static_cast<IcfxConfiguration*>(view); }
  IcfxFastStorage* ViewFast() { return view; }

  std::vector<Row> Table();
  // Runs the table: as it is, or with every checked row answering E_OUTOFMEMORY and
  // nothing taken or made.
  void RunTable(bool lockdown);

  cfxID deviceClass{};
  cfxID device{};
  cfxID target{};  // what a row's preparation made
  IcfxObject* viewDevice = nullptr;
  // An object that is not the view's, for the inputs the view must refuse. Its reference count
  // shows whether a refused call kept hold of it.
  ForeignObject foreign;
};

// The call's result when the object it hands out is a view object (released here),
// else E_UNEXPECTED.
HRESULT WrapsOne(const std::function<HRESULT(IcfxObject**)>& call) {
  // Starts null, so a call that succeeds without handing anything out counts as not wrapped and
  // gives E_UNEXPECTED.
  IcfxObject* object = nullptr;
  const HRESULT result = call(&object);
  const bool wrapped = IsViewObject(object);
  if (object != nullptr) object->Release();
  // A failure is returned as it came, so that the lockdown run sees the view's own E_OUTOFMEMORY.
  // Only a success without a view object is turned into E_UNEXPECTED.
  return wrapped || FAILED(result) ? result : E_UNEXPECTED;
}

// The rows are lambdas over the fixture, run later by RunTable, so they read members such as
// target when called and see what their prepare step stored. Order matters too: quantum taken by a
// locking row stays with the thread until the Commit and Revert rows at the end.
std::vector<ExpertViewTest::Row> ExpertViewTest::Table() {
  return {
      {"SetStorage", Kind::kRefused, [&] { return view->SetStorage(storage); }, CFX_E_READONLY},
      {"RunResourceExperts", Kind::kRefused, [&] { return view->RunResourceExperts(0, nullptr); }, CFX_E_READONLY},

      {"GetURL", Kind::kPassThrough,
       [&] {
         wchar_t* mine = nullptr;
         wchar_t* theirs = nullptr;
         const HRESULT result = view->GetURL(&mine);
         config->GetURL(&theirs);
         // Both strings have to be there before they are compared, since building a std::wstring
         // from null is undefined.
         const bool same = mine != nullptr && theirs != nullptr && std::wstring(mine) == theirs;
         cfxFree(mine);
         cfxFree(theirs);
         return same || FAILED(result) ? result : E_UNEXPECTED;
       },
       S_OK},
      {"GetObjectU32Value", Kind::kPassThrough,
       [&] {
         // Starts at 0, so a call that succeeds without writing the value is told apart from one
         // that reads the expected 1.
         uint32_t group = 0;
         const HRESULT result = view->GetObjectU32Value(device, kGroupTag, &group);
         return group == 1 || FAILED(result) ? result : E_UNEXPECTED;
       },
       S_OK},
      {"CreateObjectQuery and EnumObjects of IDs", Kind::kPassThrough,
       [&] {
         IcfxQuery* query = nullptr;
         HRESULT result = view->CreateObjectQuery(deviceClass, 0, cfxQueryOperator{}, &query);
         // Nothing has been made yet at this point, so there is no query to release. In lockdown
         // the row ends here or at the enumeration below.
         if (FAILED(result)) return result;
         IcfxEnumID* ids = nullptr;
         result = view->EnumObjects(query, &ids);
         cfxID first{};
         uint32_t fetched = 0;
         if (SUCCEEDED(result)) {
           ids->Next(1, &first, &fetched);
           ids->Release();
           // Both outputs start zeroed, so an enumerator that delivers nothing fails here just as
           // one that delivers another object's ID does.
           if (fetched != 1 || !cfxIsEqualGuid(first, device)) result = E_UNEXPECTED;
         }
         query->Release();
         return result;
       },
       S_OK},
      {"Logon", Kind::kPassThrough, [&] { return view->Logon(L"u", L"d", L"p"); }, E_NOTIMPL},
      {"GetDictionary", Kind::kPassThrough,
       [&] {
         cfxID dictionary{};
         const HRESULT result = static_cast<IcfxDictionaryMapping*>(view)->GetDictionary(deviceClass, &dictionary);
         // The ID starts zeroed and must come back as the core dictionary's. A failure skips this
         // check and goes to the table unchanged.
         return cfxIsEqualGuid(dictionary, kCfxCoreDictionaryID) || FAILED(result) ? result : E_UNEXPECTED;
       },
       S_OK},

      {"GetObject", Kind::kWrapping,
       [&] {
         return WrapsOne([&](IcfxObject** out) { return view->GetObject(device, out); });
       },
       S_OK},
      {"IcfxFastStorage::GetObject", Kind::kWrapping,
       [&] {
         // The same read through the other interface, which takes the object's class beside its
         // ID; the result has to be wrapped there too.
         return WrapsOne([&](IcfxObject** out) { return ViewFast()->GetObject(device, deviceClass, out); });
       },
       S_OK},
      {"GetObjects with a missing ID", Kind::kWrapping,
       [&] {
         cfxID ids[2] = {device, kUnknownClass};
         // The marker shows which entries were never written. It is no object, so the loop below
         // must leave it out along with null.
         IcfxObject* out[2] = {kUntouched, kUntouched};
         const HRESULT result = view->GetObjects(2, ids, out);
         const HRESULT expected = config->GetObjects(2, ids, out);  // the configuration's own answer
         for (IcfxObject* object : out)
           if (object != nullptr && object != kUntouched) object->Release();
         // The row does not fix the code for a missing ID: any answer equal to the configuration's
         // counts as S_OK. E_OUTOFMEMORY is let through because the lockdown run expects exactly
         // that, and any other difference becomes E_UNEXPECTED.
         if (result == expected) return S_OK;
         return result == E_OUTOFMEMORY ? result : E_UNEXPECTED;
       },
       S_OK},
      {"IcfxFastStorage::GetObjects", Kind::kWrapping,
       [&] {
         cfxID ids[2] = {device, kUnknownClass};
         cfxID classes[2] = {deviceClass, deviceClass};
         IcfxObject* out[2] = {kUntouched, kUntouched};
         const HRESULT result = ViewFast()->GetObjects(2, ids, classes, out);
         // Must come before the entries are looked at, since after a failure they may still hold
         // the marker, which cannot be queried or released.
         if (FAILED(result)) return result;
         // This interface answers a partial read with S_FALSE: the device is wrapped in entry 0
         // and the missing one is null in entry 1, so positions still match the IDs asked for.
         const bool wrapped = IsViewObject(out[0]) && out[1] == nullptr;
         if (out[0] != nullptr) out[0]->Release();
         return wrapped || FAILED(result) ? result : E_UNEXPECTED;
       },
       S_FALSE},
      {"GetObjectReferenceValue of an empty reference", Kind::kWrapping,
       [&] {
         // Starts as the marker, so the null expected for an empty reference must have been
         // written by the view and cannot be left over from here.
         IcfxObject* object = kUntouched;
         const HRESULT result = view->GetObjectReferenceValue(device, kBusTag, &object);
         return object == nullptr || FAILED(result) ? result : E_UNEXPECTED;
       },
       S_FALSE},
      {"GetClass", Kind::kWrapping,
       [&] {
         IcfxClass* made = nullptr;
         const HRESULT result = view->GetClass(deviceClass, &made);
         // A class has no view interface to query for here, so it is recognised by the storage it
         // answers.
         const bool wrapped = IsViewClass(made, ViewStorage());
         if (made != nullptr) made->Release();
         return wrapped || FAILED(result) ? result : E_UNEXPECTED;
       },
       S_OK},
      {"IcfxFastStorage::EnumObjects", Kind::kWrapping,
       [&] {
         IcfxEnumObject* objects = nullptr;
         HRESULT result = ViewFast()->EnumObjects(nullptr, &objects);
         if (FAILED(result)) return result;
         // The enumerator itself is not tested for being the view's; the object it delivers is.
         // Next must answer S_OK with exactly one fetched, or the lambda's E_UNEXPECTED becomes
         // the row's result.
         result = WrapsOne([&](IcfxObject** out) {
           uint32_t fetched = 0;
           return objects->Next(1, out, &fetched) == S_OK && fetched == 1 ? S_OK : E_UNEXPECTED;
         });
         objects->Release();
         return result;
       },
       S_OK},

      {"GetStorage", Kind::kSelf,
       [&] {
         IcfxStorage* self = nullptr;
         const HRESULT result = view->GetStorage(&self);
         // Balances the reference GetStorage added. The comparison that follows needs only the
         // address.
         if (self != nullptr) self->Release();
         return self == ViewStorage() || FAILED(result) ? result : E_UNEXPECTED;
       },
       S_OK},

      {"DeployToStorage", Kind::kUnwrapping, [&] { return view->DeployToStorage(viewDevice, storage); }, E_NOTIMPL},

      {"CreateInstance", Kind::kLocking,
       [&] {
         return WrapsOne([&](IcfxObject** out) { return view->CreateInstance(deviceClass, 1, out); });
       },
       S_OK},
      {"CreateInstances", Kind::kLocking,
       [&] {
         // Zeroed, so the release loop is right even when the call fails without writing the
         // entries.
         IcfxObject* made[2] = {};
         const HRESULT result = view->CreateInstances(deviceClass, 2, made);
         // Both entries must be wrapped; one plain configuration object among them fails the row.
         const bool wrapped = IsViewObject(made[0]) && IsViewObject(made[1]);
         for (IcfxObject* object : made)
           if (object != nullptr) object->Release();
         return wrapped || FAILED(result) ? result : E_UNEXPECTED;
       },
       S_OK},
      // Removing an object made in the same pending list takes its creation back: S_FALSE.
      {"IcfxFastStorage::RemoveObject", Kind::kLocking,
       [&] {
         IcfxObject* made = nullptr;
         HRESULT result = view->CreateInstance(deviceClass, 1, &made);
         // In lockdown the creation is already refused, so the row's E_OUTOFMEMORY comes from here
         // and the removal is not reached.
         if (FAILED(result)) return result;
         result = ViewFast()->RemoveObject(made);
         // The removed object is still held, so its ID can be read from it and looked up. It is
         // released only afterwards.
         const bool gone = !Exists(IdOf(made));
         made->Release();
         return gone || FAILED(result) ? result : E_UNEXPECTED;
       },
       S_FALSE},
      {"IcfxFastStorage::RemoveObjects", Kind::kLocking,
       [&] {
         IcfxObject* made[2] = {};
         HRESULT result = view->CreateInstances(deviceClass, 2, made);
         if (FAILED(result)) return result;
         result = ViewFast()->RemoveObjects(2, made);
         // Both creations are taken back as in the single removal, yet the batch call's expected
         // answer is S_OK and not S_FALSE.
         const bool gone = !Exists(IdOf(made[0])) && !Exists(IdOf(made[1]));
         for (IcfxObject* object : made) object->Release();
         return gone || FAILED(result) ? result : E_UNEXPECTED;
       },
       S_OK},
      {"RemoveObject", Kind::kLocking,
       [&] {
         const HRESULT result = view->RemoveObject(target, nullptr);
         // A success that leaves the object in place is an error. A failure is returned even
         // though the object still exists, which is the correct state in lockdown.
         return Exists(target) && SUCCEEDED(result) ? E_UNEXPECTED : result;
       },
       S_FALSE, [&] { target = CreateID(); }},
      {"IcfxFastStorage::RemoveObjectByClass", Kind::kLocking,
       [&] {
         const HRESULT result = ViewFast()->RemoveObjectByClass(deviceClass, target);
         return Exists(target) && SUCCEEDED(result) ? E_UNEXPECTED : result;
       },
       S_FALSE, [&] { target = CreateID(); }},
      {"AddObjectAsRemote", Kind::kLocking, [&] { return view->AddObjectAsRemote(viewDevice); }, E_NOTIMPL},

      {"Commit", Kind::kLockingAndReleasing, [&] { return view->Commit(0, nullptr); }, S_OK},
      {"Revert", Kind::kLockingAndReleasing, [&] { return view->Revert(); }, S_OK},
  };
}

// Runs the rows in order on one thread and one configuration, without resetting between them, so
// each row starts with the pending changes and the quantum that earlier rows left.
void ExpertViewTest::RunTable(bool lockdown) {
  for (const Row& row : Table()) {
    SCOPED_TRACE(row.name);
    // Comes before the device count and the owner are read, so an object made in preparation is
    // not taken for the row's own doing.
    if (row.prepare) row.prepare();
    const int32_t devices = CountOf(kDeviceID);
    // Read per row because an earlier locking row may have left the quantum with this thread.
    const bool ownedBefore = QuantumLockTestAccess::Owner(*lock) == GetCurrentThreadID();
    const HRESULT result = row.call();
    const bool owned = QuantumLockTestAccess::Owner(*lock) == GetCurrentThreadID();
    if (lockdown) {
      // Refused operations answer CFX_E_READONLY even in lockdown, so their refusal comes ahead of
      // the out of memory answer.
      EXPECT_EQ(result, row.kind == Kind::kRefused ? CFX_E_READONLY : E_OUTOFMEMORY);
      EXPECT_FALSE(owned) << "no quantum taken";
      EXPECT_EQ(CountOf(kDeviceID), devices) << "nothing made";
      // The kind's checks below do not apply in lockdown, where even locking rows must leave the
      // quantum alone.
      continue;
    }
    EXPECT_EQ(result, row.expected);
    switch (row.kind) {
      case Kind::kLocking:
        EXPECT_TRUE(owned) << "the quantum stays with the caller";
        break;
      case Kind::kLockingAndReleasing:
        EXPECT_TRUE(Free());
        break;
      default:
        // Compared with the state before the row and not with a free lock, so the check holds
        // wherever the row stands in the table.
        EXPECT_EQ(owned, ownedBefore) << "no quantum taken or given back";
    }
  }
}

TEST_F(ExpertViewTest, EachKindOfOperation) { RunTable(false); }

// Set only for the child process; its presence is what lets the test below run there.
constexpr char kLockdownVariable[] = "CFX_VIEW_LOCKDOWN";

TEST_F(ExpertViewTest, InLockdownCheck) {
  // Lockdown covers the whole process, so in an ordinary run it would spoil the tests that come
  // after this one.
  if (std::getenv(kLockdownVariable) == nullptr) GTEST_SKIP() << "runs only as the lockdown test's process";
  // Reported only now, after SetUp has made the device and its view object, which the rows need.
  cfxReportAllocationFailure("test");
  RunTable(true);
}

TEST(ExpertViewLockdown, EveryCheckedOperationAnswersOutOfMemoryAndDoesNothing) {
  using zk::qal::osdep::test::StartSelf;
  using zk::qal::osdep::test::WaitFor;
  // The exit status 0 means the child's test passed. A skipped test also ends with 0, so the
  // variable given here must be the one the child looks for.
  EXPECT_EQ(WaitFor(StartSelf("ExpertViewTest.InLockdownCheck", {{kLockdownVariable, "1"}})), 0);
}

TEST_F(ExpertViewTest, TwoLockingCallsAndOneCommitLeaveNoQuantum) {
  IcfxObject* first = nullptr;
  IcfxObject* second = nullptr;
  ASSERT_EQ(view->CreateInstance(deviceClass, 1, &first), S_OK);
  ASSERT_EQ(first->SetU32(kGroupTag, 5), S_OK);  // a view object's change adds to the quantum
  ASSERT_EQ(view->CreateInstance(deviceClass, 1, &second), S_OK);
  // One for the first creation, one for SetU32 and one for the second creation.
  EXPECT_EQ(QuantumLockTestAccess::Count(*lock), 3u);
  EXPECT_EQ(first->Commit(nullptr), S_OK);
  EXPECT_FALSE(Free()) << "an object's commit keeps the quantum";
  EXPECT_EQ(view->Commit(0, nullptr), config->Commit(0, nullptr)) << "the configuration's answer";
  // A single commit of the view gives back all three counts at once; the caller does not have to
  // match its calls one by one.
  EXPECT_TRUE(Free());
  EXPECT_EQ(QuantumLockTestAccess::Count(*lock), 0u);
  first->Release();
  second->Release();
}

// Each row passes one bad input and expects the view to refuse it before taking the quantum or
// touching an object, which is checked after every row.
TEST_F(ExpertViewTest, BadInputsAreRefusedAndTakeNothing) {
  IcfxObject* out[2] = {};
  cfxID ids[2] = {device, device};
  // The good object stands first, so the view has to check the whole array before it removes
  // anything; removing as it goes would lose the device and change the count.
  IcfxObject* mixed[2] = {viewDevice, &foreign};
  // The same order with a null entry, which answers E_INVALIDARG where the foreign object answers
  // E_NOINTERFACE.
  IcfxObject* withNull[2] = {viewDevice, nullptr};
  const struct {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT expected;
  } table[] = {
      {"GetObject, null out", [&] { return view->GetObject(device, nullptr); }, E_POINTER},
      {"GetObjects, null out", [&] { return view->GetObjects(2, ids, nullptr); }, E_POINTER},
      {"GetObjects, null IDs", [&] { return view->GetObjects(2, nullptr, out); }, E_POINTER},
      {"IcfxFastStorage::GetObjects, null classes", [&] { return ViewFast()->GetObjects(2, ids, nullptr, out); },
       E_POINTER},
      {"GetClass, null out", [&] { return view->GetClass(deviceClass, nullptr); }, E_POINTER},
      {"GetObjectReferenceValue, null out", [&] { return view->GetObjectReferenceValue(device, kBusTag, nullptr); },
       E_POINTER},
      {"GetStorage, null out", [&] { return view->GetStorage(nullptr); }, E_POINTER},
      {"IcfxFastStorage::EnumObjects, null out", [&] { return ViewFast()->EnumObjects(nullptr, nullptr); }, E_POINTER},
      {"CreateInstance, null out", [&] { return view->CreateInstance(deviceClass, 1, nullptr); }, E_POINTER},
      {"CreateInstances, null out", [&] { return view->CreateInstances(deviceClass, 2, nullptr); }, E_POINTER},
      {"RemoveObjects, null IDs", [&] { return view->RemoveObjects(2, static_cast<cfxID*>(nullptr)); }, E_POINTER},
      {"IcfxFastStorage::RemoveObject, null", [&] { return ViewFast()->RemoveObject(nullptr); }, E_INVALIDARG},
      {"IcfxFastStorage::RemoveObject, foreign", [&] { return ViewFast()->RemoveObject(&foreign); }, E_NOINTERFACE},
      {"IcfxFastStorage::RemoveObjects, a foreign one among view objects",
       [&] { return ViewFast()->RemoveObjects(2, mixed); }, E_NOINTERFACE},
      {"IcfxFastStorage::RemoveObjects, a null one", [&] { return ViewFast()->RemoveObjects(2, withNull); },
       E_INVALIDARG},
      {"IcfxFastStorage::RemoveObjects, null array", [&] { return ViewFast()->RemoveObjects(2, nullptr); }, E_POINTER},
      {"AddObjectAsRemote, null", [&] { return view->AddObjectAsRemote(nullptr); }, E_POINTER},
      {"AddObjectAsRemote, foreign", [&] { return view->AddObjectAsRemote(&foreign); }, E_NOINTERFACE},
      {"DeployToStorage, null", [&] { return view->DeployToStorage(nullptr, storage); }, E_POINTER},
      {"DeployToStorage, foreign", [&] { return view->DeployToStorage(&foreign, storage); }, E_NOINTERFACE},
      {"DeployToStorage, a configuration object", [&] {
         IcfxObject* own = nullptr;
         // The same device as viewDevice, but as the configuration's own object. The view refuses
         // it all the same, as it unwraps only its own objects.
         config->GetObject(device, &own);
         const HRESULT result = view->DeployToStorage(own, storage);
         own->Release();
         return result;
       },
       E_NOINTERFACE},
      {"SetStorage", [&] { return view->SetStorage(nullptr); }, CFX_E_READONLY},
      {"RunResourceExperts", [&] { return view->RunResourceExperts(0, nullptr); }, CFX_E_READONLY},
  };
  // Taken once for the whole table, so a change made by any row also shows in the rows after it.
  const int32_t devices = CountOf(kDeviceID);
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), row.expected);
    EXPECT_TRUE(Free()) << "no quantum taken";
    EXPECT_EQ(CountOf(kDeviceID), devices) << "nothing made or removed";
  }
  // The test's own reference is the only one left: no refused call kept the object.
  EXPECT_EQ(foreign.refs, 1u);
}

// A thread whose quantum was taken over is refused by every changing call and
// changes nothing.
TEST_F(ExpertViewTest, ARefusedThreadChangesNothing) {
  // Shortens the slice so that the second actor can take the quantum over while the first still
  // has its change pending.
  Slice(20);
  // The quantum belongs to a thread, so each side makes its calls through its own actor. Calls
  // made directly here come from neither of them.
  Actor expert, managed;
  IcfxObject* mine = nullptr;
  // Leaves the expert owning the quantum, since there is no commit to give it back.
  ASSERT_EQ(expert.Do([&] { return view->CreateInstance(deviceClass, 1, &mine); }), S_OK);
  // The transaction lock is taken before the quantum, and both are given back in the reverse order
  // at the end.
  ASSERT_EQ(managed.Do([&] { return configuration->GetTransactionLock(kClientA); }), S_OK);
  ASSERT_EQ(managed.Do([&] { return lock->QLock(); }), S_OK);
  uint32_t group = 0;
  // Read on the test's thread while another one owns the quantum; reading does not need it.
  ASSERT_EQ(viewDevice->GetU32(kGroupTag, &group), S_OK);
  const int32_t devices = CountOf(kDeviceID);
  // The marker makes sure that the null expected below was written by the refused call.
  IcfxObject* made = kUntouched;
  EXPECT_EQ(expert.Do([&] { return view->CreateInstance(deviceClass, 1, &made); }), CFX_E_LOCKDENIED);
  EXPECT_EQ(made, nullptr);
  // Asks for a value different from the present one, so a write that got through would show when
  // the value is read again.
  EXPECT_EQ(expert.Do([&] { return viewDevice->SetU32(kGroupTag, group + 1); }), CFX_E_LOCKDENIED);
  EXPECT_EQ(expert.Do([&] { return view->RemoveObject(device, nullptr); }), CFX_E_LOCKDENIED);
  EXPECT_EQ(expert.Do([&] { return view->Commit(0, nullptr); }), CFX_E_LOCKDENIED);
  EXPECT_EQ(expert.Do([&] { return view->Revert(); }), CFX_E_LOCKDENIED);
  uint32_t after = 0;
  EXPECT_EQ(viewDevice->GetU32(kGroupTag, &after), S_OK);
  EXPECT_EQ(after, group);
  EXPECT_EQ(CountOf(kDeviceID), devices);
  // The refused calls have not taken the quantum away from its new owner either.
  EXPECT_TRUE(Owns(managed));
  EXPECT_EQ(managed.Do([&] { return lock->QUnlock(); }), S_OK);
  EXPECT_EQ(managed.Do([&] { return configuration->ReleaseTransactionLock(kClientA); }), S_OK);
  mine->Release();
}

constexpr char kPointVariable[] = "CFX_VIEW_POINT_INDEX";

// The view's calls that allocate, each reaching its own points.
std::vector<HRESULT> Allocating(CcfxIppConfiguration* view, IcfxObject* viewDevice, const cfxID& device,
                                const cfxID& deviceClass) {
  // One result per call. The calls go on after a failure, so a single run passes through the whole
  // list whichever point fails.
  std::vector<HRESULT> results;
  IcfxObject* out[2] = {};
  // The same device twice, so each batch read has two objects to wrap.
  cfxID ids[2] = {device, device};
  cfxID classes[2] = {deviceClass, deviceClass};
  // Sets the entries back to null as it releases them. The array is used again by the next call,
  // and a failed call that writes nothing must not lead to a second release.
  auto releaseAll = [&] {
    for (IcfxObject*& object : out) {
      if (object != nullptr) object->Release();
      object = nullptr;
    }
  };
  IcfxFastStorage* fast = view;
  results.push_back(view->GetObjects(2, ids, out));
  releaseAll();
  results.push_back(fast->GetObjects(2, ids, classes, out));
  releaseAll();
  results.push_back(view->CreateInstances(deviceClass, 2, out));
  releaseAll();
  results.push_back(fast->RemoveObjects(1, &viewDevice));
  IcfxClass* made = nullptr;
  results.push_back(view->GetClass(deviceClass, &made));
  if (made != nullptr) made->Release();
  IcfxEnumObject* objects = nullptr;
  results.push_back(fast->EnumObjects(nullptr, &objects));
  if (objects != nullptr) objects->Release();
  // In the recording run this drops the pending creations and gives the quantum back, so they do
  // not carry over into the armed run.
  view->Revert();
  return results;
}

// The points of the view's own file that its allocating calls reach, in order.
std::vector<std::string> ViewPoints(const std::function<void()>& calls) {
  // PointsReached reports points from other files too, so they are filtered by file name. The
  // order is kept, because an index into this list is what the parent process hands to its child.
  std::vector<std::string> points;
  for (const std::string& point : orbtestpoints::PointsReached("TestHookNT", calls))
    if (point.find("CcfxIppConfiguration.cpp") != std::string::npos) points.push_back(point);
  return points;
}

// In a process of its own: the point with the index given fails; kChildDone when
// there is no such point.
TEST_F(ExpertViewTest, OneAllocationFails) {
  const char* index = std::getenv(kPointVariable);
  if (index == nullptr) GTEST_SKIP() << "runs only as the allocation test's process";
  // The first run fails nothing and only records the points. The second, with one of them armed,
  // repeats the same calls.
  const std::vector<std::string> points = ViewPoints([&] { Allocating(view, viewDevice, device, deviceClass); });
  const size_t which = std::strtoul(index, nullptr, 10);
  // Ends the process at once with its own status, past the tear-down and the test's result, so the
  // parent can tell the end of the list from a point that passed or failed.
  if (which >= points.size()) std::_Exit(kChildDone);
  SCOPED_TRACE(points[which]);
  orbtestpoints::ArmPoint(points[which]);
  const std::vector<HRESULT> results = Allocating(view, viewDevice, device, deviceClass);
  // Disarmed before the checks and the tear-down, which must not run into the point themselves.
  orbtestpoints::ArmPoint("none");
  // Any of the calls may be the one that failed, so the position is left open.
  EXPECT_NE(std::find(results.begin(), results.end(), E_OUTOFMEMORY), results.end());
  EXPECT_TRUE(cfxInLockdown());
}

TEST(ExpertViewAllocation, EveryAllocationFailingGivesOutOfMemoryAndLeaksNothing) {
  int status = 0;
  size_t which = 0;
  // The bound stops the loop if no child ever reports the end of the list. The status is then
  // still 0, and the check after the loop fails.
  for (; which < 20; ++which) {
    status = zk::qal::osdep::test::WaitFor(zk::qal::osdep::test::StartSelf(
        "ExpertViewTest.OneAllocationFails", {{kPointVariable, std::to_string(which)}}));
    // 0 means this point passed, so the next index is tried. With seven points, indexes 0 to 6
    // pass, index 7 answers kChildDone and which ends at 7, the number of points.
    if (status != 0) break;
  }
  EXPECT_EQ(status, kChildDone) << "point " << which << " failed";
  // The arrays of both batch reads, the creation and the removal, the object and
  // class wrappings, and the enumerator.
  EXPECT_GE(which, 7u);
}

TEST_F(ExpertViewTest, CommitsExitRecordTellsAMissingErrorPointerFromANullError) {
  IcfxError* error = nullptr;
  const struct {
    const char* what;
    IcfxError** given;
    const char* printed;
  } rows[] = {{"no error pointer", nullptr, "(NULL)"}, {"no error", &error, "0"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    cfTraceInitialize(kCfTraceApi, kCfTraceToStderr, nullptr, 0);
    testing::internal::CaptureStderr();
    const HRESULT result = view->Commit(0, row.given);
    const std::string text = testing::internal::GetCapturedStderr();
    // Switched off before the checks, so that a failed ASSERT cannot leave tracing on for later
    // tests.
    cfTraceInitialize(0, 0, nullptr, 0);
    ASSERT_TRUE(SUCCEEDED(result)) << result;
    // Built from the actual result, since Commit may answer any success code. For S_OK and no
    // error pointer the record ends in "result=0 *error=(NULL)".
    const std::string record = "< Func: virtual HRESULT CcfxIppConfiguration::Commit(u32, IcfxError**) Args: result=" +
                               std::to_string(int32_t(result)) + " *error=" + row.printed + " \n";
    EXPECT_NE(text.find(record), std::string::npos) << record << "in\n" << text;
  }
}

TEST_F(ExpertViewTest, NextServesAnyCountFromWhatIsThere) {
  // Makes the enumeration long enough for many different counts to be asked of Next.
  for (int i = 0; i < 300; ++i) CreateID();
  const auto open = [](IcfxFastStorage* through) {
    IcfxEnumObject* objects = nullptr;
    // EXPECT and not ASSERT, because the lambda returns a value and a fatal assertion needs a void
    // function.
    EXPECT_EQ(through->EnumObjects(nullptr, &objects), S_OK);
    return objects;
  };
  // The IDs and their order come from the configuration's own fast storage. The view's enumerator
  // has to deliver the same sequence, wrapped.
  IcfxEnumObject* reference = open(fast);
  const std::vector<cfxID> expected = IdsOf(reference);
  reference->Release();
  ExpectNextAtEveryCount([&] { return open(ViewFast()); }, expected, [](IcfxObject* each) { return IsViewObject(each); });
}

constexpr char kAllOrNothingVariable[] = "CFX_VIEW_ALL_OR_NOTHING";

// In a process of its own: the second of two wrappings fails; the first failure is
// the result, and every entry is null with nothing left held.
TEST_F(ExpertViewTest, CreateInstancesHandsOutAllOrNothing) {
  if (std::getenv(kAllOrNothingVariable) == nullptr) GTEST_SKIP() << "runs only as the all-or-nothing test's process";
  IcfxObject* probe = nullptr;
  // A single GetObject wraps one object, which gives the name of the wrapping's allocation point.
  // This relies on CreateInstances wrapping through the same point.
  const std::string wrapping = orbtestpoints::OnePoint("TestHookNT", "CcfxIppConfiguration.cpp", [&] {
    ASSERT_EQ(view->GetObject(device, &probe), S_OK);
  });
  probe->Release();
  // The 1 lets the first pass through the point succeed, so the first object is already wrapped
  // when the second wrapping fails.
  orbtestpoints::ArmPoint(wrapping, 1);
  IcfxObject* out[2] = {kUntouched, kUntouched};
  EXPECT_EQ(view->CreateInstances(deviceClass, 2, out), E_OUTOFMEMORY);
  orbtestpoints::ArmPoint("none");
  // Entry 0 had its object before the failure and must be taken back to null; neither entry may
  // keep the marker.
  EXPECT_EQ(out[0], nullptr);
  EXPECT_EQ(out[1], nullptr);
  view->Revert();
}

TEST(ExpertViewAllocation, CreateInstancesHandsOutAllOrNothing) {
  EXPECT_EQ(zk::qal::osdep::test::WaitFor(zk::qal::osdep::test::StartSelf(
                "ExpertViewTest.CreateInstancesHandsOutAllOrNothing", {{kAllOrNothingVariable, "1"}})),
            0);
}

}  // namespace
}  // namespace cfxtest
