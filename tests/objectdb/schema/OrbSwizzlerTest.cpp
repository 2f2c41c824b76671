// References by ID and by odd ID: stored form, loading on demand, use counts,
// comparison, purging and conversion; the persistent base's class-level calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "objectdb/file/OrbFileLocation.h"
#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/schema/OrbContainerLocationSwizzlerMember.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbIDSwizzler.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbSimpleMembers.h"
#include "objectdb/schema/OrbSwizzlerMembers.h"
#include "objectdb/schema/OrbType.h"
#include "tests/objectdb/OrbTestDatabase.h"

using namespace orbtest;

namespace {

// Tags name members in the calls below, such as adopt, setValue and GetTagKey. kNumberTag and
// kClassCodeTag share a data type and differ only in their two-letter code, so a lookup must match
// the whole tag.
constexpr uint32_t kNumberTag = OrbMakeTag(kOrbClassIDDataType, 0x6E6D);  // "nm"
constexpr uint32_t kRefTag = OrbMakeTag(kOrbIDSwizzlerDataType, 0x7266);  // "rf"
constexpr uint32_t kPlainTag = OrbMakeTag(kOrbSwizzlerDataType, 0x706C);  // "pl"
constexpr uint32_t kClassCodeTag = OrbMakeTag(kOrbClassIDDataType, 0x6364);    // "cd"

// A referenced class that counts its database uses, so that moves of uses show.
class Target : public CountedObject {
 public:
  // An engine class ID that files before format 0x600 name by another number and
  // that no class linked into this program registers.
  static constexpr int32_t kClassID = int32_t(0x8100009Cu);
  int32_t getClassID() const override { return kClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  // The use count lives in a plain field that the tests read directly. It counts database uses,
  // not the references that keep the object in memory.
  int32_t getUseCnt() const override { return uses; }
  int32_t incrementUseCnt() override { return ++uses; }
  int32_t decrementUseCnt() override { return --uses; }

  static void New(COrbSwizzler& ref) { ref.assign(new Target); }
  static COrbRecordMember* FMembers;

  int32_t number = 0;
  // Not in FMembers, so it is not stored: a target loaded from its record starts again at 0.
  int32_t uses = 0;
};

// Only Number is listed, so it is the one field a record carries. The definition must precede
// gTargetMeta below, since statics in one source file are initialised in the order they are
// defined.
COrbRecordMember* Target::FMembers = COrbPersistBase::CreateMetadata(
    COrbRecordMember::JoinMembers(new COrbClassIDMember(OrbOffsetOf(Target, number), kNumberTag, "Number"),
                                  nullptr),
    Target::kClassID);

class Holder : public CountedObject {
 public:
  static constexpr int32_t kClassID = 0x48;
  int32_t getClassID() const override { return kClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  static void New(COrbSwizzler& ref) { ref.assign(new Holder); }

  // Builds the member chain by appending each member to the one just added. The chain's order is
  // the order of the fields in the record: ref, then odd, then code, with plain taking no bytes.
  static COrbRecordMember* CreateMetadata() {
    COrbMember* ref = new COrbIDSwizzlerMember(OrbOffsetOf(Holder, ref), kRefTag, "Ref", Target::kClassID);
    ref->setNext(new TOrbOddIDSwizzlerMember<Target>(OrbOffsetOf(Holder, odd), kOrbIdentityTag, "Odd"))
        ->getNext()
        ->setNext(new COrbSwizzlerMember(OrbOffsetOf(Holder, plain), kPlainTag, "Plain"))
        ->getNext()
        ->setNext(new COrbClassIDMember(OrbOffsetOf(Holder, code), kClassCodeTag, "Code"));
    return COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(ref, nullptr), kClassID);
  }
  static COrbRecordMember* FMembers;

  COrbIDSwizzler ref;
  TOrbOddIDSwizzler<Target> odd;
  // Has a member in the chain but no place in the record, so it is unset after a load.
  COrbSwizzler plain;
  int32_t code = 0;
};

COrbRecordMember* Holder::FMembers = Holder::CreateMetadata();

// An object that records which database something came from.
class Placed : public CountedObject {
 public:
  static constexpr int32_t kClassID = 0x49;
  int32_t getClassID() const override { return kClassID; }
  // No member list and no metaclass here: the test that uses this class builds the one member it
  // needs and calls it directly.
  COrbRecordMember* getMembers() const override { return nullptr; }

