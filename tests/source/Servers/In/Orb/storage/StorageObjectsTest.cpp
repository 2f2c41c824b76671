// Creating, cloning and removing objects through the storage, over a real database.
#include <gtest/gtest.h>

#include <cstring>

#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbIDSwizzler.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace cfxtest {
namespace {

// Walks objects of a storage through their whole life over a real database: creation, cloning,
// pending removal, undo, purge and recursive removal. Each test acts through the fixture's storage
// and then compares views that have to agree, chiefly the database record, the lookup by GUID and
// the set of pending changes. Commit and Reopen separate what is merely held in memory from what
// reached the file, so a check after Reopen speaks about the file. Object references are released
// by hand, and where a test reopens the storage it lets go of them first and carries on with the
// GUID or the record ID.
HRESULT PendingHasChanges(CcfxOrbStorage* storage) { return StorageTestAccess::Pending(*storage)->HasChanges(); }

// An object of another implementation.
class ForeignObject final : public IUnknown {
 public:
  // Answers no interface at all, IUnknown included, so the storage has no way to recognise the
  // object as its own.
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are fixed because the object lives on the test's stack and is never deleted through
  // Release.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
};

TEST_F(StorageTest, CreationRefusesClassesItCannotMakeAndLeavesNothingBehind) {
  struct Row {
    const char* name;
    GUID classGuid;
    HRESULT expected;
  } rows[] = {
      {"class the map does not know", kUnknownClass, CFX_E_NOTFOUND},
      {"class without an engine class", kTestClass, CFX_E_NOTFOUND},
      {"class whose library did not load", kMissingLibraryClass, E_FAIL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The pointer starts as a non-null junk value, so the null check below proves that a failed
    // creation cleared it.
    IcfxObject* object = reinterpret_cast<IcfxObject*>(0x1);
    EXPECT_EQ(storage->CreateInstance(row.classGuid, 1, &object), row.expected);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(PendingHasChanges(storage), S_FALSE);
    EXPECT_EQ(database->getObjectCount(0, true), 0);
  }
  EXPECT_EQ(storage->CreateInstance(kUnknownClass, 1, nullptr), E_POINTER);
}

TEST_F(StorageTest, ACreatedObjectIsARecordAFoundObjectAndAnAddRecord) {
  const GUID device = CoreClassGuid(kDeviceID);
  IcfxObject* object = nullptr;
  ASSERT_EQ(storage->CreateInstance(device, 1, &object), S_OK);
  GUID guid{};
  ASSERT_EQ(object->GetID(&guid), S_OK);
  EXPECT_TRUE(CcfxOrbStorage::IsNonNullGuid(guid));
  EXPECT_EQ(Own(object)->GetRecord()->getFlags() & 0x2180, 0);
  EXPECT_EQ(PendingHasChanges(storage), S_OK);
  // Asks about this very object; the check before it would also pass for a change to some other
  // one.
  EXPECT_EQ(StorageTestAccess::Pending(*storage)->IsObjectChanged(object), S_OK);
  IcfxObject* found = nullptr;
  ASSERT_EQ(storage->GetObject(guid, &found), S_OK);
  GUID foundGuid{};
  found->GetID(&foundGuid);
  EXPECT_TRUE(SameGuid(foundGuid, guid));
  found->Release();
  uint32_t group = 0;
  EXPECT_EQ(object->GetU32(kGroupTag, &group), S_OK);
  // The 1 passed to CreateInstance reads back as the object's group.
  EXPECT_EQ(group, 1u);
  object->Release();

  // Count 0 writes nothing; a batch stops at its first failure.
  IcfxObject* out[3] = {reinterpret_cast<IcfxObject*>(0x1), nullptr, nullptr};
  EXPECT_EQ(storage->CreateInstances(device, 0, out), S_FALSE);
  // The junk value survives, so after a count of 0 the array holds nothing the caller may release.
  EXPECT_EQ(out[0], reinterpret_cast<IcfxObject*>(0x1));
  ASSERT_EQ(storage->CreateInstances(device, 3, out), S_OK);
  for (IcfxObject* made : out) made->Release();
  // One device from the single creation and three from the batch make 4, and the class object
  // makes 5. Releasing the references did not remove the records.
  EXPECT_EQ(CountOf(kDeviceID), 5);  // and the class's class object
  EXPECT_EQ(storage->CreateInstances(kUnknownClass, 2, out), CFX_E_NOTFOUND);
}

TEST_F(StorageTest, ARequestedIDTranslatesToTheIDTheDatabaseGave) {
  // The eleven records use up low database IDs first, so the device created below gets an ID other
  // than the 7 it asks for.
  for (int i = 0; i < 11; ++i) AddRecord(kPCIBusID);
  const GUID given = {0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  const int32_t requested = 7;
  CcfxOrbObject* object = nullptr;
  ASSERT_EQ(storage->InternalCreateInstanceWithGUID(CoreClassGuid(kDeviceID), &given, &requested, true, &object), S_OK);
  const int32_t assigned = object->GetRecord()->getID();
  EXPECT_NE(assigned, requested);
  EXPECT_EQ(storage->TranslateObjectID(requested), assigned);
  // Nobody requested 5, so it has no translation and comes back unchanged.
  EXPECT_EQ(storage->TranslateObjectID(5), 5);
  GUID guid{};
  object->GetID(&guid);
  // Unlike the requested ID, the given GUID is kept exactly.
  EXPECT_TRUE(SameGuid(guid, given));
  object->Release();
}

TEST_F(StorageTest, ACloneCopiesTheValuesUnderANewGuid) {
  IcfxObject* source = nullptr;
  ASSERT_EQ(storage->CreateInstance(CoreClassGuid(kDeviceID), 1, &source), S_OK);
  // 41 differs from the 1 given at creation, so a clone that was merely created afresh would fail
  // the check on its group.
  ASSERT_EQ(source->SetU32(kGroupTag, 41), S_OK);
  const int32_t hidden = -3;
  // Written straight into the record, past the object's own setters. A value of -3 also shows that
  // the clone gets the number itself and not one reduced to 0 or 1.
  ASSERT_TRUE(Own(source)->GetRecord()->setValue(kIsVisibleTag, kOrbLongType, &hidden));
  CcfxOrbObject* clone = nullptr;
  ASSERT_EQ(storage->CloneObject(Own(source), &clone, false, false), S_OK);
  GUID sourceGuid{}, cloneGuid{};
  source->GetID(&sourceGuid);
  clone->GetID(&cloneGuid);
  EXPECT_FALSE(SameGuid(sourceGuid, cloneGuid));
  EXPECT_NE(clone->GetRecord()->getID(), Own(source)->GetRecord()->getID());
  uint32_t group = 0;
  int32_t visible = 0;
  EXPECT_EQ(clone->GetU32(kGroupTag, &group), S_OK);
  EXPECT_EQ(clone->GetI32(kIsVisibleTag, &visible), S_OK);
  EXPECT_EQ(group, 41u);
  EXPECT_EQ(visible, -3);
  EXPECT_EQ(StorageTestAccess::Pending(*storage)->IsObjectChanged(clone), S_OK);
  IcfxObject* found = nullptr;
  // The clone can be found under its new GUID before anything is committed.
  ASSERT_EQ(storage->GetObject(cloneGuid, &found), S_OK);
  found->Release();
  clone->Release();
  source->Release();
  EXPECT_EQ(storage->CloneObject(nullptr, &clone, false, false), E_POINTER);
}

TEST_F(StorageTest, ARemovalIsPendingUntilPurgedAndUndoRestoresTheObject) {
  const GUID device = CoreClassGuid(kDeviceID);
  IcfxObject* object = nullptr;
  ASSERT_EQ(storage->CreateInstance(device, 1, &object), S_OK);
  GUID guid{};
  object->GetID(&guid);
  const int32_t id = Own(object)->GetRecord()->getID();
  object->Release();
  Commit();
  Reopen();

  ASSERT_EQ(storage->RemoveObject(guid, nullptr), S_OK);
  EXPECT_EQ(StorageTestAccess::Removed(*storage), 1u);
  EXPECT_EQ(StorageTestAccess::Pending(*storage)->HasChanges(), S_OK);
  EXPECT_EQ(storage->GetObject(guid, &object), CFX_E_NOOBJECT);
  // The lookup already refuses the object while its record is still in the database; only the
  // purge takes the record away.
  EXPECT_TRUE(RecordByID(id));

  // Undo: the object is live again.
  ASSERT_EQ(storage->GetObjectNoTemporaryChecking(guid, &object), S_OK);
  // Undo takes the object and not its GUID, and the ordinary lookup refuses a pending removal,
  // hence the lookup without that check just above.
  EXPECT_EQ(storage->UndoRemoveObjectChange(object), S_OK);
  object->Release();
  EXPECT_EQ(StorageTestAccess::Removed(*storage), 0u);
  ASSERT_EQ(storage->GetObject(guid, &object), S_OK);
  object->Release();

  // Remove again, and this time purge: the record is gone from the file.
  ASSERT_EQ(storage->RemoveObjectByClass(device, guid), S_OK);
  EXPECT_EQ(storage->PurgeRemovedObjects(), S_OK);
  EXPECT_EQ(StorageTestAccess::Removed(*storage), 0u);
  // No Commit call stands between the purge and this reopening.
  Reopen();
  EXPECT_FALSE(RecordByID(id));
  EXPECT_EQ(storage->GetObject(guid, &object), CFX_E_NOOBJECT);
}

// Only lookups refuse an object whose removal is pending; an edit of it is taken and
// goes the way of the removal: a rollback takes both back, an undone removal keeps
// the edit, a purge drops both. The edit never brings the object back by itself.
TEST_F(StorageTest, AnEditOfAPendingRemovalGoesTheWayOfTheRemoval) {
  IcfxObject* object = nullptr;
  ASSERT_EQ(storage->CreateInstance(CoreClassGuid(kDeviceID), 1, &object), S_OK);
  ASSERT_EQ(object->SetU32(kGroupTag, 1), S_OK);
  GUID guid{};
  object->GetID(&guid);
  const int32_t id = Own(object)->GetRecord()->getID();
  Commit();
  // With the creation committed and its pending entry dropped, the rounds below start from an
  // object that counts as unchanged.
  StorageTestAccess::Pending(*storage)->Clear();
  // Gives the group, or -1 when the lookup refuses the object. The 64-bit result keeps -1 apart
  // from every possible 32-bit group.
  const auto groupFound = [&]() -> int64_t {
    IcfxObject* found = nullptr;
    if (storage->GetObject(guid, &found) != S_OK) return -1;
    uint32_t group = 0;
    EXPECT_EQ(found->GetU32(kGroupTag, &group), S_OK);
    found->Release();
    return group;
  };
  // Edits through the reference held since creation, because a lookup would refuse the object by
  // then. A failed ASSERT in here leaves only the lambda, not the test.
  const auto removeAndEdit = [&](uint32_t group) {
    ASSERT_EQ(storage->RemoveObject(object), S_OK);
    ASSERT_EQ(object->SetU32(kGroupTag, group), S_OK);
    EXPECT_TRUE(Own(object)->GetRecord()->isTemporary());
    EXPECT_EQ(groupFound(), -1);
  };

  removeAndEdit(2);
  ASSERT_EQ(storage->Revert(), S_OK);
  // The group is 1 again, the committed value: the revert took back the edit to 2 along with the
  // removal.
  EXPECT_EQ(groupFound(), 1);

  removeAndEdit(3);
  ASSERT_EQ(storage->UndoRemoveObjectChange(object), S_OK);
  EXPECT_EQ(groupFound(), 3);
  // Makes 3 the stored group before the last round, which ends in a purge instead of a revert.
  Commit();

  removeAndEdit(4);
  EXPECT_EQ(storage->PurgeRemovedObjects(), S_OK);
  object->Release();
  Reopen();
  EXPECT_FALSE(RecordByID(id));
  EXPECT_EQ(groupFound(), -1);
}

TEST_F(StorageTest, AStorageDestroyedWithRemovalsPendingKeepsTheirRecords) {
  IcfxObject* object = nullptr;
  ASSERT_EQ(storage->CreateInstance(CoreClassGuid(kDeviceID), 1, &object), S_OK);
  const int32_t id = Own(object)->GetRecord()->getID();
  Commit();
  StorageTestAccess::Pending(*storage)->Clear();
  ASSERT_EQ(storage->RemoveObject(object), S_OK);
  // An object whose removal is pending cannot be removed twice, and the count below stays at 1.
  EXPECT_EQ(storage->RemoveObject(object), CFX_E_NOOBJECT);
  EXPECT_EQ(StorageTestAccess::Removed(*storage), 1u);
  object->Release();
  Reopen();
  TOrbSwizzler<COrbPersistBase> record = RecordByID(id);
  ASSERT_TRUE(record);
  // The reopened record carries no mark of the removal, so a removal that was never purged does
  // not outlast its storage.
  EXPECT_FALSE(record->isTemporary());
}

TEST_F(StorageTest, RemovalsRefuseWhatIsNotAnObjectOfThisStorage) {
  ForeignObject foreign;
  // The cast is only good for the three IUnknown methods, so the storage has to establish what the
  // object is before it calls anything further on it.
  EXPECT_EQ(storage->RemoveObject(reinterpret_cast<IcfxObject*>(&foreign)), CFX_E_INVALIDOBJECT);
  EXPECT_EQ(storage->RemoveObject(static_cast<IcfxObject*>(nullptr)), E_POINTER);
  EXPECT_EQ(StorageTestAccess::Removed(*storage), 0u);
  EXPECT_EQ(PendingHasChanges(storage), S_FALSE);

  IcfxObject* objects[2] = {reinterpret_cast<IcfxObject*>(&foreign), nullptr};
  // A count of 0 is a failure for an array of objects, yet S_FALSE for an array of GUIDs further
  // down.
  EXPECT_EQ(storage->RemoveObjects(0, objects), E_FAIL);
  EXPECT_EQ(storage->RemoveObjects(2, objects), E_FAIL);
  ASSERT_EQ(storage->CreateInstance(CoreClassGuid(kDeviceID), 1, &objects[1]), S_OK);
  // One of the two entries can be removed and the other cannot: partial success is S_FALSE, while
  // no success at all was E_FAIL.
  EXPECT_EQ(storage->RemoveObjects(2, objects), S_FALSE);
  objects[1]->Release();

  GUID ids[2] = {kUnknownClass, kUnknownClass};
  EXPECT_EQ(storage->RemoveObjects(0, ids), S_FALSE);
  EXPECT_EQ(storage->RemoveObjects(2, ids), CFX_E_NOOBJECT);
  // The unknown class decides the result here: CFX_E_NOTFOUND, not the CFX_E_NOOBJECT that an
  // unknown GUID alone gives.
  EXPECT_EQ(storage->RemoveObjectByClass(kUnknownClass, ids[0]), CFX_E_NOTFOUND);
}

TEST_F(StorageTest, RecursiveRemovalTakesEachReachedRecordOnceAndSkipsDanglingIDs) {
  TOrbSwizzler<COrbPersistBase> a = AddRecord(kDeviceID);
  TOrbSwizzler<COrbPersistBase> b = AddRecord(kDeviceID);
  TOrbSwizzler<COrbPersistBase> c = AddRecord(kDeviceID);
  TOrbSwizzler<COrbPersistBase> bus = AddRecord(kPCIBusID);
  TOrbSwizzler<COrbPersistBase> other = AddRecord(kPCIBusID);
  // The records form cycles: a leads to b, b to c, and c back to both a and b. ID 999 belongs to
  // no record.
  SetDependencies(a, {b->getID(), 999});
  SetDependencies(b, {c->getID()});
  SetDependencies(c, {a->getID(), b->getID()});
  COrbIDSwizzler onBus(bus);
  // The bus is reached through an attribute of c and not through a dependency list, so the removal
  // has to follow both kinds of reference.
  ASSERT_TRUE(c->setValue(kBusTag, kOrbIDSwizzlerType, &onBus));
  const int32_t ids[] = {a->getID(), b->getID(), c->getID(), bus->getID()};
  const int32_t otherID = other->getID();
  Commit();
  CcfxOrbStorage::VisitedSet visited;
  EXPECT_EQ(storage->RecursivelyRemoveObject(a, visited), S_OK);
  // The four are a, b, c and the bus, each entered once despite the cycles; 999 leaves no entry.
  EXPECT_EQ(visited.size(), 4u);
  // The test drops its own holds on the records before the removal is committed and the database
  // reopened.
  a.clear(), b.clear(), c.clear(), bus.clear(), other.clear();
  Commit();
  Reopen();
  for (int32_t id : ids) EXPECT_FALSE(RecordByID(id)) << id;
  // Nothing refers to the second bus, so it stays although it is of the same class as the removed
  // one.
  EXPECT_TRUE(RecordByID(otherID));
}

}  // namespace
}  // namespace cfxtest
