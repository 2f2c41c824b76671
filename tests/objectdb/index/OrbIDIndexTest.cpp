// The ID index and the heads that hold it: objects of a class live in the entries,
// which give them file space, commit, convert, free and recycle them with the node,
// and carry them whole through filter streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "objectdb/index/OrbHead.h"
#include "objectdb/index/OrbIDIndex.h"
#include "objectdb/index/OrbIndexArgs.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "objectdb/database/OrbFilter.h"
#include "tests/objectdb/OrbStreamFixtures.h"
#include "tests/objectdb/OrbTestDatabase.h"

using namespace orbtest;

namespace {

// The objects the index holds: one stored number.
class Thing : public CountedObject {
 public:
  static constexpr int32_t kClassID = 0x6B10;
  int32_t getClassID() const override { return kClassID; }
  // Both meta classes below are given the address of this same list, and one that differs would
  // not match it.
  COrbRecordMember* getMembers() const override { return FMembers; }
  static void New(COrbSwizzler& ref) { ref.assign(new Thing); }
  static COrbRecordMember* FMembers;
  int32_t number = 0;
};

COrbRecordMember* Thing::FMembers = COrbPersistBase::CreateMetadata(
    COrbRecordMember::JoinMembers(
        new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Thing, number), OrbMakeTag(kOrbLongDataType, 0x6E6D), "Number"),
        nullptr),
    Thing::kClassID);
// Passing &Thing::New is what lets the index make a Thing from its class ID when an entry's object
// has to be read back.
COrbMetaSwizzler gThingMeta(new COrbMetaClass(Thing::kClassID, kOrbPersistClassID, "Thing", &Thing::FMembers,
                                              &Thing::New, nullptr, false));
// A class that is known but has no factory: its objects cannot be made.
constexpr int32_t kAbstractClassID = 0x6B11;
// Apart from ID and name, this differs from Thing's meta class in the null factory. It borrows
// Thing's member list, so a record of a Thing can stand in for one of this class.
COrbMetaSwizzler gAbstractMeta(new COrbMetaClass(kAbstractClassID, kOrbPersistClassID, "Abstract",
                                                 &Thing::FMembers, nullptr, nullptr, false));

// An ID-index tree held by a head under an owner object of the test database.
class IDIndexTest : public ::testing::Test {
 protected:
  // The owner gets a parent but is not added to the database, so its mark stays 0 until
  // storeOwner(). Tests choose between a stored and an unstored tree by calling that before or
  // after fill().
  void SetUp() override {
    COrbMetaClassBase::SortMetaClasses();
    owner.assign(new CountedObject);
    owner->setParent(db.get());
  }
  // The order matters: the head lets go of its tree first, then the owner goes, then the database,
  // and then the count of live objects must be 0. The desperation level is static and would
  // otherwise carry over into the next test.
  void TearDown() override {
    COrbRecyclable::SetDesperation(kOrbDesperationCalm);
    head.reset();
    owner.clear();
    db.reset();
    EXPECT_EQ(CountedObject::live, 0) << "unbalanced references";
  }
  void storeOwner() { owner->add(db.get()); }
  // Makes the root if the head has none. The raw pointer outlives the local reference because the
  // head holds the root, so it must not be used after reload() or after a purge that drops the
  // root.
  COrbIDIndex* root() {
    TOrbSwizzler<COrbCollection> top;
    head->getRoot(top, kOrbIDIndexClassID, owner.getObject(), true, 0, nullptr);
    return static_cast<COrbIDIndex*>(top.getObject());
  }
  // Appends objects with the given numbers (IDs rise, so they append).
  void fill(std::initializer_list<int32_t> numbers) {
    COrbDoDBVerb verb;
    verb.database = db.get();
    verb.head = head.get();
    for (int32_t number : numbers) {
      TOrbSwizzler<Thing> thing(new Thing);
      thing->number = number;
      // With an unstored owner the ID is set by hand from the database's counter, which keeps the
      // IDs rising. With a stored owner the insertion is left to supply it.
      if (owner->getMark() == 0) thing->setID(db->nextID++);
      root()->insertObject(verb, root()->getCount(), thing);
    }
  }
  bool commit(bool force = false, bool compact = false) {
    return head->commit(&db->stream, kOrbIDIndexClassID, owner.getObject(), 0, force, compact, true);
  }
  // Forgets the loaded tree: the head reads it again from its mark.
  void reload() {
    // The mark is all that passes to the new head, so the tree must have been committed before;
    // changes not yet written are lost.
    const uint32_t mark = head->getMark();
    head = std::make_unique<EOrbHead>();
    head->setMark(mark);
  }
  // Fetching the object loads it into its entry, so a call here changes what
  // entryAt(index).pointer shows afterwards. The result is -1 when there is no object.
  int32_t numberAt(int32_t index) {
    TOrbSwizzler<COrbPersistBase> object;
    root()->getObject(object, index);
    return object ? static_cast<Thing*>(object.getObject())->number : -1;
  }
  // Searches all that the database has recorded as freed since the test began, not just the result
  // of the last call.
  bool freed(uint32_t mark) const {
    return std::any_of(db->freed.begin(), db->freed.end(), [&](const auto& f) { return f.first == mark; });
  }

