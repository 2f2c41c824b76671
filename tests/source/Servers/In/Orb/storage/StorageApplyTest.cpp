// Change lists applied to the storage, the hand-over of its pending list, commit,
// revert and notification, over a real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "objectdb/schema/OrbRecyclable.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/CcfxValue.h"
#include "source/Common/cfxValueFunctions.h"
#include "source/Servers/In/Orb/objects/CcfxOrbClass.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"
#include "tests/source/Servers/In/Orb/storage/WatchingObserver.h"

namespace cfxtest {
namespace {

GUID IdOf(IcfxObject* object) {
  GUID guid{};
  object->GetID(&guid);
  return guid;
}

// The list as a client would send it: records by GUID only, no objects behind them.
CcfxChangeList* Detached(IcfxChangeList* list) {
  auto* out = new CcfxOutputStream();
  out->AddRef();
  EXPECT_EQ(list->Save(out), S_OK);
  auto* in = new CcfxInputStream(out->Size(), out->Data());
  in->AddRef();
  auto* copy = new CcfxChangeList(8, kCfxNilID, L"test");
  copy->AddRef();
  EXPECT_EQ(copy->Load(in), S_OK);
  in->Release();
  out->Release();
  return copy;
}

cfxValue U32(uint32_t value) {
  cfxValue v{};
  v.type = cfxU32Type;
  v.payload.u32 = value;
  return v;
}

// A reference array over the caller's records.
cfxValue References(cfxReference* items, uint32_t count) {
  cfxValue v{};
  v.type = cfxReferenceArrayType;
  v.payload.referenceArray.count = count;
  v.payload.referenceArray.items = items;
  return v;
}

class StorageApplyTest : public StorageTest {
 protected:
  IcfxObject* Create(int32_t classID) {
    IcfxObject* object = nullptr;
    EXPECT_EQ(storage->CreateInstance(CoreClassGuid(classID), 1, &object), S_OK);
    return object;
  }
  uint32_t Group(IcfxObject* object) {
    uint32_t value = 0;
    EXPECT_EQ(object->GetU32(kGroupTag, &value), S_OK);
    return value;
  }
  // Commits the database and starts an empty pending list.
  void CommitAll() { ASSERT_EQ(storage->Commit(8, nullptr), S_OK); }
  IcfxChangeTarget* Target() { return static_cast<IcfxChangeTarget*>(storage); }
};

TEST_F(StorageApplyTest, HandOverGivesThePendingListAndStartsAnEmptyOne) {
  EXPECT_EQ(storage->CommitChanges(nullptr, nullptr), E_FAIL);

  CcfxChangeList* before = StorageTestAccess::Pending(*storage);
  IcfxChangeList* taken = nullptr;
  ASSERT_EQ(storage->CommitChanges(nullptr, &taken), S_OK);
  EXPECT_EQ(taken, static_cast<IcfxChangeList*>(before));
  EXPECT_NE(StorageTestAccess::Pending(*storage), before);
  EXPECT_EQ(StorageTestAccess::Pending(*storage)->HasChanges(), S_FALSE);
  taken->Release();

  IcfxObject* object = Create(kDeviceID);
  const GUID guid = IdOf(object);
  ASSERT_EQ(storage->CommitChanges(nullptr, &taken), S_OK);
  EXPECT_EQ(taken->IsObjectChanged(object), S_OK);
  taken->Release();
  object->Release();
  Reopen();
  ASSERT_EQ(storage->GetObject(guid, &object), S_OK) << "a hand-over with changes commits them";
  object->Release();

  auto* empty = new CcfxChangeList(8, kCfxNilID, L"test");
  empty->AddRef();
  EXPECT_EQ(storage->CommitChanges(empty, nullptr), S_FALSE);
  empty->Release();
}

TEST_F(StorageApplyTest, AnAddThenAModifyOfTheSameObjectFindItInTheBatch) {
  IcfxObject* made = Create(kDeviceID);
  const GUID guid = IdOf(made);
  ASSERT_EQ(made->SetU32(kGroupTag, 7), S_OK);
  CcfxChangeList* list = Detached(StorageTestAccess::Pending(*storage));
  made->Release();
  ASSERT_EQ(storage->Revert(), S_OK);
  ASSERT_EQ(CountOf(kDeviceID), 0);

  ASSERT_EQ(storage->CommitChanges(list, nullptr), S_OK);
  list->Release();
  EXPECT_EQ(StorageTestAccess::Pending(*storage)->HasChanges(), S_FALSE) << "applied changes are not recorded";
  Reopen();
  IcfxObject* found = nullptr;
  ASSERT_EQ(storage->GetObject(guid, &found), S_OK);
  EXPECT_EQ(Group(found), 7u);
  found->Release();
}

TEST_F(StorageApplyTest, AFailedAttributeUndoesTheOthersAndTheBatchLeavesNoTrace) {
  IcfxObject* object = Create(kDeviceID);
  const GUID guid = IdOf(object);
  CommitAll();
  const std::vector<char> committed = FileBytes(path);
  const cfxAttributeID ids[] = {kGroupTag, 0x58C0FFF0};
  const cfxValue values[] = {U32(5), U32(6)};

  ASSERT_EQ(Target()->BeginApplyChanges(), S_OK);
  cfxValue old[2]{};
  uint32_t failed = 99;
  IcfxObject* out = nullptr;
  EXPECT_TRUE(FAILED(Target()->DoModifyObjectChange(guid, CoreClassGuid(kDeviceID), 2, ids, values, old, &failed, &out)));
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Group(object), 1u) << "the first attribute has its old value again";
  EXPECT_EQ(Target()->EndApplyChanges(E_FAIL), E_FAIL);

