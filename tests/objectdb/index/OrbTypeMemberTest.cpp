// Typed members: the factory's rows, the stored form of each value type, conversion,
// change detection and fields without storage.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/index/OrbTypeMember.h"
#include "tests/objectdb/OrbStreamFixtures.h"

using namespace orbtest;

namespace {

// Plain storage that the members reach by byte offset from the address passed to them. The order
// of the fields here has no bearing on the stored form, which follows the order of the chain from
// MakeChain.
struct Fields {
  uint8_t flag;
  int16_t small;
  uint32_t word;
  int32_t number;
  EOrbLongLong wide;
  float single;
  double real;
  double extended;
  EOrbGuid guid;
};

// dataType goes into the factory and memberType is what the made member must report. The two
// differ in the ID row, where the factory answers with a Long member.
struct Row {
  uint16_t dataType;
  size_t offset;
  uint16_t memberType;
  int32_t fileLength;
};

// Every member the factory makes for one field of Fields, plus a Long member without
// storage between the Long and the LongLong field.
std::vector<std::unique_ptr<COrbMember>> MakeChain() {
  // The order of the rows is the order of the bytes in the record. The lengths add up as
  // 1+2+4+4+4+8+4+8+10+16 = 61, which is where the last comparison of the stored form ends, so a
  // changed or added row moves the offsets used there.
  const Row rows[] = {
      {kOrbBooleanDataType, offsetof(Fields, flag), kOrbBooleanDataType, 1},
      {kOrbShortDataType, offsetof(Fields, small), kOrbShortDataType, 2},
      {kOrbULongDataType, offsetof(Fields, word), kOrbULongDataType, 4},
      {kOrbLongDataType, offsetof(Fields, number), kOrbLongDataType, 4},
      {kOrbIDDataType, size_t(-1), kOrbLongDataType, 4},
      {kOrbLongLongDataType, offsetof(Fields, wide), kOrbLongLongDataType, 8},
      {kOrbFloatDataType, offsetof(Fields, single), kOrbFloatDataType, 4},
      {kOrbDoubleDataType, offsetof(Fields, real), kOrbDoubleDataType, 8},
      {kOrbLongDoubleDataType, offsetof(Fields, extended), kOrbLongDoubleDataType, 10},
      {kOrbGuidDataType, offsetof(Fields, guid), kOrbGuidDataType, 16},
  };
  std::vector<std::unique_ptr<COrbMember>> chain;
  uint16_t discriminator = 1;
  for (const Row& row : rows) {
    // The running number gives each row a tag of its own, even for two rows with the same data
    // type.
    const uint32_t tag = OrbMakeTag(row.dataType, discriminator++);
    // The cast turns size_t(-1) into the offset -1, the mark of a member without storage.
    chain.emplace_back(COrbMember::GetByDataType(row.dataType, int32_t(row.offset), tag, "Field"));
    // These are EXPECT checks because the ASSERT forms of GoogleTest return without a value and so
    // do not compile in a function that returns the chain.
    EXPECT_EQ(chain.back()->getDataType(), row.memberType) << std::hex << row.dataType;
    EXPECT_EQ(chain.back()->getFileLength(nullptr, nullptr), row.fileLength) << std::hex << row.dataType;
  }
  return chain;
}

// The values are picked so that a wrong conversion shows: negative numbers for the sign bytes,
// unequal words in the LongLong for their order, sixteen different GUID bytes, and fractions that
// binary floating point holds exactly, so the read-back can compare with plain equality.
Fields Sample() {
  Fields f{};
  f.flag = 0x7F;
  f.small = -2;
  f.word = 0xA1B2C3D4;
  f.number = -3;
  f.wide.fHigh = 1;
  f.wide.fLow = 2;
  f.single = 1.5f;
  f.real = -2.0;
  f.extended = 0.25;
  for (int i = 0; i < 16; ++i) f.guid.fBytes[i] = uint8_t(i + 1);
  return f;
}

}  // namespace

