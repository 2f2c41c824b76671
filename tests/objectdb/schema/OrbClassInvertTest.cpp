// Inverted indices of the class directory: an object with several values under the
// index's attribute is entered once per distinct value, found by each of them, and
// leaves every entry when it is removed, across commit and reopen of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "tests/objectdb/OrbClassObjectsFixture.h"

using namespace orbtest;

namespace {

constexpr int32_t kClassTagged = 0x7A11;
constexpr uint32_t kValueTag = OrbMakeTag(kOrbLongDataType, 0x7673);
constexpr uint32_t kFirstTag = OrbMakeTag(kOrbLongDataType, 0x7630);
constexpr int32_t kValueCapacity = 4;

// An object whose attribute under kValueTag holds up to four numbers.
class Tagged : public COrbPersist {
 public:
  Tagged() { ++live; }
  ~Tagged() override { --live; }
  int32_t getClassID() const override { return kClassTagged; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  void invert(OrbInvertFunction fn, const COrbOrder& order, void* data) override {
    if (order.getTagOffset(kValueTag) < 0) return;
    if (failInvert) throw kOrbErrBadData;
    for (int32_t k = 0; k < count; ++k) fn(this, &values[k], kOrbLongDataType, data);
  }
  static COrbRecordMember* FMembers;
  inline static int32_t live = 0;
  inline static bool failInvert = false;
  int32_t count = 0;
  int32_t values[kValueCapacity] = {};
};

COrbRecordMember* TaggedMembers() {
  auto* count = new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Tagged, count), OrbMakeTag(kOrbLongDataType, 0x636E),
                                                 "Count");
  COrbMember* last = count;
  for (int32_t k = 0; k < kValueCapacity; ++k) {
    auto* value = new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Tagged, values) + k * int32_t(sizeof(int32_t)),
                                                   kFirstTag + uint32_t(k), "Value");
    last->setNext(value);
    last = value;
  }
  return COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(count, nullptr), kClassTagged);
}

COrbRecordMember* Tagged::FMembers = TaggedMembers();

void NewTagged(COrbSwizzler& ref) { ref.assign(new Tagged()); }

COrbMetaSwizzler gMetaTagged(new COrbMetaClass(kClassTagged, kOrbPersistClassID, "Tagged", &Tagged::FMembers,
                                               &NewTagged, nullptr, false));

class InvertedIndexTest : public ClassObjectsTest {
 protected:
  void SetUp() override {
    static const bool registered = [] {
      COrbOrder order;
      order.addTag(kValueTag);
      COrbMetaClassBase::AddIndex(kClassTagged,
                                  new COrbIndex(uint32_t(OrbTypedIndexID(kOrbLongType) | 0x2000), kClassTagged, 1,
                                                order),
                                  false);
      return true;
    }();
    (void)registered;
    ClassObjectsTest::SetUp();
  }
  void TearDown() override {
    ClassObjectsTest::TearDown();
    EXPECT_EQ(Tagged::live, 0) << "unbalanced references";
  }

