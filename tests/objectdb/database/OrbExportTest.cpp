// Export of objects and subtrees into a filter stream and import from one: the
// order of the objects, the tolerance of the filter, cycles, and what an import
// that fails part-way keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <tuple>
#include <string>
#include <vector>

#include "objectdb/database/OrbFilter.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbSimpleMembers.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbClassObjectsFixture.h"
#include "tests/objectdb/OrbFileDatabase.h"

namespace orbtest {
namespace {

using Objects = std::vector<TOrbSwizzler<COrbPersistBase>>;

// An iterator over a list of objects held in memory.
class ListIterator : public COrbIterator {
 public:
  explicit ListIterator(Objects objects)
      : COrbIterator(&FNoTree, kOrbIDIndexClassID, nullptr, 0, nullptr, true, -1, false), fObjects(std::move(objects)) {}
  void currentObject(TOrbSwizzler<COrbPersistBase>& result) override {
    if (fAt < fObjects.size()) result.assign(fObjects[fAt]);
    else result.clear();
  }
  void nextObject(TOrbSwizzler<COrbPersistBase>& result) override {
    if (fAt < fObjects.size()) ++fAt;
    currentObject(result);
  }

 private:
  static EOrbHead FNoTree;
  Objects fObjects;
  size_t fAt = 0;
};
EOrbHead ListIterator::FNoTree;

// A node of a graph: a number, and a set-valued attribute holding other nodes.
class Node : public COrbPersist {
 public:
  static constexpr int32_t kClassID = 0x6C40;
  int32_t getClassID() const override { return kClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  static void New(COrbSwizzler& ref) { ref.assign(new Node); }
  static COrbRecordMember* FMembers;
  int32_t number = 0;
  Objects members;
};

// The set-valued attribute of a node: iterates the node's members.
class MembersMember : public TOrbTypeMember<POrbLongType> {
 public:
  using TOrbTypeMember::TOrbTypeMember;
  uint16_t getDataType() const override { return kOrbSetDataType; }
  void getIterator(TOrbSwizzler<COrbIterator>& out, const void*, const COrbPersistBase* object, const COrbSelect*,
                   bool, int32_t) const override {
    out.assign(new ListIterator(static_cast<const Node*>(object)->members));
  }
};

constexpr uint32_t kMembersTag = OrbMakeTag(kOrbSetDataType, 0x6D62);
COrbRecordMember* Node::FMembers = COrbPersistBase::CreateMetadata(
    COrbRecordMember::JoinMembers(
        (new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Node, number), OrbMakeTag(kOrbLongDataType, 0x6E6D), "Number"))
            ->setNext(new MembersMember(0, kMembersTag, "Members")),
        nullptr),
    Node::kClassID);
COrbMetaSwizzler gNodeMeta(new COrbMetaClass(Node::kClassID, kOrbPersistClassID, "Node", &Node::FMembers, &Node::New,
                                             nullptr, false));

TOrbSwizzler<COrbPersistBase> MakeNode(int32_t number, Objects members = {}) {
  auto* node = new Node;
  node->number = number;
  node->members = std::move(members);
  return TOrbSwizzler<COrbPersistBase>(node);
}

int32_t NumberOf(const COrbPersistBase* object) { return static_cast<const Node*>(object)->number; }

// A filter that records the numbers of the objects written to it, fails the write of
// one number, and reads prepared objects, failing at one of them.
class ListFilter : public COrbFilter {
 public:
  explicit ListFilter(const std::string& path) : COrbFilter(Spec(path)) {}
  // The file the filter's own stream opens (the stream copies the name).
  static const COrbString* Spec(const std::string& path) {
    std::ofstream{path};
    static COrbString spec;
    spec = COrbString(path.c_str());
    return &spec;
  }
  void writeObjectSafely(COrbPersistBase* object, uint32_t depth, uint32_t options) override {
    EXPECT_EQ(depth, 0xFFFFFFFFu);
    EXPECT_EQ(options, 7u);
    if (NumberOf(object) == failWrite) OrbFailOSErr(kOrbErrBadData);
    written.push_back(NumberOf(object));
  }
  void readNextObject(TOrbSwizzler<COrbPersistBase>& result, COrbDatabase*, int32_t, uint32_t, uint32_t) override {
    result.clear();
    if (read == failRead) OrbFailOSErr(kOrbErrBadData);
    if (read < toRead.size()) result.assign(toRead[read++]);
  }
  std::vector<int32_t> written;
  int32_t failWrite = -1;
  Objects toRead;
  size_t read = 0;
  size_t failRead = SIZE_MAX;
};

// A database that stores what is added by giving it file space.
class StoringDatabase : public FileDatabase {
 public:
  void addObject(COrbPersistBase* object, bool, COrbDatabase*) override {
    if (object->getMark() == 0 && storing) object->add(this);
    added.push_back(NumberOf(object));
    EXPECT_EQ(getMode(), kOrbModeBulk);
  }
  bool storing = true;
  std::vector<int32_t> added;
};

class OrbExport : public ::testing::Test {
 protected:
  void SetUp() override {
    COrbMetaClassBase::SortMetaClasses();
    db.assign(new StoringDatabase);
    ASSERT_EQ(db->open(COrbString((cfxtest::TestDir() + "/data/export.cfx").c_str()), kOrbPermReadWrite, true), 0);
  }
  void TearDown() override { db->close(); }
  StoringDatabase* database() { return static_cast<StoringDatabase*>(db.getObject()); }
  std::string filterPath() const { return cfxtest::TestDir() + "/data/objects.txt"; }

