// Finding objects and classes through the storage, over a real database.
#include <gtest/gtest.h>

#include <cstring>

#include "objectdb/schema/OrbGuid.h"
#include "source/Servers/In/Orb/objects/CcfxOrbClass.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace cfxtest {
namespace {

// Never dereferenced or released. It tells an out parameter the call left alone from one it set to
// null.
IcfxObject* const kUntouched = reinterpret_cast<IcfxObject*>(0x1);

// What each read answers for one kind of GUID.
enum class Subject { kLive, kNil, kClassObject, kPendingRemoval, kUnknown };

// The expected answers for one subject. They hold for both runs of the row, with and without a
// cached ID.
struct LookupRow {
  const char* name;
  Subject subject;
  HRESULT getObject;    // IcfxStorage::GetObject, and GetObjects of one
  HRESULT fastGet;      // IcfxFastStorage::GetObject with the nil class
  HRESULT noTemporary;  // GetObjectNoTemporaryChecking
  HRESULT typedRead;    // GetObjectU32Value
  HRESULT byID;         // GetObjectByID with the record's ID
  HRESULT getClass;     // GetClass with the same GUID
};

class StorageLookupTest : public StorageTest {
 protected:
  // Makes the subject's record (committed), reopens so that no cache knows it,
  // then sets the state the row asks for. Answers the GUID and the record's ID.
  void Prepare(Subject subject, bool cached, GUID& guid, int32_t& id) {
    // The nil subject keeps both of these values and the unknown one keeps the ID 0, so for them
    // GetObjectByID is asked for a record that is no object.
    guid = GUID{};
    id = 0;
    const GUID deviceClass = CoreClassGuid(kDeviceID);
    if (subject == Subject::kLive || subject == Subject::kPendingRemoval) {
      IcfxObject* object = nullptr;
      ASSERT_EQ(storage->CreateInstance(deviceClass, 1, &object), S_OK);
      ASSERT_EQ(object->GetID(&guid), S_OK);
      // The cast goes through the interface that CcfxOrbObject implements. It holds only because
      // the storage made this object.
      auto* own = static_cast<CcfxOrbObject*>(static_cast<IcfxObjectWithOrbID*>(object));
      id = own->GetRecord()->getID();
      object->Release();
    } else if (subject == Subject::kClassObject) {
      IcfxClass* orbClass = nullptr;
      ASSERT_EQ(storage->GetClass(deviceClass, &orbClass), S_OK);
      id = static_cast<CcfxOrbClass*>(orbClass)->GetRecord()->getID();
      // A class object is identified by the GUID of its class, so the same GUID can be asked of
      // both the object reads and GetClass.
      guid = deviceClass;
      orbClass->Release();
    } else if (subject == Subject::kUnknown) {
      guid = kUnknownClass;
    }
    // The commit has to come first, since a reopen drops what was not committed.
    Commit();
    Reopen();
    if (subject == Subject::kPendingRemoval) {
      // Removed through the storage: a mark no removal of this storage owns is an
      // abandoned one, which lookups restore.
      IcfxObject* object = nullptr;
      ASSERT_EQ(storage->GetObjectByID(id, &object), S_OK);
      ASSERT_EQ(static_cast<IcfxFastStorage*>(storage)->RemoveObject(object), S_OK);
      object->Release();
      ASSERT_TRUE(RecordByID(id)->isTemporary());
      // The creation and removal above may have left the ID cached, which would turn the "not
      // cached" run into a cached one.
      StorageTestAccess::ForgetIdCaches(*storage);
    }
    // For the nil and unknown subjects this caches the ID 0, so those rows also check that a
    // cached ID leading to no object gives the same answer as no entry.
    if (cached) storage->CacheObjectID(id, guid);
  }
};

TEST_F(StorageLookupTest, EveryReadAnswersTheSameWhetherTheLookupWasCachedOrNot) {
  // Two rows set the reads apart: a class object is answered by GetClass alone, and an object
  // whose removal is pending by GetObjectNoTemporaryChecking alone.
  const LookupRow rows[] = {
      {"live object", Subject::kLive, S_OK, S_OK, S_OK, S_OK, S_OK, CFX_E_NOTFOUND},
      {"nil GUID", Subject::kNil, CFX_E_NOOBJECT, CFX_E_NOOBJECT, CFX_E_NOOBJECT, CFX_E_NOOBJECT, CFX_E_NOOBJECT,
       CFX_E_NOTFOUND},
      {"class object", Subject::kClassObject, CFX_E_NOOBJECT, CFX_E_NOOBJECT, CFX_E_NOOBJECT, CFX_E_NOOBJECT,
       CFX_E_NOOBJECT, S_OK},
      {"removal pending", Subject::kPendingRemoval, CFX_E_NOOBJECT, CFX_E_NOOBJECT, S_OK, CFX_E_NOOBJECT,
       CFX_E_NOOBJECT, CFX_E_NOTFOUND},
      {"unknown GUID", Subject::kUnknown, CFX_E_NOOBJECT, CFX_E_NOOBJECT, CFX_E_NOOBJECT, CFX_E_NOOBJECT,
       CFX_E_NOOBJECT, CFX_E_NOTFOUND},
  };
  for (const LookupRow& row : rows) {
    for (const bool cached : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (cached ? ", cached" : ", not cached"));
      GUID guid{};
      int32_t id = 0;
      Prepare(row.subject, cached, guid, id);
      // A fatal assertion in Prepare returns only from Prepare, so the test has to stop here
      // itself.
      if (HasFatalFailure()) return;

      IcfxObject* object = kUntouched;
      EXPECT_EQ(storage->GetObject(guid, &object), row.getObject);
      // A failed read must set the pointer to null, not leave the marker in it.
      EXPECT_EQ(object == nullptr, FAILED(row.getObject));
      if (object != nullptr && object != kUntouched) object->Release();

      IcfxObject* batch[1] = {kUntouched};
      EXPECT_EQ(storage->GetObjects(1, &guid, batch), row.getObject);
      // The batch slot is not checked on failure and may still hold the marker, so it is released
      // only on success.
      if (SUCCEEDED(row.getObject)) batch[0]->Release();

      object = kUntouched;
      // The overload with a class takes the nil GUID as no filter.
      EXPECT_EQ(storage->GetObject(guid, kCfxNilID, &object), row.fastGet);
      if (SUCCEEDED(row.fastGet)) object->Release();
      EXPECT_EQ(object == nullptr, FAILED(row.fastGet));

      object = kUntouched;
      EXPECT_EQ(storage->GetObjectNoTemporaryChecking(guid, &object), row.noTemporary);
      if (SUCCEEDED(row.noTemporary)) object->Release();

      uint32_t group = 99;
      EXPECT_EQ(storage->GetObjectU32Value(guid, kGroupTag, &group), row.typedRead);
      // The instance was created in group 1. On failure the 99 must be replaced by 0, so a caller
      // never reads a stale value.
      EXPECT_EQ(group, SUCCEEDED(row.typedRead) ? 1u : 0u);

      object = kUntouched;
      EXPECT_EQ(storage->GetObjectByID(id, &object), row.byID);
      if (SUCCEEDED(row.byID)) object->Release();
      EXPECT_EQ(object == nullptr, FAILED(row.byID));

      IcfxClass* orbClass = nullptr;
      EXPECT_EQ(storage->GetClass(guid, &orbClass), row.getClass);
      if (orbClass != nullptr) orbClass->Release();
    }
  }
}

