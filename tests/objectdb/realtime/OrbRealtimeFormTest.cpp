// The real-time build's stored forms through a database file stream: 2-byte wide
// characters and the big-endian 80-bit long double, against bytes written by hand;
// and a stored record's wide member in a database file.
#include <gtest/gtest.h>

#include <cmath>
#include <cfloat>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <string>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/file/OrbFileStream.h"
#include "objectdb/file/OrbIOState.h"
#include "objectdb/index/OrbStringMember.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "tests/objectdb/realtime/RealtimeTestDir.h"

namespace {

using orbrt::ReadText;
using orbrt::TestDir;
using orbrt::WriteText;

// The same tag goes to the writing and the reading call of every direct form check below.
constexpr uint32_t kTag = kOrbSystemTag;

// Gives the form the expected strings use, two digits a byte with single spaces between, so the
// bytes 41 and 00 become "41 00". The loop variable is unsigned because a negative char would
// widen to a negative int and print as FFFFFF followed by its two digits.
std::string Hex(const std::string& bytes) {
  std::string text;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, text.empty() ? "%02X" : " %02X", c);
    text += b;
  }
  return text;
}

// Writes through a file stream, checks the file's first bytes, reads them back.
void Check(const char* hex, const std::function<void(COrbFileStream&)>& write,
           const std::function<void(COrbFileStream&)>& readBack) {
  TestDir dir;
  const std::string path = dir.path("form.cfx");
  // A form of n bytes is spelled with 3n - 1 characters: a long double's ten bytes take 29, and
  // (29 + 1) / 3 is 10.
  const size_t size = (std::string(hex).size() + 1) / 3;
  // Gives the stream an existing file to open. The filler is longer than the longest form, so a
  // byte the write skipped shows up as EE in the comparison.
  WriteText(path, std::string(16, '\xEE'));
  {
    COrbFileStream stream;
    COrbString spec(path.c_str());
    stream.setFileSpec(&spec);
    stream.open(kOrbPermReadWrite);
    COrbIOFocus focus(&stream, 0, kOrbIOWrite);
    focus.enter();
    write(stream);
    // The comparison of the bytes stops at size, so it is the mark that catches a write running
    // past its form.
    EXPECT_EQ(stream.getMark(), size);
    focus.leave();
    stream.close();
  }
  EXPECT_EQ(Hex(ReadText(path).substr(0, size)), hex);
  // A second stream does the reading, so the value has to come out of the closed file and not from
  // anything the writing stream still held.
  COrbFileStream stream;
  COrbString spec(path.c_str());
  stream.setFileSpec(&spec);
  stream.open(kOrbPermRead);
  COrbIOFocus focus(&stream, 0, kOrbIORead);
  focus.enter();
  readBack(stream);
  EXPECT_EQ(stream.getMark(), size);
  focus.leave();
  stream.close();
}

// The ten bytes are a sign bit, a 15-bit exponent biased by 16383 and a 64-bit significand whose
// leading one is stored. DBL_TRUE_MIN is 2 to the power -1074, so its exponent field is 16383 -
// 1074 = 15309, or 3BCD, and its significand is 80 and zeros: a double's subnormal becomes a
// normal value here.
TEST(OrbRealtimeForm, LongDoublesAreBigEndianExtendedValues) {
  const struct {
    const char* name;
    double value;
    const char* hex;
  } cases[] = {
      {"one", 1.0, "3F FF 80 00 00 00 00 00 00 00"},
      {"zero", 0.0, "00 00 00 00 00 00 00 00 00 00"},
      {"negative zero", -0.0, "80 00 00 00 00 00 00 00 00 00"},
      {"smallest subnormal", DBL_TRUE_MIN, "3B CD 80 00 00 00 00 00 00 00"},
      {"largest subnormal", DBL_MIN - DBL_TRUE_MIN, "3C 00 FF FF FF FF FF FF F0 00"},
      {"smallest normal", DBL_MIN, "3C 01 80 00 00 00 00 00 00 00"},
      {"infinity", HUGE_VAL, "7F FF 80 00 00 00 00 00 00 00"},
      {"negative infinity", -HUGE_VAL, "FF FF 80 00 00 00 00 00 00 00"},
      {"largest", DBL_MAX, "43 FE FF FF FF FF FF FF F8 00"},
      {"most negative", -DBL_MAX, "C3 FE FF FF FF FF FF FF F8 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Check(
        c.hex, [&](COrbFileStream& s) { s.writeLongDouble(c.value, kTag); },
        [&](COrbFileStream& s) {
          // Narrowing loses nothing, because each value began as a double.
          const double back = static_cast<double>(s.readLongDouble(kTag));
          EXPECT_EQ(back, c.value);
          // Negative zero compares equal to zero, so the sign needs a check of its own.
          EXPECT_EQ(std::signbit(back), std::signbit(c.value));
        });
  }
}

