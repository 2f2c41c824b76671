// The class directory of a real database file: entering a hierarchy A > B > C,
// subclass lists, walks and counts, index use counts and rebuilds when the index
// definitions change, across commit and reopen; and the refusals of class trees
// deeper than a walk can hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "objectdb/file/OrbFileLocation.h"
#include "objectdb/index/OrbIDIndex.h"
#include "objectdb/index/OrbSubclassList.h"
#include "objectdb/index/OrbTypedNode.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbMetaClassTable.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbDatabaseFixture.h"

using namespace orbtest;

namespace {

// Both tags carry the Long data type, which slotValues depends on: it casts every leaf to a typed
// Long node.
constexpr uint32_t kSizeTag = OrbMakeTag(kOrbLongDataType, 0x737A);
constexpr uint32_t kWeightTag = OrbMakeTag(kOrbLongDataType, 0x7767);

// The objects of the hierarchy: two indexable numbers.
class Shape : public COrbPersist {
 public:
  int32_t size = 0;
  int32_t weight = 0;
  // Every class built on Shape returns this one list, so an index on either tag reads the same
  // offsets in A, B and C.
  COrbRecordMember* getMembers() const override { return FMembers; }
  static COrbRecordMember* FMembers;
};

// Builds the member chain by hand, size first and weight linked behind it, and returns the head
// for JoinMembers to take.
COrbMember* ShapeMembers() {
  auto* size = new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Shape, size), kSizeTag, "Size");
  size->setNext(new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Shape, weight), kWeightTag, "Weight"));
  return size;
}

// The number equals kA, which is declared further down. The metaclasses below are given the
// address of FMembers, not its value.
COrbRecordMember* Shape::FMembers =
    COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(ShapeMembers(), nullptr), 0x6C10);

// Each ID yields a distinct C++ type, so an object made by New reports the class it was made for
// through getClassID.
template <int32_t ID>
class ShapeOf : public Shape {
 public:
  static constexpr int32_t kClassID = ID;
  int32_t getClassID() const override { return ID; }
  static void New(COrbSwizzler& ref) { ref.assign(new ShapeOf); }
};

// The IDs rise from superclass to subclass, and the walks of the whole directory below expect that
// order.
constexpr int32_t kA = 0x6C10, kB = 0x6C11, kC = 0x6C12;
using A = ShapeOf<kA>;
using B = ShapeOf<kB>;
using C = ShapeOf<kC>;

// The second argument names the superclass and so forms the tree: A under the persist root class,
// B under A, C under B. Entering C can therefore pull in the others.
COrbMetaSwizzler gMetaA(new COrbMetaClass(kA, kOrbPersistClassID, "ShapeA", &Shape::FMembers, &A::New, nullptr, false));
COrbMetaSwizzler gMetaB(new COrbMetaClass(kB, kA, "ShapeB", &Shape::FMembers, &B::New, nullptr, false));
COrbMetaSwizzler gMetaC(new COrbMetaClass(kC, kB, "ShapeC", &Shape::FMembers, &C::New, nullptr, false));

// A chain of 34 classes, each the subclass of the one before: deeper than a walk
// holds. A class with nine subclasses. A temporary class.
constexpr int32_t kChain = 0x6D00, kChainLength = 34, kWide = 0x6E00, kTemp = 0x6E20;

// Fills one static array so that the metaclass references last as long as the program. Slots 0 to
// 33 are the chain, 34 is Wide, 35 to 43 its nine subclasses and 44 the temporary class, 45 in
// all.
COrbMetaSwizzler* MakeMetas() {
  static COrbMetaSwizzler metas[kChainLength + 11];
  // The first link hangs below A, so the chain also lengthens every deep walk from A. A::New is
  // enough as the factory because the tests enter these classes but make no objects of them.
  for (int32_t k = 0; k < kChainLength; ++k)
    metas[k].setObject(new COrbMetaClass(kChain + k, k == 0 ? kA : kChain + k - 1, "Chain", &Shape::FMembers,
                                         &A::New, nullptr, false));
  metas[kChainLength].setObject(new COrbMetaClass(kWide, kOrbPersistClassID, "Wide", &Shape::FMembers, &A::New,
                                                  nullptr, false));
  for (int32_t k = 1; k <= 9; ++k)
    metas[kChainLength + k].setObject(new COrbMetaClass(kWide + k, kWide, "WideSub", &Shape::FMembers, &A::New,
                                                        nullptr, false));
  // Unlike the chain and Wide classes this one gets objects, so it needs a factory whose objects
  // report kTemp.
  auto* temp = new COrbMetaClass(kTemp, kOrbPersistClassID, "Temp", &Shape::FMembers, &ShapeOf<kTemp>::New,
                                 nullptr, false);
  temp->markTemporary();
  metas[kChainLength + 10].setObject(temp);
  return metas;
}
// Runs during static initialization, so these metaclasses exist before the first SetUp sorts the
// class table.
COrbMetaSwizzler* const gMoreMetas = MakeMetas();

