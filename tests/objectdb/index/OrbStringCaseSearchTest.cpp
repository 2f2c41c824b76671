// Searches through the database on string indices that order with and without
// regard to case: whatever case the index has, a key finds what its own case
// asks for, never entries that a wrongly positioned search would stand on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbIndexID.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/index/OrbStringKey.h"
#include "objectdb/index/OrbStringMember.h"
#include "objectdb/index/OrbWildKey.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbString.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbTestDatabase.h"

namespace orbtest {
namespace {

// The two class IDs hold the same labels; only the index registered for each one differs, so every
// search can be run on both and must give the same answer.
constexpr int32_t kNoCaseClass = 0x6B51;  // its label index ignores case
constexpr int32_t kCaseClass = 0x6B52;    // its label index regards case
constexpr uint32_t kLabelTag = 0x94C06C62;

// One C++ type serves both class IDs. The ID is fixed at construction and returned by getClassID,
// while the member list is shared, so the two metaclasses below differ in ID, name and factory but
// describe the same field.
class Labelled : public CountedObject {
 public:
  explicit Labelled(int32_t classID = kNoCaseClass) : fClassID(classID) {}
  int32_t getClassID() const override { return fClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  static COrbRecordMember* FMembers;
  char label[32] = {};

 private:
  int32_t fClassID;
};

COrbRecordMember* Labelled::FMembers = COrbPersistBase::CreateMetadata(
    COrbRecordMember::JoinMembers(new COrbStringMember(OrbOffsetOf(Labelled, label), kLabelTag, "Label", 32),
                                  nullptr),
    kNoCaseClass);

// The factory receives only the reference to fill, so the class ID has to be a template argument.
// Each metaclass gets its own instance, which makes objects that report that metaclass's ID.
template <int32_t ID>
void NewLabelled(COrbSwizzler& ref) {
  ref.assign(new Labelled(ID));
}
COrbMetaSwizzler gNoCaseMeta(new COrbMetaClass(kNoCaseClass, kOrbPersistClassID, "NoCase", &Labelled::FMembers,
                                               &NewLabelled<kNoCaseClass>, nullptr, false));
COrbMetaSwizzler gCaseMeta(new COrbMetaClass(kCaseClass, kOrbPersistClassID, "Case", &Labelled::FMembers,
                                             &NewLabelled<kCaseClass>, nullptr, false));

// The indices go to the static class registry, not to a database, so the flag keeps a further
// SetUp from adding them again. The case setting is part of the index ID: it must be set before
// getID() is read for the new COrbIndex.
void RegisterIndices() {
  static bool done = false;
  if (done) return;
  done = true;
  COrbOrder order;
  order.addTag(kLabelTag);
  for (auto [classID, sensitivity] : {std::pair{kNoCaseClass, kOrbCaseInsensitive}, std::pair{kCaseClass, 3}}) {
    COrbIndexID id(OrbTypedIndexID(kOrbStringType));
    id.setCaseSensitivity(sensitivity);
    COrbMetaClassBase::AddIndex(classID, new COrbIndex(uint32_t(id.getID()), classID, 1, order), false);
  }
}

class StringCaseSearchTest : public ::testing::Test {
 protected:
  // Indices are registered and the classes sorted before the database is opened, so that the
  // objects added below meet a complete registry.
  void SetUp() override {
    RegisterIndices();
    COrbMetaClassBase::SortMetaClasses();
    const std::string path = cfxtest::TestDir() + "/labels.db";
    db.assign(new COrbDatabaseBase);
    ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
    // Byte order is ABC, Abd, abc, b. In the index that regards case, Abd therefore stands between
    // the two spellings of abc, and a key that ignores case can't collect its matches as one
    // adjacent run. In the other index ABC and abc tie, and a key that regards case must pick one
    // of them.
    for (int32_t classID : {kNoCaseClass, kCaseClass})
      for (const char* text : {"Abd", "abc", "ABC", "b"}) {
        TOrbSwizzler<Labelled> object(new Labelled(classID));
        std::snprintf(object->label, sizeof object->label, "%s", text);
        db->addObject(object, true, nullptr);
      }
    ASSERT_TRUE(db->commit(0, false));
  }
  // The database is released before the count is taken, since objects it still holds would
  // otherwise be counted as live.
  void TearDown() override {
    if (db && db->isOpen()) db->close();
    db.clear();
    EXPECT_EQ(CountedObject::live, 0) << "unbalanced references";
  }
  // The labels the database's iterator yields for the key, sorted. In label order
  // the index is chosen for the order and the key only positions in it.
  std::vector<std::string> search(int32_t classID, COrbKey* key, bool inLabelOrder = false) {
    COrbOrder order;
    if (inLabelOrder) order.addTag(kLabelTag);
    COrbSelect select(classID, false, key, &order);
    TOrbSwizzler<COrbIteratorBase> it;
    db->getIterator(it, select, true, -1, false);
    std::vector<std::string> out;
    TOrbSwizzler<COrbPersistBase> object;
    // Each class has four labels, so the limit of ten never cuts a correct result; it ends the
    // loop if the iterator keeps yielding objects.
    for (it->currentObject(object); object && out.size() < 10; it->nextObject(object))
      out.push_back(static_cast<Labelled*>(object.getObject())->label);
    // The two indices may yield matches in different orders. Sorting by bytes puts ABC before abc,
    // which is how the expected lists are written.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The label of the object the database finds first, or "" for none.
  std::string findFirst(int32_t classID, COrbKey* key) {
    // The cast gives the null order a pointer type, so that the constructor taking an order
    // pointer is chosen.
    COrbSelect select(classID, false, key, static_cast<const COrbOrder*>(nullptr));
    TOrbSwizzler<COrbPersistBase> found;
    db->findObject(found, select, 0);
    return found ? static_cast<Labelled*>(found.getObject())->label : "";
  }

  TOrbSwizzler<COrbDatabaseBase> db;
};

// Each key is tried on both indices in three ways: by an iterator without an order, by one in
// label order, and by findObject.
TEST_F(StringCaseSearchTest, KeysFindWhatTheirOwnCaseAsksForOnEitherIndex) {
  struct Case {
    const char* text;
    bool caseSensitive;
    std::vector<std::string> found;
  };
  // The lists must be in byte order to match what search() returns. The key abd finds nothing with
  // case, because only Abd is stored, while aBD without case finds it.
  const Case cases[] = {
      {"abc", true, {"abc"}},
      {"ABC", true, {"ABC"}},
      {"Abd", true, {"Abd"}},
      {"abd", true, {}},
      {"abc", false, {"ABC", "abc"}},
      {"ABC", false, {"ABC", "abc"}},
      {"aBD", false, {"Abd"}},
      {"B", false, {"b"}},
  };
  for (int32_t classID : {kNoCaseClass, kCaseClass}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(classID == kNoCaseClass ? "index without case, key " : "index with case, key ") +
                   c.text + (c.caseSensitive ? " with case" : " without case"));
      TOrbSwizzler<COrbKey> key(new COrbStringPtrKey(kLabelTag, c.text));
      key->setCaseSensitive(c.caseSensitive);
      EXPECT_EQ(search(classID, key), c.found);
      EXPECT_EQ(search(classID, key, true), c.found);
      // A key without case may meet ABC or abc first, depending on the index, so the first object
      // only has to be one of the expected ones.
      EXPECT_EQ(findFirst(classID, key).empty(), c.found.empty());
      if (!c.found.empty()) {
        const std::string first = findFirst(classID, key);
        EXPECT_NE(std::find(c.found.begin(), c.found.end(), first), c.found.end()) << first;
      }
      EXPECT_EQ(key->isCaseSensitive(), c.caseSensitive) << "the caller's key is left as it was";
    }
    // The case key ignores case whatever its flag says.
    TOrbSwizzler<COrbKey> anyCase(new COrbStringCaseKey(kLabelTag, "aBc"));
    EXPECT_EQ(search(classID, anyCase), (std::vector<std::string>{"ABC", "abc"}));
  }
}

}  // namespace
}  // namespace orbtest
