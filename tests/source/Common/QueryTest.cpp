// Query records: the stream form, what reading keeps after a failure, and the
// text forms of client and database queries.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxQuery.h"
#include "support/GuidCompare.h"
#include "support/Lockdown.h"
#include "tests/source/Common/StreamBytes.h"
#include "tests/source/Common/ValueSamples.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace {

using cfxtest::Bytes;
using cfxtest::Hex;
using cfxtest::kSampleGuid;
using cfxtest::kSampleGuidHex;

// The braces zero the operand and the case flag, and the text cases rely on it: an I32 term
// without an operand set prints 0, and a string term holds a null pointer.
cfxQueryTerm Term(cfxAttributeID attribute, uint32_t type) {
  cfxQueryTerm term{};
  term.attribute = attribute;
  term.type = type;
  return term;
}

// The string is a block from cfxCopyString, and copying the term copies just the pointer. One
// query may take the term over, and clearing that query ends the life of the string.
cfxQueryTerm StringTerm(cfxAttributeID attribute, const wchar_t* text, int32_t caseSensitive) {
  cfxQueryTerm term = Term(attribute, cfxStringType);
  term.caseSensitive = caseSensitive;
  term.operand.string = cfxCopyString(text);
  return term;
}

// A query that owns a cfxAlloc copy of the terms.
cfxQuery Query(BOOL subclasses, cfxQueryOperator op, std::vector<cfxQueryTerm> terms) {
  // The count comes from the vector, so it agrees with the array. With no terms the early return
  // leaves terms null and allocates nothing.
  cfxQuery query{kSampleGuid, subclasses, op, static_cast<uint32_t>(terms.size()), nullptr};
  if (terms.empty()) return query;
  query.terms = static_cast<cfxQueryTerm*>(cfxAlloc(static_cast<int32_t>(terms.size() * sizeof(cfxQueryTerm))));
  // This copies terms member by member, string pointers included, so the query takes over the
  // strings that StringTerm made.
  for (size_t i = 0; i < terms.size(); ++i) query.terms[i] = terms[i];
  return query;
}

// One term of every kind.
cfxQuery FullQuery() {
  cfxQueryTerm i32 = Term(1, cfxI32Type), u32 = Term(2, cfxU32Type), f64 = Term(3, cfxF64Type);
  cfxQueryTerm guid = Term(7, cfxGuidType);
  i32.operand.i32 = -1;
  u32.operand.u32 = 7;
  f64.operand.f64 = 0.5;
  guid.operand.guid = kSampleGuid;
  // The value 5 for subclasses is deliberate: it is written as 5 but reads back as 1, which a
  // plain 1 could not show.
  return Query(5, 1, {i32, u32, f64, StringTerm(0x00040005, L"ab", 1), StringTerm(6, L"c", 0), guid,
                      Term(8, cfxBlobType)});
}

// Numbers are little-endian: version, class ID, subclasses, operator and a count of 7, then the
// terms. A term is its attribute, one type byte and its operand, so 0x00040005 becomes 05000400. A
// string operand is the case flag, the character count and two bytes per character; the blob term
// ends after its type byte. The parameter lets one layout serve both the written 5 and the 1 read
// back.
std::string FullQueryHex(const char* subclasses) {
  return std::string("01000000") + kSampleGuidHex + subclasses + "01000000 07000000" +
         "01000000 01 ffffffff" + "02000000 02 07000000" + "03000000 03 000000000000e03f" +
         "05000400 04 01000000 02000000 61006200" + "06000000 04 00000000 01000000 6300" + "07000000 06" +
         kSampleGuidHex + "08000000 07";
}

std::string Written(const cfxQuery& query) {
  CcfxOutputStream out;
  // EXPECT rather than ASSERT, since gtest's fatal assertions need a function that returns void.
  EXPECT_EQ(cfxMarshalQueryToStream(&query, &out), S_OK);
  return Hex(out);
}

std::wstring Text(const cfxQuery& query) {
  wchar_t* text = nullptr;
  EXPECT_EQ(cfxConvertQueryToString(&query, &text), S_OK);
  std::wstring copy = text == nullptr ? L"(null)" : text;
  cfxFree(text);
  return copy;
}