// A file database whose index questions its class directory answers.
class ClassDatabase : public FileDatabase {
 public:
  // The qualified call goes to the base class's answer without virtual dispatch, so the tests see
  // what the directory's index slots say.
  bool isTagKey(int32_t classID, uint32_t tag) const override { return COrbDatabaseBase::isTagKey(classID, tag); }
};

// A database file holding the hierarchy.
class ClassDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    COrbMetaClassBase::SortMetaClasses();
    open();
  }
  void TearDown() override { close(); }

  void open() {
    db.assign(new ClassDatabase);
    ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
  }
  // Accepts a null or already closed database, so TearDown also works after an open that failed.
  void close() {
    if (db && db->isOpen()) db->close();
    db.clear();
  }
  // Replaces the database object as well as the file handle, so later reads come from the file.
  // Callers commit first and release their node references, which belong to the old database.
  void reopen() {
    close();
    open();
  }
  // Returns null when the class is not in the directory. The pointer leads into the node, so the
  // caller must keep the node reference while using it and look the entry up again after a change
  // that may move entries.
  EOrbClassEntry* entry(int32_t classID, TOrbSwizzler<COrbClass>& node) {
    int32_t i = 0;
    COrbClass::GetEntry(node, db, classID, i, false, nullptr);
    return node ? &node->entryAt(i) : nullptr;
  }
  // Creating by class ID runs the metaclass's factory, which makes the cast to Shape valid. Only
  // the extent is filled, so tests that want typed indices add their shapes first and let addIndex
  // build the trees.
  void addShape(int32_t classID, int32_t size, int32_t weight) {
    COrbSwizzler made;
    COrbPersistBase::GetByClassID(made, classID, db);
    auto* shape = static_cast<Shape*>(made.getObject());
    shape->size = size;
    shape->weight = weight;
    addObject(classID, shape);
  }
  // Puts a new object into its class's extent, as adding an object does.
  void addObject(int32_t classID, COrbPersistBase* shape) {
    // The ID must be set before the insertion, because the extent is an index by ID.
    shape->setID(db->getUniqueID(1));
    TOrbSwizzler<COrbClass> node;
    int32_t i = 0;
    COrbClass::GetEntry(node, db, classID, i, false, nullptr);
    ASSERT_TRUE(node);
    // The gate lives to the end of the function, so the new root, the insertion and the count all
    // change under the same write access.
    COrbPersistGate gate(node, kOrbWriteGate);
    EOrbClassEntry& e = node->entryAt(i);
    COrbObjClassScope scope(classID);
    TOrbSwizzler<COrbCollection> root;
    // The true argument asks for a root even when the extent is still empty, as it is for a
    // class's first object. The readers below pass false and handle a null root.
    e.indices[0].head.getRoot(root, node, true, 0, nullptr);
    COrbDoDBVerb verb;
    verb.database = db.getObject();
    verb.head = &e.indices[0].head.head();
    verb.owner.assign(node.getObject());
    verb.indexClassID = kOrbIDIndexClassID;
    // Inserting at the current count appends, which keeps the extent in ID order as long as new
    // IDs rise.
    root->insertObject(verb, root->getCount(), shape);
    // The entry keeps its count beside the tree, so it has to rise with the insertion for
    // getObjectCount to agree with the extent.
    ++e.objectCount;
  }
  // The values held by a typed Long index slot, in tree order.
  std::vector<int32_t> slotValues(int32_t classID, int32_t slot) {
    TOrbSwizzler<COrbClass> node;
    EOrbClassEntry* e = entry(classID, node);
    std::vector<int32_t> values;
    // An absent class or a slot past the end gives an empty list, the same result as an index
    // without a tree.
    if (e == nullptr || slot >= e->indexCount) return values;
    COrbObjClassScope scope(classID);
    COrbMetaClassBase::SetSysOrder(e->indices[slot].order);
    TOrbSwizzler<COrbCollection> root;
    e->indices[slot].head.getRoot(root, node, false, 0, nullptr);
    // A shared index has to be read through its owner, since a subclass's slot refers to it
    // without holding a tree.
    if (!root) return values;
    TOrbSwizzler<COrbCollection> leaf;
    root->getFirstLeaf(leaf);
    while (leaf) {
      // Valid only for slots indexed by a Long attribute. Slot 0 is the extent, keyed by ID, so
      // callers ask for slot 1 or higher.
      auto* typed = static_cast<TOrbNode<POrbLongType>*>(leaf.getObject());
      for (int32_t k = 0; k < typed->getCount(); ++k) values.push_back(typed->entryAt(k).value);
      // The successor goes into its own reference, so the current leaf stays held until getNext
      // has finished with it.
      TOrbSwizzler<COrbCollection> next;
      leaf->getNext(next);
      leaf = next;
    }
    return values;
  }
  // An unknown class and a class without subclasses both give an empty list. The callback returns
  // 0 to keep the iteration going.
  std::vector<int32_t> subclassesOf(int32_t classID) {
    TOrbSwizzler<COrbClass> node;
    EOrbClassEntry* e = entry(classID, node);
    std::vector<int32_t> ids;
    if (e == nullptr) return ids;
    TOrbSwizzler<COrbCollection> list;
    e->subclasses.head.getRoot(list, kOrbSubclassClassID, node, false, 0, nullptr);
    if (list) COrbSubclass::ForEach(list, true, [&](int32_t id) -> uint32_t {
      ids.push_back(id);
      return 0;
    });
    return ids;
  }
  // Class 0 asks for all classes. The callback is a plain function pointer and cannot capture, so
  // the result vector travels through the data pointer.
  std::vector<int32_t> walk(int32_t classID, bool deep) {
    std::vector<int32_t> seen;
    db->doUntilClass(classID, deep, [](COrbClass* node, int32_t i, int32_t, void* data) -> uint32_t {
      static_cast<std::vector<int32_t>*>(data)->push_back(node->entryAt(i).ID);
      return 0;
    }, &seen);
    return seen;
  }

  std::string path = cfxtest::TestDir() + "/classes.cfx";
  TOrbSwizzler<COrbDatabaseBase> db;
};

}  // namespace