  std::unique_ptr<TestDatabase> db = std::make_unique<TestDatabase>();
  TOrbSwizzler<COrbPersistBase> owner;
  std::unique_ptr<EOrbHead> head = std::make_unique<EOrbHead>();
  // Tells the index which class its entries hold. As a fixture member it stays in force for the
  // whole test, unless an inner scope is laid over it.
  COrbIndexArgsScope args{COrbOrder(), Thing::kClassID};
};

}  // namespace

// Even a forced commit returns false with nothing to write, while purge returns true because no
// root is left loaded. Removing must free no record at all.
TEST_F(IDIndexTest, EmptyHeadHasNothingToDo) {
  storeOwner();
  EXPECT_FALSE(commit(true));
  EXPECT_FALSE(head->convert(nullptr, nullptr, kOrbIDIndexClassID, owner.getObject(), 0));
  int32_t budget = 1;
  EXPECT_TRUE(head->purge(budget));
  head->remove(db.get(), kOrbIDIndexClassID, owner.getObject(), 0);
  EXPECT_EQ(head->getMark(), 0u);
  EXPECT_TRUE(db->freed.empty());
}

TEST_F(IDIndexTest, AddedTreeCommitsReadsBackAndIsFreedWhole) {
  // A tree built before its owner is stored has no file space yet.
  fill({10, 20, 30});
  EXPECT_EQ(root()->getMark(), 0u);
  storeOwner();
  // Storing the owner gives the tree no space by itself; this call does, for the node and its
  // objects, and sets the head's mark to the root's.
  head->add(db.get());
  COrbIDIndex* node = root();
  ASSERT_NE(node->getMark(), 0u);
  EXPECT_EQ(head->getMark(), node->getMark());
  // Collects four marks, the node's and those of three objects, to check after the removal that
  // none was left behind.
  std::vector<uint32_t> marks{node->getMark()};
  for (int32_t i = 0; i < 3; ++i) {
    TOrbSwizzler<COrbPersistBase> object;
    node->getObject(object, i);
    EXPECT_NE(node->entryAt(i).mark, 0u);
    EXPECT_EQ(node->entryAt(i).mark, object->getMark());
    EXPECT_EQ(object->getParent(), node) << "an entry's object is owned by its node";
    marks.push_back(object->getMark());
  }

  commit();
  EXPECT_EQ(node->getDirtyLevel(), 0);
  TOrbSwizzler<COrbPersistBase> last;
  node->getObject(last, 2);
  EXPECT_EQ(last->getDirtyLevel(), 0) << "a deep commit writes the entries' objects";
  // Releases the test's own reference, so that no object of the old tree is kept alive across the
  // reload.
  last.clear();
  reload();
  commit();
  EXPECT_EQ(head->getLoadedRoot(), nullptr) << "an unloaded tree is skipped";
  EXPECT_EQ(numberAt(0), 10);
  EXPECT_EQ(numberAt(2), 30);

  // Since the reload, objects 0 and 2 have been asked for but object 1 has not. Its record must be
  // freed all the same.
  head->remove(db.get(), kOrbIDIndexClassID, owner.getObject(), 0);
  EXPECT_EQ(head->getMark(), 0u);
  EXPECT_EQ(head->getLoadedRoot(), nullptr);
  for (uint32_t mark : marks) EXPECT_TRUE(freed(mark)) << "record at " << mark;
}