TEST(Queries, StreamFormReadsBackTermByTerm) {
  cfxQuery query = FullQuery();
  EXPECT_EQ(Written(query), Hex(FullQueryHex("05000000")));

  const auto bytes = Bytes(FullQueryHex("05000000"));
  CcfxInputStream in(bytes.size(), bytes.data());
  cfxQuery read{};
  ASSERT_EQ(cfxMarshalQueryFromStream(&in, &read), S_OK);
  EXPECT_EQ(in.Position(), bytes.size());
  EXPECT_EQ(read.subclasses, 1);  // any non-zero reads as 1
  EXPECT_EQ(Written(read), Hex(FullQueryHex("01000000")));
  // The texts agree although subclasses is 5 in one query and 1 in the other, because the text
  // form shows t for both.
  EXPECT_EQ(Text(read), Text(query));
  // Clearing resets the pointer and the count, so the same record can take the next read below.
  cfxClearQuery(&read);
  EXPECT_EQ(read.terms, nullptr);
  EXPECT_EQ(read.termCount, 0u);
  cfxClearQuery(&query);

  // Any non-zero case flag reads as 1.
  const auto flagged = Bytes(std::string("01000000") + kSampleGuidHex + "00000000 00000000 01000000" +
                             "05000000 04 07000000 00000000");
  CcfxInputStream flaggedIn(flagged.size(), flagged.data());
  ASSERT_EQ(cfxMarshalQueryFromStream(&flaggedIn, &read), S_OK);
  ASSERT_EQ(read.termCount, 1u);
  EXPECT_EQ(read.terms[0].caseSensitive, 1);
  // EXPECT_STREQ tells null from empty, so a character count of 0 has to give a real, empty
  // string.
  EXPECT_STREQ(read.terms[0].operand.string, L"");
  cfxClearQuery(&read);
}

TEST(Queries, AQueryWithoutTermsAndOneOfAnotherVersion) {
  const cfxQuery empty = Query(0, 0, {});
  const std::string emptyHex = std::string("01000000") + kSampleGuidHex + "00000000 00000000 00000000";
  EXPECT_EQ(Written(empty), Hex(emptyHex));
  const auto bytes = Bytes(emptyHex);
  CcfxInputStream in(bytes.size(), bytes.data());
  cfxQuery read{};
  // A stale count beside a null array shows that reading sets the count to 0 itself.
  read.termCount = 9;
  ASSERT_EQ(cfxMarshalQueryFromStream(&in, &read), S_OK);
  EXPECT_TRUE(zk::qal::GuidEquals(read.classID, kSampleGuid));
  EXPECT_EQ(read.termCount, 0u);
  EXPECT_EQ(read.terms, nullptr);

  // A version other than 1 reads as S_OK and leaves the record alone.
  const auto later = Bytes(std::string("02000000") + kSampleGuidHex + "01000000 01000000 00000000");
  CcfxInputStream laterIn(later.size(), later.data());
  cfxQuery untouched{};
  untouched.subclasses = 7;
  ASSERT_EQ(cfxMarshalQueryFromStream(&laterIn, &untouched), S_OK);
  // Just the four version bytes are consumed; the class ID and the three numbers after it stay
  // unread.
  EXPECT_EQ(laterIn.Position(), 4u);
  EXPECT_EQ(untouched.subclasses, 7);
  EXPECT_TRUE(zk::qal::GuidEquals(untouched.classID, kCfxNilID));
}

// A count the stream cannot back: the terms present are read, then the
// stream's failure; the record holds exactly the terms read.
TEST(Queries, ACountBeyondTheTermsPresentKeepsTheTermsRead) {
  zk::qal::osdep::NamedEvent lockdown(zk::qal::String(kLockdownEventName), true, false);
  // The bytes hold two whole terms and two bytes of a third attribute. A count of 3 is one too
  // many; ffffffff claims 4294967295 terms, far more than could be allocated up front.
  for (const char* count : {"03000000", "ffffffff"}) {
    SCOPED_TRACE(count);
    const auto bytes = Bytes(std::string("01000000") + kSampleGuidHex + "00000000 00000000" + count +
                             "05000000 04 01000000 01000000 6100" + "06000000 01 02000000" + "0700");
    CcfxInputStream in(bytes.size(), bytes.data());
    cfxQuery read{};
    EXPECT_EQ(cfxMarshalQueryFromStream(&in, &read), E_FAIL);
    ASSERT_EQ(read.termCount, 2u);
    EXPECT_STREQ(read.terms[0].operand.string, L"a");
    EXPECT_EQ(read.terms[1].operand.i32, 2);
    EXPECT_FALSE(lockdown.isSet());
    // The record owns the two terms even though the read returned E_FAIL, so a caller has to clear
    // it after a failure too.
    cfxClearQuery(&read);
  }
}