  auto* list = new CcfxChangeList(8, kCfxNilID, L"test");
  list->AddRef();
  ASSERT_EQ(list->AppendModifyObject(object, ids[0], nullptr, &values[0], 0), S_OK);
  ASSERT_EQ(list->AppendModifyObject(object, ids[1], nullptr, &values[1], 0), S_OK);
  CcfxChangeList* sent = Detached(list);
  list->Release();
  EXPECT_TRUE(FAILED(storage->CommitChanges(sent, nullptr)));
  sent->Release();
  EXPECT_EQ(Group(object), 1u);
  EXPECT_EQ(StorageTestAccess::Cached(*storage), 0u);
  EXPECT_EQ(FileBytes(path), committed);
  object->Release();
  Reopen();
  IcfxObject* again = nullptr;
  ASSERT_EQ(storage->GetObject(guid, &again), S_OK);
  EXPECT_EQ(Group(again), 1u);
  again->Release();
}

TEST_F(StorageApplyTest, AModifyReleasesWhatTheCallerLeftInItsOutParameter) {
  IcfxObject* object = Create(kDeviceID);
  const GUID guid = IdOf(object);
  CommitAll();
  const cfxAttributeID ids[] = {kGroupTag};
  const cfxValue values[] = {U32(5)};
  ASSERT_EQ(Target()->BeginApplyChanges(), S_OK);
  // Found in the database first, then in the batch.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    cfxValue old[1]{};
    uint32_t failed = 99;
    IcfxObject* out = object;
    object->AddRef();
    ASSERT_EQ(Target()->DoModifyObjectChange(guid, CoreClassGuid(kDeviceID), 1, ids, values, old, &failed, &out),
              S_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out, object);
    out->Release();
  }
  EXPECT_EQ(Target()->EndApplyChanges(S_OK), S_OK);
  EXPECT_EQ(Group(object), 5u);
  object->Release();
  EXPECT_EQ(StorageTestAccess::Outbound(*storage), 0u) << "a wrapper left in out was overwritten unreleased";
}

TEST_F(StorageApplyTest, ApplyingAListOfLiveObjectsLeavesNoWrapperBehind) {
  IcfxObject* changed = Create(kDeviceID);
  IcfxObject* removed = Create(kDeviceID);
  const GUID removedGuid = IdOf(removed);
  CommitAll();
  // The records hold the live objects, as a list handed over by a storage does.
  auto* list = new CcfxChangeList(8, kCfxNilID, L"test");
  list->AddRef();
  const cfxValue value = U32(9);
  ASSERT_EQ(list->AppendModifyObject(changed, kGroupTag, nullptr, &value, 0), S_OK);
  ASSERT_EQ(list->AppendRemoveObject(removed), S_OK);
  ASSERT_EQ(storage->CommitChanges(list, nullptr), S_OK);
  EXPECT_EQ(Group(changed), 9u);
  ASSERT_EQ(storage->PurgeRemovedObjects(), S_OK);
  list->Release();
  changed->Release();
  removed->Release();
  EXPECT_EQ(StorageTestAccess::Outbound(*storage), 0u) << "a record overwrote its object unreleased";
  IcfxObject* found = nullptr;
  EXPECT_EQ(storage->GetObject(removedGuid, &found), CFX_E_NOOBJECT);
}

// A list of 20,000 creations (100,000 on the long flag) at the default caches: made
// through the storage and reverted, none stays; the same list applied as a client
// sends it commits whole, each object found by its GUID after a reopen. The lists
// hold the objects, not their records: the object cache stays within its size
// (a record costs more than the cache's reserve can take, past a few hundred).
TEST_F(StorageApplyTest, AListOfManyCreationsRevertsAndAppliesWhole) {
  const int32_t count = std::getenv("CFX_LONG_TESTS") != nullptr ? 100000 : 20000;
  const int64_t bound = COrbRecyclable::GetCacheSize();
  int64_t most = 0;
  std::vector<GUID> sample;
  for (int32_t i = 0; i < count; ++i) {
    IcfxObject* made = Create(kDeviceID);
    ASSERT_NE(made, nullptr) << i;
    if (i % 997 == 0) sample.push_back(IdOf(made));
    made->Release();
    most = std::max<int64_t>(most, COrbRecyclable::GetCacheUsed());
  }
  EXPECT_LE(most, bound) << "the pending list kept its records loaded";
  CcfxChangeList* list = Detached(StorageTestAccess::Pending(*storage));
  ASSERT_EQ(storage->Revert(), S_OK);
  EXPECT_EQ(CountOf(kDeviceID), 0);
  ASSERT_EQ(storage->CommitChanges(list, nullptr), S_OK);
  list->Release();
  Reopen();
  EXPECT_EQ(CountOf(kDeviceID), count);
  for (const GUID& guid : sample) {
    IcfxObject* found = nullptr;
    ASSERT_EQ(storage->GetObject(guid, &found), S_OK);
    found->Release();
  }
}

