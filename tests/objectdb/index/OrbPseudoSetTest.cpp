// Pseudo-sets in a database file: an owner's related objects are the children whose
// indexed "Owner" number holds the owner's ID.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "objectdb/file/OrbContainerLocation.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbSet.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/index/OrbSetMember.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbString.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbTestDatabase.h"

namespace orbtest {
namespace {

// Relates children to owners through nothing but a number in the child, and checks that the
// owner's pseudo-set finds, counts, adds and orphans them by that number. SetUp registers the
// index on that number, opens a database and stores two owners with children aged 30 and 40, and
// 50, plus one of 60 without an owner. The tests work through the shared member Owner::FChildren,
// and ages reads an owner's children back through its iterator. References must be released by the
// end of a test, because TearDown counts the objects still alive.
constexpr int32_t kOwnerClass = 0x7B01;
constexpr int32_t kChildClass = 0x7B02;
constexpr uint32_t kOwnerRefTag = OrbMakeTag(kOrbLongDataType, 0x6F77);
constexpr uint32_t kAgeTag = OrbMakeTag(kOrbLongDataType, 0x6167);
constexpr uint32_t kChildrenTag = OrbMakeTag(kOrbPseudoSetDataType, 0x6368);

// An owner counts the uses its relatives give it; the test holds one.
class Owner : public CountedObject {
 public:
  int32_t getClassID() const override { return kOwnerClass; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  // Keeping the count in a public member lets the tests measure what add and orphan do to it.
  int32_t getUseCnt() const override { return uses; }
  int32_t incrementUseCnt() override { return ++uses; }
  int32_t decrementUseCnt() override { return --uses; }
  static COrbRecordMember* FMembers;
  // Describes the relation for all owners; the owner concerned is passed with each call. A setting
  // changed on it, such as ownership, therefore outlasts the test that changed it.
  static COrbPseudoSetMember* FChildren;
  int32_t uses = 1;
};

class Child : public CountedObject {
 public:
  int32_t getClassID() const override { return kChildClass; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  static COrbRecordMember* FMembers;
  // The owner's ID, or 0 for none. This number is the whole relation: Owner has no list of its
  // children.
  int32_t owner = 0;
  int32_t age = 0;
};

// Must stay above FMembers: static members in one source file are initialised in order of
// definition, and CreateMetadata needs this member to exist. Its kOwnerRefTag is the tag of the
// child's number, which is how the two sides meet.
COrbPseudoSetMember* Owner::FChildren =
    new COrbPseudoSetMember(kChildrenTag, "Children", kOwnerRefTag, kOrbSystemTag, kChildClass, true);
COrbRecordMember* Owner::FMembers = COrbPersistBase::CreateMetadata(
    COrbRecordMember::JoinMembers(Owner::FChildren, nullptr), kOwnerClass);

COrbRecordMember* ChildMembers() {
  auto* owner = new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Child, owner), kOwnerRefTag, "Owner");
  // Declares the number to be the identity of an object of kOwnerClass, which makes it a reference
  // and not a plain value.
  owner->setRelativeInfo(kOrbIdentityTag, kOwnerClass, false);
  owner->setNext(new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Child, age), kAgeTag, "Age"));
  return COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(owner, nullptr), kChildClass);
}
COrbRecordMember* Child::FMembers = ChildMembers();

void NewOwner(COrbSwizzler& ref) { ref.assign(new Owner); }
void NewChild(COrbSwizzler& ref) { ref.assign(new Child); }
COrbMetaSwizzler gOwnerMeta(new COrbMetaClass(kOwnerClass, kOrbPersistClassID, "Owner", &Owner::FMembers,
                                              &NewOwner, nullptr, false));
COrbMetaSwizzler gChildMeta(new COrbMetaClass(kChildClass, kOrbPersistClassID, "Child", &Child::FMembers,
                                              &NewChild, nullptr, false));

class PseudoSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The index is attached to the global metaclass and not to a database, so it is added once per
    // process although SetUp runs for each test.
    static bool indexed = false;
    if (!indexed) {
      indexed = true;
      COrbOrder order;
      order.addTag(kOwnerRefTag);
      COrbMetaClassBase::AddIndex(kChildClass,
                                  new COrbIndex(uint32_t(OrbTypedIndexID(kOrbLongType)), kChildClass, 1, order),
                                  false);
    }
    COrbMetaClassBase::SortMetaClasses();
    path = cfxtest::TestDir() + "/pseudo.db";
    open();
    owners[0] = addOwner();
    owners[1] = addOwner();
    // Owners are stored first because addChild copies the ID out of the owner. The child of 60
    // stores 0 and must not turn up in any owner's result.
    addChild(owners[0], 30);
    addChild(owners[0], 40);
    addChild(owners[1], 50);
    addChild(nullptr, 60);
  }
  void TearDown() override {
    // References to owners go first, then the database is closed and released; an object still
    // counted after that has a reference nobody gave back.
    owners[0].clear();
    owners[1].clear();
    if (db && db->isOpen()) db->close();
    db.clear();
    EXPECT_EQ(CountedObject::live, 0) << "unbalanced references";
  }
  void open() {
    db.assign(new COrbDatabaseBase);
    ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
    db->setJournalling(true);
  }
  TOrbSwizzler<Owner> addOwner() {
    TOrbSwizzler<Owner> owner(new Owner);
    db->addObject(owner, true, nullptr);
    return owner;
  }
  void addChild(Owner* owner, int32_t age) {
    TOrbSwizzler<Child> child(new Child);
    child->owner = owner != nullptr ? owner->getID() : 0;
    child->age = age;
    db->addObject(child, true, nullptr);
  }
  // The ages of the owner's children the member's iterator yields, sorted.
  std::vector<int32_t> ages(Owner* owner, const COrbSelect* select = nullptr) {
    TOrbSwizzler<COrbIterator> it;
    Owner::FChildren->getIterator(it, owner, owner, select, true, -1);
    std::vector<int32_t> out;
    // An iterator that was not made counts as no children, so callers need not tell the two cases
    // apart.
    if (!it) return out;
    TOrbSwizzler<COrbPersistBase> object;
    for (it->currentObject(object); object; it->nextObject(object))
      out.push_back(static_cast<Child*>(object.getObject())->age);
    // Sorting keeps the order in which the iterator yields children out of the expectations.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string path;
  TOrbSwizzler<COrbDatabaseBase> db;
  TOrbSwizzler<Owner> owners[2];
};

TEST_F(PseudoSetTest, IteratesAndCountsTheObjectsReferringToTheOwner) {
  EXPECT_EQ(ages(owners[0]), (std::vector<int32_t>{30, 40}));
  EXPECT_EQ(ages(owners[1]), (std::vector<int32_t>{50}));
  EXPECT_EQ(owners[0]->getRelativeCount(kChildrenTag), 2);
  EXPECT_EQ(owners[1]->getRelativeCount(kChildrenTag), 1);

  // The caller's key narrows the related objects; it is left as it was.
  int32_t age = 40;
  TOrbSwizzler<COrbKey> key;
  COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(kOrbLongType), kAgeTag, &age, kOrbOpEqual);
  COrbSelect select(kChildClass, true, key, static_cast<const COrbOrder*>(nullptr));
  EXPECT_EQ(ages(owners[0], &select), (std::vector<int32_t>{40}));
  // Both conditions must hold: the second owner's one child is 50, so asking for age 40 finds
  // nothing even though another owner has such a child.
  EXPECT_EQ(ages(owners[1], &select), (std::vector<int32_t>{}));
  // The owner condition has to be combined with the caller's key during the iteration; a null next
  // shows that nothing stayed chained to it.
  EXPECT_EQ(key->getNext(), nullptr);

  // Outside a database there is nothing related.
  TOrbSwizzler<Owner> loose(new Owner);
  EXPECT_EQ(ages(loose), (std::vector<int32_t>{}));
}