  int32_t addTagged(std::initializer_list<int32_t> values) {
    TOrbSwizzler<Tagged> object(new Tagged());
    for (int32_t v : values) object->values[object->count++] = v;
    db->addObject(object, true, nullptr);
    return object->getID();
  }
  // The IDs found under one value, sorted.
  std::vector<int32_t> by(int32_t value) {
    std::vector<int32_t> ids = walk(kClassTagged, false, keyOn(kValueTag, value), kValueTag);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  TOrbSwizzler<COrbPersistBase> load(int32_t id) {
    COrbSwizzler found;
    COrbPersistBase::FindByID(found, db, kClassTagged, id, false, 0);
    return TOrbSwizzler<COrbPersistBase>(static_cast<COrbPersistBase*>(found.getObject()));
  }
  // Every value against the objects expected under it.
  void expectIndex(const std::vector<std::pair<int32_t, std::vector<int32_t>>>& table) {
    for (const auto& [value, ids] : table) EXPECT_EQ(by(value), ids) << "value " << value;
  }
};

TEST_F(InvertedIndexTest, EachValueFindsItsObjectsOnceAndRemovalTakesEveryEntry) {
  const int32_t a = addTagged({3, 1, 2});
  const int32_t b = addTagged({2, 4});
  const int32_t c = addTagged({5, 5});  // a repeated value gives one entry
  const int32_t none = addTagged({});
  ASSERT_LT(a, b);
  ASSERT_LT(b, c);
  const std::vector<std::pair<int32_t, std::vector<int32_t>>> all = {
      {1, {a}}, {2, {a, b}}, {3, {a}}, {4, {b}}, {5, {c}}, {6, {}}};
  expectIndex(all);
  // The walk by the index visits one entry per distinct value.
  EXPECT_EQ(walk(kClassTagged, false, nullptr, kValueTag).size(), 6u);
  EXPECT_EQ(COrbClass::GetObjectCount(db, kClassTagged, false), 4);

  reopen();
  expectIndex(all);

  {
    TOrbSwizzler<COrbPersistBase> first = load(a);
    ASSERT_TRUE(first);
    db->removeObject(first, true);
    TOrbSwizzler<COrbPersistBase> empty = load(none);
    ASSERT_TRUE(empty);
    db->removeObject(empty, true);
  }
  const std::vector<std::pair<int32_t, std::vector<int32_t>>> left = {
      {1, {}}, {2, {b}}, {3, {}}, {4, {b}}, {5, {c}}};
  expectIndex(left);
  reopen();
  expectIndex(left);
  EXPECT_EQ(walk(kClassTagged, false, nullptr, kValueTag).size(), 3u);
  EXPECT_EQ(COrbClass::GetObjectCount(db, kClassTagged, false), 2);
}

// What the index work tells the database's listener: each code, with the class ID
// that 512 points at.
struct Heard {
  uint32_t code;
  int32_t classID;
  bool operator==(const Heard&) const = default;
};
std::vector<Heard> gHeard;

int32_t Listen(uint32_t code, const COrbDatabase*, void* data, uint32_t) {
  if (code == kOrbNotifyIndicesUpdating || code == kOrbNotifyIndicesUpdated)
    gHeard.push_back({code, data != nullptr ? *static_cast<int32_t*>(data) : -1});
  return 0;
}

TEST_F(InvertedIndexTest, IndexChangesAreBracketedByTheUpdateNotifications) {
  addTagged({7, 8});
  gHeard.clear();
  db->setNotify(&Listen, 0);
  const uint32_t countTag = OrbMakeTag(kOrbLongDataType, 0x636E);
  db->addIndex(kClassTagged, countTag, kClassTagged, false, 0);
  EXPECT_EQ(gHeard, (std::vector<Heard>{{512, kClassTagged}, {513, -1}}));

  // Removing by tag rebuilds the whole database.
  gHeard.clear();
  db->removeIndexByTag(kClassTagged, countTag, false);
  EXPECT_EQ(gHeard, (std::vector<Heard>{{512, int32_t(0x80000000)}, {513, -1}}));

  // A rebuild that fails still closes the pair before its error reaches the caller.
  gHeard.clear();
  COrbOrder order;
  order.addTag(kValueTag);
  order.addTag(kFirstTag);
  Tagged::failInvert = true;
  int32_t error = 0;
  try {
    db->addIndex(kClassTagged, new COrbIndex(uint32_t(OrbTypedIndexID(kOrbLongType) | 0x2000), kClassTagged, 1, order),
                 false);
  } catch (int32_t code) {
    error = code;
  }
  Tagged::failInvert = false;
  EXPECT_EQ(error, kOrbErrBadData);
  EXPECT_EQ(gHeard, (std::vector<Heard>{{512, kClassTagged}, {513, -1}}));
  db->setNotify(nullptr, 0);
  // The table keeps a change whose rebuild failed: take it back for the next test.
  db->removeIndex(kClassTagged, order, false);
}

}  // namespace
