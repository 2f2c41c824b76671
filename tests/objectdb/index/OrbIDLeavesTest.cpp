// Leaves keyed by object ID (ID lists and swizzled ID indices), the index ID that
// serves a tag and the metaclass statics that add index records by tag.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "objectdb/database/OrbEnvironment.h"
#include "objectdb/index/OrbEntry.h"
#include "objectdb/index/OrbIDIndex.h"
#include "objectdb/index/OrbIDList.h"
#include "objectdb/index/OrbIDSwizzledIndex.h"
#include "objectdb/index/OrbIndexArgs.h"
#include "objectdb/index/OrbIndexID.h"
#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbMetaClassTable.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbSimpleMembers.h"
#include "tests/objectdb/OrbTestDatabase.h"

using namespace orbtest;

namespace {

// Runs the call and turns the int32_t error it throws into a return value, so that a test can
// compare codes. A call that returns normally gives 0; exceptions of other types pass through.
int32_t Code(const std::function<void()>& call) {
  try {
    call();
  } catch (int32_t code) {
    return code;
  }
  return 0;
}

constexpr uint32_t kDoubleTag = OrbFourCC("dbl ");
constexpr uint32_t kCharTag = OrbFourCC("chr ");
constexpr int32_t kDoubleClass = 0x6A01;  // declares kDoubleTag
constexpr int32_t kCharClass = 0x6A02;    // declares kCharTag
constexpr int32_t kDoubleSubclass = 0x6A03;

// The record of a class that declares one member (never read or written).
COrbRecordMember* Declaring(COrbMember* member, int32_t classID) {
  return COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(member, nullptr), classID);
}

// The metaclasses below are given the address of these pointers, not their value. Objects in one
// source file are initialized in order of definition, so with the records defined first the
// pointers are filled when the metaclass constructors run. Keep that order.
COrbRecordMember* gDoubleRecord = Declaring(new TOrbTypeMember<POrbDoubleType>(0, kDoubleTag, "Dbl"), kDoubleClass);
COrbRecordMember* gCharRecord = Declaring(new COrbCharMember(0, kCharTag, "Chr"), kCharClass);
COrbRecordMember* gSubRecord =
    Declaring(new TOrbTypeMember<POrbDoubleType>(0, kDoubleTag, "Dbl"), kDoubleSubclass);
// Passes null where Item's metaclass passes its New function: this class serves for looking up
// members and indices, and no object of it is made here.
COrbMetaSwizzler gDoubleMeta(new COrbMetaClass(kDoubleClass, kOrbPersistClassID, "Doubles", &gDoubleRecord,
                                               nullptr, nullptr, false));
COrbMetaSwizzler gCharMeta(new COrbMetaClass(kCharClass, kOrbPersistClassID, "Chars", &gCharRecord, nullptr,
                                             nullptr, false));
// Naming kDoubleClass as the parent is what makes this a subclass; the propagation test relies on
// that link to find the index record here as well.
COrbMetaSwizzler gSubMeta(new COrbMetaClass(kDoubleSubclass, kDoubleClass, "MoreDoubles", &gSubRecord,
                                            nullptr, nullptr, false));

// The class of the objects the leaves under test refer to.
class Item : public CountedObject {
 public:
  static constexpr int32_t kClassID = 0x6A10;
  int32_t getClassID() const override { return kClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  // Given to the metaclass below, so that an Item can be made from its class ID alone, as happens
  // when an object is read back from its record.
  static void New(COrbSwizzler& ref) { ref.assign(new Item); }
  static COrbRecordMember* FMembers;
  int32_t number = 0;
};

COrbRecordMember* Item::FMembers = COrbPersistBase::CreateMetadata(
    COrbRecordMember::JoinMembers(
        new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Item, number), OrbMakeTag(kOrbLongDataType, 0x6E6D), "Number"),
        nullptr),
    Item::kClassID);
COrbMetaSwizzler gItemMeta(new COrbMetaClass(Item::kClassID, kOrbPersistClassID, "Item", &Item::FMembers,
                                             &Item::New, nullptr, false));

}  // namespace