TEST_F(IDIndexTest, CompactingCommitMovesEntriesAndHeadWithTheirRecords) {
  storeOwner();
  fill({1});
  commit();
  TOrbSwizzler<COrbPersistBase> object;
  root()->getObject(object, 0);
  // The commit before wrote the object, so it is made dirty again to give the compacting commit a
  // record to write and move.
  object->setDirty(2, db.get());
  db->spaceBefore = 64;  // every record finds room in front of it
  EXPECT_TRUE(commit(false, true));
  EXPECT_EQ(object->getMark(), 64u);
  EXPECT_EQ(root()->entryAt(0).mark, 64u) << "the entry follows its object";
  EXPECT_EQ(head->getMark(), root()->getMark()) << "the head follows its root";
}

TEST_F(IDIndexTest, RevertDropsLoadedObjects) {
  storeOwner();
  fill({1, 2});
  commit();
  TOrbSwizzler<COrbPersistBase> object;
  root()->getObject(object, 1);
  // The test's reference keeps object 1 alive through this, which is how its cleared parent can be
  // checked: an object dropped by its entry must not point back to the node.
  root()->revert(db.get());
  EXPECT_FALSE(root()->entryAt(0).pointer);
  EXPECT_FALSE(root()->entryAt(1).pointer);
  EXPECT_EQ(object->getParent(), nullptr);
  EXPECT_EQ(numberAt(1), 2) << "a reverted entry reads its object again";
}

TEST_F(IDIndexTest, ConvertLoadsEveryObjectAndSkipsClassesThatCannotBeMade) {
  storeOwner();
  fill({4, 5});
  commit();
  reload();
  // Both formats are the same, so the point is the loading: after the reload no object was in
  // memory, and afterwards entry 1 holds one.
  EXPECT_TRUE(head->convert(db->format.get(), db->format.get(), kOrbIDIndexClassID, owner.getObject(), 0));
  EXPECT_TRUE(root()->entryAt(1).pointer);

  // Without a fresh tree the entries would still hold the objects loaded by the first convert, and
  // the missing factory would never come into play.
  reload();
  COrbIndexArgsScope abstract{COrbOrder(), kAbstractClassID};
  EXPECT_TRUE(head->convert(db->format.get(), db->format.get(), kOrbIDIndexClassID, owner.getObject(), 0));
  EXPECT_FALSE(root()->entryAt(0).pointer);
  EXPECT_NE(root()->entryAt(0).mark, 0u) << "an object that cannot be made stays as stored";
}