TEST_F(StorageApplyTest, UnknownObjectsAreRefusedWithoutTouchingAnything) {
  const GUID nobody = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  const cfxAttributeID ids[] = {kGroupTag};
  const cfxValue values[] = {U32(5)};
  ASSERT_EQ(Target()->BeginApplyChanges(), S_OK);
  cfxValue old[1];
  std::memset(old, 0xAB, sizeof old);
  uint32_t failed = 99;
  IcfxObject* out = nullptr;
  EXPECT_EQ(Target()->DoModifyObjectChange(nobody, CoreClassGuid(kDeviceID), 1, ids, values, old, &failed, &out),
            CFX_E_NOOBJECT);
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(old[0].type, 0u);
  EXPECT_EQ(Target()->DoRemoveObjectChange(nobody, CoreClassGuid(kDeviceID), &out), CFX_E_NOOBJECT);
  EXPECT_EQ(Target()->DoRemoveObjectChange(nobody, CoreClassGuid(kDeviceID), nullptr), E_POINTER);
  EXPECT_EQ(Target()->DoAddChildObjectChange(nobody, nobody, 0, nullptr, &out), CFX_E_NOOBJECT);
  // Nor did the refused modify claim the identity: the same batch may add it.
  IcfxObject* added = nullptr;
  EXPECT_EQ(Target()->DoAddObjectChange(CoreClassGuid(kDeviceID), nobody, 1, &added), S_OK);
  if (added != nullptr) added->Release();
  EXPECT_EQ(Target()->EndApplyChanges(E_FAIL), E_FAIL);
  EXPECT_EQ(storage->ImportFromFile(L"anything"), E_FAIL);
}