TEST_F(StorageTest, BatchReadsStopOrGoOnAsTheirInterfaceSays) {
  const GUID device = CoreClassGuid(kDeviceID);
  IcfxObject* made[2] = {};
  ASSERT_EQ(storage->CreateInstance(device, 1, &made[0]), S_OK);
  ASSERT_EQ(storage->CreateInstance(device, 1, &made[1]), S_OK);
  GUID ids[3];
  made[0]->GetID(&ids[0]);
  // The unknown GUID sits between two live ones, which shows whether a batch stops at a failure or
  // goes on to the third element.
  ids[1] = kUnknownClass;
  made[1]->GetID(&ids[2]);

  // Count 0 writes nothing.
  IcfxObject* out[3] = {kUntouched, kUntouched, kUntouched};
  EXPECT_EQ(storage->GetObjects(0, ids, out), S_FALSE);
  EXPECT_EQ(out[0], kUntouched);

  // The first failure ends the batch; what came before is the caller's.
  EXPECT_EQ(storage->GetObjects(3, ids, out), CFX_E_NOOBJECT);
  ASSERT_NE(out[0], kUntouched);
  out[0]->Release();
  EXPECT_EQ(out[1], kUntouched);
  EXPECT_EQ(out[2], kUntouched);

  // The object-pointer form tries every element.
  GUID classes[3] = {kCfxNilID, kCfxNilID, device};
  IcfxObject* fast[3] = {};
  // Two of three found gives S_FALSE, with null in the slot of the missing one. The nil classes do
  // not filter, and the third element names its actual class.
  EXPECT_EQ(storage->GetObjects(3, ids, classes, fast), S_FALSE);
  ASSERT_NE(fast[0], nullptr);
  EXPECT_EQ(fast[1], nullptr);
  ASSERT_NE(fast[2], nullptr);
  fast[0]->Release();
  fast[2]->Release();
  GUID unknown[2] = {kUnknownClass, kUnknownClass};
  GUID unknownClasses[2] = {kCfxNilID, kUnknownClass};
  // With nothing found the batch answers CFX_E_NOTFOUND, not the CFX_E_NOOBJECT of a single read.
  // An empty batch is S_OK here but S_FALSE in the other form.
  EXPECT_EQ(storage->GetObjects(2, unknown, unknownClasses, fast), CFX_E_NOTFOUND);
  EXPECT_EQ(storage->GetObjects(0, ids, classes, fast), S_OK);

  // A class filter the object is not in finds nothing.
  IcfxObject* object = nullptr;
  // The object exists but is a device, so asking for a PCI bus answers as if it did not exist.
  EXPECT_EQ(storage->GetObject(ids[0], CoreClassGuid(kPCIBusID), &object), CFX_E_NOOBJECT);
  made[0]->Release();
  made[1]->Release();
}