TEST_F(IDIndexTest, PurgeResumesWhereItsBudgetRanOut) {
  storeOwner();
  fill({1, 2, 3, 4});
  commit();
  COrbIDIndex* node = root();
  // One digit per entry, in index order: "0111" means that the object of entry 0 is gone and the
  // other three are loaded.
  auto loaded = [&] {
    std::string held;
    for (int32_t i = 0; i < node->getCount(); ++i) held += node->entryAt(i).pointer ? '1' : '0';
    return held;
  };
  auto purgeOne = [&] {
    // The goal lies one below the present use, so dropping a single object reaches it. The first
    // call drops entry 0 and leaves the cursor at 1; the second starts there and drops entry 1,
    // giving "0011".
    COrbRecyclable::SetRecycleGoal(COrbRecyclable::GetCacheUsed() - 1);  // one object meets it
    int32_t amount = 1;
    COrbSwizzler ref(node);
    EXPECT_FALSE(node->purge(ref, &amount));
  };
  ASSERT_EQ(loaded(), "1111");
  purgeOne();
  EXPECT_EQ(loaded(), "0111");
  EXPECT_EQ(node->getPurgeCursor(), 1);
  purgeOne();
  EXPECT_EQ(loaded(), "0011");

  // A dirty object stays; without pressure the node keeps itself.
  TOrbSwizzler<COrbPersistBase> dirty;
  node->getObject(dirty, 3);
  dirty->setDirty(2, db.get());
  // The reference must go before the purge, so that being dirty is the one thing that can keep the
  // object.
  dirty.clear();
  {
    COrbSwizzler ref(node);
    EXPECT_FALSE(node->purge(ref, nullptr));
  }
  EXPECT_EQ(loaded(), "0001");
  // Writes the dirty object, after which nothing holds it back from the purge below.
  commit();

  // Once every object is gone, pressure lets the recycler drop the node itself.
  int32_t budget = 1 << 30;
  // The use of the cache cannot fall to -1, so the purge is not cut short by reaching its goal.
  // The pointer in node is stale once the root has gone; numberAt(3) reads node and object again
  // from the head's mark.
  COrbRecyclable::SetRecycleGoal(-1);
  COrbRecyclable::SetDesperation(kOrbDesperationEager);
  EXPECT_TRUE(head->purge(budget));
  EXPECT_EQ(head->getLoadedRoot(), nullptr);
  EXPECT_EQ(numberAt(3), 4);
}

TEST_F(IDIndexTest, PurgeKeepsUnstoredObjectsNobodyElseHolds) {
  fill({7, 8});  // the owner is not stored: neither are the node and its objects
  COrbIDIndex* node = root();
  TOrbSwizzler<COrbPersistBase> held;
  // Makes the difference between the two entries: object 1 now has a holder besides the node,
  // object 0 has none. Dropping object 0 would lose its number for good, as it has no record to be
  // read from.
  node->getObject(held, 1);
  const int32_t id = held->getID();
  COrbSwizzler ref(node);
  COrbRecyclable::SetDesperation(kOrbDesperationDesperate);
  EXPECT_FALSE(node->purge(ref, nullptr));
  EXPECT_TRUE(node->entryAt(0).pointer) << "its only copy";
  EXPECT_FALSE(node->entryAt(1).pointer) << "held elsewhere, found again by ID";
  EXPECT_EQ(node->entryAt(1).ID, id);
  int32_t budget = 1 << 30;
  EXPECT_FALSE(head->purge(budget)) << "a root that was never stored stays";
  EXPECT_NE(head->getLoadedRoot(), nullptr);
}

namespace {

// Entries written to a filter stream (the last one first) are read into a second
// tree of the database.
class IDIndexImportTest : public IDIndexTest {
 protected:
  void SetUp() override {
    IDIndexTest::SetUp();
    storeOwner();
    fill({11, 22, 33});
    // The stream now holds 33, 11, 22, so that reading it in order cannot by chance give the order
    // of the IDs.
    for (int32_t i : {2, 0, 1}) root()->writeEntry(i, &filter);
    target.assign(new CountedObject);
    target->setParent(db.get());
    target->add(db.get());
    TOrbSwizzler<COrbCollection> top;
    // The second tree has its own head and owner but shares the database with the first, which
    // lets the tests compare the marks of both.
    into.getRoot(top, kOrbIDIndexClassID, target.getObject(), true, 0, nullptr);
    node = static_cast<COrbIDIndex*>(top.getObject());
    verb.database = db.get();
    verb.head = &into;
    filter.setMark(0);
  }
  // The head is a plain member and would be destroyed after TearDown, so its tree is removed here,
  // while the database still exists and before the base class counts the live objects.
  void TearDown() override {
    into.remove(db.get(), kOrbIDIndexClassID, target.getObject(), 0);
    target.clear();
    IDIndexTest::TearDown();
  }
  Thing* thingAt(int32_t index) {
    TOrbSwizzler<COrbPersistBase> object;
    node->getObject(object, index);
    return static_cast<Thing*>(object.getObject());
  }

