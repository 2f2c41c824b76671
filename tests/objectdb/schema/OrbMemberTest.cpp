// Member descriptors, records, lists, delegates, format and transient members, and
// the stored record of a class built from them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "objectdb/database/OrbFilter.h"
#include "objectdb/index/OrbOrderMember.h"
#include "objectdb/schema/OrbDelegateMember.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbListMember.h"
#include "objectdb/schema/OrbSimpleMembers.h"
#include "objectdb/schema/OrbString.h"
#include "tests/objectdb/OrbTestDatabase.h"

using namespace orbtest;

namespace {

// A tag carries the data type in its upper 16 bits and two letters in its lower 16. The letter tag
// appears in kSampleRecord as 52 C0 6C 74: 52C0 for the Char data type, then 'l' and 't'.
constexpr uint32_t kLetterTag = OrbMakeTag(kOrbCharDataType, 0x6C74);     // "lt"
constexpr uint32_t kPlaceTag = OrbMakeTag(kOrbMarkDataType, 0x706C);      // "pl"
constexpr uint32_t kKindTag = OrbMakeTag(kOrbTagDataType, 0x6B64);        // "kd"
constexpr uint32_t kOwnerTag = OrbMakeTag(kOrbClassIDDataType, 0x6F77);   // "ow"
constexpr uint32_t kOrderTag = OrbMakeTag(kOrbOrderDataType, 0x6F72);     // "or"
constexpr uint32_t kCountTag = OrbMakeTag(kOrbClassIDDataType, 0x636E);   // "cn"
constexpr uint32_t kEntriesTag = OrbMakeTag(kOrbListDataType, 0x656E);    // "en"
constexpr uint32_t kCodeTag = OrbMakeTag(kOrbCharDataType, 0x6364);       // "cd"
constexpr uint32_t kTargetTag = OrbMakeTag(kOrbClassIDDataType, 0x7467);  // "tg"
constexpr uint32_t kScratchTag = OrbMakeTag(kOrbCharDataType, 0x7363);    // "sc"
constexpr int32_t kSampleClassID = 20;

struct Entry {
  char code;
  int32_t target;
};

// A class with a field of every member kind built so far.
class Sample : public CountedObject {
 public:
  int32_t getClassID() const override { return kSampleClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }

  // Describes the fields once for the class. The order of the chain built here is the order in the
  // stored record, so moving a member changes the format. The tag and list members are made with
  // new, because GetByDataType refuses their data types with kOrbErrUnknownType.
  static COrbRecordMember* CreateMetadata() {
    COrbMember* letter = COrbMember::GetByDataType(kOrbCharDataType, OrbOffsetOf(Sample, letter), kLetterTag, "Letter");
    COrbMember* place = COrbMember::GetByDataType(kOrbMarkDataType, OrbOffsetOf(Sample, place), kPlaceTag, "Place");
    COrbMember* kind = new COrbTagMember(OrbOffsetOf(Sample, kind), kKindTag, "Kind");
    COrbMember* owner = COrbMember::GetByDataType(kOrbClassIDDataType, OrbOffsetOf(Sample, owner), kOwnerTag, "Owner");
    COrbMember* order = COrbMember::GetByDataType(kOrbOrderDataType, OrbOffsetOf(Sample, order), kOrderTag, "Order");
    COrbMember* count = COrbMember::GetByDataType(kOrbClassIDDataType, OrbOffsetOf(Sample, count), kCountTag, "Entry Count");
    COrbMember* code = COrbMember::GetByDataType(kOrbCharDataType, offsetof(Entry, code), kCodeTag, "Code");
    code->setNext(COrbMember::GetByDataType(kOrbClassIDDataType, offsetof(Entry, target), kTargetTag, "Target"));
    // The 4 must match the length of the entries array. It is the upper limit for the stored
    // count, and getFileLength reserves room for that many entries.
    auto* entries = new TOrbListMember<Entry>(OrbOffsetOf(Sample, entries), 4, kEntriesTag, "Entries",
                                              new COrbRecordMember(code, kOrbSystemTag, "Entry"));
    // The count decides how many entries are written and read, so the count member has to come
    // before the list in the chain: on reading, its value must be in place first.
    entries->setCountMember(count);
    // The wrapped Char member keeps its tag and shows up in enumeration, but takes no bytes in the
    // record; a read resets the field to 0.
    auto* scratch = new COrbTransientInitMember(
        COrbMember::GetByDataType(kOrbCharDataType, OrbOffsetOf(Sample, scratch), kScratchTag, "Scratch"));
    // setNext returns the member it is called on, not the one it is given, so getNext is needed to
    // step forward before the next link is added.
    letter->setNext(place)->getNext()->setNext(kind)->getNext()->setNext(owner)->getNext()->setNext(order);
    order->setNext(count)->getNext()->setNext(entries)->getNext()->setNext(scratch);
    return COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(letter, nullptr), kSampleClassID);
  }
  static COrbRecordMember* FMembers;