TEST_F(StorageTest, TypedReadsComeFromTheRecordAndRefuseWhatItLacks) {
  IcfxObject* object = nullptr;
  ASSERT_EQ(storage->CreateInstance(CoreClassGuid(kDeviceID), 1, &object), S_OK);
  GUID guid{};
  object->GetID(&guid);
  // The value is written straight into the record, past the object's own setters, so reading -7
  // back shows that the storage reads the record.
  const int32_t hidden = -7;
  ASSERT_TRUE(static_cast<CcfxOrbObject*>(static_cast<IcfxObjectWithOrbID*>(object))
                  ->GetRecord()
                  ->setValue(kIsVisibleTag, kOrbLongType, &hidden));
  int32_t visible = 0;
  EXPECT_EQ(storage->GetObjectI32Value(guid, kIsVisibleTag, &visible), S_OK);
  EXPECT_EQ(visible, -7);
  double number = 5;
  // An attribute the record lacks is an error, and the output is still cleared: the 5 becomes 0.
  EXPECT_EQ(storage->GetObjectF64Value(guid, 0x68C01FFF, &number), CFX_E_NOATTRIBUTE);
  EXPECT_EQ(number, 0);
  int32_t missing = 5;
  EXPECT_EQ(storage->GetObjectI32Value(guid, 0x5AC01FFF, &missing), CFX_E_NOATTRIBUTE);
  EXPECT_EQ(missing, 0);
  GUID read{};
  EXPECT_EQ(storage->GetObjectGuidValue(guid, CcfxOrbStorage::kIdentifierTag, &read), S_OK);
  EXPECT_TRUE(SameGuid(read, guid));
  EXPECT_EQ(storage->GetObjectI32Value(guid, kIsVisibleTag, nullptr), E_POINTER);
  object->Release();
}

// ---- Class objects

struct ClassObjectView {
  int32_t id;
  uint16_t flags;
  GUID identifier;
};