  TOrbOddIDSwizzler<COrbContainerLocation> origin;
};

// Makes a location for the given path. New hands the object over in an untyped reference, so made
// keeps it alive until the typed one holds it too.
TOrbSwizzler<COrbFileLocation> FileLocation(const char* path) {
  COrbSwizzler made;
  COrbFileLocation::New(made);
  TOrbSwizzler<COrbFileLocation> location(static_cast<COrbFileLocation*>(made.getObject()));
  COrbString text(path);
  location->setPathName(text);
  return location;
}

// Registers the class so that GetByClassID can build it from its number. The global reference
// keeps the metaclass for the whole run.
COrbMetaSwizzler gTargetMeta(new COrbMetaClass(Target::kClassID, kOrbPersistClassID, "Target",
                                               &Target::FMembers, &Target::New, nullptr, false));
COrbMetaSwizzler gHolderMeta(new COrbMetaClass(Holder::kClassID, kOrbPersistClassID, "Holder",
                                               &Holder::FMembers, &Holder::New, nullptr, false));

class SwizzlerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The test's own locals are gone by now. The database goes next, with any objects it still
    // holds, so that whatever the count then shows is a leaked reference.
    db.reset();
    EXPECT_EQ(CountedObject::live, 0) << "unbalanced references";
  }

  // Makes an object of T through its registered class and gives it a database as parent, but does
  // not store it: it has ID 0 and no use until addUse or a stored owner adds it. The returned
  // pointer is owned by ref alone.
  template <class T>
  T* make(TOrbSwizzler<T>& ref) {
    COrbSwizzler made;
    COrbPersistBase::GetByClassID(made, T::kClassID, db.get());
    ref.assign(static_cast<T*>(made.getObject()));
    ref->setParent(db.get());
    return ref;
  }
  // A target stored in the database with its record written.
  Target* stored(TOrbSwizzler<Target>& ref, int32_t number) {
    // The number must be set before the commit, which writes it into the record. addUse comes
    // first because it puts the object in the database and gives it its ID. The target leaves here
    // with a use count of 1, the baseline for the counts tested below.
    Target* t = make(ref);
    t->number = number;
    t->addUse(db.get());
    t->commit(&db->stream, false, false, false);
    return t;
  }
  // Counts over the whole log since the database was made, so callers compare the count before and
  // after a step.
  int32_t count(const std::string& call) const {
    return int32_t(std::count(db->calls.begin(), db->calls.end(), call));
  }

  // Held by pointer so that TearDown can destroy it before counting live objects.
  std::unique_ptr<TestDatabase> db = std::make_unique<TestDatabase>();
};

}  // namespace

TEST_F(SwizzlerTest, StoredAsIDsAndLoadedOnDemand) {
  TOrbSwizzler<Target> t;
  stored(t, 77);
  const int32_t id = t->getID();
  TOrbSwizzler<Holder> h;
  make(h);
  h->code = 5;
  h->adopt(kRefTag, t);
  h->odd.setObject(t, nullptr);
  h->plain.assign(t);
  h->addUse(db.get());
  h->commit(&db->stream, false, false, false);
  // Flags, version, reference ID, odd ID, code; the plain reference is not stored.
  EXPECT_EQ(h->getFileLength(db->getOutputFormat()), 18);
  // The record is 2 bytes of flags and four 4-byte big-endian words: 2 + 4 * 4 = 18. Each ID is
  // printed as its last byte only, so this expects an ID below 256.
  char expected[64];
  std::snprintf(expected, sizeof expected, "C2 21 00 00 00 01 00 00 00 %02X 00 00 00 %02X 00 00 00 05", id, id);
  EXPECT_EQ(ToHex(db->bytesAt(h->getMark(), 18)), expected);
  const int32_t holderID = h->getID();
  // Both objects must leave memory, or the find below could be answered without reading the
  // record.
  h.clear();
  t.clear();
  ASSERT_EQ(CountedObject::live, 0);

  COrbSwizzler found;
  COrbPersistBase::FindByID(found, db.get(), Holder::kClassID, holderID, true, -1);
  auto* back = static_cast<Holder*>(found.getObject());
  ASSERT_NE(back, nullptr);
  EXPECT_FALSE(back->ref.isLoaded());
  EXPECT_FALSE(back->odd.isBound());
  EXPECT_FALSE(back->plain.isSet());
  EXPECT_EQ(back->ref.getID(), id);
  EXPECT_EQ(back->odd.getID(), id);
  EXPECT_EQ(CountedObject::live, 1) << "nothing is loaded before it is asked for";

  // Forget the search for the holder, so that the list shows only what the reference itself asks
  // for, as class ID and object ID.
  db->finds.clear();
  Target* loaded = static_cast<Target*>(back->ref.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->number, 77);
  EXPECT_EQ(db->finds, std::vector<std::string>{std::to_string(Target::kClassID) + ":" + std::to_string(id)});
  EXPECT_EQ(back->ref.get(), loaded) << "a loaded target is not searched again";
  Target* oddLoaded = back->odd.getObject(back);
  ASSERT_NE(oddLoaded, nullptr);
  EXPECT_EQ(oddLoaded->number, 77);
  // The holder and two targets: each reference loaded its own instance of the same record, so 1 +
  // 1 + 1.
  EXPECT_EQ(CountedObject::live, 3);

  // Purging turns both references back into IDs; the loaded targets go.
  EXPECT_TRUE(back->purge(found, nullptr));
  EXPECT_EQ(CountedObject::live, 0);
}