  char letter = 0;
  uint32_t place = 0;
  uint32_t kind = 0;
  int32_t owner = 0;
  COrbOrder order;
  int32_t count = 0;
  Entry entries[4] = {};
  char scratch = 0;
};

COrbRecordMember* Sample::FMembers = Sample::CreateMetadata();

class MemberTest : public ::testing::Test {
 protected:
  // The swizzlers of a test body are gone by the time this runs, so a Sample still alive here
  // means that a reference was not released.
  void TearDown() override { EXPECT_EQ(CountedObject::live, 0) << "unbalanced references"; }

  Sample* make(TOrbSwizzler<Sample>& ref) {
    ref.assign(new Sample);
    ref->setParent(&db);
    return ref;
  }
  // These values can be found again in kSampleRecord: 'Q' is 51, -33 is FF FF FF DF, the order is
  // its count 00 01 and one tag, and the entries are 61 with 7 and 62 with 8.
  static void fill(Sample* s) {
    s->letter = 'Q';
    s->place = 0x1234;
    s->kind = 0x5AC10000;
    s->owner = -33;
    s->order.addTag(kLetterTag);
    s->count = 2;
    s->entries[0] = {'a', 7};
    s->entries[1] = {'b', 8};
    s->entries[2] = {'c', 9};  // beyond the count: not stored
    s->scratch = 'x';
  }

  TestDatabase db;
};

// Flags, version, then the members in chain order: letter, place (mark), kind,
// owner, order (count 1, one tag), entry count, two entries; transient: nothing.
const char* const kSampleRecord =
    "C2 21 00 00 00 01 51 00 00 12 34 5A C1 00 00 FF FF FF DF 00 01 52 C0 6C 74 "
    "00 00 00 02 61 00 00 00 07 62 00 00 00 08";

}  // namespace

TEST_F(MemberTest, SampleRecordIsStoredReadAndRevertedExactly) {
  TOrbSwizzler<Sample> ref;
  Sample* s = make(ref);
  fill(s);
  // 2 + 4 version + 1 + 4 + 4 + 4 + 20 order + 4 count + 4 extents * 5.
  EXPECT_EQ(s->getFileLength(db.getOutputFormat()), 63);
  s->add(&db);
  s->commit(&db.stream, false, false, false);
  const Bytes expected = Hex(kSampleRecord);
  EXPECT_EQ(ToHex(db.bytesAt(s->getMark(), expected.size())), ToHex(expected));

  TOrbSwizzler<Sample> copy;
  Sample* c = make(copy);
  c->setMark(s->getMark());
  // Values that the read must leave alone or reset are put in first; without them an untouched
  // field could not be told from one that was read as zero.
  c->entries[2] = {'k', 5};
  c->scratch = 'x';
  db.stream.readObject(c, kOrbObjectTag);
  EXPECT_EQ(c->letter, 'Q');
  EXPECT_EQ(c->place, 0x1234u);
  EXPECT_EQ(c->kind, 0x5AC10000u);
  EXPECT_EQ(c->owner, -33);
  EXPECT_EQ(c->order, s->order);
  EXPECT_EQ(c->count, 2);
  EXPECT_EQ(c->entries[1].target, 8);
  EXPECT_EQ(c->entries[2].code, 'k') << "entries beyond the count are not read";
  EXPECT_EQ(c->scratch, 0) << "a transient-init field takes its default on every read";

  // A change under the write gate, then revert: the stored image comes back.
  TOrbSwizzler<Sample> second(s);
  const char letter = 'R';
  EXPECT_TRUE(s->setValue(kLetterTag, kOrbCharType, &letter));
  EXPECT_EQ(s->getDirtyLevel(), 2);
  EXPECT_EQ(db.journaled.size(), 1u);
  EXPECT_TRUE(s->revert(&db));
  EXPECT_EQ(s->letter, 'Q');
  EXPECT_EQ(s->getDirtyLevel(), 0);
}