// Looks up the index for a tag without a database. The type shows up in the second byte of the
// result: base 0x68 gives 0x816800A0. Related types share an index, so pointer to String (0x95)
// ends up at 0x94, just like String itself. A tag that carries no type is looked up in the first
// class, then in the other one, and 0 means that neither declares it.
TEST(OrbIndexID, EachTagKindHasItsServingIndex) {
  struct Case {
    uint32_t tag;
    int32_t classID;
    int32_t other;
    uint32_t index;
  };
  const Case cases[] = {
      {OrbBaseTag(0x98) | 7, 0, 0, 0x819400A0},  // BlobString
      {OrbBaseTag(0xB8) | 7, 0, 0, 0x81B400A0},  // BlobUnicode
      {OrbBaseTag(0x9C) | 7, 0, 0, 0x819400A0},  // NativeString
      {OrbBaseTag(0x94) | 7, 0, 0, 0x819400A0},  // String
      {OrbBaseTag(0x95) | 7, 0, 0, 0x819400A0},  // pointer to String
      {OrbBaseTag(0xB5) | 7, 0, 0, 0x81B400A0},  // pointer to Unicode
      {OrbBaseTag(0x54) | 7, 0, 0, 0x815800A0},  // UShort: the ULong index
      {OrbBaseTag(0x52) | 7, 0, 0, 0x815600A0},  // Char: the Short index
      {kOrbIdentityTag, 0, 0, 0x815A00A0},
      {OrbBaseTag(0x68) | 7, 0, 0, 0x816800A0},
      // Four-character tags take the type of the member that declares them.
      {kDoubleTag, kDoubleClass, 0, 0x816800A0},
      {kCharTag, kDoubleClass, kCharClass, 0x815600A0},  // found in the other class
      {kCharTag, kDoubleClass, 0, 0},                    // declared nowhere
  };
  for (const Case& c : cases) {
    // Index IDs are signed and these have the top bit set, so they are compared as unsigned
    // values.
    EXPECT_EQ(uint32_t(COrbIndexID::GetIDByDBNClassIDNTag(nullptr, c.classID, c.tag, c.other)), c.index)
        << std::hex << c.tag;
  }
  EXPECT_EQ(OrbNodeClassOfIndex(COrbIndexID::GetIDByDBNClassIDNTag(nullptr, 0, kOrbIdentityTag, 0)),
            OrbTypedLeafClassID(0x5A));
}

// The sensitivity sits in bits 14 and 15 of a string index ID: 3 gives 0xC000 and 2 gives 0x8000,
// so 0x819400A0 with 3 becomes 0x8194C0A0. Setting it replaces both bits rather than adding to
// them. The value 1 stands for the environment's setting and is not stored as such.
TEST(OrbIndexID, CaseSensitivityIsKeptByStringIndicesOnly) {
  COrbEnvironment* environment = COrbEnvironment::FEnvironment;
  ASSERT_NE(environment, nullptr);
  const int32_t saved = environment->getCaseSensitivity();
  // With the default at 2, a request for 1 must produce 0x8000. Storing the 1 itself would produce
  // 0x4000, so the two outcomes can't be confused.
  environment->setCaseSensitivity(2);
  struct Case {
    uint32_t id;
    int32_t sensitivity;
    uint32_t expected;
  };
  const Case cases[] = {
      {0x819400A0, 0, 0x819400A0},
      {0x819400A0, 3, 0x8194C0A0},
      {0x81B4C0A0, 2, 0x81B480A0},  // replaces what was there
      {0x819400A0, 1, 0x819480A0},  // the environment's default
      {0x815A00A0, 3, 0x815A00A0},  // not a string: no case bits
      {0x815AC0A0, 0, 0x815A00A0},  // and stale ones are cleared
      {0x81C0C0A0, 3, 0x81C000A0},  // above the string bases
  };
  for (const Case& c : cases) {
    COrbIndexID id(int32_t(c.id));
    id.setCaseSensitivity(c.sensitivity);
    EXPECT_EQ(uint32_t(id.getID()), c.expected) << std::hex << c.id << " " << c.sensitivity;
  }
  // Type 0 has no index. For string types the environment's case bits are filled in at once, here
  // 0x8000. Unlike the lookup by tag, which serves 0x98 from the 0x94 index, this call keeps 0x98
  // in the ID.
  EXPECT_EQ(COrbIndexID::GetIndexIDByType(0), 0);
  EXPECT_EQ(uint32_t(COrbIndexID::GetIndexIDByType(0x5A)), 0x815A00A0u);
  EXPECT_EQ(uint32_t(COrbIndexID::GetIndexIDByType(0x94)), 0x819480A0u);
  EXPECT_EQ(uint32_t(COrbIndexID::GetIndexIDByType(0x98)), 0x819880A0u) << "the type as it stands";
  // The environment is shared by the whole process, so later tests would see the changed default
  // without this.
  environment->setCaseSensitivity(saved);
}

