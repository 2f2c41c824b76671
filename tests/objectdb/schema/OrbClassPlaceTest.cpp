// Objects placed in another database: objects of a class added through database A
// are stored in database B when an add destination says so; A's directory records
// them (Target Location) and finds them through its searches, iterators and walks,
// also after both files are committed and reopened; removal through A takes them out
// of both; no object is left alive once the databases are gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "objectdb/file/OrbContainerLocation.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbSimpleMembers.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbClassObjectsFixture.h"

namespace {

constexpr int32_t kPart = 0x7A31;
constexpr int32_t kSubPart = 0x7A32;

// A stored object that counts its live instances.
class Part : public COrbPersist {
 public:
  explicit Part(int32_t classID = kPart) : fClassID(classID) { ++Live; }
  ~Part() override { --Live; }
  int32_t getClassID() const override { return fClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  static COrbRecordMember* FMembers;
  static inline int32_t Live = 0;
  int32_t number = 0;

 private:
  int32_t fClassID;
};

COrbRecordMember* Part::FMembers = [] {
  auto* number = new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Part, number), kNumberTag, "Number");
  return COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(number, nullptr), kPart);
}();

template <int32_t ID>
void NewPart(COrbSwizzler& ref) {
  ref.assign(new Part(ID));
}

COrbMetaSwizzler gMetaPart(new COrbMetaClass(kPart, kOrbPersistClassID, "Part", &Part::FMembers, &NewPart<kPart>,
                                             nullptr, false));
COrbMetaSwizzler gMetaSubPart(new COrbMetaClass(kSubPart, kPart, "SubPart", &Part::FMembers,
                                                &NewPart<kSubPart>, nullptr, false));

class Database : public COrbDatabaseBase {};

class PlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool registered = [] {
      COrbOrder order;
      order.addTag(kNumberTag);
      for (int32_t classID : {kPart, kSubPart})
        COrbMetaClassBase::AddIndex(classID,
                                    new COrbIndex(uint32_t(OrbTypedIndexID(kOrbLongType)), kPart, 2, order), false);
      return true;
    }();
    (void)registered;
    COrbMetaClassBase::SortMetaClasses();
    open();
  }
  void TearDown() override {
    close();
    EXPECT_EQ(Part::Live, 0);
  }

  void open() {
    // B first: A's Target Location finds it open.
    for (auto [db, name] : {std::pair{&b, "/b.db"}, std::pair{&a, "/a.db"}}) {
      db->assign(new Database);
      ASSERT_EQ((*db)->open(COrbString((cfxtest::TestDir() + name).c_str()), kOrbPermReadWrite, true), 0);
      (*db)->setJournalling(true);
    }
  }
  void close() {
    for (auto* db : {&a, &b}) {
      if (*db && (*db)->isOpen()) {
        EXPECT_EQ((*db)->close(), 0);
      }
    }
    a.clear();
    b.clear();
  }
  void reopen() {
    ASSERT_TRUE(a->commit(0, false));
    ASSERT_TRUE(b->commit(0, false));
    close();
    open();
  }

  TOrbSwizzler<Part> add(COrbDatabaseBase* db, int32_t number, int32_t classID = kPart) {
    TOrbSwizzler<Part> part(new Part(classID));
    part->number = number;
    db->addObject(part, true, nullptr);
    return part;
  }
  static TOrbSwizzler<Part> find(COrbDatabaseBase* db, int32_t number) {
    TOrbSwizzler<COrbKey> key;
    COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(kOrbLongType), kNumberTag, &number, 2);
    COrbSelect select(kPart, true, key, static_cast<const COrbOrder*>(nullptr));
    TOrbSwizzler<COrbPersistBase> found;
    db->findObject(found, select, 0);
    return TOrbSwizzler<Part>(static_cast<Part*>(found.getObject()));
  }
  // The numbers an iterator over the class (deep) yields, by Number or by extent.
  static std::vector<int32_t> numbers(COrbDatabaseBase* db, bool byNumber) {
    COrbOrder order;
    if (byNumber) order.addTag(kNumberTag);
    COrbSelect select(kPart, true, nullptr, &order);
    TOrbSwizzler<COrbIteratorBase> it;
    db->getIterator(it, select, true, 0, false);
    std::vector<int32_t> out;
    TOrbSwizzler<COrbPersistBase> object;
    for (it->currentObject(object); object && out.size() < 100; it->nextObject(object))
      out.push_back(static_cast<Part*>(object.getObject())->number);
    if (!byNumber) std::sort(out.begin(), out.end());
    return out;
  }
  // The numbers a walk of A's extent (slot 0) reaches, with the database each
  // object was loaded from.
  struct Walked {
    std::vector<int32_t> numbers;
    std::vector<COrbDatabase*> homes;
  };
  static Walked walkExtent(COrbDatabaseBase* db) {
    Walked walked;
    COrbSwizzler ref;
    db->doUntilObject(
        ref, nullptr, kPart, 0, true,
        [](COrbSwizzler&, COrbCollection* node, int32_t index, int32_t, void* data) -> int32_t {
          TOrbSwizzler<COrbPersistBase> object;
          node->getObject(object, index);
          auto* out = static_cast<Walked*>(data);
          if (!object) return 1;
          out->numbers.push_back(static_cast<Part*>(object.getObject())->number);
          out->homes.push_back(object->getDatabase());
          return 0;
        },
        &walked);
    std::sort(walked.numbers.begin(), walked.numbers.end());
    return walked;
  }
  static int32_t count(COrbDatabaseBase* db, int32_t classID = kPart) {
    return COrbClass::GetObjectCount(db, classID, false);
  }
  static bool hasTargetLocation(COrbDatabaseBase* db) {
    TOrbSwizzler<COrbClass> node;
    int32_t i = 0;
    COrbClass::GetEntry(node, db, kPart, i, false, nullptr);
    return node && !node->entryAt(i).targetLocation.isEmpty();
  }

  TOrbSwizzler<COrbDatabaseBase> a;
  TOrbSwizzler<COrbDatabaseBase> b;
};

