#pragma once
// Fixtures of the set tests: members that count their database uses by ID (so that
// every copy read from the file shares the count), a member class whose objects
// have several values under the inverted sort tag, and a test database that hands
// out the very objects the test made.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "objectdb/index/OrbSet.h"
#include "objectdb/index/OrbSetIterator.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/index/OrbTypeMember.h"
#include "tests/objectdb/OrbTestDatabase.h"

namespace orbtest {

constexpr uint32_t kValueTag = OrbMakeTag(kOrbLongDataType, 0x7661);

// A set member: one stored Long; its database uses are counted per ID.
class SetItem : public CountedObject {
 public:
  static constexpr int32_t kClassID = 0x6C20;
  int32_t getClassID() const override { return kClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  int32_t getUseCnt() const override { return Uses()[getID()]; }
  int32_t incrementUseCnt() override { return ++Uses()[getID()]; }
  int32_t decrementUseCnt() override { return --Uses()[getID()]; }
  static void New(COrbSwizzler& ref) { ref.assign(new SetItem); }
  static std::map<int32_t, int32_t>& Uses() {
    static std::map<int32_t, int32_t> uses;
    return uses;
  }
  static COrbRecordMember* FMembers;
  int32_t value = 0;
};

// An object with several values under the sort tag: an inverted set keeps one
// entry per value.
class MultiItem : public SetItem {
 public:
  static constexpr int32_t kClassID = 0x6C21;
  int32_t getClassID() const override { return kClassID; }
  void invert(OrbInvertFunction function, const COrbOrder&, void* data) override {
    for (int32_t v : values) function(this, &v, kOrbLongDataType, data);
  }
  std::vector<int32_t> values;
};

// Finds the objects the test registered in memory before it looks in the file.
class SetDatabase : public TestDatabase {
 public:
  void findObject(COrbSwizzler& result, int32_t classID, bool deep, COrbKey* key, int32_t flags) override {
    int32_t id = 0;
    if (key != nullptr && key->getTag() == kOrbIdentityTag && key->getValue(kOrbLongType, &id) != 0) {
      auto found = objects.find(id);
      if (found != objects.end()) {
        result.assign(found->second.getObject());
        return;
      }
    }
    TestDatabase::findObject(result, classID, deep, key, flags);
  }
  std::map<int32_t, TOrbSwizzler<COrbPersistBase>> objects;
};

// A test with a set database; at the end every reference has gone.
class SetTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    COrbMetaClassBase::SortMetaClasses();
    SetItem::Uses().clear();
    db->hold();  // iterators hold the database too; the test owns it
  }
  void TearDown() override {
    db.reset();
    EXPECT_EQ(CountedObject::live, 0) << "unbalanced references";
  }
  // A member with an ID of the database, found by that ID.
  template <class T = SetItem>
  T* make(TOrbSwizzler<COrbPersistBase>& ref, int32_t value) {
    auto* item = new T;
    item->value = value;
    item->setID(db->getUniqueID(1));
    ref.assign(item);
    db->objects[item->getID()].assign(item);
    return item;
  }
  // A stand-alone set of the database, stored in it or not yet.
  TOrbSwizzler<COrbSet> makeSet(bool stored, uint32_t sortTag = kOrbSystemTag, int32_t leafClassID = 0) {
    TOrbSwizzler<COrbSet> set(new COrbSet(SetItem::kClassID, leafClassID, sortTag));
    set->set().bind(set, kOrbSetTag, SetItem::kClassID);
    set->setParent(db.get());
    if (stored) set->add(db.get());
    return set;
  }
  static int32_t uses(const COrbPersistBase* item) { return SetItem::Uses()[item->getID()]; }
  // The members' IDs in walk order.
  static std::vector<int32_t> walk(EOrbSet& set, bool forward = true) {
    std::vector<int32_t> ids;
    TOrbSwizzler<COrbSetIterator> it(new COrbSetIterator(&set, nullptr, forward, -1, true));
    TOrbSwizzler<COrbPersistBase> object;
    for (it->currentObject(object); object; it->nextObject(object)) ids.push_back(object->getID());
    return ids;
  }

  std::unique_ptr<SetDatabase> db = std::make_unique<SetDatabase>();
};

}  // namespace orbtest