  // Kept beside the filter so that a test can compare the filter's position with the number of
  // bytes written.
  MemoryStream* memory = new MemoryStream;  // owned by the filter
  COrbFilter filter{memory};
  TOrbSwizzler<COrbPersistBase> target;
  EOrbHead into;
  COrbIDIndex* node = nullptr;
  COrbDoDBVerb verb;
};

}  // namespace

TEST_F(IDIndexImportTest, EntriesArriveInIDOrderWithTheirObjects) {
  // Index 0 is passed each time, yet the ID decides the place: 33 stands alone, 11 goes in front
  // of it, and 22 lands between them at index 1.
  for (int32_t n = 0; n < 3; ++n) node->readEntry(verb, 0, &filter, 0);
  ASSERT_EQ(node->getCount(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(node->entryAt(i).ID, root()->entryAt(i).ID);
    Thing* thing = thingAt(i);
    EXPECT_EQ(thing->number, 11 * (i + 1));
    EXPECT_EQ(thing->getID(), node->entryAt(i).ID);
    // Of the two bits under the mask, 0x1000 must be set and 0x0800 clear.
    EXPECT_EQ(thing->getFlags() & 0x1800, 0x1000);
    EXPECT_EQ(thing->getParent(), node);
    EXPECT_NE(node->entryAt(i).mark, 0u) << "an imported object is added to the database";
    EXPECT_NE(node->entryAt(i).mark, root()->entryAt(i).mark) << "marks do not travel on filter streams";
  }
  EXPECT_EQ(filter.getMark(), memory->bytes.size()) << "every byte written was read";
}

TEST_F(IDIndexImportTest, ReplacingTakesTheSlotAndFreesTheObjectThere) {
  node->readEntry(verb, 0, &filter, 0);  // 33
  // The position after the entry of 33 is the start of the entry of 11, noted here to read that
  // entry again further down.
  const uint32_t of11 = filter.getMark();
  node->readEntry(verb, 0, &filter, 0);  // 11, in front
  const uint32_t oldMark = node->entryAt(1).mark;
  filter.setMark(0);
  // Here the last argument is 2 instead of 0: the entry takes the place of the one at index 1, and
  // the count stays at 2.
  node->readEntry(verb, 1, &filter, 2);  // 33 again, in its slot
  ASSERT_EQ(node->getCount(), 2);
  EXPECT_TRUE(freed(oldMark));
  EXPECT_NE(node->entryAt(1).mark, oldMark);
  EXPECT_EQ(thingAt(1)->number, 33);

  // An entry whose ID does not fit between its neighbours is refused.
  filter.setMark(of11);
  // Slot 0 already holds the ID of 11, so the same ID in slot 1 would not be greater than its left
  // neighbour's.
  EXPECT_EQ(ThrownCode([&] { node->readEntry(verb, 1, &filter, 2); }), kOrbErrBadData);
  filter.setMark(0);
  EXPECT_EQ(ThrownCode([&] { node->readEntry(verb, 0, &filter, 0); }), kOrbErrBadData) << "a repeated ID";
  // Both refusals must leave the node as it was, with the old objects still in their slots.
  ASSERT_EQ(node->getCount(), 2);
  EXPECT_EQ(thingAt(0)->number, 11);
  EXPECT_EQ(thingAt(1)->number, 33);
}

TEST_F(IDIndexImportTest, UnknownClassIsRefused) {
  MemoryStream* other = new MemoryStream;
  COrbFilter stream(other);
  // Builds the start of an entry by hand, an ID followed by a class number that has no meta class.
  // The refusal must come before anything is inserted, so the node stays empty.
  stream.writeID(99, kOrbIdentityTag);
  stream.writeLong(0x6B7F, 0x5AC20000);
  stream.setMark(0);
  EXPECT_EQ(ThrownCode([&] { node->readEntry(verb, 0, &stream, 0); }), kOrbErrNoMetaClass);
  EXPECT_EQ(node->getCount(), 0);
}