TEST_F(PseudoSetTest, AddGivesTheOwnerAUsePerRelativeAndOrphanAllTakesThemBack) {
  // Changes are measured against this value, since other holders may have added uses during SetUp.
  // The children of 30 and 40 then account for the 2.
  const int32_t before = owners[0]->uses;
  Owner::FChildren->add(owners[0], db, owners[0]);
  EXPECT_EQ(owners[0]->uses, before + 2);
  Owner::FChildren->orphan(owners[0], owners[0], nullptr, true);
  EXPECT_EQ(owners[0]->uses, before);
  EXPECT_EQ(owners[0]->getRelativeCount(kChildrenTag), 2) << "without ownership the children stay";
}

TEST_F(PseudoSetTest, OwningPseudoSetRemovesTheRelativesForGood) {
  Owner::FChildren->setOwnership(true);
  Owner::FChildren->orphan(owners[0], owners[0], nullptr, true);
  // Switched back before the checks, because the member is static and an assertion that ends the
  // test early would leave ownership on for the next one.
  Owner::FChildren->setOwnership(false);
  EXPECT_EQ(owners[0]->getRelativeCount(kChildrenTag), 0);
  // IDs are all that can be carried across the reopen. They are read before the owners are
  // released, and the owners are released before their database closes.
  const int32_t id0 = owners[0]->getID(), id1 = owners[1]->getID();
  ASSERT_TRUE(db->commit(0, false));
  owners[0].clear();
  owners[1].clear();
  ASSERT_EQ(db->close(), 0);
  open();
  for (int i = 0; i < 2; ++i) {
    // Declared inside the loop so that its reference ends with each pass and owners[i] is the one
    // left for TearDown to clear.
    COrbSwizzler found;
    COrbPersistBase::FindByID(found, db, kOwnerClass, i == 0 ? id0 : id1, false, 0);
    ASSERT_TRUE(found.isSet());
    owners[i].assign(static_cast<Owner*>(found.getObject()));
  }
  EXPECT_EQ(ages(owners[0]), (std::vector<int32_t>{}));
  // The other owner's child survives, so the removal was limited to the first owner's relatives
  // and was itself committed.
  EXPECT_EQ(ages(owners[1]), (std::vector<int32_t>{50}));
}

// A set whose container leaves the members' database keeps that database as its
// target, so its members are still found there.
TEST_F(PseudoSetTest, SetLeavingItsMembersDatabaseTargetsIt) {
  TOrbSwizzler<COrbSet> set(new COrbSet(kOwnerClass, 0, kOrbSystemTag));
  // Ties the embedded set to the object that contains it, before the set is stored and given
  // members.
  set->set().bind(set, kOrbSetTag, kOwnerClass);
  db->addObject(set, true, nullptr);
  set->set().addToSet(owners[0]);
  // An empty target reference means that members are looked up in the set's own database, so
  // nothing needs recording until the set leaves it.
  ASSERT_TRUE(set->set().getTargetReference().isEmpty()) << "members of the set's own database";
  set->set().remove(db);
  ASSERT_FALSE(set->set().getTargetReference().isEmpty());
  // getTargetReference returns a const reference, but fetching the swizzler object needs a
  // non-const one; hence the cast.
  auto* location = static_cast<COrbContainerLocation*>(
      const_cast<COrbIDSwizzler&>(set->set().getTargetReference()).getIDSwizzlerObject(kOrbContainerLocationClassID));
  ASSERT_NE(location, nullptr);
  EXPECT_EQ(location->getTargetDatabase(false), db.getObject());
  // An empty set has nothing to find elsewhere.
  TOrbSwizzler<COrbSet> empty(new COrbSet(kOwnerClass, 0, kOrbSystemTag));
  empty->set().bind(empty, kOrbSetTag, kOwnerClass);
  db->addObject(empty, true, nullptr);
  empty->set().remove(db);
  EXPECT_TRUE(empty->set().getTargetReference().isEmpty());
}

}  // namespace
}  // namespace orbtest