TEST(OrbTypeMember, StoredFormOfEveryTypeAndReadBack) {
  auto chain = MakeChain();
  const Fields in = Sample();
  std::string path = PathIn("record");
  CountingFileStream stream;
  // The filler 0xEE appears nowhere in the expected bytes, so it cannot pass for something a
  // member wrote. The 96 bytes leave room beyond the 61 of the chain.
  OpenOn(stream, path, Bytes(96, 0xEE));
  {
    // The block ends the life of the write focus before the flush and before a read focus is set
    // up on the same stream.
    COrbIOFocus focus(&stream, 0, kOrbIOWrite);
    focus.enter();
    for (auto& member : chain) member->writeObject(&in, &stream);
  }
  stream.flush(false);
  Bytes file = ReadFile(path);
  // Boolean to Double take 1+2+4+4+4+8+4+8 = 35 bytes. The long double at 35 to 44 is left out of
  // the byte comparison and is checked by its value after the read-back.
  EXPECT_EQ(ToHex(Bytes(file.begin(), file.begin() + 35)),
            "FF FF FE A1 B2 C3 D4 FF FF FF FD "          // Boolean 0x7F as FF, Short, ULong, Long
            "00 00 00 00 "                               // the field without storage
            "00 00 00 02 00 00 00 01 "                   // LongLong: low word, then high word
            "3F C0 00 00 C0 00 00 00 00 00 00 00");      // Float, Double
  // Ten bytes of long double, then the GUID's bytes unchanged.
  EXPECT_EQ(ToHex(Bytes(file.begin() + 45, file.begin() + 61)),
            "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10");

  // Starting from zeros, a field that its member failed to read would differ from the sample.
  Fields out{};
  COrbIOFocus focus(&stream, 0, kOrbIORead);
  focus.enter();
  // The record holds bare values without tags or lengths, so the chain has to be walked in the
  // order it was written in. The member without storage must consume its four bytes too, or the
  // LongLong after it would start at the wrong place.
  for (auto& member : chain) member->readObject(&out, &stream, nullptr);
  EXPECT_EQ(out.flag, 1);  // any non-zero byte reads as true
  EXPECT_EQ(out.small, -2);
  EXPECT_EQ(out.word, 0xA1B2C3D4u);
  EXPECT_EQ(out.number, -3);
  EXPECT_EQ(out.wide.fHigh, 1);
  EXPECT_EQ(out.wide.fLow, 2u);
  EXPECT_EQ(out.single, 1.5f);
  EXPECT_EQ(out.real, -2.0);
  EXPECT_EQ(out.extended, 0.25);
  EXPECT_EQ(std::memcmp(out.guid.fBytes, in.guid.fBytes, 16), 0);
}

TEST(OrbTypeMember, ValuesConvertAndRefusedPairsLeaveTheField) {
  TOrbTypeMember<POrbDoubleType> real(offsetof(Fields, real), OrbMakeTag(kOrbDoubleDataType, 1), "Real");
  Fields f{};
  const int32_t three = 3;
  EXPECT_TRUE(real.setValue(&f, kOrbLongType, &three));
  EXPECT_EQ(f.real, 3.0);
  int16_t back = 0;
  // The caller's type decides the conversion: the stored double 3.0 comes out as the 16-bit
  // integer 3.
  EXPECT_TRUE(real.getValue(&f, kOrbShortType, &back));
  EXPECT_EQ(back, 3);
  const EOrbGuid guid{};
  // There is no conversion from a GUID to a double, so the call answers false, and the 3.0 from
  // before must still be there.
  EXPECT_FALSE(real.setValue(&f, kOrbGuidType, &guid));
  EXPECT_EQ(f.real, 3.0);

  // The default is converted like a set value: the integer 3 becomes 3.0, and the reset puts it in
  // place of 9.0.
  real.setDefaultValue(kOrbLongType, &three);
  f.real = 9.0;
  real.resetValue(&f, nullptr);
  EXPECT_EQ(f.real, 3.0);

  TOrbTypeMember<POrbLongType> number(offsetof(Fields, number), OrbMakeTag(kOrbLongDataType, 2), "Number");
  Fields g{};
  g.number = 41;
  // The member uses the source as a base address for its offset, which is why a plain Fields can
  // be passed through the cast. The 41 moves from g to f.
  number.update(&f, nullptr, reinterpret_cast<const COrbPersistBase*>(&g));
  EXPECT_EQ(f.number, 41);
}