TEST_F(ClassDirTest, AHierarchyIsEnteredWalkedCountedAndReadBackAfterReopen) {
  EXPECT_TRUE(db->addClass(gMetaC.getObject()));  // enters the root class, A and B first
  // B came in with C, so adding it again reports that nothing was entered.
  EXPECT_FALSE(db->addClass(gMetaB.getObject()));
  EXPECT_EQ(db->getClassCount(), 4u);
  EXPECT_EQ(subclassesOf(kOrbPersistClassID), std::vector<int32_t>{kA});
  EXPECT_EQ(subclassesOf(kA), std::vector<int32_t>{kB});
  EXPECT_EQ(subclassesOf(kB), std::vector<int32_t>{kC});
  // One object in A, one in B and two in C: the deep count is 1 + 1 + 2 = 4 from A and 1 + 2 = 3
  // from B.
  addShape(kA, 5, 1);
  addShape(kB, 3, 2);
  addShape(kC, 9, 3);
  addShape(kC, 1, 4);
  EXPECT_EQ(db->getObjectCount(kA, false), 1);
  EXPECT_EQ(db->getObjectCount(kA, true), 4);
  EXPECT_EQ(db->getObjectCount(kB, true), 3);
  // A class that is not in the directory counts as empty instead of raising an error.
  EXPECT_EQ(db->getObjectCount(0x7777, true), 0);
  EXPECT_EQ(walk(kA, true), (std::vector<int32_t>{kA, kB, kC}));
  EXPECT_EQ(walk(kB, false), std::vector<int32_t>{kB});
  const int32_t root = kOrbPersistClassID;
  EXPECT_EQ(walk(0, false), (std::vector<int32_t>{root, kA, kB, kC}));
  // A walk of every class reaches each subclass once more through each superclass.
  EXPECT_EQ(walk(0, true), (std::vector<int32_t>{root, kA, kB, kC, kA, kB, kC, kB, kC, kC}));
  // The count takes each class once even with the deep flag. Adding up the ten visits of the walk
  // above would give 13.
  EXPECT_EQ(db->getObjectCount(0, true), 4);

  ASSERT_TRUE(db->commit(0, false));
  reopen();
  EXPECT_EQ(db->getClassCount(), 4u);
  EXPECT_NE(db->getClassDirMark(), 0u);
  EXPECT_EQ(db->getObjectCount(kA, true), 4);
  EXPECT_EQ(subclassesOf(kB), std::vector<int32_t>{kC});
  TOrbSwizzler<COrbClass> node;
  EOrbClassEntry* c = entry(kC, node);
  ASSERT_NE(c, nullptr);
  // With no index defined on the class, the extent in slot 0 is the only one. Its use count of -1
  // marks a slot read from the file and not yet counted.
  EXPECT_EQ(c->indexCount, 1);
  EXPECT_EQ(c->indices[0].getIndexID(), int32_t(kOrbDefaultIndexID));
  EXPECT_EQ(c->indices[0].useCount, -1);
}