// Copies what the tests compare out of the class object's record, so a view stays usable after the
// class is released or replaced. The identifier stays nil if the record has none.
ClassObjectView View(IcfxClass* orbClass) {
  COrbPersistBase* record = static_cast<CcfxOrbClass*>(orbClass)->GetRecord();
  EOrbGuid value;
  GUID identifier{};
  if (record->getValue(CcfxOrbStorage::kIdentifierTag, kOrbGuidType, &value))
    std::memcpy(&identifier, value.fBytes, sizeof identifier);
  return {record->getID(), record->getFlags(), identifier};
}

TEST_F(StorageTest, AClassObjectIsMadeOnceAndFoundByItsRecordedIDAfterReopening) {
  const GUID device = CoreClassGuid(kDeviceID);
  IcfxClass* first = nullptr;
  IcfxClass* second = nullptr;
  ASSERT_EQ(storage->GetClass(device, &first), S_OK);
  ASSERT_EQ(storage->GetClass(device, &second), S_OK);
  // Asking twice by GUID gives the same wrapper, each time with a reference of its own for the
  // caller.
  EXPECT_EQ(first, second);
  const ClassObjectView made = View(first);
  EXPECT_EQ(made.flags & 0x0100, 0x0100);
  EXPECT_EQ(made.flags & 0x0080, 0);
  EXPECT_TRUE(SameGuid(made.identifier, device));

  // By class ID after caching: a class of the caller's own, the cache keeps its own.
  IcfxClass* byID = nullptr;
  ASSERT_EQ(storage->GetClassByID(kDeviceID, &byID), S_OK);
  EXPECT_NE(byID, first);
  EXPECT_EQ(View(byID).id, made.id);
  IcfxClass* again = nullptr;
  // The read by class ID made a second wrapper over the same record, and it must not have taken
  // the place of the cached one.
  ASSERT_EQ(storage->GetClass(device, &again), S_OK);
  EXPECT_EQ(again, first);
  // Three of the four pointers are equal, but each call added a reference, so each one is
  // released.
  for (IcfxClass* c : {first, second, byID, again}) c->Release();

  Commit();
  Reopen();
  ASSERT_EQ(storage->GetClass(device, &first), S_OK);
  EXPECT_EQ(View(first).id, made.id);
  first->Release();
  // The one record counted is the class object itself, as no device has been created yet. A second
  // one would mean the reopened storage had made the class object again.
  EXPECT_EQ(CountOf(kDeviceID), 1);

  // A recorded ID that leads elsewhere: the class object is found by GUID again.
  IcfxObject* object = nullptr;
  ASSERT_EQ(storage->CreateInstance(device, 1, &object), S_OK);
  CcfxOrbClassMap::ClassData* data = nullptr;
  ASSERT_EQ(StorageTestAccess::Map(*storage).FindClassData(kDeviceID, false, &data), S_OK);
  // Points the class data at an ordinary device's record, which exists but is not the class
  // object.
  data->classObjectID = static_cast<CcfxOrbObject*>(static_cast<IcfxObjectWithOrbID*>(object))->GetRecord()->getID();
  object->Release();
  Commit();
  Reopen();
  ASSERT_EQ(StorageTestAccess::Map(*storage).FindClassData(kDeviceID, false, &data), S_OK);
  ASSERT_EQ(storage->GetClass(device, &first), S_OK);
  EXPECT_EQ(View(first).id, made.id);
  // The lookup also puts the right ID back into the class data.
  EXPECT_EQ(data->classObjectID, made.id);
  first->Release();
}

TEST_F(StorageTest, ReadingAClassCommitsNoOneElsesChanges) {
  IcfxObject* object = nullptr;
  // This uncommitted object is the witness: if a class read below committed the database, it would
  // survive the reopen.
  ASSERT_EQ(storage->CreateInstance(CoreClassGuid(kDeviceID), 1, &object), S_OK);
  GUID guid{};
  object->GetID(&guid);
  object->Release();
  IcfxClass* orbClass = nullptr;
  ASSERT_EQ(storage->GetClass(CoreClassGuid(kPCIBusID), &orbClass), S_OK);
  orbClass->Release();
  ASSERT_EQ(storage->GetClassByID(kDisplayedID, &orbClass), S_OK);
  orbClass->Release();
  // Making class objects must leave the storage dirty, as the new device is still waiting for its
  // commit.
  EXPECT_EQ(storage->IsDirty(), S_OK);
  Reopen();  // without a commit
  EXPECT_EQ(storage->GetObject(guid, &object), CFX_E_NOOBJECT);
  EXPECT_EQ(CountOf(kDeviceID), 0);
}