TEST_F(SwizzlerTest, UsesMoveWithTheTargetOfAStoredOwner) {
  TOrbSwizzler<Holder> h;
  // The holder is stored first: only a stored owner takes uses for what it refers to.
  make(h)->addUse(db.get());
  TOrbSwizzler<Target> first, second;
  make(first);
  make(second);

  // A target that is not in the database is added by being referenced.
  EXPECT_TRUE(h->adopt(kRefTag, first));
  EXPECT_TRUE(first->isPermanent());
  EXPECT_EQ(first->uses, 1);
  EXPECT_EQ(h->ref.getID(), first->getID());

  // Adding and removing objects may already have logged calls, so only the difference counts.
  const int32_t removesBefore = count("remove");
  EXPECT_TRUE(h->adopt(kRefTag, second));
  // Replacing the target gives back its use, 1 to 0, and that removes it from the database. The
  // object itself lives on, because the local reference still holds it.
  EXPECT_EQ(first->uses, 0);
  EXPECT_EQ(count("remove"), removesBefore + 1) << "the last use leaves the database";
  EXPECT_EQ(second->uses, 1);

  // Assigning the same target again moves nothing.
  EXPECT_TRUE(h->adopt(kRefTag, second));
  EXPECT_EQ(second->uses, 1);

  EXPECT_TRUE(h->orphan(kRefTag, second, false));
  EXPECT_EQ(second->uses, 0);
  EXPECT_TRUE(h->ref.isEmpty());

  // An unstored owner takes no uses; they are taken when it is added.
  TOrbSwizzler<Holder> loose;
  make(loose);
  loose->ref.setOwner(loose);
  loose->adopt(kRefTag, first);  // no database work: the owner is not stored
  EXPECT_EQ(first->uses, 0);
  // Adding the holder goes through the references it already has and takes the use that adopt left
  // out.
  loose->addUse(db.get());
  EXPECT_EQ(first->uses, 1);
}

TEST_F(SwizzlerTest, TypedReferenceAssignsThroughItsMemberAndCompares) {
  TOrbSwizzler<Target> a, b;
  stored(a, 1);
  make(b);

  TOrbIDSwizzler<Target> free;
  free = a.getObject();
  EXPECT_TRUE(free == a.getObject());
  EXPECT_TRUE(free == a->getID());
  EXPECT_EQ(a->uses, 1) << "a free-standing reference takes no database use";

  // Comparisons: same ID unloaded, ID 0 loaded only by identity.
  COrbIDSwizzler byID, sameID, zero(b), zeroOther(b), other;
  byID.setID(a->getID());
  sameID.setID(a->getID());
  other.setID(a->getID() + 2);
  struct Case {
    const COrbIDSwizzler* left;
    const COrbIDSwizzler* right;
    bool equal;
  } cases[] = {
      {&byID, &sameID, true}, {&byID, &other, false}, {&zero, &zeroOther, true},
      {&zero, &byID, false},  {&free, &byID, true},   {&byID, &free, true},
  };
  // A loaded reference compares with an unloaded one by the target's ID, in either direction: free
  // holds a, and byID holds only a's number.
  for (const Case& c : cases) EXPECT_EQ(c.left->compareIDSwizzlers(*c.right), c.equal);
  TOrbSwizzler<Target> unsaved;
  make(unsaved);
  COrbIDSwizzler otherZero(unsaved);
  EXPECT_FALSE(zero.compareIDSwizzlers(otherZero)) << "two objects without IDs differ";

  // An empty reference answers nothing without searching.
  db->finds.clear();
  COrbIDSwizzler empty;
  EXPECT_EQ(empty.get(), nullptr);
  EXPECT_TRUE(db->finds.empty());

  // "notf" from the database leaves a typed reference unloaded; others pass.
  TOrbSwizzler<Holder> h;
  make(h)->ref.setOwner(h);
  h->ref.setID(a->getID() + 100);
  auto& typed = static_cast<TOrbIDSwizzler<Target>&>(h->ref);
  db->failFind = kOrbErrNotFound;
  EXPECT_EQ(typed.get(), nullptr);
  // The failed load keeps the ID, so the next get searches again and meets the second error.
  EXPECT_EQ(h->ref.getID(), a->getID() + 100);
  db->failFind = kOrbErrBadData;
  EXPECT_EQ(ThrownCode([&] { typed.get(); }), kOrbErrBadData);
}