TEST_F(ClassDirTest, SharedAndOwnIndicesAreCountedRebuiltAndDroppedAsTheDefinitionsChange) {
  db->addClass(gMetaC.getObject());
  // The shapes go in before the indices exist, so the values in slots 1 and 2 can only come from
  // the rebuilds that addIndex runs.
  addShape(kA, 5, 50);
  addShape(kB, 3, 30);
  addShape(kC, 9, 90);
  addShape(kC, 1, 10);

  // Static because the listener is a plain function pointer without captures, and cleared so that
  // a repeated run starts empty.
  static std::vector<uint32_t> notes;
  notes.clear();
  db->setNotify([](uint32_t code, const COrbDatabase*, void*, uint32_t) -> int32_t {
    if (code == kOrbNotifyIndicesUpdating || code == kOrbNotifyIndicesUpdated) notes.push_back(code);
    return 0;
  }, 0);
  // A shared index of A over its subclasses, and B's own one.
  db->addIndex(kA, kSizeTag, 0, true, 0);
  EXPECT_EQ(notes, (std::vector<uint32_t>{512, 513}));
  // In B the extent is slot 0 and the shared size index slot 1, so its own weight index becomes
  // slot 2. It is not shared, so C's weights 90 and 10 stay out of it.
  db->addIndex(kB, kWeightTag, 0, false, 0);
  EXPECT_EQ(slotValues(kA, 1), (std::vector<int32_t>{1, 3, 5, 9}));
  EXPECT_EQ(slotValues(kB, 2), (std::vector<int32_t>{30}));
  EXPECT_TRUE(db->isTagKey(kC, kSizeTag));
  EXPECT_EQ(db->getTagIndex(kB, kWeightTag), 2);
  EXPECT_EQ(db->getTagIndex(kA, kWeightTag), -1);

  TOrbSwizzler<COrbClass> node;
  EOrbClassEntry* b = entry(kB, node);
  ASSERT_NE(b, nullptr);
  // The ID and the order are copied because b points into a node that is released before the
  // reopen.
  const int32_t sizeIndex = b->indices[1].getIndexID();
  const COrbOrder sizeOrder = b->indices[1].order;  // the size, then the ID
  EXPECT_EQ(sizeOrder.getTag(0), kSizeTag);
  EXPECT_EQ(b->indices[1].ownerID, kA);
  EXPECT_EQ(b->indices[1].head.getMark(), 0u);  // the shared tree lives in A's slot
  const uint32_t weightMark = b->indices[2].head.getMark();
  EXPECT_NE(weightMark, 0u);
  node.clear();

  ASSERT_TRUE(db->commit(0, false));
  reopen();
  EXPECT_EQ(slotValues(kA, 1), (std::vector<int32_t>{1, 3, 5, 9}));
  // Read slots are uncounted: the owner counts itself and both subclasses.
  EXPECT_EQ(COrbClass::GetIndexUseCnt(db, kA, sizeIndex, sizeOrder), 3);
  // B only refers to A's index, so no uses are counted under B itself.
  EXPECT_EQ(COrbClass::GetIndexUseCnt(db, kB, sizeIndex, sizeOrder), 0);
  // The reopened database learns its index records from the directory.
  db->updateMetaClassTable();
  ASSERT_NE(db->getIndex(kB, kWeightTag), nullptr);
  ASSERT_NE(db->getIndex(kC, kSizeTag), nullptr);

  // Dropping the shared index moves B's own slot into place; it still stands for
  // B's record, so its tree is kept, not rebuilt.
  COrbIndex probe(uint32_t(sizeIndex), kA, 1, sizeOrder);
  db->removeIndex(kA, &probe, true);
  // A and C are left with their extents alone, while B goes from three slots to two.
  EXPECT_EQ(entry(kA, node)->indexCount, 1);
  EXPECT_EQ(entry(kC, node)->indexCount, 1);
  b = entry(kB, node);
  ASSERT_EQ(b->indexCount, 2);
  EXPECT_EQ(b->indices[1].head.getMark(), weightMark);
  node.clear();
  EXPECT_EQ(slotValues(kB, 1), (std::vector<int32_t>{30}));
  EXPECT_FALSE(db->isTagKey(kC, kSizeTag));
}

