// Records of plain members read in one pass from the stream's cache, against the same
// records read member by member: every plain member kind in each form a format gives
// (with or without versions, 4- or 8-byte marks), random values, records that cross
// a block's end; and which members leave a record to be read member by member.
// Records and list entries of 32-bit fields written in one write, against the same
// written member by member.
//
// CFX_LONG_TESTS=1 runs longer; CFX_TEST_SEED=<n> repeats a seed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "objectdb/file/OrbIOState.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbDelegateMember.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbListMember.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbSimpleMembers.h"
#include "tests/objectdb/OrbTestDatabase.h"

using namespace orbtest;

namespace {

// The three member records built here each take a class ID of their own: 0x7C01 for this one,
// 0x7C02 for WordKinds and 0x7C03 (kWordsClassID + 1) for WordsOnly. A new class in this test
// needs another.
constexpr int32_t kPlainClassID = 0x7C01;

// The object of the read test. Its fields stand in the order of the member chain below, which
// holds one member more: the dropped one at offset -1. FMembers is shared by all its objects and
// by all four forms.
class PlainKinds : public COrbPersist {
 public:
  int32_t getClassID() const override { return kPlainClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  static COrbRecordMember* FMembers;

  char letter = 0;
  uint8_t flag = 0;
  int16_t small = 0;
  uint32_t word = 0;
  int32_t number = 0;
  float ratio = 0;
  double precise = 0;
  EOrbGuid guid;
  uint32_t place = 0;

  // Ratio and precise are compared as bytes because Randomize fills them with arbitrary bits: a
  // NaN is unequal to itself under ==, and 0.0 and -0.0 would pass as equal. Version and flags
  // count as part of the record too.
  bool sameValues(const PlainKinds& other) const {
    return letter == other.letter && flag == other.flag && small == other.small && word == other.word &&
           number == other.number && std::memcmp(&ratio, &other.ratio, sizeof ratio) == 0 &&
           std::memcmp(&precise, &other.precise, sizeof precise) == 0 &&
           std::memcmp(&guid, &other.guid, sizeof guid) == 0 && place == other.place &&
           getVersion() == other.getVersion() && getFlags() == other.getFlags();
  }
};

// Links the members in the order given, which is also the order of their fields in the stored
// record, and wraps the chain in a new record.
COrbRecordMember* Members(std::initializer_list<COrbMember*> members) {
  COrbMember* first = nullptr;
  COrbMember* last = nullptr;
  for (COrbMember* member : members) {
    if (last == nullptr) first = member;
    else last->setNext(member);
    last = member;
  }
  // With no record as second argument JoinMembers makes one; the last test passes an existing
  // record to lengthen it instead.
  return COrbRecordMember::JoinMembers(first, nullptr);
}

COrbRecordMember* PlainKinds::FMembers = COrbPersistBase::CreateMetadata(
    Members({
        COrbMember::GetByDataType(kOrbCharDataType, OrbOffsetOf(PlainKinds, letter), 0x52C0'6C74, "Letter"),
        COrbMember::GetByDataType(kOrbBooleanDataType, OrbOffsetOf(PlainKinds, flag), 0x0000'666C, "Flag"),
        COrbMember::GetByDataType(kOrbShortDataType, OrbOffsetOf(PlainKinds, small), 0x0000'736D, "Small"),
        COrbMember::GetByDataType(kOrbULongDataType, OrbOffsetOf(PlainKinds, word), 0x0000'7764, "Word"),
        // Stored, read and dropped: the class has no field for it.
        new TOrbTypeMember<POrbLongType>(-1, 0x0000'6F6C, "Old"),
        COrbMember::GetByDataType(kOrbLongDataType, OrbOffsetOf(PlainKinds, number), 0x0000'6E6D, "Number"),
        COrbMember::GetByDataType(kOrbFloatDataType, OrbOffsetOf(PlainKinds, ratio), 0x0000'7274, "Ratio"),
        COrbMember::GetByDataType(kOrbDoubleDataType, OrbOffsetOf(PlainKinds, precise), 0x0000'7072, "Precise"),
        COrbMember::GetByDataType(kOrbGuidDataType, OrbOffsetOf(PlainKinds, guid), 0x0000'6764, "Guid"),
        COrbMember::GetByDataType(kOrbMarkDataType, OrbOffsetOf(PlainKinds, place), 0x0000'706C, "Place"),
    }),
    kPlainClassID);

// Gives a value to each stored field, so that one left unread or read from the wrong place shows
// up as a difference from the original.
void Randomize(PlainKinds& object, std::mt19937& random) {
  object.letter = char(random());
  object.flag = uint8_t(random() % 2);
  object.small = int16_t(random());
  object.word = random();
  object.number = int32_t(random());
  // Raw bits rather than a converted number, so that NaNs, infinities and denormals turn up as
  // well and have to come through a read bit for bit.
  const uint32_t ratioBits = random();
  std::memcpy(&object.ratio, &ratioBits, sizeof ratioBits);
  const uint64_t preciseBits = uint64_t(random()) << 32 | random();
  std::memcpy(&object.precise, &preciseBits, sizeof preciseBits);
  unsigned char guid[sizeof(EOrbGuid)];
  for (unsigned char& b : guid) b = uint8_t(random());
  std::memcpy(&object.guid, guid, sizeof guid);
  object.place = random();
  object.setVersion(random());
  // The stored flags a read keeps: temporary and node bits.
  object.setFlags(uint16_t(object.getFlags() | (random() % 2 != 0 ? kOrbTemporaryFlag : 0)));
}

// The record at mark read member by member, as a class with no layout is read.
void ReadMemberByMember(COrbContainerStream& stream, PlainKinds& object, uint32_t mark) {
  COrbIOFocus focus(&stream, mark, kOrbIORead);
  focus.enter();
  // The two bytes of flags lead the record and are not in the member chain. They go through
  // FlagsAsRead because sameValues compares the flags with those that readObject of the stream
  // leaves.
  object.setFlags(COrbPersistBase::FlagsAsRead(stream.readUShort(kOrbFlagsTag)));
  object.getMembers()->readObject(&object, &stream, &object);
}

// What a database's format changes in a record: whether a version is stored, and how many bytes a
// mark takes. For PlainKinds the lengths are 54, 50, 58 and 54 bytes in the order the tests run
// the forms.
struct Form {
  bool versions;
  int32_t markSize;
};

constexpr int32_t kWordsClassID = 0x7C02;

// 32-bit fields only, apart from the mark (wider in some forms), and two lists of
// pairs of them: a short one and one longer than a write's gathering buffer.
class WordKinds : public COrbPersist {
 public:
  struct Pair {
    int32_t a = 0;
    uint32_t b = 0;
  };
  static constexpr int32_t kShort = 5;
  // 300 pairs of two 32-bit fields come to 2400 bytes, against 40 for the short list.
  static constexpr int32_t kLong = 300;

  int32_t getClassID() const override { return kWordsClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  static COrbRecordMember* FMembers;

  uint32_t word = 0;
  int32_t number = 0;
  float ratio = 0;
  uint32_t place = 0;
  // Has a transient member between number and ratio in the chain, so the stored neighbours of that
  // place are not neighbours in the chain.
  int32_t scratch = 0;
  Pair few[kShort];
  Pair many[kLong];
};

// Offsets are relative to a Pair, not to WordKinds, as the list applies them to one entry at a
// time. Each call builds a new record, so the two lists do not share one.
COrbMember* PairRecord() {
  return Members({new TOrbTypeMember<POrbLongType>(OrbOffsetOf(WordKinds::Pair, a), 0x0000'6161, "A"),
                  new TOrbTypeMember<POrbULongType>(OrbOffsetOf(WordKinds::Pair, b), 0x0000'6262, "B")});
}

COrbRecordMember* WordKinds::FMembers = COrbPersistBase::CreateMetadata(
    Members({
        COrbMember::GetByDataType(kOrbULongDataType, OrbOffsetOf(WordKinds, word), 0x0000'7764, "Word"),
        COrbMember::GetByDataType(kOrbLongDataType, OrbOffsetOf(WordKinds, number), 0x0000'6E6D, "Number"),
        new COrbTransientMember(new TOrbTypeMember<POrbLongType>(OrbOffsetOf(WordKinds, scratch), 0x0000'7363, "Scratch")),
        COrbMember::GetByDataType(kOrbFloatDataType, OrbOffsetOf(WordKinds, ratio), 0x0000'7274, "Ratio"),
        COrbMember::GetByDataType(kOrbMarkDataType, OrbOffsetOf(WordKinds, place), 0x0000'706C, "Place"),
        new TOrbListMember<Pair>(OrbOffsetOf(WordKinds, few), kShort, 0x0000'6677, "Few", PairRecord()),
        new TOrbListMember<Pair>(OrbOffsetOf(WordKinds, many), kLong, 0x0000'6D79, "Many", PairRecord()),
    }),
    kWordsClassID);

// A record of the words alone, written in one write where versions are stored and marks are 4 bytes.
COrbRecordMember* const gWordsOnly = COrbPersistBase::CreateMetadata(
    Members({
        COrbMember::GetByDataType(kOrbULongDataType, OrbOffsetOf(WordKinds, word), 0x0000'7764, "Word"),
        COrbMember::GetByDataType(kOrbLongDataType, OrbOffsetOf(WordKinds, number), 0x0000'6E6D, "Number"),
        COrbMember::GetByDataType(kOrbFloatDataType, OrbOffsetOf(WordKinds, ratio), 0x0000'7274, "Ratio"),
        COrbMember::GetByDataType(kOrbMarkDataType, OrbOffsetOf(WordKinds, place), 0x0000'706C, "Place"),
    }),
    kWordsClassID + 1);

// Derives from WordKinds so that both kinds fit one vector and go through the same Randomize and
// WriteMemberByMember. Only the ID and the member record differ: the lists and scratch exist in
// memory but are not stored.
class WordsOnly : public WordKinds {
 public:
  int32_t getClassID() const override { return kWordsClassID + 1; }
  COrbRecordMember* getMembers() const override { return gWordsOnly; }
};

void Randomize(WordKinds& object, std::mt19937& random) {
  object.word = random();
  object.number = int32_t(random());
  const uint32_t ratioBits = random();
  std::memcpy(&object.ratio, &ratioBits, sizeof ratioBits);
  object.place = random();
  // Set although it is not stored: a write that took it along would then differ from the one made
  // member by member.
  object.scratch = int32_t(random());
  for (WordKinds::Pair& pair : object.few) pair = {int32_t(random()), uint32_t(random())};
  for (WordKinds::Pair& pair : object.many) pair = {int32_t(random()), uint32_t(random())};
  object.setVersion(random());
  object.setFlags(uint16_t(object.getFlags() | (random() % 2 != 0 ? kOrbTemporaryFlag : 0)));
}

// The object's record written at mark member by member, each list entry by itself,
// behind the flags its commit stored.
void WriteMemberByMember(COrbContainerStream& stream, WordKinds& object, uint16_t flags, uint32_t mark) {
  COrbIOFocus focus(&stream, mark, kOrbIOWrite);
  focus.enter();
  stream.writeUShort(flags, kOrbFlagsTag);
  // Nothing here writes the version separately, so in forms that store one it has to come from
  // this chain. Each member writes where the one before it stopped.
  for (COrbMember* m = object.getMembers()->getEmbeddedMembers(); m != nullptr; m = m->getNext()) {
    // A list is taken apart here because its own writeObject may put many entries into one write,
    // which is the very thing this record is compared with.
    auto* list = dynamic_cast<COrbListMember*>(m);
    if (list == nullptr) {
      m->writeObject(&object, &stream);
      continue;
    }
    int32_t count = 0;
    list->getCount(&object, &count);
    for (int32_t i = 0; i < count; ++i) list->writeEntry(&object, &object, i, &stream);
  }
}

}  // namespace

TEST(OrbPlainLayout, OnePassReadsEqualMemberByMemberReadsInEveryForm) {
  const uint32_t seed = TestSeed();
  std::printf("OrbPlainLayout seed %u (CFX_TEST_SEED repeats it)\n", seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  const char* longRun = std::getenv("CFX_LONG_TESTS");
  // Only the first character counts: "1" gives the long run, while "0" or an empty value keeps the
  // short one.
  const int32_t count = longRun != nullptr && longRun[0] == '1' ? 20000 : 1500;
  // One generator runs through all four forms, so the records of a later form depend on those
  // before it. Repeating a failure takes the same seed and also the same count.
  std::mt19937 random(seed);

  // Records of some forms fill blocks exactly; the others cross their ends.
  int32_t acrossBlocks = 0;
  for (const Form form : {Form{true, 4}, Form{false, 4}, Form{true, 8}, Form{false, 8}}) {
    SCOPED_TRACE(testing::Message() << "versions " << form.versions << ", marks of " << form.markSize);
    TestDatabase db("plain.db", form.versions);
    // Comes before the layout is asked for and before an object is added, since lengths and
    // layouts depend on the size of a mark.
    db.format->setMarkSize(form.markSize);
    // The same member record is asked with four formats in turn. A layout kept from the form
    // before would fail the length check below, as the length changes with each step.
    const COrbPlainLayout* layout = PlainKinds::FMembers->getPlainLayout(db.format.get());
    ASSERT_NE(layout, nullptr);
    PlainKinds probe;
    // The layout covers the version and the fields but not the two bytes of flags. With versions
    // and 4-byte marks that is 4 + 48 = 52, and 54 for the whole record.
    EXPECT_EQ(int32_t(layout->getLength()) + 2, probe.getFileLength(db.format.get()));

    std::vector<TOrbSwizzler<PlainKinds>> written;
    for (int32_t i = 0; i < count; ++i) {
      TOrbSwizzler<PlainKinds> object(new PlainKinds);
      Randomize(*object, random);
      object->setParent(&db);
      object->add(&db);
      object->commit(&db.stream, true, false, false);
      // Keeps the original alive with its mark and values, which the read loop needs to find the
      // record and to check it.
      written.push_back(object);
    }
    // A second stream on the written file: its cache fills as it reads, so a
    // record is read in one pass once an earlier read brought its block in.
    db.bytesAt(256, 0);
    CountingFileStream reader;
    OpenOn(reader, PathIn("plain-copy.db"), ReadFile(db.path));
    // The copy is opened as a bare stream, so it has to be told the format: without it the reader
    // could not know whether versions are stored or how wide a mark is.
    reader.setReadFormat(db.format);

    for (const TOrbSwizzler<PlainKinds>& original : written) {
      const uint32_t mark = original->getMark();
      const int32_t length = original->getFileLength(db.format.get());
      // Counts a record that ends exactly at the block's end too, hence >=: readInPlace refuses
      // those as it does records that cross. A 54-byte record 54 bytes before the end gives a sum
      // equal to the block size and is counted.
      acrossBlocks += mark % kOrbIOBlockSize + uint32_t(length) >= kOrbIOBlockSize ? 1 : 0;
      PlainKinds read, byMembers;
      read.setMark(mark);
      // Reads from the mark set on the object, and takes the one-pass way where the cache allows
      // it. The first record met in a block may still be read by members.
      reader.readObject(&read, kOrbObjectTag);
      ReadMemberByMember(reader, byMembers, mark);
      ASSERT_TRUE(read.sameValues(byMembers)) << "record at " << mark;
      // Two reads that went wrong in the same way would agree with each other, so some fields are
      // also held against the original. Number follows the dropped member and place comes last, so
      // a slip in the offsets reaches them. Without stored versions a read object has version 1.
      ASSERT_TRUE(byMembers.place == original->place && byMembers.number == original->number &&
                  std::memcmp(&byMembers.guid, &original->guid, sizeof(EOrbGuid)) == 0 &&
                  byMembers.getVersion() == (form.versions ? original->getVersion() : 1u))
          << "record at " << mark;
    }
    reader.close();
  }
  EXPECT_GT(acrossBlocks, 0) << "no record crossed a block's end";
}

TEST(OrbPlainLayout, OneWriteEqualsMemberByMemberWritesInEveryForm) {
  const uint32_t seed = TestSeed();
  std::printf("OrbPlainLayout seed %u (CFX_TEST_SEED repeats it)\n", seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  const char* longRun = std::getenv("CFX_LONG_TESTS");
  // Fewer than in the read test, as every second record carries more than 2400 bytes of pairs.
  const int32_t count = longRun != nullptr && longRun[0] == '1' ? 4000 : 300;
  std::mt19937 random(seed);

  int32_t acrossBlocks = 0;
  for (const Form form : {Form{true, 4}, Form{false, 4}, Form{true, 8}, Form{false, 8}}) {
    SCOPED_TRACE(testing::Message() << "versions " << form.versions << ", marks of " << form.markSize);
    TestDatabase db("words.db", form.versions);
    db.format->setMarkSize(form.markSize);
    // Of the four forms only {true, 4} gives a layout; an 8-byte mark, for one, is no 32-bit word.
    EXPECT_EQ(gWordsOnly->getWordLayout(db.format.get()) != nullptr, form.versions && form.markSize == 4);
    // Null in each form: a record with lists is not written as one run of words, though its lists
    // can still gather their entries.
    EXPECT_EQ(WordKinds::FMembers->getWordLayout(db.format.get()), nullptr);
    std::vector<TOrbSwizzler<WordKinds>> written;
    for (int32_t i = 0; i < count; ++i) {
      // Even indexes are records with lists, odd ones records of words. The failure message below
      // relies on the same parity.
      TOrbSwizzler<WordKinds> object(i % 2 == 0 ? new WordKinds : new WordsOnly);
      Randomize(*object, random);
      object->setParent(&db);
      object->add(&db);
      object->commit(&db.stream, true, false, false);
      written.push_back(object);
    }
    // Each record again, member by member, after the last, and the two compared.
    const Bytes stored = db.bytesAt(0, db.stream.getLength());
    // Runs parallel to written: others[i] is the mark of the second copy of written[i].
    std::vector<uint32_t> others;
    for (const TOrbSwizzler<WordKinds>& object : written) {
      const uint32_t mark = object->getMark();
      const int32_t length = object->getFileLength(db.format.get());
      // Here > is enough: a record that ends exactly at the block's end lies within one block for
      // a write.
      acrossBlocks += mark % kOrbIOBlockSize + uint32_t(length) > kOrbIOBlockSize ? 1 : 0;
      others.push_back(db.getSpace(length));
      // The flags come from the file, high byte first, so C0 21 gives 0xC021. The object's own
      // flags will not do: the commit reset its dirty level after storing them.
      WriteMemberByMember(db.stream, *object, uint16_t(stored[mark] << 8 | stored[mark + 1]), others.back());
    }
    // Fetched again because the file has grown by the second copies, which the earlier bytes do
    // not hold.
    const Bytes all = db.bytesAt(0, db.stream.getLength());
    for (size_t i = 0; i < written.size(); ++i) {
      const auto at = [&](uint32_t mark) {
        return Bytes(all.begin() + mark, all.begin() + mark + written[i]->getFileLength(db.format.get()));
      };
      ASSERT_EQ(at(written[i]->getMark()), at(others[i]))
          << (i % 2 == 0 ? "record with lists" : "record of words") << " at " << written[i]->getMark();
    }
  }
  EXPECT_GT(acrossBlocks, 0) << "no record crossed a block's end";
}

TEST(OrbPlainLayout, ReadInPlaceAnswersOnlyWhatOneCachedBlockHolds) {
  // Three blocks, so that the last case, which begins 4 bytes before the third block, has 8 more
  // bytes to run into.
  Bytes content = Pattern(3 * kOrbIOBlockSize);
  CountingFileStream stream;
  OpenOn(stream, PathIn("in-place.db"), content);
  struct Case {
    uint32_t mark;
    uint32_t length;
    bool warm;     // the block was read before
    bool answer;
  } cases[] = {
      {100, 16, false, false},                        // its block not in the cache
      {100, 16, true, true},
      {kOrbIOBlockSize - 8, 8, true, false},          // reaches the block's end
      {kOrbIOBlockSize - 9, 8, true, true},
      {2 * kOrbIOBlockSize - 4, 12, true, false},     // crosses into the next block
  };
  // The order of the cases matters, as they share one stream and its cache: the cold case has to
  // come first, because the next one brings the same block in for good.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mark " << c.mark << ", length " << c.length);
    COrbIOFocus focus(&stream, c.mark, kOrbIORead);
    focus.enter();
    if (c.warm) {
      (void)stream.readChar(kOrbSystemTag);
      // Reading the char loaded the block but also moved the mark on by one, so it is set back.
      // The block is then released, and an answer has to come from what the cache kept.
      focus.setMark(c.mark);
      focus.releaseIOBlock();
    }
    // The bytes must end before the block's last one is passed: 8 bytes from size - 9 end at size
    // - 1 and are given, 8 from size - 8 end at size and are refused.
    const unsigned char* bytes = stream.readInPlace(c.length);
    ASSERT_EQ(bytes != nullptr, c.answer);
    if (bytes == nullptr) {
      // A caller that is refused goes on to read member by member from the same place, which works
      // only if the mark has stayed put.
      EXPECT_EQ(stream.getMark(), c.mark) << "a refused read moved the mark";
      continue;
    }
    EXPECT_EQ(Bytes(bytes, bytes + c.length), Bytes(content.begin() + c.mark, content.begin() + c.mark + c.length));
    EXPECT_EQ(stream.getMark(), c.mark + c.length);
  }
  stream.close();
}

TEST(OrbPlainLayout, OnlyRecordsOfPlainMembersHaveALayout) {
  struct Case {
    const char* what;
    COrbMember* member;
    bool plain;
  } cases[] = {
      {"a long", new TOrbTypeMember<POrbLongType>(0, 1, "a"), true},
      {"a transient long", new COrbTransientMember(new TOrbTypeMember<POrbLongType>(0, 1, "a")), true},
      {"a long long", new TOrbTypeMember<POrbLongLongType>(0, 1, "a"), false},
      {"a long double", new TOrbTypeMember<POrbLongDoubleType>(0, 1, "a"), false},
      {"a tag (old files map it)", new COrbTagMember(0, 1, "a"), false},
      {"a class ID (old files map it)", new COrbClassIDMember(0, 1, "a"), false},
      {"a field reset on every read", new COrbTransientInitMember(new TOrbTypeMember<POrbLongType>(0, 1, "a")),
       false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A record of this single member, so the answer depends on that member's kind alone.
    std::unique_ptr<COrbRecordMember> record(COrbRecordMember::JoinMembers(c.member, nullptr));
    EXPECT_EQ(record->isPlain(), c.plain);
    EXPECT_EQ(record->getPlainLayout(nullptr) != nullptr, c.plain);
  }
  // A record whose members change is asked again.
  std::unique_ptr<COrbRecordMember> record(
      COrbRecordMember::JoinMembers(new TOrbTypeMember<POrbLongType>(0, 1, "a"), nullptr));
  // Asked once before the change, so that an answer the record had remembered would show up as
  // stale below.
  ASSERT_NE(record->getPlainLayout(nullptr), nullptr);
  // Passing the record appends to it rather than making a new one, so the result can be ignored.
  // The long long goes in at offset 4, behind the long, with tag 2.
  COrbRecordMember::JoinMembers(new TOrbTypeMember<POrbLongLongType>(4, 2, "b"), record.get());
  EXPECT_EQ(record->getPlainLayout(nullptr), nullptr);
  // Takes the long long out again by its tag. The long alone is left, and the earlier refusal must
  // not stick.
  record->removeEmbeddedMemberByTag(2);
  EXPECT_NE(record->getPlainLayout(nullptr), nullptr);
}
