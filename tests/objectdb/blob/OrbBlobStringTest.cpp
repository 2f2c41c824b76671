// Blob-held texts: their stored form, reading back through a database file, the
// comparison operators and the two joins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "objectdb/blob/OrbBlobMember.h"
#include "tests/objectdb/blob/OrbBlobFixtures.h"

namespace orbtest {
namespace {

constexpr int32_t kTextsClassID = 0x42;
constexpr uint32_t kNarrowTag = 0x98C06E61;  // "na"
constexpr uint32_t kWideTag = 0xB8C07769;    // "wi"

// A class with one narrow and one wide blob-held text.
class Texts : public COrbPersist {
 public:
  Texts() : narrow(this), wide(this) {}
  int32_t getClassID() const override { return kTextsClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }

  // Chains the two field members, narrow before wide, and hands them to the base class together
  // with the class ID. The offsets tie each member to its field, so a new field needs a member of
  // its own in this chain.
  static COrbRecordMember* CreateMetadata() {
    COrbMember* first = new COrbBlobStringMember(OrbOffsetOf(Texts, narrow), kNarrowTag, "Narrow");
    first->setNext(new COrbBlobUnicodeMember(OrbOffsetOf(Texts, wide), kWideTag, "Wide"));
    return COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(first, nullptr), kTextsClassID);
  }
  static COrbRecordMember* FMembers;

  EOrbString narrow;
  EOrbUnicode wide;
};

// Built once during static initialization; getMembers hands the same list to every Texts object.
COrbRecordMember* Texts::FMembers = Texts::CreateMetadata();

EOrbString Narrow(const char* text) {
  EOrbString value;
  value.setText(text);
  return value;
}

}  // namespace

// Writes both texts, checks the raw bytes in the closed file, then reads the object back by its
// mark in a reopened database.
TEST(OrbBlobText, StoresTheTextWithItsTerminatorAndReadsItBack) {
  const std::string path = BlobPath("texts.cfx");
  auto db = OpenBlobDatabase(path, true);
  ASSERT_TRUE(db);
  TOrbSwizzler<Texts> texts(new Texts);
  texts->setParent(db);
  texts->add(db);
  texts->narrow.setText("abc");
  texts->wide.setText(L"x\u00e9\u4e2d");
  EXPECT_EQ(texts->narrow.getLength(), 4);
  // Lengths are in bytes: three characters and the zero at 4 bytes each make 16, so the test
  // counts on a 4-byte wchar_t.
  EXPECT_EQ(texts->wide.getLength(), 16);
  ASSERT_TRUE(db->commit(0, false));
  const uint32_t mark = texts->getMark();
  // Taken while the object is still there; the text's mark serves below as a byte offset into the
  // file.
  const uint32_t narrowMark = texts->narrow.getMark();
  texts.clear();
  db->close();

  // The bytes at the extent are the text and its zero, nothing more.
  const ByteVector file = ReadFile(path);
  // Stops the test before the iterators below could run past the end of a short file.
  ASSERT_GE(file.size(), narrowMark + 4);
  EXPECT_EQ(ByteVector(file.begin() + narrowMark, file.begin() + narrowMark + 4), ByteVector({'a', 'b', 'c', 0}));

  db = OpenBlobDatabase(path, false);
  ASSERT_TRUE(db);
  TOrbSwizzler<Texts> back(new Texts);
  back->setParent(db);
  back->setMark(mark);
  db->getStream()->readObject(back, kOrbObjectTag);
  // Reading the record does not bring in the text's bytes. This check has to come before the
  // comparisons, which need them.
  EXPECT_FALSE(back->narrow.isLoaded());
  EXPECT_TRUE(back->narrow == "abc");
  EXPECT_TRUE(back->wide == L"x\u00e9\u4e2d");
  EXPECT_EQ(back->narrow.text(), "abc");

  // Through the member: a copy of another object's text, and the empty default.
  TOrbSwizzler<Texts> other(new Texts);
  COrbMember* member = Texts::FMembers->getEmbeddedMemberByTag(kNarrowTag);
  ASSERT_NE(member, nullptr);
  member->update(other, other, back);
  EXPECT_TRUE(other->narrow == back->narrow);
  member->resetValue(other, other);
  EXPECT_EQ(other->narrow.getLength(), 0);
  EXPECT_TRUE(other->narrow == "");
  back.clear();
  db->close();
}