TEST_F(ClassDirTest, SubclassListsKeepTheirOrderAcrossSplitsAndRemovals) {
  // The first subclass also brings in the persist root class and Wide, so the list grows one entry
  // at a time from empty.
  for (int32_t k = 1; k <= 9; ++k) db->addClass(gMoreMetas[kChainLength + k].getObject());
  std::vector<int32_t> expected;
  for (int32_t k = 1; k <= 9; ++k) expected.push_back(kWide + k);
  EXPECT_EQ(subclassesOf(kWide), expected);  // nine entries split the list's leaf
  TOrbSwizzler<COrbClass> node;
  int32_t i = 0;
  COrbClass::GetEntry(node, db, kWide, i, false, nullptr);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->entryAt(i).subclasses.count, 9);
  node->removeSubclass(i, 0x1234);  // not recorded: nothing changes
  EXPECT_EQ(node->entryAt(i).subclasses.count, 9);
  node->removeSubclass(i, kWide + 4);
  EXPECT_EQ(node->entryAt(i).subclasses.count, 8);
  node.clear();
  // Position 3 holds kWide + 4, because the list starts at kWide + 1.
  expected.erase(expected.begin() + 3);

  // A walk of the list resumes after a start class, in either direction; a start
  // class that is not recorded visits nothing.
  struct Case {
    // The start class itself is not visited: forward from kWide + 7 gives 8 and 9, backward from
    // kWide + 3 gives 2 and then 1.
    bool forward;
    int32_t start;
    std::vector<int32_t> seen;
  };
  const Case cases[] = {{true, kWide + 7, {kWide + 8, kWide + 9}},
                        {false, kWide + 3, {kWide + 2, kWide + 1}},
                        {true, 0x1234, {}}};
  for (const Case& c : cases) {
    TOrbSwizzler<COrbClass> wide;
    EOrbClassEntry* e = entry(kWide, wide);
    TOrbSwizzler<COrbCollection> list;
    e->subclasses.head.getRoot(list, kOrbSubclassClassID, wide, false, 0, nullptr);
    std::vector<int32_t> seen;
    COrbDoFindVerb verb;
    verb.database = db.getObject();
    verb.forward = c.forward;
    verb.data = &seen;
    verb.classFunction = [](COrbClass* n, int32_t k, int32_t, void* data) -> uint32_t {
      static_cast<std::vector<int32_t>*>(data)->push_back(n->entryAt(k).ID);
      return 0;
    };
    // The cast gives the null a type, which selects the constructor taking an order.
    verb.selection = COrbSelect(kWide, true, nullptr, static_cast<const COrbOrder*>(nullptr));
    COrbSubclass::DoUntilClass(verb, list, c.start);
    EXPECT_EQ(seen, c.seen) << c.start;
  }
  ASSERT_TRUE(db->commit(0, false));
  reopen();
  EXPECT_EQ(subclassesOf(kWide), expected);
  // Wide itself plus the eight subclasses left after the removal.
  EXPECT_EQ(walk(kWide, true).size(), 9u);
}