TEST(OrbIndexID, MetaclassStaticsAddRecordsByTag) {
  COrbMetaClassBase::SortMetaClasses();
  COrbMetaClass* meta = COrbMetaClassBase::FindByID(kDoubleClass);
  COrbMetaClass* sub = COrbMetaClassBase::FindByID(kDoubleSubclass);
  ASSERT_NE(meta, nullptr);
  // Metaclasses outlive the test, so counts are taken relative to this one, and the test removes
  // what it adds in order to end at the same number.
  const int16_t before = meta->getIndexCount();

  // The system tag and an order without a tag add nothing.
  EXPECT_EQ(COrbMetaClassBase::AddIndex(kDoubleClass, kOrbSystemTag, 0, false, 0), 0);
  EXPECT_EQ(COrbMetaClassBase::AddIndex(kDoubleClass, new COrbIndex(0, 0, 1, COrbOrder()), false), 0);
  EXPECT_EQ(meta->getIndexCount(), before);

  // Index ID 0 is derived from the declared member; the owner defaults to the class;
  // propagation copies the record to the subclass.
  EXPECT_EQ(COrbMetaClassBase::AddIndex(kDoubleClass, kDoubleTag, 0, true, 0), 1);
  COrbIndex* index = meta->getIndex(kDoubleTag, 0x816800A0);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->getOwnerID(), kDoubleClass);
  // The class itself and the subclass that received the copy.
  EXPECT_EQ(index->getClassCount(), 2);
  EXPECT_NE(sub->getIndex(kDoubleTag, 0x816800A0), nullptr);

  // A given index ID is kept.
  COrbOrder order;
  order.addTag(kDoubleTag);
  // This ID differs from the derived 0x816800A0 in its third byte alone, so two records now exist
  // for the same tag. Lookups and removals therefore need the index ID as well as the tag.
  COrbMetaClassBase::AddIndex(kDoubleClass, new COrbIndex(0x816804A0, 0, 1, order), false);
  EXPECT_NE(meta->getIndex(kDoubleTag, 0x816804A0), nullptr);

  // A tag the class does not declare has no index to derive.
  EXPECT_EQ(Code([] { COrbMetaClassBase::AddIndex(kDoubleClass, kCharTag, 0, false, 0); }), kOrbErrUnknownType);

  // Removing by tag with index ID 0 derives the same ID.
  EXPECT_TRUE(COrbMetaClassBase::RemoveIndexByID(kDoubleClass, kDoubleTag, true, 0));
  EXPECT_EQ(meta->getIndex(kDoubleTag, 0x816800A0), nullptr);
  EXPECT_EQ(sub->getIndex(kDoubleTag, 0x816800A0), nullptr);
  // Removed without propagation, matching how it was added.
  EXPECT_TRUE(COrbMetaClassBase::RemoveIndexByID(kDoubleClass, kDoubleTag, false, 0x816804A0));
  EXPECT_EQ(meta->getIndexCount(), before);
}

namespace {

// Supplies a database, objects stored in it and leaves that refer to them. A test's local leaves
// and references are destroyed when its body returns, before TearDown, so the live count there
// must be zero; any object still alive means that some reference was not released.
class IDLeafTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The objects go before the database that was set as their parent.
    objects.clear();
    db.reset();
    EXPECT_EQ(CountedObject::live, 0) << "unbalanced references";
  }
  // A stored object whose record is written, so that a find by ID reads it back.
  COrbPersistBase* stored() {
    TOrbSwizzler<COrbPersistBase> object(new Item);
    object->setParent(db.get());
    object->addUse(db.get());
    object->commit(&db->stream, false, false, false);
    // The vector keeps a reference, which is why the raw pointer returned below stays valid after
    // the local one is released.
    objects.push_back(object);
    return object;
  }
  // Makes a leaf of class N whose entry i refers to the i-th object stored by this call. The
  // objects are appended to the shared vector, so a second leaf's objects start where the first
  // one's end.
  template <class N>
  TOrbSwizzler<N> leafOf(int32_t count) {
    TOrbSwizzler<N> node;
    N::New(node);
    node->setParent(db.get());
    COrbDoDBVerb verb;
    for (int32_t i = 0; i < count; ++i) node->insertObject(verb, i, stored());
    return node;
  }

  std::unique_ptr<TestDatabase> db = std::make_unique<TestDatabase>();
  std::vector<TOrbSwizzler<COrbPersistBase>> objects;
  // Being a fixture member, this scope lasts through the whole test body, so leaves are made, read
  // and searched under the same index arguments.
  COrbIndexArgsScope args{COrbOrder(), Item::kClassID};
};

}  // namespace