TEST_F(PlaceTest, ObjectsOfAClassLandInTheDestinationAndAreFoundThroughTheFirstDatabase) {
  // Deep reaches the subclasses the directory knows.
  a->addClass(COrbMetaClassBase::GetMetaClass(kSubPart));
  a->setAddDestination(b, kPart, true);
  EXPECT_EQ(a->getAddDestination(kPart), b.getObject());
  EXPECT_EQ(a->getAddDestination(kSubPart), b.getObject()) << "deep reaches the subclass";
  EXPECT_EQ(a->getAddDestination(0), nullptr);
  for (int32_t n : {30, 10, 20}) {
    TOrbSwizzler<Part> part = add(a, n);
    EXPECT_EQ(part->getDatabase(), b.getObject());
  }
  EXPECT_EQ(add(a, 15, kSubPart)->getDatabase(), b.getObject());
  EXPECT_TRUE(hasTargetLocation(a));
  EXPECT_EQ(count(a), 3);
  EXPECT_EQ(count(b), 3);

  // Each way of reading through A, first on freshly opened files so that it must
  // reach the objects in B by itself.
  const std::vector<int32_t> all{10, 15, 20, 30};
  const std::vector<std::pair<const char*, std::function<void()>>> reads{
      {"walk of the extent",
       [&] {
         const Walked walked = walkExtent(a);
         EXPECT_EQ(walked.numbers, all);
         for (COrbDatabase* home : walked.homes) EXPECT_EQ(home, b.getObject());
       }},
      {"search by key",
       [&] {
         TOrbSwizzler<Part> found = find(a, 20);
         ASSERT_TRUE(found);
         EXPECT_EQ(found->number, 20);
         EXPECT_EQ(found->getDatabase(), b.getObject());
       }},
      {"iterator by Number", [&] { EXPECT_EQ(numbers(a, true), all); }},
      {"iterator over the extents", [&] { EXPECT_EQ(numbers(a, false), all); }},
  };
  for (const auto& [what, read] : reads) {
    SCOPED_TRACE(what);
    read();
    reopen();
    read();
  }
  EXPECT_EQ(a->getAddDestination(kPart), b.getObject()) << "the Add Location is stored";
  EXPECT_EQ(numbers(b, true), all);

  // Removal through A takes the objects out of both directories.
  for (int32_t n : {20, 10}) {
    TOrbSwizzler<Part> part = find(a, n);
    ASSERT_TRUE(part);
    a->removeObject(part, false);
  }
  EXPECT_FALSE(find(a, 20));
  EXPECT_FALSE(find(b, 10));
  EXPECT_EQ(count(a), 1);
  EXPECT_EQ(count(b), 1);
  EXPECT_TRUE(hasTargetLocation(a)) << "objects are left";
  for (int32_t n : {30, 15}) {
    TOrbSwizzler<Part> part = find(a, n);
    ASSERT_TRUE(part);
    a->removeObject(part, false);
  }
  EXPECT_FALSE(hasTargetLocation(a)) << "the last object empties it";
  reopen();
  EXPECT_EQ(count(a), 0);
  EXPECT_EQ(count(b), 0);
  EXPECT_EQ(numbers(a, true), std::vector<int32_t>{});
}