TEST_F(ClassDirTest, AClassTreeDeeperThanAWalkHoldsIsRefused) {
  // Adding the last link enters all the classes above it: 34 links, A and the persist root class
  // make 36.
  db->addClass(gMoreMetas[kChainLength - 1].getObject());
  EXPECT_EQ(db->getClassCount(), uint32_t(kChainLength + 2));
  // The walk and the deep count each descend from A through 35 levels, and both must refuse with
  // the same error. ADD_FAILURE is reached only if neither call throws.
  for (bool counting : {false, true}) {
    try {
      if (counting) {
        db->getObjectCount(kA, true);
      } else {
        walk(kA, true);
      }
      ADD_FAILURE() << "no error";
    } catch (int32_t code) {
      EXPECT_EQ(code, kOrbErrLimit);
    }
  }
  // From kChain + 2 to the last link there are 32 classes, each one level below the one before.
  EXPECT_EQ(walk(kChain + 2, true).size(), size_t(kChainLength - 2));  // a shallower part is walked

  COrbIndexOwnerList owners;
  // Fills the list to its capacity with the owners 1 upwards. The append that is refused must
  // leave the count as it was.
  for (int32_t k = 0; k < COrbIndexOwnerList::kCapacity; ++k) owners.append(k + 1);
  EXPECT_THROW(owners.append(99), int32_t);
  EXPECT_EQ(owners.getCount(), COrbIndexOwnerList::kCapacity);
  // The results fit a use count per owner: 5 starts at one, rises to two, falls to one, and at
  // zero the call returns true and 5 leaves the list.
  EXPECT_FALSE(owners.updateTheList(5, true));
  EXPECT_FALSE(owners.updateTheList(5, false));
  EXPECT_TRUE(owners.updateTheList(5, false));
  EXPECT_FALSE(owners.isOnTheList(5));
}

TEST_F(ClassDirTest, TemporaryClassesLoseTheirObjectsAndTreesButKeepTheirSubclasses) {
  db->addClass(gMetaA.getObject());
  db->addClass(gMoreMetas[kChainLength + 10].getObject());
  addShape(kA, 1, 1);
  addShape(kTemp, 2, 2);
  addShape(kTemp, 3, 3);
  EXPECT_EQ(db->getObjectCount(kTemp, false), 2);
  // Only the class marked temporary is emptied; A's object stays.
  db->removeTempObjects(false);
  EXPECT_EQ(db->getObjectCount(kTemp, false), 0);
  EXPECT_EQ(db->getObjectCount(kA, false), 1);
  TOrbSwizzler<COrbClass> node;
  // The entry itself survives the removal. What goes is its tree, both the stored mark and the
  // loaded root.
  EOrbClassEntry* temp = entry(kTemp, node);
  ASSERT_NE(temp, nullptr);
  EXPECT_EQ(temp->indices[0].head.getMark(), 0u);
  EXPECT_EQ(temp->indices[0].head.getLoadedRoot(), nullptr);
}

TEST_F(ClassDirTest, AStoredEqualLocationIsTheLocalEquivalent) {
  db->addClass(COrbMetaClassBase::FindByID(kOrbFileLocationClassID));
  auto at = [](const char* path) {
    TOrbSwizzler<COrbFileLocation> location;
    COrbSwizzler made;
    COrbFileLocation::New(made);
    location.assign(static_cast<COrbFileLocation*>(made.getObject()));
    COrbString spec(path);
    location->setFileSpec(&spec);
    return location;
  };
  TOrbSwizzler<COrbFileLocation> stored = at("/data/other.cfx");
  addObject(kOrbFileLocationClassID, stored);
  // The ID is kept and the reference dropped, so after the reopen the location has to be found in
  // the file.
  const int32_t storedID = stored->getID();
  stored.clear();
  // A compacting commit writes the class directory's trees deep: the location's
  // path goes with it.
  ASSERT_TRUE(db->commit(1, false));
  reopen();

  TOrbSwizzler<COrbLocation> out;
  // The location searched with is a new object outside the database. It is matched by its path,
  // and the result is the stored object, recognised by its ID.
  EXPECT_TRUE(at("/data/other.cfx")->findLocalEquivalent(out, db));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->getID(), storedID);
  out.clear();
  EXPECT_FALSE(at("/data/third.cfx")->findLocalEquivalent(out, db));
}