// The count of 3 includes the terminator, which is stored as well. Characters go low byte first,
// 20AC as AC 20, unlike the big-endian long doubles.
TEST(OrbRealtimeForm, UnicodeValuesTakeTwoBytesACharacter) {
  Check(
      "41 00 AC 20 00 00", [](COrbFileStream& s) { s.writeUnicode(L"A\x20AC", 3, kTag); },
      [](COrbFileStream& s) {
        // Filled with other characters, so that a match, terminator included, can come only from
        // the read.
        wchar_t text[3] = {L'x', L'x', L'x'};
        s.readUnicode(text, 3, kTag);
        EXPECT_EQ(std::wcscmp(text, L"A\x20AC"), 0);
      });
}

// A wide member with a plain number stored right after it, so that the file shows
// where the wide field ends.
class Label : public COrbPersist {
 public:
  static constexpr int32_t kClassID = 0x7C31;
  static constexpr int16_t kWideLength = 6;
  int32_t getClassID() const override { return kClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  static void New(COrbSwizzler& ref) { ref.assign(new Label); }
  static COrbRecordMember* FMembers;

  wchar_t wide[kWideLength] = {};
  int32_t after = 0;
};

// This definition has to stay ahead of gLabelMeta: statics of one file are initialized in order,
// so the member list exists by the time the meta class receives its address.
COrbRecordMember* Label::FMembers = COrbPersistBase::CreateMetadata(
    COrbRecordMember::JoinMembers(
        (new COrbUnicodeMember(OrbOffsetOf(Label, wide), OrbMakeTag(kOrbUnicodeDataType, 0x7764), "Wide",
                               Label::kWideLength))
            ->setNext(new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Label, after),
                                                       OrbMakeTag(kOrbLongDataType, 0x6166), "After")),
        nullptr),
    Label::kClassID);

COrbMetaSwizzler gLabelMeta(new COrbMetaClass(Label::kClassID, kOrbPersistClassID, "Label", &Label::FMembers,
                                              &Label::New, nullptr, false));

TEST(OrbRealtimeForm, AStoredRecordsWideMemberTakesTwoBytesACharacter) {
  // Static initialization has already constructed gLabelMeta, so the sort runs after Label's meta
  // class exists.
  COrbMetaClassBase::SortMetaClasses();
  TestDir dir;
  const std::string path = dir.path("labels.cfx");
  // Five characters and the terminator fill all kWideLength places, so the field has no unused
  // tail between the text and the number.
  const wchar_t text[] = L"Gr\x00FC\x00DF\x20AC";
  int32_t id = 0;
  {
    TOrbSwizzler<COrbDatabaseBase> db(new COrbDatabaseBase);
    ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
    TOrbSwizzler<Label> label(new Label);
    std::wcscpy(label->wide, text);
    // Four equal bytes look the same in either byte order, so the search below does not depend on
    // how the number is stored.
    label->after = 0x5A5A5A5A;
    db->addObject(label, true, nullptr);
    ASSERT_TRUE(db->commit(0, false));
    // The ID is the only thing carried over to the second database object, which finds the record
    // by it.
    id = label->getID();
    db->close();
  }
  const std::string file = ReadText(path);
  // The length is passed because the bytes contain zeros; without it the string would end after
  // the 47.
  const std::string field("\x47\x00\x72\x00\xFC\x00\xDF\x00\xAC\x20\x00\x00"
                          "\x5A\x5A\x5A\x5A",
                          16);
  // The field may lie anywhere in the file. Characters stored in four bytes would put extra zeros
  // between these and the search would fail.
  EXPECT_NE(file.find(field), std::string::npos) << "the field's twelve bytes, then the number";

  TOrbSwizzler<COrbDatabaseBase> db(new COrbDatabaseBase);
  ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermRead, false), 0);
  COrbSwizzler found;
  COrbPersistBase::FindByID(found, db, Label::kClassID, id, false, 0);
  ASSERT_TRUE(found.isSet());
  const auto* label = static_cast<const Label*>(found.getObject());
  EXPECT_EQ(std::wcscmp(label->wide, text), 0);
  EXPECT_EQ(label->after, 0x5A5A5A5A);
  // label is a plain pointer to the object that found refers to, so it must not be used from here
  // on.
  found.clear();
  db->close();
}

}  // namespace