TEST_F(PlaceTest, DatabaseWideDestinationAndLinks) {
  a->setAddDestination(b, 0, false);
  EXPECT_EQ(a->getAddDestination(0), b.getObject());
  EXPECT_EQ(a->getAddDestination(kPart), b.getObject()) << "falls back to the database-wide one";
  EXPECT_EQ(add(a, 1)->getDatabase(), b.getObject());
  a->setAddDestination(a, 0, false);
  EXPECT_EQ(a->getAddDestination(0), nullptr);
  EXPECT_EQ(add(a, 2, kSubPart)->getDatabase(), a.getObject());

  // An object stored in B, linked into A's directory.
  TOrbSwizzler<Part> linked = add(b, 3);
  a->addXDBLink(linked, false);
  EXPECT_EQ(find(a, 3).getObject(), linked.getObject());
  EXPECT_EQ(linked->getDatabase(), b.getObject());
  a->removeXDBLink(linked, false);
  EXPECT_FALSE(find(a, 3));
  EXPECT_EQ(find(b, 3).getObject(), linked.getObject());
  linked.clear();
}

TEST_F(PlaceTest, ClassDestinationBackToItself) {
  a->setAddDestination(b, kPart, false);
  EXPECT_EQ(a->getAddDestination(kSubPart), nullptr) << "not deep";
  a->setAddDestination(a, kPart, false);
  EXPECT_EQ(a->getAddDestination(kPart), nullptr);
  EXPECT_EQ(add(a, 5)->getDatabase(), a.getObject());
  EXPECT_FALSE(hasTargetLocation(a));
}

// Finding the location of a placed extent searches the locations' own class; in a
// damaged directory that class names a location as its Target Location, whose
// finding searches that class again. Each read is refused as bad data instead of
// recursing until the stack runs out.
TEST_F(PlaceTest, ALocationThatIsNeededToFindItselfIsRefused) {
  a->setAddDestination(b, kPart, false);
  add(a, 1);
  add(a, 2);
  {
    TOrbSwizzler<COrbContainerLocation> location;
    a->getLocalLocation(location, b);
    ASSERT_TRUE(location);
    TOrbSwizzler<COrbClass> node;
    int32_t i = 0;
    COrbClass::GetEntry(node, a, location->getClassID(), i, false, nullptr);
    ASSERT_TRUE(node);
    COrbPersistGate gate(node, kOrbWriteGate);
    node->entryAt(i).targetLocation.assignIDSwizzler(kOrbContainerLocationClassID, location);
    node->setDirty(2, nullptr);
  }
  reopen();
  const std::vector<std::pair<const char*, std::function<void()>>> reads{
      {"search by key", [&] { find(a, 1); }},
      {"iterator by Number", [&] { numbers(a, true); }},
      {"walk of the extent", [&] { walkExtent(a); }},
  };
  for (const auto& [what, read] : reads) {
    SCOPED_TRACE(what);
    int32_t code = 0;
    try {
      read();
    } catch (int32_t thrown) {
      code = thrown;
    }
    EXPECT_EQ(code, kOrbErrBadData);
  }
}

}  // namespace

TEST_F(PlaceTest, ACloneCopiesItsOwnObjectsAndLinksThoseKeptElsewhere) {
  TOrbSwizzler<Part> own = add(a, 1);
  // Links are by ID: keep the linked object's ID apart from A's own.
  TOrbSwizzler<Part> other = add(b, 3);
  TOrbSwizzler<Part> linked = add(b, 2);
  a->addXDBLink(linked, false);
  TOrbSwizzler<COrbDatabaseBase> c(new Database);
  ASSERT_EQ(c->open(COrbString((cfxtest::TestDir() + "/c.db").c_str()), kOrbPermReadWrite, true), 0);
  TOrbSwizzler<COrbIteratorBase> walk;
  a->clone(c, walk, UINT32_MAX);
  EXPECT_FALSE(walk);
  TOrbSwizzler<Part> copy = find(c, 1);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.getObject(), own.getObject());
  EXPECT_EQ(copy->getDatabase(), c.getObject());
  EXPECT_EQ(find(c, 2).getObject(), linked.getObject());
  EXPECT_EQ(linked->getDatabase(), b.getObject());
  copy.clear();
  own.clear();
  other.clear();
  linked.clear();
  EXPECT_EQ(c->close(), 0);
}