TEST_F(ClassDirTest, AFailingRebuildStillSendsBothNotificationsAndPassesItsError) {
  db->addClass(gMetaA.getObject());
  // The rebuild needs an existing object to enter; with an empty extent the replaced function
  // would not be called.
  addShape(kA, 1, 1);
  static std::vector<uint32_t> notes;
  notes.clear();
  db->setNotify([](uint32_t code, const COrbDatabase*, void*, uint32_t) -> int32_t {
    notes.push_back(code);
    return 0;
  }, 0);
  // The rebuild of an inverted index fails while entering the existing object.
  const int32_t inverted = int32_t(0x815A20A0u);
  // The insertion function is a static pointer shared by all databases, so the real one is saved
  // here and put back after the catch, before other tests use it.
  auto* const insertion = COrbClass::FInvertObject;
  COrbClass::FInvertObject = [](COrbClass*, int32_t, int32_t, int32_t, COrbPersistBase*) { throw kOrbErrLimit; };
  try {
    db->addIndex(kA, kSizeTag, 0, false, inverted);
    ADD_FAILURE() << "no error";
  } catch (int32_t code) {
    EXPECT_EQ(code, kOrbErrLimit);
  }
  COrbClass::FInvertObject = insertion;
  // This listener records every code, so the list also shows that nothing else was sent between
  // the two notifications.
  EXPECT_EQ(notes, (std::vector<uint32_t>{512, 513}));
  // The failure leaves the header marked as changed, while the mode is back at 0.
  EXPECT_TRUE(db->isHeaderDirty());
  EXPECT_EQ(db->getMode(), 0);
  notes.clear();
  db->updateMetaClassTable();
  EXPECT_EQ(notes, (std::vector<uint32_t>{1024, 1025}));
}

TEST_F(ClassDirTest, ChildOffsetsRootsAndBusyNodes) {
  db->addClass(gMetaA.getObject());
  addShape(kA, 1, 1);
  TOrbSwizzler<COrbClass> node;
  int32_t i = 0;
  COrbClass::GetEntry(node, db, kA, i, false, nullptr);
  ASSERT_TRUE(node);
  // addShape has just used the extent, so its root is still in memory and can be compared as a
  // child of the node.
  COrbCollection* extent = node->entryAt(i).indices[0].head.getLoadedRoot();
  ASSERT_NE(extent, nullptr);
  EXPECT_EQ(node->getChildOffset(extent), i);
  TOrbSwizzler<COrbPersist> unrelated(new COrbPersist);
  // A node answers -1 for an object that is not its child, whereas the database answers 0.
  EXPECT_EQ(node->getChildOffset(unrelated), -1);
  EXPECT_EQ(db->getChildOffset(node), 3);  // the directory's root
  EXPECT_EQ(db->getChildOffset(unrelated), 0);

  // A busy node is neither purged nor moved on.
  node->setPurgeCursor(1);
  node->setBusy(true);
  COrbSwizzler ref(node.getObject());
  int32_t budget = 100;
  EXPECT_FALSE(node->purge(ref, &budget));
  EXPECT_EQ(node->getPurgeCursor(), 1);
  node->setBusy(false);

  // An empty node empties the directory unless forced.
  TOrbSwizzler<COrbClass> empty;
  COrbClass::GetOne(empty, nullptr);
  empty->setRootFlag(true);
  // Without force an empty root means no directory: the mark becomes 0 and A counts no objects,
  // although its shape was never removed. With force the same empty node is kept as the root.
  db->setClassRoot(empty, false);
  EXPECT_EQ(db->getClassDirMark(), 0u);
  EXPECT_EQ(db->getObjectCount(kA, false), 0);
  db->setClassRoot(empty, true);
  TOrbSwizzler<COrbCollection> root;
  db->getClassRoot(root, false);
  EXPECT_EQ(root.getObject(), empty.getObject());
}

TEST_F(ClassDirTest, LocationReferencesMoveWithTheirEntry) {
  db->addClass(gMoreMetas[kChainLength].getObject());  // the root class, then Wide
  {
    TOrbSwizzler<COrbClass> node;
    EOrbClassEntry* wide = entry(kWide, node);
    ASSERT_NE(wide, nullptr);
    // The inner block ends the write gate and releases the node before addClass moves the entries.
    COrbPersistGate gate(node, kOrbWriteGate);
    wide->targetLocation.setID(11);
  }
  // A's ID 0x6C10 is below Wide's 0x6E00, so A takes the position after the root class and Wide
  // shifts from index 1 to 2.
  db->addClass(gMetaA.getObject());  // sorts before Wide: Wide's entry moves up
  TOrbSwizzler<COrbClass> node;
  EXPECT_EQ(entry(kWide, node)->targetLocation.getID(), 11);
  // A now occupies the position that held Wide's reference and must not inherit the 11.
  EXPECT_EQ(entry(kA, node)->targetLocation.getID(), 0);
}