TEST_F(SwizzlerTest, WritingStoresTheLoadedTargetsCurrentID) {
  TOrbSwizzler<Target> t;
  stored(t, 3);
  TOrbSwizzler<Holder> h;
  make(h)->addUse(db.get());
  h->adopt(kRefTag, t);
  h->ref.setID(999);  // stale field: the loaded object's ID wins
  h->commit(&db->stream, true, false, false);
  EXPECT_EQ(h->ref.getID(), t->getID());
  const int32_t id = t->getID();
  // Offset 6 skips 2 bytes of flags and 4 of version, to the first member, ref. The two high bytes
  // are expected to be 0, so this holds for IDs below 65536.
  EXPECT_EQ(db->bytesAt(h->getMark() + 6, 4), (Bytes{0, 0, uint8_t(id >> 8), uint8_t(id)}));

  // Purging a target whose ID moved records the new ID and marks the owner changed.
  h->commit(&db->stream, true, false, false);
  t->setID(9);
  // Cleared so that the dirty level checked below can only come from the purge.
  h->setDirtyBits(0);
  EXPECT_TRUE(h->ref.purge());
  EXPECT_EQ(h->ref.getID(), 9);
  EXPECT_EQ(h->getDirtyLevel(), 2);

  // An object without an ID cannot be found again: it is kept.
  TOrbSwizzler<Target> unsaved;
  make(unsaved);
  COrbIDSwizzler loose(unsaved);
  EXPECT_FALSE(loose.purge());
  EXPECT_TRUE(loose.isLoaded());
}

TEST_F(SwizzlerTest, OldFilesAreSearchedAgainUnderTheOldClassID) {
  TOrbSwizzler<Target> t;
  stored(t, 12);
  const int32_t id = t->getID();
  t.clear();
  const int32_t oldID = COrbClassIDMap::New2Old(Target::kClassID);
  // If the map gave the same number back, the first search would succeed and the test would show
  // nothing.
  ASSERT_NE(oldID, Target::kClassID);
  // Files the record under the old class ID, so that a search by the current one misses it.
  db->directory[id].first = oldID;

  TOrbSwizzler<Holder> h;
  make(h)->ref.setOwner(h);
  h->ref.setID(id);
  EXPECT_EQ(h->ref.get(), nullptr) << "a current file has no old class IDs";
  // Set again so that the second attempt starts from the bare ID, whatever the first left behind.
  h->ref.setID(id);
  // 0x500 is below 0x600, so the read format now counts as one with old class IDs.
  db->stream.setReadFormat(std::make_shared<COrbFormat>(0, 0x500, true, true, true, true, 16, 8, 4, 4, 4));
  db->finds.clear();
  auto* loaded = static_cast<Target*>(h->ref.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->number, 12);
  // The first search, under the current class ID, misses; the second, under the old one, finds the
  // record.
  EXPECT_EQ(db->finds.size(), 2u);
}