TEST_F(IDLeafTest, StoredRecordsHoldIDsOnly) {
  auto list = leafOf<COrbIDList>(3);
  auto swizzled = leafOf<COrbIDSwizzledIndex>(2);
  for (COrbNode* node : {static_cast<COrbNode*>(list), static_cast<COrbNode*>(swizzled)}) {
    SCOPED_TRACE(node->getClassID());
    node->add(db.get());
    node->commit(&db->stream, false, false, false);
    const int32_t count = node->getCount();
    const size_t first = node == list.getObject() ? 0 : 3;  // the leaves were filled one after the other
    // Flags, version, entry count, then one 4-byte ID per entry.
    Bytes bytes = db->bytesAt(node->getMark(), size_t(8 + 4 * count));
    EXPECT_EQ(bytes[6], 0);
    EXPECT_EQ(bytes[7], count);
    for (int32_t i = 0; i < count; ++i) {
      const int32_t id = objects[first + size_t(i)]->getID();
      // IDs are stored high byte first. The upper two bytes are expected to be zero, so this check
      // holds for IDs below 65536, which the few objects of a fresh database stay under.
      EXPECT_EQ(ToHex(Bytes(bytes.begin() + 8 + 4 * i, bytes.begin() + 12 + 4 * i)),
                ToHex(Bytes{0, 0, uint8_t(id >> 8), uint8_t(id)}));
    }

    // Making the second node from its class ID lets one loop body serve both leaf classes. The
    // cast below requires that the class made is a node.
    COrbSwizzler made;
    COrbPersistBase::GetByClassID(made, node->getClassID(), db.get());
    auto* back = static_cast<COrbNode*>(made.getObject());
    // The read call takes no position, so the mark copied from the written node has to be in place
    // before it.
    back->setMark(node->getMark());
    back->setParent(db.get());
    db->stream.readObject(back, kOrbObjectTag);
    ASSERT_EQ(back->getCount(), count);
    for (int32_t i = 0; i < count; ++i) {
      int32_t id = 0;
      ASSERT_TRUE(back->getEntryValue(i, kOrbIdentityTag, kOrbLongType, &id));
      EXPECT_EQ(id, static_cast<EOrbEntryIndirect*>(node->getEntry(i))->ID);
    }
    // The read-back node finds each object by its ID.
    TOrbSwizzler<COrbPersistBase> object;
    back->getObject(object, count - 1);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->getID(), static_cast<EOrbEntryIndirect*>(node->getEntry(count - 1))->ID);
    node->remove(db.get());
  }
}

TEST_F(IDLeafTest, SwizzledEntriesHoldTheirObjectsUntilPurged) {
  auto node = leafOf<COrbIDSwizzledIndex>(2);
  TOrbSwizzler<COrbPersistBase> object;
  node->getObject(object, 1);
  EXPECT_EQ(object.getObject(), objects[1].getObject());
  EXPECT_TRUE(db->finds.empty()) << "a held object is answered without a search";
  object.clear();

  // Entries moved between slots carry their reference; the source keeps none.
  EOrbEntrySwizzled moved;
  moved.ID = objects[0]->getID();
  moved.pointer = objects[0];
  // Slot 0 already refers to objects[0], so after this update both slots do. That is where the two
  // references counted below come from.
  node->updateEntry(1, &moved);
  EXPECT_FALSE(moved.pointer);

  const int32_t uses = objects[0]->getUseCount();
  {
    COrbBusyScope busy(node, true);
    COrbSwizzler ref(node.getObject());
    // The purge has to refuse while the busy scope is open. The inner block ends that scope, so
    // the next purge meets an idle node.
    EXPECT_FALSE(node->purge(ref, nullptr));
    EXPECT_EQ(objects[0]->getUseCount(), uses) << "a busy node keeps its references";
  }
  COrbSwizzler ref(node.getObject());
  node->purge(ref, nullptr);
  EXPECT_EQ(objects[0]->getUseCount(), uses - 2) << "both entries let go";

  // A purged entry finds its object again by ID.
  node->getObject(object, 0);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->getID(), objects[0]->getID());
  // The single find comes from the call after the purge; the earlier getObject was answered from
  // the reference held in the entry.
  EXPECT_EQ(db->finds.size(), 1u);
}