TEST_F(MemberTest, ListCountAboveItsExtentsIsBadData) {
  TOrbSwizzler<Sample> ref;
  Sample* s = make(ref);
  fill(s);
  s->add(&db);
  s->commit(&db.stream, false, false, false);
  // Entry count 5 in a list of 4 extents.
  db.stream.flush(false);
  {
    // The count lies 25 bytes into the record: 2 flags, 4 version, 1 letter, 4 each for place,
    // kind and owner, and 6 for an order of one tag. Another tag in fill or a new member before
    // the count would move it.
    COrbIOFocus focus(&db.stream, s->getMark() + 25, kOrbIOWrite);
    focus.enter();
    db.stream.writeLong(5, kCountTag);
  }
  TOrbSwizzler<Sample> copy;
  make(copy)->setMark(s->getMark());
  // Followed as it stands, a count of 5 would make the read fill entries[4], past the end of the
  // array, so the read has to throw.
  EXPECT_EQ(ThrownCode([&] { db.stream.readObject(copy, kOrbObjectTag); }), kOrbErrBadData);
}

TEST(MemberStreams, MarksExistOnlyInTheDatabaseFile) {
  struct Pair {
    char letter;
    uint32_t mark;
  } pair{'Q', 0x1234};
  COrbMember* letter = new COrbCharMember(offsetof(Pair, letter), kLetterTag, "Letter");
  letter->setNext(new COrbMarkMember(offsetof(Pair, mark), kPlaceTag, "Place"));
  COrbRecordMember record(letter, kOrbSystemTag, nullptr);

  auto* memory = new MemoryStream;
  COrbFilter filter(memory);
  // Just the letter's 51 comes out: outside the database file a mark takes no bytes, as a file
  // position means nothing in another stream.
  record.writeObject(&pair, &filter);
  EXPECT_EQ(ToHex(memory->bytes), ToHex(Hex("51")));
  memory->mark = 0;
  pair = {0, 99};
  record.readObject(&pair, &filter, nullptr);
  EXPECT_EQ(pair.letter, 'Q');
  EXPECT_EQ(pair.mark, 0u) << "a mark read from another stream is 0";
}

