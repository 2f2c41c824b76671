// A class with a field of every simple and typed member kind, added, committed,
// read back and reverted through a database file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "objectdb/schema/OrbLongLong.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbSimpleMembers.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbDatabaseFixture.h"

namespace orbtest {
namespace {

constexpr int32_t kAllKindsClassID = 0x41;

// Tags: the data type in the upper half, a two-letter name in the lower.
constexpr uint32_t Tag(uint16_t dataType, const char (&name)[3]) {
  return uint32_t(dataType) << 16 | uint32_t(uint8_t(name[0])) << 8 | uint8_t(name[1]);
}

class AllKinds : public COrbPersist {
 public:
  int32_t getClassID() const override { return kAllKindsClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }

  static COrbRecordMember* CreateMetadata() {
    struct Row {
      uint16_t dataType;
      int32_t offset;
      const char* name;
    };
    const Row rows[] = {
        {kOrbCharDataType, OrbOffsetOf(AllKinds, letter), "Letter"},
        {kOrbClassIDDataType, OrbOffsetOf(AllKinds, classID), "Class"},
        {kOrbMarkDataType, OrbOffsetOf(AllKinds, place), "Place"},
        {kOrbBooleanDataType, OrbOffsetOf(AllKinds, flag), "Flag"},
        {kOrbShortDataType, OrbOffsetOf(AllKinds, small), "Small"},
        {kOrbUShortDataType, OrbOffsetOf(AllKinds, usmall), "Unsigned Small"},
        {kOrbULongDataType, OrbOffsetOf(AllKinds, word), "Word"},
        {kOrbLongDataType, OrbOffsetOf(AllKinds, number), "Number"},
        {kOrbIDDataType, OrbOffsetOf(AllKinds, other), "Other"},
        {kOrbLongLongDataType, OrbOffsetOf(AllKinds, wide), "Wide"},
        {kOrbFloatDataType, OrbOffsetOf(AllKinds, ratio), "Ratio"},
        {kOrbDoubleDataType, OrbOffsetOf(AllKinds, precise), "Precise"},
        {kOrbLongDoubleDataType, OrbOffsetOf(AllKinds, extended), "Extended"},
        {kOrbGuidDataType, OrbOffsetOf(AllKinds, guid), "Guid"},
    };
    COrbMember* first = new COrbTagMember(OrbOffsetOf(AllKinds, kind), Tag(kOrbTagDataType, "kd"), "Kind");
    COrbMember* last = first;
    for (const Row& row : rows) {
      const char name[3] = {row.name[0], row.name[1], 0};
      last = last->setNext(COrbMember::GetByDataType(row.dataType, row.offset, Tag(row.dataType, name), row.name))
                 ->getNext();
    }
    return COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(first, nullptr), kAllKindsClassID);
  }
  static COrbRecordMember* FMembers;

  void fill() {
    kind = 0x54657374;
    letter = 'Z';
    classID = -33;
    place = 0x1238;
    flag = 1;
    small = -2;
    usmall = int16_t(0xBEEF);
    word = 0xDEADBEEF;
    number = -5;
    other = 0x12345;
    wide = EOrbLongLong(1, 2);
    ratio = 1.5f;
    precise = -2.0;
    extended = 0.5;
    const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::memcpy(&guid, bytes, sizeof bytes);
  }

  uint32_t kind = 0;
  char letter = 0;
  int32_t classID = 0;
  uint32_t place = 0;
  uint8_t flag = 0;
  int16_t small = 0;
  int16_t usmall = 0;
  uint32_t word = 0;
  int32_t number = 0;
  int32_t other = 0;
  EOrbLongLong wide;
  float ratio = 0;
  double precise = 0;
  double extended = 0;
  EOrbGuid guid{};
};

COrbRecordMember* AllKinds::FMembers = AllKinds::CreateMetadata();

std::string Hex(const std::vector<unsigned char>& bytes, size_t at, size_t count) {
  std::string text;
  char cell[4];
  for (size_t i = at; i < at + count && i < bytes.size(); ++i) {
    std::snprintf(cell, sizeof cell, i + 1 < at + count ? "%02X " : "%02X", bytes[i]);
    text += cell;
  }
  return text;
}

// Whether every member of the class holds the same value in both objects.
bool SameValues(const AllKinds& a, const AllKinds& b) {
  for (COrbMember* m = AllKinds::FMembers->getEmbeddedMembers(); m != nullptr; m = m->getNext())
    if (m->getFileLength(&a, nullptr) > 0 && !m->isEqual(&a, &b)) {
      ADD_FAILURE() << m->getName() << " differs";
      return false;
    }
  return true;
}

// Flags (new object, dirty level 1), version 1, then the fields in chain order:
// tag, char, class ID, mark, boolean, short, unsigned short, ULong, Long, ID (all
// big-endian), LongLong (low half, then high half), Float, Double, LongDouble (10
// bytes, the double little-endian), GUID bytes.
const char* const kRecord =
    "C0 21 00 00 00 01 54 65 73 74 5A FF FF FF DF 00 00 12 38 FF FF FE BE EF DE AD BE EF "
    "FF FF FF FB 00 01 23 45 00 00 00 02 00 00 00 01 3F C0 00 00 C0 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 E0 3F 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10";
constexpr int32_t kRecordLength = 82;

}  // namespace

TEST(OrbRecord, EveryMemberKindIsAddedCommittedReadBackAndReverted) {
  const std::string path = cfxtest::TestDir() + "/data/kinds.cfx";
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
  db->setJournalling(true);

  TOrbSwizzler<AllKinds> object(new AllKinds);
  object->setParent(db);
  object->fill();
  EXPECT_EQ(object->getFileLength(db->getOutputFormat()), kRecordLength);
  object->add(db);
  EXPECT_EQ(object->getDirtyLevel(), 1);
  EXPECT_NE(object->getID(), 0);
  ASSERT_TRUE(db->commit(0, false));
  EXPECT_EQ(object->getDirtyLevel(), 0);
  const auto committed = ReadFile(path);
  EXPECT_EQ(Hex(committed, object->getMark(), kRecordLength), kRecord);

  // Read back into a fresh object.
  TOrbSwizzler<AllKinds> copy(new AllKinds);
  copy->setParent(db);
  copy->setMark(object->getMark());
  db->getStream()->readObject(copy, kOrbObjectTag);
  EXPECT_TRUE(SameValues(*object, *copy));
  EXPECT_EQ(copy->getVersion(), 1u);
  EXPECT_EQ(copy->getDirtyLevel(), 0);

  // A change under a write gate: busy inside, changed (level 2) after; the file is
  // untouched until a commit, and reverting brings the stored values back.
  {
    COrbPersistGate gate(object, kOrbWriteGate);
    EXPECT_TRUE(object->isBusy());
    const double changed = 9.25;
    ASSERT_TRUE(object->setValue(Tag(kOrbDoubleDataType, "Pr"), kOrbDoubleType, &changed));
    object->number = 77;
    object->letter = 'y';
  }
  EXPECT_FALSE(object->isBusy());
  EXPECT_EQ(object->getDirtyLevel(), 2);
  EXPECT_EQ(object->precise, 9.25);
  EXPECT_EQ(ReadFile(path), committed);

  db->revert(false);
  EXPECT_EQ(object->getDirtyLevel(), 0);
  EXPECT_TRUE(SameValues(*object, *copy));
  EXPECT_EQ(object->precise, -2.0);
  EXPECT_EQ(ReadFile(path), committed);
  EXPECT_EQ(db->close(), 0);
}

}  // namespace orbtest