// Purging a ring entry depends on the object's flags and on how many references it has. The
// entry's own counts as one: with one other holder there are two and the entry lets go, with two
// others there are three and it keeps its object.
TEST(OrbRingSwizzledEntry, PurgeDropsOnlyCleanIdleObjectsWithAtMostOneOtherHolder) {
  struct Case {
    const char* what;
    uint16_t flags;        // busy and dirty bits set on the object
    int32_t otherHolders;  // references besides the entry's
    bool dropped;
  };
  const Case cases[] = {
      {"clean, held elsewhere once", 0, 1, true},
      {"clean, held by the entry alone", 0, 0, true},
      {"held by two others", 0, 2, false},
      {"busy", kOrbBusyFlag, 0, false},
      {"added", 1, 0, false},
      {"changed", 2, 0, false},
      {"removed", 3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t liveBefore = CountedObject::live;
    {
      EOrbEntryRingSwizzled entry;
      entry.pointer.assign(new CountedObject);
      CountedObject* object = static_cast<CountedObject*>(entry.pointer.getObject());
      // Replaces just the busy and dirty bits and leaves the object's other flags as they were.
      object->setFlags(uint16_t((object->getFlags() & ~(kOrbBusyFlag | kOrbDirtyMask)) | c.flags));
      // The temporary that fills the vector is gone after this statement, so the object has
      // exactly otherHolders references besides the entry's when purge runs.
      std::vector<COrbSwizzler> others(size_t(c.otherHolders), COrbSwizzler(object));
      EXPECT_EQ(entry.purge(), c.dropped);
      EXPECT_EQ(entry.pointer.isSet(), !c.dropped);
      // With no other holder the object must be destroyed by the purge itself. With one, it lives
      // on until the vector goes at the end of the block.
      if (c.dropped && c.otherHolders == 0) {
        EXPECT_EQ(CountedObject::live, liveBefore) << "the last reference went";
      }
    }
    EXPECT_EQ(CountedObject::live, liveBefore) << "unbalanced references";
  }

  EOrbEntryRingSwizzled empty;
  EXPECT_FALSE(empty.purge()) << "nothing loaded is nothing dropped";
}

// Calls the three key managers directly. The request code decides what the first argument points
// to: a key reference for the two key requests, a bool for the search question.
TEST(OrbIDLeafKeys, ObjectKeysForEveryIDLeafEntryKeysForTheIDIndexOnly) {
  COrbIndexArgsScope args{COrbOrder(), kOrbPersistClassID};
  TOrbSwizzler<COrbPersist> object(new COrbPersist);
  object->setID(42);
  EOrbIDIndexEntry entry;
  entry.ID = 17;
  for (OrbKeyManager manager : {&COrbIDIndex::KeyManager, &COrbIDList::KeyManager,
                                &COrbIDSwizzledIndex::KeyManager}) {
    TOrbSwizzler<COrbKey> key;
    manager(&key, kOrbObjectKeyRequest, object.getObject(), nullptr, nullptr);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->getClassID(), kOrbIDKeyClassID);
    int32_t id = 0;
    key->getValue(kOrbLongType, &id);
    EXPECT_EQ(id, 42);

    // Without clearing, the object key from the previous request would still be there, and a
    // manager that makes no entry key would seem to have made one.
    key.clear();
    manager(&key, kOrbEntryKeyRequest, &entry, nullptr, nullptr);
    EXPECT_EQ(bool(key), manager == &COrbIDIndex::KeyManager);

    bool searchable = false;
    manager(&searchable, kOrbCanSearchRequest, nullptr, nullptr, nullptr);
    EXPECT_TRUE(searchable);
    TOrbSwizzler<COrbKey> linear(new COrbIDKey(5));
    linear->setLinear(true);
    // searchable is still true from the question with a null key, so false here means that the
    // manager has written its answer for the linear key.
    manager(&searchable, kOrbCanSearchRequest, linear.getObject(), nullptr, nullptr);
    EXPECT_FALSE(searchable);
  }
}