TEST_F(MemberTest, TagAccessThroughTheRecord) {
  TOrbSwizzler<Sample> ref;
  Sample* s = make(ref);
  fill(s);
  EXPECT_EQ(s->getTagDataType(kTargetTag), kOrbNullDataType) << "list entries are not record members";
  EXPECT_EQ(s->getTagDataType(kOwnerTag), kOrbClassIDDataType);
  EXPECT_EQ(s->getTagType(kEntriesTag), kOrbListType);
  EXPECT_EQ(s->getTagDataType(0x12345678), kOrbNullDataType);
  COrbString name;
  EXPECT_TRUE(s->getTagName(kCountTag, name));
  EXPECT_STREQ(name.c_str(), "Entry Count");
  EXPECT_EQ(s->getMemberByName("Order")->getTag(), kOrderTag);
  EXPECT_EQ(s->getMemberByName("Orde"), nullptr);

  // Enumeration: the base members first, then the class's in field order.
  std::vector<uint32_t> tags;
  for (uint32_t i = 0;; ++i) {
    // The index is passed as a copy of the counter, so the loop goes on evenly whatever getTag
    // does with its argument. kOrbSystemTag is the answer past the last tagged member.
    uint32_t index = i;
    const uint32_t tag = s->getTag(index);
    if (tag == kOrbSystemTag) break;
    tags.push_back(tag);
  }
  EXPECT_EQ(tags, (std::vector<uint32_t>{kOrbIdentityTag, kOrbVersionTag, OrbBaseTag(kOrbMarkType),
                                         kOrbUseCountTag, kLetterTag, kPlaceTag, kKindTag, kOwnerTag, kOrderTag,
                                         kCountTag, kEntriesTag, kScratchTag}));

  // The use count reads as a Short and cannot be set.
  int16_t uses = 0;
  EXPECT_TRUE(s->getValue(kOrbUseCountTag, kOrbShortType, &uses));
  EXPECT_EQ(uses, s->getUseCount());
  EXPECT_FALSE(s->setValue(kOrbUseCountTag, kOrbShortType, &uses));

  // Values: own types move directly, others convert; a Char takes only Char.
  double owner = 0;
  EXPECT_TRUE(s->getValue(kOwnerTag, kOrbDoubleType, &owner));
  EXPECT_EQ(owner, -33.0);
  int32_t asLong = 0;
  EXPECT_FALSE(s->getValue(kLetterTag, kOrbLongType, &asLong));
  EXPECT_FALSE(s->setValue(kLetterTag, kOrbLongType, &asLong));
  uint32_t first = 0;
  EXPECT_TRUE(s->getValue(kOrderTag, kOrbLongType, &first));
  EXPECT_EQ(first, kLetterTag);
  void* list = nullptr;
  // As a pointer, the list gives the address of the array itself, so writing through it would
  // change the object.
  EXPECT_TRUE(s->getValue(kEntriesTag, kOrbPointerType, &list));
  EXPECT_EQ(list, static_cast<void*>(s->entries));
  int32_t id = 0;
  EXPECT_TRUE(s->setValue(kOrbIdentityTag, kOrbLongType, &(id = 41)));
  EXPECT_EQ(s->getID(), 41);

  // A text that holds no number is taken and changes nothing.
  EXPECT_TRUE(s->setValue(kOwnerTag, kOrbStringType, "abc"));
  EXPECT_EQ(s->owner, -33);
  EXPECT_TRUE(s->setValue(kOrbIdentityTag, kOrbStringType, "abc"));
  EXPECT_EQ(s->getID(), 41);
  // Conversion skips the blank and stops at the x, so 12 is stored; the text "abc" above has no
  // digits to take.
  EXPECT_TRUE(s->setValue(kOwnerTag, kOrbStringType, " 12x"));
  EXPECT_EQ(s->owner, 12);
}

TEST_F(MemberTest, ChangingAnIndexedMemberLeavesAndReentersTheIndex) {
  TOrbSwizzler<Sample> ref;
  Sample* s = make(ref);
  s->add(&db);
  s->commit(&db.stream, false, false, false);
  // Listing the tag here makes the owner an indexed member for the test database, which logs index
  // traffic in calls. The log is cleared after the commit so that it holds just what follows.
  db.keyTags = {kOwnerTag};
  db.calls.clear();
  int32_t owner = 5;
  EXPECT_TRUE(s->setDifferentValue(kOwnerTag, kOrbLongType, &owner));
  EXPECT_FALSE(s->setDifferentValue(kOwnerTag, kOrbLongType, &owner)) << "same value";
  const std::string key = std::to_string(kOwnerTag);
  // The log covers both calls above, including the one that answered false. Each unindex is
  // followed by its index, so the object ends up in the index again.
  EXPECT_EQ(db.calls, (std::vector<std::string>{"changed 2", "unindex " + key, "index " + key,
                                                "unindex " + key, "index " + key}));
  EXPECT_FALSE(s->isBusy());

  // update copies every member; the indexed one only when it differs.
  TOrbSwizzler<Sample> other;
  Sample* o = make(other);
  fill(o);
  o->setID(77);
  db.calls.clear();
  s->update(o);
  EXPECT_EQ(s->owner, -33);
  EXPECT_EQ(s->entries[0].code, 0) << "a list does not update itself";
  EXPECT_EQ(s->getID(), 1) << "the identity is not copied";
  EXPECT_EQ(s->order, o->order);
  EXPECT_EQ(db.calls, (std::vector<std::string>{"unindex " + key, "index " + key}));
}