TEST_F(SwizzlerTest, OddIDReferenceKeepsIDAndObjectApart) {
  TOrbSwizzler<Target> t;
  stored(t, 4);
  TOrbOddIDSwizzler<Target> odd;
  // Even IDs are IDs too: nothing is taken for an address.
  const int32_t evenID = 2 * (t->getID() + 1);
  // Both IDs now lead to the same record, which is why the number loaded below is 4.
  db->directory[evenID] = db->directory[t->getID()];
  odd.readID(evenID);
  EXPECT_TRUE(odd.isAssigned());
  EXPECT_FALSE(odd.isBound());
  Target* loaded = odd.getObject(db.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->number, 4);

  TOrbOddIDSwizzler<Target> copy(odd);
  EXPECT_FALSE(copy.isBound()) << "a copy refers by ID";
  EXPECT_TRUE(copy == odd);

  // odd lets go of the object it loaded, so the raw pointer loaded must not be used from here on.
  // The count is 1 from stored() plus 1 for this reference.
  odd.setObject(t, db.get());
  EXPECT_EQ(t->uses, 2) << "the stored target gains the reference's use";

  // Keys name the target's current ID, loaded or not; an empty reference has none.
  for (const TOrbOddIDSwizzler<Target>* ref : {&odd, &copy}) {
    TOrbSwizzler<COrbKey> key(ref->getKey());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->getClassID(), kOrbIDKeyClassID);
    int32_t value = 0;
    ASSERT_NE(key->getValue(kOrbLongType, &value), 0);
    EXPECT_EQ(value, ref->getID());
  }

  // ID 0 empties the reference and gives back its use: 2 - 1 leaves the one from stored().
  odd.setObject(int32_t(0), db.get());
  EXPECT_EQ(t->uses, 1);
  EXPECT_FALSE(odd.isAssigned());
  EXPECT_EQ(odd.getKey(), nullptr);
}

TEST_F(SwizzlerTest, ReferencesConvertIntoEachOther) {
  TOrbSwizzler<Target> t;
  stored(t, 8);
  TOrbSwizzler<Holder> h;
  // A bare ID can be loaded only through a database, which the reference reaches by its owner.
  make(h)->ref.setOwner(h);
  h->ref.setID(t->getID());

  COrbSwizzler plain;
  EXPECT_EQ(COrbType::Convert(kOrbIDSwizzlerType, &h->ref, kOrbSwizzlerType, &plain), 1);
  ASSERT_TRUE(plain.isSet());
  EXPECT_EQ(static_cast<Target*>(plain.getObject())->number, 8) << "loaded by its ID";

  COrbIDSwizzler byID;
  EXPECT_EQ(COrbType::Convert(kOrbSwizzlerType, &plain, kOrbIDSwizzlerType, &byID), 1);
  // The object is already loaded, so the conversion passes on the same instance and searches for
  // nothing.
  EXPECT_EQ(byID.getObject(), plain.getObject());
  EXPECT_EQ(byID.getOwner(), nullptr);

  // Not a persistent object, or not a reference: refused, target untouched.
  COrbSwizzler foreign(new COrbRefCnt);
  EXPECT_EQ(COrbType::Convert(kOrbSwizzlerType, &foreign, kOrbIDSwizzlerType, &byID), 0);
  EXPECT_EQ(byID.getObject(), plain.getObject());
  const int32_t number = 5;
  EXPECT_EQ(COrbType::Convert(kOrbLongType, &number, kOrbIDSwizzlerType, &byID), 0);
  EXPECT_EQ(COrbType::Convert(kOrbLongType, &number, kOrbSwizzlerType, &plain), 0);

  // The member sets a field through the conversion and keeps the field's owner.
  TOrbSwizzler<Holder> stored;
  make(stored)->addUse(db.get());
  ASSERT_TRUE(stored->setValue(kRefTag, kOrbSwizzlerType, &plain));
  EXPECT_EQ(stored->ref.getOwner(), stored.getObject());
  // plain holds an instance loaded from the record, separate from t. Its count began at 0, so the
  // 1 is the use taken for the field just set.
  EXPECT_EQ(static_cast<Target*>(plain.getObject())->uses, 1);
  int32_t id = 0;
  ASSERT_TRUE(stored->getValue(kRefTag, kOrbLongType, &id));
  EXPECT_EQ(id, t->getID());
}