  TOrbSwizzler<COrbDatabaseBase> db;
};

TEST_F(OrbExport, ObjectsOfAnIteratorAreWrittenInItsOrderAndATolerantFilterSkipsAFailure) {
  struct Case {
    bool tolerant;
    std::vector<int32_t> written;
    bool throws;
  };
  const Case cases[] = {{true, {1, 2, 4, 5}, false}, {false, {1, 2}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tolerant);
    ListFilter filter(filterPath());
    filter.setTolerance(c.tolerant);
    filter.failWrite = 3;
    TOrbSwizzler<COrbIteratorBase> walk(new ListIterator({MakeNode(1), MakeNode(2), MakeNode(3), MakeNode(4), MakeNode(5)}));
    int32_t code = 0;
    try {
      db->exportObjects(&filter, walk);
    } catch (int32_t thrown) {
      code = thrown;
    }
    EXPECT_EQ(filter.written, c.written);
    EXPECT_EQ(code, c.throws ? kOrbErrBadData : 0);
    // A finished export closes the filter; a failed one leaves it as it was.
    EXPECT_EQ(filter.isOpen(), c.throws);
  }
}

// 1 holds 2 and 3; both hold 4; 4 holds 1 again (a cycle).
TEST_F(OrbExport, ASubtreeIsWrittenDepthFirstEachObjectAfterThoseItReaches) {
  auto four = MakeNode(4);
  auto two = MakeNode(2, {four});
  auto three = MakeNode(3, {four});
  auto one = MakeNode(1, {two, three});
  static_cast<Node*>(four.getObject())->members = {one};
  struct Case {
    bool noSet;
    std::vector<int32_t> written;
  };
  // Without a visited set each path is followed: 4 is written once per path, and
  // the way back to 1 from below itself is not taken.
  const Case cases[] = {{false, {4, 2, 3, 1}}, {true, {4, 2, 4, 3, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noSet);
    ListFilter filter(filterPath());
    db->exportSubtree(&filter, one, 0, c.noSet);
    EXPECT_EQ(filter.written, c.written);
    EXPECT_FALSE(filter.isOpen());
    EXPECT_EQ(db->getMode(), kOrbModeNormal);
  }
  static_cast<Node*>(four.getObject())->members.clear();  // no cycle of references left
}

TEST_F(OrbExport, AFailedSubtreeExportRestoresTheModeAndPassesTheError) {
  auto one = MakeNode(1, {MakeNode(2), MakeNode(3)});
  ListFilter filter(filterPath());
  filter.failWrite = 3;
  int32_t code = 0;
  try {
    db->exportSubtree(&filter, one, 0, false);
  } catch (int32_t thrown) {
    code = thrown;
  }
  EXPECT_EQ(code, kOrbErrBadData);
  EXPECT_EQ(filter.written, std::vector<int32_t>{2});
  EXPECT_EQ(db->getMode(), kOrbModeNormal);
}

TEST_F(OrbExport, ImportAddsEveryObjectOfTheStreamAndKeepsThoseBeforeAFailure) {
  struct Case {
    const char* name;
    int32_t objects;
    size_t failRead;
    bool storing;
    std::vector<int32_t> added;
    int32_t code;
  };
  const Case cases[] = {
      {"empty stream", 0, SIZE_MAX, true, {}, 0},
      {"whole stream", 3, SIZE_MAX, true, {1, 2, 3}, 0},
      {"fails on the third", 4, 2, true, {1, 2}, kOrbErrBadData},
      {"not stored", 2, SIZE_MAX, false, {1}, kOrbErrNoMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database()->added.clear();
    database()->storing = c.storing;
    ListFilter filter(filterPath());
    for (int32_t n = 1; n <= c.objects; ++n) filter.toRead.push_back(MakeNode(n));
    filter.failRead = c.failRead;
    int32_t code = 0;
    try {
      db->importObjects(&filter, 0);
    } catch (int32_t thrown) {
      code = thrown;
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(database()->added, c.added);
    for (size_t i = 0; i < c.added.size() && c.storing; ++i) EXPECT_NE(filter.toRead[i]->getMark(), 0u);
    EXPECT_FALSE(filter.isOpen());
    EXPECT_EQ(db->getMode(), kOrbModeNormal);
  }
}

}  // namespace
}  // namespace orbtest

namespace orbtest {
namespace {

// A filter whose object form is a copy in memory: export makes copies, import hands
// them out again.
class CopyFilter : public ListFilter {
 public:
  using ListFilter::ListFilter;
  void writeObjectSafely(COrbPersistBase* object, uint32_t, uint32_t) override {
    COrbSwizzler made;
    object->getAnother(made, nullptr);
    auto* copy = static_cast<COrbPersistBase*>(made.getObject());
    copy->update(object);
    copy->setID(object->getID());
    toRead.emplace_back(copy);
  }
};

class OrbExportRoundTrip : public ClassObjectsTest {};

// Every object of one database goes out through the filter and into another.
TEST_F(OrbExportRoundTrip, EveryObjectExportedIsRebuiltByImport) {
  std::vector<std::tuple<int32_t, int32_t, int32_t>> items;
  for (int32_t n = 0; n < 30; ++n) {
    const int32_t classID = n % 3 == 0 ? kClassA : n % 3 == 1 ? kClassB : kClassC;
    auto item = add(classID, 500 - n, n);
    items.emplace_back(item->getID(), classID, item->number);
  }
  commit();
  CopyFilter filter(cfxtest::TestDir() + "/objects.txt");
  db->exportObjects(&filter, nullptr);
  ASSERT_EQ(filter.toRead.size(), items.size());
  EXPECT_FALSE(filter.isOpen());

  TOrbSwizzler<COrbDatabaseBase> other(new COrbDatabaseBase);
  ASSERT_EQ(other->open(COrbString((cfxtest::TestDir() + "/imported.db").c_str()), kOrbPermReadWrite, true), 0);
  other->importObjects(&filter, 0);
  ASSERT_TRUE(other->commit(0, false));
  std::vector<std::tuple<int32_t, int32_t, int32_t>> imported;
  TOrbSwizzler<COrbIteratorBase> walk;
  other->createIterator(walk, kOrbPersistClassID, true, nullptr, nullptr, true, -1);
  TOrbSwizzler<COrbPersistBase> object;
  for (walk->currentObject(object); object; walk->nextObject(object)) {
    const auto* item = static_cast<const Item*>(object.getObject());
    imported.emplace_back(item->getID(), item->getClassID(), item->number);
  }
  std::sort(items.begin(), items.end());
  std::sort(imported.begin(), imported.end());
  EXPECT_EQ(imported, items);
  other->close();
}

}  // namespace
}  // namespace orbtest