TEST_F(StorageTest, AChangedClassGetsAFreshClassObjectAndLosesWhatTheOldOneReached) {
  const GUID bus = CoreClassGuid(kPCIBusID);
  IcfxClass* orbClass = nullptr;
  ASSERT_EQ(storage->GetClass(bus, &orbClass), S_OK);
  const ClassObjectView old = View(orbClass);
  TOrbSwizzler<COrbPersistBase> reached = AddRecord(kDeviceID);
  // Makes the device record a dependency of the class object, so that replacing the class object
  // has something to delete along with it.
  SetDependencies(static_cast<CcfxOrbClass*>(orbClass)->GetRecord(), {reached->getID()});
  // The ID is read before the handle is cleared, because it is needed at the end to ask whether
  // the record is gone.
  const int32_t reachedID = reached->getID();
  reached.clear();
  orbClass->Release();
  Commit();
  Reopen();

  CcfxOrbClassMap::ClassData* data = nullptr;
  ASSERT_EQ(StorageTestAccess::Map(*storage).FindClassData(kPCIBusID, false, &data), S_OK);
  // Sets by hand the mark that applying a dictionary upgrade leaves on its classes.
  data->changed = true;
  ASSERT_EQ(storage->GetClass(bus, &orbClass), S_OK);
  const ClassObjectView fresh = View(orbClass);
  orbClass->Release();
  EXPECT_NE(fresh.id, old.id);
  // One mask checks two bits at once: 0x0100 must be set and 0x0080 clear, as on a class object
  // made for the first time.
  EXPECT_EQ(fresh.flags & 0x0180, 0x0100);
  EXPECT_TRUE(SameGuid(fresh.identifier, bus));
  // The mark is used up by the replacement; left set, it would make the next lookup replace the
  // class object again.
  EXPECT_FALSE(data->changed);
  EXPECT_EQ(data->classObjectID, fresh.id);
  // Neither the old class object nor the device it depended on may still have a record.
  EXPECT_FALSE(RecordByID(old.id));
  EXPECT_FALSE(RecordByID(reachedID));
}

TEST_F(StorageTest, ClassLookupsRefuseUnknownClasses) {
  // Starts as a non-null marker so that the null check below proves the failed call wrote the
  // pointer.
  IcfxClass* orbClass = reinterpret_cast<IcfxClass*>(0x1);
  EXPECT_EQ(storage->GetClass(kUnknownClass, &orbClass), CFX_E_NOTFOUND);
  EXPECT_EQ(orbClass, nullptr);
  EXPECT_EQ(storage->GetClassByID(12345, &orbClass), CFX_E_NOTFOUND);
  // A class the engine does not know, and one whose library is missing.
  EXPECT_EQ(storage->GetClass(kTestClass, &orbClass), CFX_E_NOTFOUND);
  // Only failure is required here, not a particular code, and the pointer must still come back
  // null.
  EXPECT_TRUE(FAILED(storage->GetClass(kMissingLibraryClass, &orbClass)));
  EXPECT_EQ(orbClass, nullptr);
  GUID dictionary{};
  EXPECT_EQ(storage->GetDictionary(kUnknownClass, &dictionary), CFX_E_NOTFOUND);
  EXPECT_EQ(storage->GetDictionary(CoreClassGuid(kDeviceID), &dictionary), S_OK);
  EXPECT_TRUE(SameGuid(dictionary, kCfxCoreDictionaryID));
  IcfxQuery* query = nullptr;
  EXPECT_EQ(storage->CreateObjectQuery(kUnknownClass, 1, 0, &query), CFX_E_NOTFOUND);
  // The same kind of request with a known class succeeds and gives the caller a reference to
  // release.
  ASSERT_EQ(storage->CreateClassQuery(CoreClassGuid(kDeviceID), 1, 0, &query), S_OK);
  query->Release();
}

}  // namespace
}  // namespace cfxtest