TEST(MemberFactory, DataTypesAndTheMembersTheyMake) {
  struct {
    uint16_t asked;
    uint16_t answered;
  } cases[] = {
      {kOrbCharDataType, kOrbCharDataType},   {kOrbClassIDDataType, kOrbClassIDDataType},
      {0x5AC3, 0x5AC3},                       {kOrbOrderDataType, kOrbOrderDataType},
      {kOrbMarkDataType, kOrbMarkDataType},
  };
  for (const auto& c : cases) {
    COrbMember* member = COrbMember::GetByDataType(c.asked, 8, 0x41424344, "m");
    EXPECT_EQ(member->getDataType(), c.answered);
    EXPECT_EQ(member->getOffset(), 8);
    EXPECT_EQ(member->getTag(), 0x41424344u);
    EXPECT_EQ(member->getRelativeClassID(), int32_t(0x80000000u));
    EXPECT_TRUE(member->isRelativeDeeply());
    EXPECT_EQ(member->getRelativeTag(), kOrbSystemTag);
    delete member;
  }
  // The factory cannot make these kinds; code that needs one constructs the member class directly,
  // as Sample does for its tag and list.
  for (uint16_t unknown : {kOrbTagDataType, kOrbVersionDataType, kOrbListDataType, kOrbRecordDataType})
    EXPECT_EQ(ThrownCode([&] { COrbMember::GetByDataType(unknown, 0, 0, "x"); }), kOrbErrUnknownType);
}

TEST(MemberFormats, OldFilesMapClassIDsAndTags) {
  EXPECT_EQ(COrbClassIDMap::Old2New(-33), int32_t(0x81560080u));
  EXPECT_EQ(COrbClassIDMap::New2Old(int32_t(0x81560080u)), -33) << "first matching row";
  EXPECT_EQ(COrbClassIDMap::Old2New(2), 2);
  EXPECT_EQ(COrbClassIDMap::Old2New(0x756C7E67), int32_t(0x82580000u)) << "last row";
  int32_t oldID = 3, newID = 4;
  // An ID without a row answers false and leaves the arguments alone, so oldID is still 3
  // afterwards; the hit below fills in newID.
  EXPECT_FALSE(COrbClassIDMetaMap::OldAndNew(5, oldID, newID));
  EXPECT_EQ(oldID, 3);
  EXPECT_TRUE(COrbClassIDMetaMap::OldAndNew(4, oldID, newID));
  EXPECT_EQ(newID, int32_t(0xC6000027u));

  struct Words {
    int32_t classID;
    uint32_t tag;
  } words{};
  COrbClassIDMember classID(offsetof(Words, classID), 1, "c");
  COrbTagMember tag(offsetof(Words, tag), 2, "t");
  for (uint32_t version : {0x500u, 0x600u}) {
    MemoryStream memory;
    // The version in the read format decides whether values are mapped: at 0x500 both words are
    // translated, while at 0x600 they are taken as they are.
    memory.setReadFormat(std::make_shared<COrbFormat>(0, version, true, true, true, true, 16, 8, 4, 4, 4));
    memory.writeLong(-33, 0);
    memory.writeULong(OrbFourCC("ID  "), 0);
    memory.mark = 0;
    classID.readObject(&words, &memory, nullptr);
    tag.readObject(&words, &memory, nullptr);
    const bool old = version < 0x600;
    EXPECT_EQ(words.classID, old ? int32_t(0x81560080u) : -33);
    EXPECT_EQ(words.tag, old ? kOrbIdentityTag : OrbFourCC("ID  "));
  }
}