TEST(OrbBlobText, TheMemberFactoryDescribesBlobFields) {
  // The blob text members pass the cast to COrbBlobMember too, so getDataType is what tells the
  // three apart. The caller deletes the member it gets.
  for (uint16_t dataType : {kOrbBlobDataType, kOrbBlobStringDataType, kOrbBlobUnicodeDataType}) {
    COrbMember* member = COrbMember::GetByDataType(dataType, 0, uint32_t(dataType) << 16, "Field");
    ASSERT_NE(dynamic_cast<COrbBlobMember*>(member), nullptr) << dataType;
    EXPECT_EQ(member->getDataType(), dataType);
    delete member;
  }
}

// Checks all six operators on each pair, so that they also agree with one another. Empty sorts
// before any text here, and a text sorts after its own prefix: "ab" is less than "abc".
TEST(OrbBlobText, ComparesByLengthEmptinessAndText) {
  const EOrbString empty, otherEmpty;
  const EOrbString abc = Narrow("abc"), abd = Narrow("abd"), ab = Narrow("ab");
  struct Case {
    // References, so the strings declared above must outlive the table.
    const EOrbString& a;
    const EOrbString& b;
    bool eq, ne, lt, le, gt, ge;
  } cases[] = {
      {empty, otherEmpty, true, false, false, true, false, true},
      {empty, abc, false, true, true, true, false, false},
      {abc, empty, false, true, false, false, true, true},
      {abc, abd, false, true, true, true, false, false},
      {abd, abc, false, true, false, false, true, true},
      {abc, abc, true, false, false, true, false, true},
      {ab, abc, false, true, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + std::string(const_cast<EOrbString&>(c.a).text()) + "' vs '" +
                 std::string(const_cast<EOrbString&>(c.b).text()) + "'");
    EXPECT_EQ(c.a == c.b, c.eq);
    EXPECT_EQ(c.a != c.b, c.ne);
    EXPECT_EQ(c.a < c.b, c.lt);
    EXPECT_EQ(c.a <= c.b, c.le);
    EXPECT_EQ(c.a > c.b, c.gt);
    EXPECT_EQ(c.a >= c.b, c.ge);
  }
  EXPECT_TRUE(abc == "abc");
  EXPECT_FALSE(abc == "abcd");
  EXPECT_FALSE(abc == "");
  // A null pointer compares as an empty text.
  EXPECT_TRUE(empty == static_cast<const char*>(nullptr));
  EXPECT_TRUE(empty == "");
  EXPECT_FALSE(abc.isInProgress());
}

TEST(OrbBlobText, JoinsPartsIntoATerminatedBuffer) {
  // Starts at -1 so that the 0 expected for two empty parts must have been written by the call.
  int32_t total = -1;
  EXPECT_EQ(OrbConcatStrings(nullptr, 0, nullptr, 0, total), nullptr);
  EXPECT_EQ(total, 0);
  char* joined = OrbConcatStrings("ab", 2, "c", 1, total);
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(total, 3);
  // Compares 4 bytes for a total of 3: the terminator is in the buffer but not in the total. The
  // caller releases the buffer with std::free.
  EXPECT_EQ(std::memcmp(joined, "abc", 4), 0);
  std::free(joined);
  joined = OrbConcatStrings("ab", 2, nullptr, 0, total);
  EXPECT_EQ(total, 2);
  EXPECT_STREQ(joined, "ab");
  std::free(joined);

  // The wide join takes and answers bytes, not characters: 8 + 4 = 12 for three 4-byte characters,
  // again without the terminator.
  wchar_t* wide = OrbConcatUnicode(L"ab", 8, L"c", 4, total);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(total, 12);
  EXPECT_EQ(std::wcscmp(wide, L"abc"), 0);
  std::free(wide);
}

}  // namespace orbtest
