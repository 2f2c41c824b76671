// Rebuilding the class objects of changed classes: the old class object and what it
// reaches go, a fresh class object with the class's defaults takes its place.
#include <gtest/gtest.h>

#include <cstring>

#include "objectdb/schema/OrbGuid.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace cfxtest {
namespace {

// Checks the rebuild against a real storage file. The tests add records through the fixture, mark
// class-map entries as changed by hand, run the rebuild, and then compare two views of the result:
// the entry in the class map and the record found in the file by the class GUID. Handles to
// records are dropped before the rebuild, and the file is reopened before its result is read.
class RebuildTest : public StorageTest {
 protected:
  // Returns the map's own entry, not a copy, so a flag set through it is seen by the rebuild.
  CcfxOrbClassMap::ClassData* Class(int32_t classID) {
    CcfxOrbClassMap::ClassData* data = nullptr;
    EXPECT_EQ(StorageTestAccess::Map(*storage).FindClassData(classID, false, &data), S_OK);
    return data;
  }
  // A class object as an older library left it: hidden, named by the class GUID.
  TOrbSwizzler<COrbPersistBase> OldClassObject(int32_t classID) {
    auto record = AddRecord(classID);
    const GUID guid = CoreClassGuid(classID);
    EOrbGuid value;
    std::memcpy(value.fBytes, &guid, sizeof value.fBytes);
    record->setValue(CcfxOrbStorage::kIdentifierTag, kOrbGuidType, &value);
    record->setFlags(static_cast<uint16_t>(record->getFlags() | CcfxOrbStorage::kClassObjectFlag));
    return record;
  }
  // The lookup's result is not checked: id stays 0 when no class object has the GUID, so 0 means
  // none.
  int32_t ClassObjectID(int32_t classID) {
    int32_t id = 0;
    storage->FindObjectIDByGUID(classID, CoreClassGuid(classID), &id);
    return id;
  }
};

TEST_F(RebuildTest, ChangedClassLosesItsOldClassObjectAndWhatItReaches) {
  auto classObject = OldClassObject(kDeviceID);
  auto reached = AddRecord(kDisplayedID);
  auto third = AddRecord(kDeviceID);
  auto unrelated = AddRecord(kDeviceID);
  // Makes the chain class object, reached, third. The unrelated record shares third's class but
  // nothing refers to it, so it shows that removal follows references, not classes.
  SetDependencies(classObject, {reached->getID(), 424242});  // the second names nothing
  SetDependencies(reached, {third->getID()});
  Commit();
  const int32_t oldIds[] = {classObject->getID(), reached->getID(), third->getID()};
  const int32_t keptId = unrelated->getID();
  classObject.clear();
  reached.clear();
  third.clear();
  unrelated.clear();
  Class(kDeviceID)->changed = true;
  Class(kPCIBusID)->changed = true;  // no class object in the file yet

  ASSERT_EQ(storage->EnsureAllChangedClasses(), S_OK) << "a dangling ID must not fail the open";
  Reopen();
  for (int32_t id : oldIds) EXPECT_FALSE(RecordByID(id)) << id;
  EXPECT_TRUE(RecordByID(keptId));
  for (int32_t classID : {kDeviceID, kPCIBusID}) {
    SCOPED_TRACE(classID);
    const int32_t id = ClassObjectID(classID);
    ASSERT_GT(id, 0);
    auto made = RecordByID(id);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->getFlags() & (CcfxOrbStorage::kClassObjectFlag | CcfxOrbStorage::kHiddenFlag),
              CcfxOrbStorage::kClassObjectFlag);
    EXPECT_FALSE(Class(classID)->changed);
    EXPECT_EQ(Class(classID)->classObjectID, id);
    uint32_t group = 0;
    EXPECT_TRUE(made->getValue(kGroupTag, kOrbULongType, &group));
    EXPECT_EQ(group, 1u) << "the class's defaults";
  }
  // Three records of this class were committed; the old class object and third go, which leaves
  // one, and the new class object makes two.
  EXPECT_EQ(CountOf(kDeviceID), 2) << "the unrelated object and the new class object";
}

TEST_F(RebuildTest, NothingChangedRemovesAndCreatesNothing) {
  auto record = AddRecord(kDeviceID);
  Commit();
  ASSERT_EQ(storage->EnsureAllChangedClasses(), S_OK);
  EXPECT_EQ(CountOf(kDeviceID), 1);
  EXPECT_EQ(ClassObjectID(kDeviceID), 0);
}

TEST_F(RebuildTest, NewClassObjectsAreCommittedInBatches) {
  // The commit comes when the count passes the limit, not when it meets it: 1, 2, 3 (commit, back
  // to 0), 1. Committing at 2 would end at 0.
  StorageTestAccess::SetCommitBatchLimit(*storage, 2);
  CcfxOrbStorage::ClassDataSet classes;
  for (int32_t id : {kConfiguredID, kDisplayedID, kDeviceID, kPCIBusID, 21 + 0}) {
    CcfxOrbClassMap::ClassData* data = nullptr;
    if (SUCCEEDED(StorageTestAccess::Map(*storage).FindClassData(id, false, &data))) classes.insert(data);
  }
  // An ID whose lookup fails is left out above, so the number of classes is pinned before the
  // batch count relies on it.
  ASSERT_EQ(classes.size(), 4u);
  ASSERT_EQ(storage->RecreateClassObjects(classes), S_OK);
  // Three made: a commit after the third; one more since.
  EXPECT_EQ(StorageTestAccess::OpsSinceCommit(*storage), 1u);
}

}  // namespace
}  // namespace cfxtest