TEST(MemberRecords, JoiningAndFormatAlternatives) {
  COrbRecordMember* empty = COrbRecordMember::JoinMembers(nullptr, nullptr);
  EXPECT_EQ(empty->getTag(), kOrbSystemTag);
  EXPECT_EQ(empty->getEmbeddedMembers(), nullptr);
  EXPECT_EQ(COrbRecordMember::JoinMembers(nullptr, empty), empty);

  // Leaf, middle and root classes each join their own members in front.
  struct Three {
    char root, middle, leaf;
  } three{'r', 'm', 'l'};
  COrbRecordMember* record =
      COrbRecordMember::JoinMembers(new COrbCharMember(2, 0x5200000C, "leaf"), empty);
  COrbRecordMember::JoinMembers(new COrbCharMember(1, 0x5200000B, "middle"), record);
  COrbMember* root = new COrbCharMember(0, kOrbSystemTag, "untagged");
  // Two members share offset 0, the untagged one and this one with a tag. That is why the record
  // below starts with 72 twice.
  root->setNext(new COrbCharMember(0, 0x5200000A, "root"));
  COrbRecordMember::JoinMembers(root, record);
  uint32_t index = 1;
  EXPECT_EQ(record->getEmbeddedTag(index), 0x5200000Bu) << "untagged members use up no index";

  MemoryStream memory;
  record->writeObject(&three, &memory);
  EXPECT_EQ(ToHex(memory.bytes), ToHex(Hex("72 72 6D 6C")));

  // The first member stored only by engine formats 0x600 and up.
  EXPECT_TRUE(record->setMemberFormat(kOrbSystemTag, 0, 0xFFFFFFFF, 0x600, 0xFFFFFFFF));
  EXPECT_NE(dynamic_cast<COrbFormatMember*>(record->getEmbeddedMembers()), nullptr);
  // A tag that no member here has still answers true, so the answer does not tell whether a member
  // was wrapped.
  EXPECT_TRUE(record->setMemberFormat(0x12345678, 0, 1, 0, 1));
  const auto old = std::make_shared<COrbFormat>(0, 0x500, true, true, true, true, 16, 8, 4, 4, 4);
  // Format 0x500 lies below the 0x600 limit, so one of the four bytes drops out; without a format
  // the length counts that member in.
  EXPECT_EQ(record->getFileLength(&three, old.get()), 3);
  EXPECT_EQ(record->getFileLength(&three, nullptr), 4);
  memory.bytes.clear();
  memory.mark = 0;
  memory.setWriteFormat(old);
  record->writeObject(&three, &memory);
  EXPECT_EQ(ToHex(memory.bytes), ToHex(Hex("72 6D 6C")));

  // Values by tag go through the valued list and keep answering after removal.
  char value = 0;
  EXPECT_TRUE(record->getEmbeddedValue(&three, 0x5200000B, kOrbCharType, &value));
  EXPECT_EQ(value, 'm');
  EXPECT_EQ(record->getValuedMembers()->getTag(), 0x5200000Bu);
  EXPECT_TRUE(record->removeEmbeddedMemberByTag(0x5200000B));
  // Looking up the value put the member on the valued list. Removal has to take it off there too,
  // or the next lookup by tag would still find it.
  EXPECT_EQ(record->getValuedMembers(), nullptr);
  EXPECT_FALSE(record->getEmbeddedValue(&three, 0x5200000B, kOrbCharType, &value));
  EXPECT_FALSE(record->removeEmbeddedMemberByTag(0x5200000B));

  COrbMember::RegisterClassMembers(record);
  EXPECT_EQ(COrbMember::FMemberHead, record);
  // The next record is fetched before the cleanup takes this one out of the list; afterwards the
  // head must be that one again.
  COrbMember* next = record->getNext();
  COrbMember::CleanupClassMembers(record);
  EXPECT_EQ(COrbMember::FMemberHead, next);
}