TEST(Queries, TextForms) {
  const GUID c = {0xC, 0, 0, {}};
  struct Case {
    const char* name;
    cfxQuery query;
    const wchar_t* text;
  };
  cfxQueryTerm guidTerm = Term(9, cfxGuidType);
  guidTerm.operand.guid = c;
  cfxQueryTerm f64 = Term(3, cfxF64Type);
  f64.operand.f64 = 1e100;
  cfxQueryTerm u32 = Term(2, cfxU32Type);
  // This is above the largest int32_t, 2147483647, so a signed conversion would print -294967296.
  u32.operand.u32 = 4000000000u;
  // After the class ID come t or f for subclasses, a or o for the operator, then attribute=value
  // pairs, with ~ before a string compared exactly. Attributes print as signed numbers: 0x80010002
  // is 2147549186, and less 4294967296 that gives -2147418110.
  const Case cases[] = {
      {"exact string term", Query(1, 0, {StringTerm(5, L"abc", 1)}), L",t,a,5=~abc"},
      {"case-insensitive string term", Query(1, 0, {StringTerm(5, L"abc", 0)}), L",t,a,5=abc"},
      {"no terms", Query(0, 3, {}), L",f,o"},
      {"attribute of a high data type prints negative", Query(0, 0, {Term(0x80010002, cfxI32Type)}),
       L",f,a,-2147418110=0"},
      {"a term of another type has no operand", Query(0, 0, {Term(8, cfxBlobType), Term(4, cfxStringType)}),
       L",f,a,8=,4="},
      {"numbers and GUIDs", Query(0, 0, {u32, f64, guidTerm}),
       L",f,a,2=4000000000,3=1e+100,9={0000000C-0000-0000-0000-000000000000}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy shares its terms with the const case. Clearing the copy frees them, so the case's
    // own pointer must not be used afterwards.
    cfxQuery query = c.query;
    EXPECT_EQ(Text(query), std::wstring(L"{00112233-4455-6677-8899-AABBCCDDEEFF}") + c.text);
    // The orb query borrows the same term array and is not cleared itself; its leading 20 prints
    // where the class ID stood.
    cfxOrbQuery orb{20, query.subclasses, query.op, query.termCount, query.terms};
    wchar_t* text = nullptr;
    ASSERT_EQ(cfxConvertOrbQueryToString(&orb, &text), S_OK);
    EXPECT_EQ(std::wstring(text), std::wstring(L"20") + c.text);
    cfxFree(text);
    cfxClearQuery(&query);
  }

  // An address that is not dereferenced, just compared, to show that the failing call wrote
  // nothing to its output.
  wchar_t* untouched = reinterpret_cast<wchar_t*>(0x10);
  const cfxQuery none = Query(0, 0, {});
  EXPECT_EQ(cfxConvertQueryToString(&none, nullptr), E_POINTER);
  EXPECT_EQ(cfxConvertQueryToString(nullptr, &untouched), E_POINTER);
  const cfxOrbQuery orb{};
  EXPECT_EQ(cfxConvertOrbQueryToString(&orb, nullptr), E_POINTER);
  EXPECT_EQ(untouched, reinterpret_cast<wchar_t*>(0x10));
}

// Terms far longer than the first buffer allows for: the text grows and
// nothing is lost.
TEST(Queries, LongTermsGrowTheText) {
  // Different letters and lengths make a lost, repeated or misplaced piece show up in the
  // comparison.
  const std::wstring long1(1000, L'x'), long2(3000, L'y');
  cfxQuery query = Query(0, 0, {StringTerm(1, long1.c_str(), 0), StringTerm(2, long2.c_str(), 1)});
  EXPECT_EQ(Text(query), L"{00112233-4455-6677-8899-AABBCCDDEEFF},f,a,1=" + long1 + L",2=~" + long2);
  cfxClearQuery(&query);
}

}  // namespace