TEST_F(SwizzlerTest, ClassLevelCalls) {
  COrbSwizzler made;
  EXPECT_EQ(ThrownCode([&] { COrbPersistBase::GetByClassID(made, 0x4E4F4E45, db.get()); }), kOrbErrNoMetaClass);
  EXPECT_EQ(ThrownCode([&] { COrbPersistBase::GetByClassID(made, kOrbIDKeyClassID, db.get()); }), kOrbErrBadData)
      << "a key class is no persistent class";
  // Neither failure may leave a half-made object in the caller's reference.
  EXPECT_FALSE(made.isSet());

  TOrbSwizzler<Target> t;
  stored(t, 21);
  EXPECT_EQ(t->getMetaClass(nullptr), gTargetMeta.getObject());
  COrbSwizzler copy;
  // The clone takes the stored values but not the place in the database, whereas getAnother below
  // makes an object with default values that does join it.
  t->clone(copy);
  auto* c = static_cast<Target*>(copy.getObject());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->number, 21);
  EXPECT_FALSE(c->isPermanent());
  COrbSwizzler another;
  t->getAnother(another, db.get());
  auto* a = static_cast<Target*>(another.getObject());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->number, 0);
  EXPECT_TRUE(a->isPermanent()) << "made beside a stored object, it joins the database";

  TOrbSwizzler<COrbKey> key;
  COrbPersistBase::GetTagKey(key, db.get(), Target::kClassID, kNumberTag);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->getClassID(), int32_t(0x825A0000u));
  EXPECT_EQ(key->getTag(), kNumberTag);
  // The class-level call needs no object, only the class and the tag; this one puts the object's
  // own value, 21, into the key.
  t->getTagKey(key, kNumberTag);
  int32_t value = 0;
  ASSERT_NE(key->getValue(kOrbLongType, &value), 0);
  EXPECT_EQ(value, 21);
  // Target has a member of the same data type but not with this tag. The reference still held the
  // earlier key, so the call must also clear it.
  COrbPersistBase::GetTagKey(key, db.get(), Target::kClassID, kClassCodeTag);
  EXPECT_FALSE(key) << "no member, no key";

  // A format without versions shortens the record by 4 bytes: 2 + 4 + 4 = 10 bytes
  // take two units, 2 + 4 = 6 take one, so the object moves.
  COrbFormat without(0, 0x600, false, true, true, true, 16, 8, 4, 4, 4);
  // Read before convert, which changes the object's mark when the record moves.
  const uint32_t oldMark = t->getMark();
  // Returns the new mark if the record had to move and 0 if it stays where it is.
  const uint32_t mark = t->convert(db->getOutputFormat(), &without);
  EXPECT_NE(mark, 0u);
  EXPECT_EQ(t->getMark(), mark);
  ASSERT_FALSE(db->freed.empty());
  EXPECT_EQ(db->freed.back().first, oldMark);
  EXPECT_EQ(t->convert(&without, &without), 0u) << "same length: stays";
}

TEST_F(SwizzlerTest, CopiedObjectsNameTheirSourceDatabaseThroughALocalLocation) {
  // Declared before the objects that point to it, so that it is destroyed after them.
  TestDatabase other("other.db");
  TOrbSwizzler<COrbFileLocation> home = FileLocation("/var/local/other.cfx");
  other.stream.setLocation(home);
  TOrbSwizzler<Target> foreign(new Target), local;
  foreign->setParent(&other);
  stored(local, 6);

  TOrbContainerLocationSwizzlerMember member(OrbOffsetOf(Placed, origin), kOrbIdentityTag, "Origin");
  EXPECT_EQ(member.getDataType(), kOrbOddIDSwizzlerDataType);
  TOrbSwizzler<Placed> copy(new Placed);
  copy->setParent(db.get());

  // From another database: this database's own location of it, with an odd ID.
  member.fill(copy.getObject(), copy, foreign);
  COrbContainerLocation* named = copy->origin.getLoaded();
  ASSERT_NE(named, nullptr);
  // Equal in value but a separate object, because a location belongs to one database and gets its
  // ID there.
  EXPECT_NE(named, other.stream.getLocation());
  EXPECT_TRUE(*named == *other.stream.getLocation());
  EXPECT_EQ(named->getDatabase(), db.get());
  EXPECT_EQ(db->directory.count(named->getID()), 1u) << "added to this database";
  EXPECT_EQ(named->getID() & 1, 1);
  EXPECT_EQ(copy->origin.getID(), named->getID());

  // From the same database, or from one reached through no location: empty.
  member.fill(copy.getObject(), copy, local);
  EXPECT_FALSE(copy->origin.isAssigned());
  other.stream.setLocation(nullptr);
  member.fill(copy.getObject(), copy, foreign);
  EXPECT_FALSE(copy->origin.isAssigned());
}