TEST_F(StorageApplyTest, AddChildPathsLeadToTheObjectThatGetsTheGuid) {
  IcfxObject* parent = Create(kDeviceID);
  IcfxObject* bus = Create(kPCIBusID);
  IcfxObject* first = Create(kDeviceID);
  IcfxObject* second = Create(kDeviceID);
  IcfxObject* lonely = Create(kDeviceID);
  ASSERT_EQ(parent->SetReference(kBusTag, bus), S_OK);
  IcfxObject* items[] = {first, second};
  ASSERT_EQ(parent->SetReferenceArray(kDependenciesTag, 2, items), S_OK);
  CommitAll();

  struct Row {
    const char* name;
    IcfxObject* start;
    std::vector<cfxChildPathEntry> path;
    HRESULT expected;
    IcfxObject* reached;
  } rows[] = {
      {"empty path", parent, {}, S_OK, parent},
      {"single reference", parent, {{kBusTag, -1}}, S_OK, bus},
      {"array element", parent, {{kDependenciesTag, 1}}, S_OK, second},
      {"index past the end", parent, {{kDependenciesTag, 2}}, CFX_E_NOOBJECT, nullptr},
      {"empty array", lonely, {{kDependenciesTag, 0}}, CFX_E_NOOBJECT, nullptr},
      {"no reference", lonely, {{kBusTag, -1}}, CFX_E_NOOBJECT, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GUID child{};
    ASSERT_EQ(cfxCreateGuid(&child), S_OK);
    ASSERT_EQ(Target()->BeginApplyChanges(), S_OK);
    IcfxObject* out = reinterpret_cast<IcfxObject*>(0x1);
    EXPECT_EQ(Target()->DoAddChildObjectChange(IdOf(row.start), child, static_cast<uint32_t>(row.path.size()),
                                               row.path.data(), &out),
              row.expected);
    if (row.reached == nullptr) {
      EXPECT_EQ(out, nullptr);
    } else {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(Own(out)->GetRecord(), Own(row.reached)->GetRecord());
      EXPECT_TRUE(SameGuid(IdOf(out), child));
      out->Release();
    }
    EXPECT_EQ(Target()->EndApplyChanges(E_FAIL), E_FAIL);
  }
  for (IcfxObject* object : {parent, bus, first, second, lonely}) object->Release();
}

TEST_F(StorageApplyTest, RemovalsStayPendingUntilThePurge) {
  IcfxObject* object = Create(kDeviceID);
  const GUID guid = IdOf(object);
  const int32_t id = Own(object)->GetRecord()->getID();
  object->Release();
  CommitAll();

  ASSERT_EQ(Target()->BeginApplyChanges(), S_OK);
  IcfxObject* removed = nullptr;
  ASSERT_EQ(Target()->DoRemoveObjectChange(guid, CoreClassGuid(kDeviceID), &removed), S_OK);
  EXPECT_TRUE(Own(removed)->GetRecord()->isTemporary());
  removed->Release();
  ASSERT_EQ(Target()->EndApplyChanges(S_OK), S_OK);

  EXPECT_TRUE(RecordByID(id)) << "the record stays until the purge";
  IcfxObject* found = nullptr;
  EXPECT_EQ(storage->GetObject(guid, &found), CFX_E_NOOBJECT);
  EXPECT_EQ(StorageTestAccess::Removed(*storage), 1u);
  ASSERT_EQ(storage->PurgeRemovedObjects(), S_OK);
  EXPECT_FALSE(RecordByID(id));
  EXPECT_EQ(StorageTestAccess::Removed(*storage), 0u);
}

// A hand-over commits the removal marks; a storage that closes before the purge
// leaves them in the file. The object was never removed: the next open, or else the
// first lookup that reads every record, makes it live again, and for good.
TEST_F(StorageApplyTest, ARemovalCommittedButNeverPurgedIsUndoneAfterReopening) {
  for (const bool throughOpen : {true, false}) {
    SCOPED_TRACE(throughOpen ? "the open restores" : "the first lookup restores");
    IcfxObject* object = Create(kDeviceID);
    const GUID guid = IdOf(object);
    const int32_t id = Own(object)->GetRecord()->getID();
    object->Release();
    CommitAll();
    ASSERT_EQ(storage->GetObject(guid, &object), S_OK);
    ASSERT_EQ(static_cast<IcfxFastStorage*>(storage)->RemoveObject(object), S_OK);
    object->Release();
    IcfxChangeList* taken = nullptr;
    ASSERT_EQ(storage->CommitChanges(nullptr, &taken), S_OK);
    taken->Release();
    Reopen();
    ASSERT_TRUE(RecordByID(id));
    EXPECT_TRUE(RecordByID(id)->isTemporary()) << "the mark is in the file";

    if (throughOpen) {
      ASSERT_EQ(StorageTestAccess::RestoreAbandonedRemovals(*storage), S_OK);
      IcfxObject* byID = nullptr;
      ASSERT_EQ(storage->GetObjectByID(id, &byID), S_OK);
      byID->Release();
    }
    IcfxObject* found = nullptr;
    ASSERT_EQ(storage->GetObject(guid, &found), S_OK);
    found->Release();
    if (!throughOpen) CommitAll();
    Reopen();
    EXPECT_FALSE(RecordByID(id)->isTemporary());
    ASSERT_EQ(StorageTestAccess::RestoreAbandonedRemovals(*storage), S_OK);
    ASSERT_EQ(storage->GetObject(guid, &found), S_OK);
    found->Release();
  }
}

TEST_F(StorageApplyTest, AReferenceArrayModifyReturnsTheOldReferencesByGuid) {
  IcfxObject* holder = Create(kDeviceID);
  IcfxObject* first = Create(kDeviceID);
  IcfxObject* second = Create(kDeviceID);
  IcfxObject* items[] = {first, second};
  ASSERT_EQ(holder->SetReferenceArray(kDependenciesTag, 2, items), S_OK);
  CommitAll();

  cfxReference next[1]{};
  next[0].id = IdOf(second);
  const cfxValue value = References(next, 1);
  const cfxAttributeID ids[] = {kDependenciesTag};
  cfxValue old[1]{};
  uint32_t failed = 99;
  IcfxObject* out = nullptr;
  ASSERT_EQ(Target()->BeginApplyChanges(), S_OK);
  ASSERT_EQ(Target()->DoModifyObjectChange(IdOf(holder), CoreClassGuid(kDeviceID), 1, ids, &value, old, &failed, &out),
            S_OK);
  EXPECT_EQ(failed, 99u);
  ASSERT_EQ(Target()->EndApplyChanges(S_OK), S_OK);
  ASSERT_EQ(old[0].payload.referenceArray.count, 2u);
  EXPECT_TRUE(SameGuid(old[0].payload.referenceArray.items[0].id, IdOf(first)));
  EXPECT_TRUE(SameGuid(old[0].payload.referenceArray.items[1].id, IdOf(second)));
  EXPECT_EQ(old[0].payload.referenceArray.items[0].object, nullptr);
  cfxFree(old[0].payload.referenceArray.items);
  uint32_t count = 0;
  EXPECT_EQ(Own(holder)->GetArrayCount(kDependenciesTag, &count), S_OK);
  EXPECT_EQ(count, 1u);
  out->Release();
  for (IcfxObject* object : {holder, first, second}) object->Release();
}

TEST_F(StorageApplyTest, RevertLeavesTheFileAndHandedOutObjectsAsAtTheLastCommit) {
  IcfxObject* kept = Create(kDeviceID);
  IcfxObject* doomed = Create(kDeviceID);
  IcfxObject* parent = Create(kDeviceID);
  const GUID doomedGuid = IdOf(doomed);
  CommitAll();
  const std::vector<char> committed = FileBytes(path);

  IcfxObject* added = Create(kDeviceID);
  const GUID addedGuid = IdOf(added);
  ASSERT_EQ(kept->SetU32(kGroupTag, 9), S_OK);
  IcfxObject* items[] = {kept};
  ASSERT_EQ(parent->SetReferenceArray(kDependenciesTag, 1, items), S_OK);
  ASSERT_EQ(storage->RemoveObject(doomedGuid, nullptr), S_OK);

  ASSERT_EQ(storage->Revert(), S_OK);
  EXPECT_EQ(Group(kept), 1u);
  uint32_t count = 7;
  Own(parent)->GetArrayCount(kDependenciesTag, &count);
  EXPECT_EQ(count, 0u);
  IcfxObject* found = nullptr;
  EXPECT_EQ(storage->GetObject(addedGuid, &found), CFX_E_NOOBJECT);
  ASSERT_EQ(storage->GetObject(doomedGuid, &found), S_OK);
  found->Release();
  EXPECT_EQ(StorageTestAccess::Pending(*storage)->HasChanges(), S_FALSE);
  EXPECT_EQ(FileBytes(path), committed);
  ASSERT_EQ(storage->PurgeRemovedObjects(), S_OK);
  ASSERT_EQ(storage->GetObject(doomedGuid, &found), S_OK) << "a reverted removal is not purged";
  found->Release();
  for (IcfxObject* object : {kept, doomed, parent, added}) object->Release();
}

// An object made and removed since the last commit is gone with a rollback, record
// and all: its removal must not outlive it, or a commit would make the removal
// durable for the next object given the same record ID, and the purge would drop it.
TEST_F(StorageApplyTest, ARolledBackRemovalOfAnUncommittedObjectLeavesItsRecordIDFree) {
  CommitAll();
  IcfxObject* made = Create(kDeviceID);
  const int32_t id = Own(made)->GetRecord()->getID();
  EXPECT_EQ(storage->RemoveObject(IdOf(made), nullptr), S_FALSE) << "the removal cancels the add";
  made->Release();
  ASSERT_EQ(storage->Revert(), S_OK);
  EXPECT_EQ(StorageTestAccess::Removed(*storage), 0u);
  CommitAll();

  IcfxObject* next = Create(kDeviceID);
  const GUID nextGuid = IdOf(next);
  ASSERT_EQ(Own(next)->GetRecord()->getID(), id) << "the record ID is given again";
  EXPECT_EQ(next->SetU32(kGroupTag, 5), S_OK);
  IcfxObject* items[] = {next};
  EXPECT_EQ(next->SetReferenceArray(kDependenciesTag, 1, items), S_OK);
  next->Release();
  ASSERT_EQ(storage->PurgeRemovedObjects(), S_OK);
  IcfxObject* found = nullptr;
  ASSERT_EQ(storage->GetObject(nextGuid, &found), S_OK) << "the purge leaves the new object";
  EXPECT_EQ(Group(found), 5u);
  found->Release();
}

// A list that sets a reference array element to an object whose removal is
// pending is refused whether that object's ID is cached or not; the array keeps
// its element, and the purge leaves no dangling ID behind.
TEST_F(StorageApplyTest, AReferenceToAPendingRemovalIsRefusedCachedOrNot) {
  for (const bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cached" : "not cached");
    IcfxObject* holder = Create(kDeviceID);
    IcfxObject* kept = Create(kDeviceID);
    IcfxObject* doomed = Create(kDeviceID);
    IcfxObject* items[] = {kept};
    ASSERT_EQ(holder->SetReferenceArray(kDependenciesTag, 1, items), S_OK);
    CommitAll();
    ASSERT_EQ(static_cast<IcfxFastStorage*>(storage)->RemoveObject(doomed), S_OK);
    CommitAll();
    if (!cached) StorageTestAccess::ForgetIdCaches(*storage);

    auto* list = new CcfxChangeList(8, kCfxNilID, L"test");
    list->AddRef();
    cfxReference next[1]{};
    next[0].id = IdOf(doomed);
    const cfxValue value = References(next, 1);
    ASSERT_EQ(list->AppendModifyObject(holder, kDependenciesTag, nullptr, &value, 0), S_OK);
    CcfxChangeList* sent = Detached(list);
    list->Release();
    EXPECT_EQ(storage->CommitChanges(sent, nullptr), CFX_E_NOOBJECT);
    sent->Release();
    ASSERT_EQ(storage->PurgeRemovedObjects(), S_OK);
    const CcfxValue stored(holder, kDependenciesTag, cfxReferenceArrayType);
    ASSERT_EQ(stored.payload.referenceArray.count, 1u);
    EXPECT_TRUE(SameGuid(stored.payload.referenceArray.items[0].id, IdOf(kept)));
    for (IcfxObject* object : {holder, kept, doomed}) object->Release();
  }
}

// The results a delivered list carries, object by object.
class ResultObserver final : public IcfxChangeListObserver {
 public:
  std::vector<std::pair<GUID, HRESULT>> results;
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT BeginChanges() override { return S_OK; }
  HRESULT AddObjectChange(cfxChangeSource, cfxID, cfxID object, IcfxObject*, HRESULT result) override {
    results.emplace_back(object, result);
    return S_OK;
  }
  HRESULT RemoveObjectChange(cfxChangeSource, cfxID, cfxID object, IcfxObject*, HRESULT result) override {
    results.emplace_back(object, result);
    return S_OK;
  }
  HRESULT ModifyObjectChange(cfxChangeSource, cfxID, cfxID object, IcfxObject*, uint32_t, const cfxAttributeID*,
                             const cfxValue*, const cfxValue*, uint32_t, HRESULT result) override {
    results.emplace_back(object, result);
    return S_OK;
  }
  HRESULT EndChanges(HRESULT) override { return S_OK; }
  // The one object whose record failed, or the nil GUID.
  GUID Refused() const {
    GUID refused{};
    for (const auto& [object, result] : results)
      if (FAILED(result)) refused = object;
    return refused;
  }
};

// A list from a client may not give two objects one identity: one that adds an
// object that exists, or sets an Identifier another object has, is refused whole,
// and its result names the object.
TEST_F(StorageApplyTest, AListThatWouldGiveTwoObjectsOneIdentityIsRefusedWhole) {
  enum Kind { kAddExisting, kCopyIdentifier, kCopyOwnIdentifier };
  const struct {
    const char* what;
    Kind kind;
    HRESULT result;
  } table[] = {
      {"adds an object that exists", kAddExisting, CFX_E_INVALIDOBJECT},
      {"sets another's Identifier", kCopyIdentifier, CFX_E_INVALIDOBJECT},
      {"sets its own Identifier again", kCopyOwnIdentifier, S_OK},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    IcfxObject* first = Create(kDeviceID);
    IcfxObject* second = Create(kDeviceID);
    CommitAll();
    const int32_t devices = CountOf(kDeviceID);
    const std::vector<char> committed = FileBytes(path);

    // A new object and a change of the first beside the offending record.
    IcfxObject* fresh = Create(kDeviceID);
    auto* list = new CcfxChangeList(8, kCfxNilID, L"test");
    list->AddRef();
    ASSERT_EQ(list->AppendAddObject(fresh, 1), S_OK);
    const cfxValue group = U32(5);
    ASSERT_EQ(list->AppendModifyObject(first, kGroupTag, nullptr, &group, 0), S_OK);
    GUID identity = IdOf(row.kind == kCopyOwnIdentifier ? second : first);
    cfxValue identifier{};
    identifier.type = cfxGuidType;
    identifier.payload.guid = &identity;
    if (row.kind == kAddExisting)
      ASSERT_EQ(list->AppendAddObject(second, 1), S_OK);
    else
      ASSERT_EQ(list->AppendModifyObject(second, CcfxOrbStorage::kIdentifierTag, nullptr, &identifier, 0), S_OK);
    CcfxChangeList* sent = Detached(list);
    list->Release();
    const GUID freshGuid = IdOf(fresh);
    fresh->Release();
    ASSERT_EQ(storage->Revert(), S_OK);

    EXPECT_EQ(storage->CommitChanges(sent, nullptr), row.result);
    ResultObserver observer;
    sent->DeliverChanges(&observer);
    sent->Release();
    if (FAILED(row.result)) {
      const GUID refused = observer.Refused();
      EXPECT_TRUE(SameGuid(refused, IdOf(second))) << "the result names the object";
      EXPECT_EQ(CountOf(kDeviceID), devices) << "an object of the list was added";
      EXPECT_EQ(Group(first), 1u) << "a change of the list stayed";
      EXPECT_EQ(FileBytes(path), committed);
      IcfxObject* found = nullptr;
      EXPECT_EQ(storage->GetObject(freshGuid, &found), CFX_E_NOOBJECT) << "the list's new object stayed";
      if (found != nullptr) found->Release();
      EXPECT_EQ(storage->GetObject(IdOf(second), &found), S_OK) << "the second object lost its identity";
      if (found != nullptr) found->Release();
    } else {
      EXPECT_EQ(CountOf(kDeviceID), devices + 1);
      EXPECT_EQ(Group(first), 5u);
    }
    const GUID firstGuid = IdOf(first);
    first->Release();
    second->Release();
    Reopen();
    IcfxObject* again = nullptr;
    ASSERT_EQ(storage->GetObject(firstGuid, &again), S_OK);
    EXPECT_EQ(Group(again), FAILED(row.result) ? 1u : 5u);
    again->Release();
  }
}

// A list's new objects are known by identity at once, across the IDs the engine
// gives its own records among theirs, and not beyond them: a later list that adds
// one of them again, or an object made outside any list after them, is refused.
TEST_F(StorageApplyTest, ObjectsAListAddedAreKnownByIdentityToTheNextList) {
  constexpr int32_t kAdded = 150;
  // Positions in the order the list adds them (by GUID): first, around the
  // engine's index nodes of every few dozen records, last; -1 the later object.
  for (const int32_t position : {0, 32, 33, 34, 66, 67, kAdded - 1, -1}) {
    SCOPED_TRACE(position);
    std::vector<GUID> added;
    for (int32_t i = 0; i < kAdded; ++i) {
      IcfxObject* made = Create(kDeviceID);
      ASSERT_NE(made, nullptr);
      added.push_back(IdOf(made));
      made->Release();
    }
    std::sort(added.begin(), added.end(), CcfxChangeList::IDLess{});
    CcfxChangeList* first = Detached(StorageTestAccess::Pending(*storage));
    ASSERT_EQ(storage->Revert(), S_OK);
    ASSERT_EQ(storage->CommitChanges(first, nullptr), S_OK);
    first->Release();
    IcfxObject* later = Create(kDeviceID);
    CommitAll();
    const int32_t devices = CountOf(kDeviceID);

    IcfxObject* again = later;
    if (position >= 0) {
      ASSERT_EQ(storage->GetObject(added[static_cast<size_t>(position)], &again), S_OK);
    }
    auto* list = new CcfxChangeList(8, kCfxNilID, L"test");
    list->AddRef();
    ASSERT_EQ(list->AppendAddObject(again, 1), S_OK);
    CcfxChangeList* second = Detached(list);
    list->Release();
    if (again != later) again->Release();
    later->Release();
    EXPECT_EQ(storage->CommitChanges(second, nullptr), CFX_E_INVALIDOBJECT);
    second->Release();
    EXPECT_EQ(CountOf(kDeviceID), devices);
  }
}

// A list that fails is rolled back as Revert is: an object removed since the last
// commit (through the storage and in the list) is live and stays through the purge,
// the changes recorded since are gone from the pending list, and a class whose class
// object was made since has one class object, behind one wrapper.
TEST_F(StorageApplyTest, AFailedListClearsWhatRevertClears) {
  IcfxObject* object = Create(kDeviceID);
  IcfxObject* removedBefore = Create(kDeviceID);
  const GUID guid = IdOf(object);
  const GUID removedGuid = IdOf(removedBefore);
  object->Release();
  CommitAll();
  ASSERT_EQ(static_cast<IcfxFastStorage*>(storage)->RemoveObject(removedBefore), S_OK);
  removedBefore->Release();
  const GUID busClass = CoreClassGuid(kPCIBusID);
  IcfxClass* before = nullptr;
  ASSERT_EQ(storage->GetClass(busClass, &before), S_OK);
  const int32_t classObjects = CountOf(kPCIBusID);

  auto* list = new CcfxChangeList(8, kCfxNilID, L"test");
  list->AddRef();
  ASSERT_EQ(list->AppendRemoveObjectID(guid, CoreClassGuid(kDeviceID)), S_OK);
  const cfxValue group = U32(3);
  GUID unknown{};
  ASSERT_EQ(cfxCreateGuid(&unknown), S_OK);
  IcfxObject* found = nullptr;
  ASSERT_EQ(storage->GetObject(guid, &found), S_OK);
  ASSERT_EQ(list->AppendModifyObject(found, kGroupTag, nullptr, &group, 0), S_OK);
  found->Release();
  ASSERT_EQ(list->AppendRemoveObjectID(unknown, CoreClassGuid(kDeviceID)), S_OK);
  CcfxChangeList* sent = Detached(list);
  list->Release();
  EXPECT_TRUE(FAILED(storage->CommitChanges(sent, nullptr)));
  sent->Release();

  EXPECT_EQ(StorageTestAccess::Removed(*storage), 0u);
  EXPECT_EQ(StorageTestAccess::Pending(*storage)->HasChanges(), S_FALSE);
  ASSERT_EQ(storage->PurgeRemovedObjects(), S_OK);
  for (const GUID& live : {guid, removedGuid}) {
    ASSERT_EQ(storage->GetObject(live, &found), S_OK) << "a rolled-back removal is not purged";
    found->Release();
  }

  // The class object the class read made was never committed: it went with the
  // rollback, and so did its wrapper.
  EXPECT_EQ(CountOf(kPCIBusID), classObjects - 1);
  IcfxClass* byID = nullptr;
  IcfxClass* byGuid = nullptr;
  ASSERT_EQ(storage->GetClassByID(kPCIBusID, &byID), S_OK);
  ASSERT_EQ(storage->GetClass(busClass, &byGuid), S_OK);
  EXPECT_EQ(CountOf(kPCIBusID), classObjects) << "one class object, made once more";
  EXPECT_EQ(static_cast<CcfxOrbClass*>(byID)->GetRecord(), static_cast<CcfxOrbClass*>(byGuid)->GetRecord());
  EXPECT_NE(byGuid, before);
  for (IcfxClass* held : {before, byID, byGuid}) held->Release();
}

// Counts the lists it hears and can hold the events thread inside the call.
class Notifier final : public IcfxChangeListNotifier {
 public:
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++references; }
  uint32_t Release() override { return --references; }
  HRESULT NotifyChanges(IcfxChangeList*) override {
    onEventsThread = std::this_thread::get_id() != testThread;
    ++heard;
    if (hold) entered.set_value(), released.get_future().wait();
    return S_OK;
  }
  std::atomic<uint32_t> references{1};
  std::atomic<int> heard{0};
  std::atomic<bool> onEventsThread{false};
  std::thread::id testThread = std::this_thread::get_id();
  bool hold = false;
  std::promise<void> entered, released;
};