TEST(OrbTypeMember, ChangesFollowThePolicysEquality) {
  TOrbTypeMember<POrbDoubleType> real(offsetof(Fields, real), OrbMakeTag(kOrbDoubleDataType, 1), "Real");
  TOrbTypeMember<POrbLongLongType> wide(offsetof(Fields, wide), OrbMakeTag(kOrbLongLongDataType, 2), "Wide");
  Fields f{};
  const double minusZero = -0.0, nan = std::numeric_limits<double>::quiet_NaN(), one = 1.0;
  EXPECT_FALSE(real.isDifferentValue(&f, kOrbDoubleType, &minusZero));
  EXPECT_FALSE(real.setDifferentValue(&f, kOrbDoubleType, &minusZero));  // +0 equals -0
  EXPECT_TRUE(real.setDifferentValue(&f, kOrbDoubleType, &one));
  EXPECT_FALSE(real.setDifferentValue(&f, kOrbDoubleType, &one));
  // Storing the NaN sets up the next two checks: the field then differs from the very value it
  // holds, and the object is unequal to itself.
  EXPECT_TRUE(real.setDifferentValue(&f, kOrbDoubleType, &nan));
  EXPECT_TRUE(real.isDifferentValue(&f, kOrbDoubleType, &nan));  // a NaN equals nothing
  EXPECT_FALSE(real.isEqual(&f, &f));

  // High words differing only in bit 0 are matched by the low part alone.
  f.wide.fHigh = 1;
  f.wide.fLow = 0;
  EOrbLongLong same;
  same.fHigh = 0;
  same.fLow = 0x80000000u;
  // The result speaks of equality under the policy and not of whether memory changed. The pairs
  // 1:0 and 0:80000000 count as equal, giving false, yet the new words are written.
  EXPECT_FALSE(wide.setDifferentValue(&f, kOrbLongLongType, &same));
  EXPECT_EQ(f.wide.fHigh, 0);  // stored all the same
}

TEST(OrbTypeMember, NoStorageGivesTheDefaultAndStoresNothing) {
  TOrbTypeMember<POrbLongType> ghost(-1, OrbMakeTag(kOrbLongDataType, 1), "Ghost");
  Fields f = Sample();
  // Sample leaves no field at zero, so a reset or a set that landed in the object by mistake would
  // show against this copy.
  const Fields before = f;
  const int32_t seven = 7;
  EXPECT_FALSE(ghost.setValue(&f, kOrbLongType, &seven));
  ghost.resetValue(&f, nullptr);
  // The 99 proves that getValue really writes the default 0 into the caller's variable and does
  // not merely answer true.
  int32_t value = 99;
  EXPECT_TRUE(ghost.getValue(&f, kOrbLongType, &value));
  EXPECT_EQ(value, 0);
  EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
}

TEST(OrbTypeMember, KeyOfTheMembersType) {
  TOrbTypeMember<POrbGuidType> guid(offsetof(Fields, guid), OrbMakeTag(kOrbGuidDataType, 1), "Guid");
  // The key comes from the member's type alone: it carries the system tag instead of the member's
  // own tag, and its value starts as sixteen zero bytes.
  TOrbSwizzler<COrbKey> key(guid.getKey());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->getClassID(), OrbTypedKeyClassID(kOrbGuidType));
  EXPECT_EQ(key->getTag(), kOrbSystemTag);
  const EOrbGuid zero{};
  EXPECT_EQ(std::memcmp(key->getValuePtr(0), &zero, 16), 0);
}
