// Objects of the core classes in a real database file.
#include <map>
#include <string>
#include <vector>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/schema/OrbIDSwizzler.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "objectdb/schema/OrbString.h"
#include "tests/common/TestDir.h"
#include "tests/datadictionary/AttributeValues.h"
#include "tests/datadictionary/CoreDictionaryTest.h"

namespace ddtest {
namespace {

// Writes one object of each core class to a database file, closes it, then reopens it and compares
// every attribute. Only the object IDs are carried from the first pass to the second; the expected
// values are computed again from class position and attribute index. The device's reference to the
// PCI bus is set once all the objects exist, and later followed to its target. Both passes keep
// their database and objects in a scope, so that everything is released before the final memory
// count. Open uses EXPECT because a fatal gtest assertion needs a function returning void.
TOrbSwizzler<COrbDatabaseBase> Open(const std::string& path) {
  TOrbSwizzler<COrbDatabaseBase> db(new COrbDatabaseBase);
  EXPECT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
  db->setJournalling(true);
  return db;
}

// The objects of exactly the class (not its subclasses) in the file.
std::vector<TOrbSwizzler<COrbPersistBase>> ObjectsOf(COrbDatabaseBase* db, int32_t classID) {
  std::vector<TOrbSwizzler<COrbPersistBase>> objects;
  TOrbSwizzler<COrbIteratorBase> walk;
  db->createIterator(walk, classID, false, nullptr, nullptr, true, -1);
  TOrbSwizzler<COrbPersistBase> object;
  // The walk ends at an empty object or after ten, so an iterator that does not end cannot hang
  // the test, while a surplus over the expected single object still shows.
  for (walk->currentObject(object); object && objects.size() < 10; walk->nextObject(object))
    objects.push_back(object);
  return objects;
}

// Every attribute of every object gets a value of its own, so that two fields
// sharing memory or a stored slot would show.
Value ValueFor(const AttributeRow& attribute, size_t position, size_t index) {
  // Seeds stay distinct while a class has at most 64 attributes: position 2, index 3 gives 131,
  // and position 3 starts at 192, which index 64 of position 2 would also reach.
  return Marker(attribute, position * 64 + index, nullptr);
}

TEST_F(CoreDictionaryTest, AnObjectOfEveryClassIsReadBackAfterReopeningTheFile) {
  const std::string path = cfxtest::TestDir() + "/core.cfx";
  // Taken before any database is opened, as the baseline for the comparison at the end.
  const int32_t cacheUsed = COrbRecyclable::GetCacheUsed();
  const int device = PositionOf(CCfDevice);
  const int bus = PositionOf(CCfPCIBus);
  std::map<int32_t, int32_t> ids;  // class ID -> object ID
  {
    TOrbSwizzler<COrbDatabaseBase> db = Open(path);
    std::vector<TOrbSwizzler<COrbPersist>> objects;
    for (size_t position = 0; position < Classes().size(); ++position) {
      TOrbSwizzler<COrbPersist> object = make(int(position));
      ASSERT_EQ(record(int(position))->InitializeInstance(object, 0, 0, nullptr), 0);
      const std::vector<AttributeRow> attributes = AttributesOf(int(position));
      for (size_t i = 0; i < attributes.size(); ++i) {
        // References wait until the loop is over, since their target may not have been made yet.
        if (attributes[i].client == cfxReferenceType) continue;
        ASSERT_TRUE(SetValue(object, attributes[i], ValueFor(attributes[i], position, i))) << attributes[i].name;
      }
      db->addObject(object, true, nullptr);
      objects.push_back(object);
    }
    // The device sits on the PCI bus.
    const AttributeRow busAttribute = AttributesOf(device).back();
    // The attribute was taken as the last of the device's list; the name check stops the test if
    // the table's order changes.
    ASSERT_STREQ(busAttribute.name, "Bus");
    const Value onBus = MakeValue(Value::kReference, 0, {}, objects[size_t(bus)]);
    ASSERT_TRUE(SetValue(objects[size_t(device)], busAttribute, onBus));
    ASSERT_TRUE(db->commit(0, false));
    for (const TOrbSwizzler<COrbPersist>& object : objects) ids[object->getClassID()] = object->getID();
    objects.clear();
    ASSERT_EQ(db->close(), 0);
  }
  {
    TOrbSwizzler<COrbDatabaseBase> db = Open(path);
    for (size_t position = 0; position < Classes().size(); ++position) {
      const ClassRow& row = Classes()[position];
      SCOPED_TRACE(row.className);
      std::vector<TOrbSwizzler<COrbPersistBase>> found = ObjectsOf(db, row.classID);
      ASSERT_EQ(found.size(), 1u);
      COrbPersistBase* object = found[0];
      EXPECT_EQ(object->getClassID(), row.classID);
      EXPECT_EQ(object->getID(), ids[row.classID]);
      const std::vector<AttributeRow> attributes = AttributesOf(int(position));
      for (size_t i = 0; i < attributes.size(); ++i) {
        SCOPED_TRACE(attributes[i].name);
        Value got = GetValue(object, attributes[i]);
        if (attributes[i].client == cfxReferenceType) {
          // Every reference attribute is compared with the bus's ID, which holds as long as the
          // device's Bus is the only one in the table.
          EXPECT_EQ(got.number, ids[CCfPCIBus]);
          continue;
        }
        EXPECT_EQ(got, ValueFor(attributes[i], position, i));
      }
    }
    // The reference loads its target.
    std::vector<TOrbSwizzler<COrbPersistBase>> devices = ObjectsOf(db, CCfDevice);
    ASSERT_EQ(devices.size(), 1u);
    // The attribute check compared only the stored ID; get() has to produce the bus object itself.
    auto* reference = static_cast<COrbIDSwizzler*>(devices[0]->getValuePtr(0x20C00012, kOrbIDSwizzlerType));
    COrbPersistBase* target = reference->get();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->getClassID(), CCfPCIBus);
    EXPECT_EQ(target->getID(), ids[CCfPCIBus]);
    devices.clear();
    ASSERT_EQ(db->close(), 0);
  }
  // Every object, blob and node let go: the engine's count of object memory is back.
  EXPECT_EQ(COrbRecyclable::GetCacheUsed(), cacheUsed);
}

}  // namespace
}  // namespace ddtest