TEST_F(StorageApplyTest, CommitHandsTheListToNotifiersOnlyWhenAsked) {
  Notifier notifier;
  ASSERT_EQ(storage->AddNotifier(&notifier), S_OK);
  IcfxObject* object = Create(kDeviceID);
  CcfxChangeList* first = StorageTestAccess::Pending(*storage);
  ASSERT_EQ(storage->Commit(8, nullptr), S_OK);
  EXPECT_NE(StorageTestAccess::Pending(*storage), first);
  ASSERT_EQ(object->SetU32(kGroupTag, 3), S_OK);
  notifier.hold = true;
  ASSERT_EQ(storage->Commit(0, nullptr), S_OK);
  notifier.entered.get_future().wait();
  EXPECT_EQ(notifier.heard.load(), 1) << "the list committed without notification is not delivered";
  EXPECT_TRUE(notifier.onEventsThread.load());

  EXPECT_EQ(storage->RemoveNotifier(&notifier), S_FALSE) << "the events thread is busy";
  notifier.released.set_value();
  HRESULT removed = S_FALSE;
  for (int i = 0; i < 1000 && removed == S_FALSE; ++i) {
    removed = storage->RemoveNotifier(&notifier);
    if (removed == S_FALSE) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(removed, S_OK);
  object->Release();
  // The events thread lets go of the delivered list (and the wrappers it holds)
  // only after the call returned: wait for that before the fixture counts them.
  StorageTestAccess::Pending(*storage)->Clear();
  for (int i = 0; i < 1000 && StorageTestAccess::Outbound(*storage) != StorageTestAccess::Removed(*storage); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The storage's own pattern end to end: the delivery of a commit is held open by an
// observer while the caller releases its last reference. The release returns at
// once; the queued delivery holds the storage, which goes on the events thread when
// the delivery ends, and the thread then ends by itself.
TEST_F(StorageApplyTest, TheLastReleaseDuringADeliveryReturnsAndLeavesNoThread) {
  WatchingObserver observer;
  ASSERT_EQ(storage->AddObserver(0, kCfxNilID, &observer), S_OK);
  ASSERT_EQ(ThreadsOfProcess("CfxObserverMgr"), 1);
  Create(kDeviceID)->Release();
  observer.HoldNext();
  ASSERT_EQ(storage->Commit(0, nullptr), S_OK);
  ASSERT_TRUE(observer.WaitUntilHeld());
  CcfxOrbStorage* last = storage;
  storage = nullptr;  // the fixture has nothing left to release
  auto released = std::async(std::launch::async, [last] { return last->Release(); });
  ASSERT_EQ(released.wait_for(kDeliveryWait), std::future_status::ready);
  EXPECT_EQ(released.get(), 1u) << "the queued delivery holds the storage";
  observer.Let();
  EXPECT_TRUE(ThreadsFallTo(0, "CfxObserverMgr"));
  EXPECT_EQ(observer.added.load(), 1);
  EXPECT_EQ(observer.references.load(), 1) << "the registration went with the storage";
}

TEST_F(StorageApplyTest, ApplyingListsWhileAnotherThreadChangesObjectsDoesNotDeadlock) {
  IcfxObject* mine = Create(kDeviceID);
  IcfxObject* theirs = Create(kDeviceID);
  CommitAll();
  // A list that fails at its only change: a full application and rollback per round.
  auto* list = new CcfxChangeList(8, kCfxNilID, L"test");
  list->AddRef();
  const cfxValue value = U32(4);
  ASSERT_EQ(list->AppendModifyObject(theirs, 0x58C0FFF0, nullptr, &value, 0), S_OK);
  CcfxChangeList* sent = Detached(list);
  list->Release();
  theirs->Release();

  constexpr int kRounds = 10000;
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) mine->SetU32(kGroupTag, static_cast<uint32_t>(i));
  });
  for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(FAILED(storage->CommitChanges(sent, nullptr)));
  writer.join();
  sent->Release();
  mine->Release();
}

}  // namespace
}  // namespace cfxtest
