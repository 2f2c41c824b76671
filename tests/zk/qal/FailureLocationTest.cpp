// Callers and logs know the base library's failures by the location they
// record: the bare name of the source file (no directory, no extension) and a
// fixed line. One table of every such failure of the strings, checked
// integers, text conversions, buffers and number and GUID texts.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "zk/qal/AbsTime.h"
#include "zk/qal/AutoBuffer.h"
#include "zk/qal/CharacterAttributes.h"
#include "zk/qal/Exception.h"
#include "zk/qal/Guid.h"
#include "zk/qal/IConv.h"
#include "zk/qal/IntegerText.h"
#include "zk/qal/NumericCast.h"
#include "zk/qal/SafeInteger.h"
#include "zk/qal/String.h"
#include "zk/qal/Tokenizer.h"
#include "zk/qal/Utf8.h"
#include "zk/qal/osdep/AbsTimeToString.h"

namespace zk::qal {
namespace {

// One failure and the location it must record. run triggers the failure with input of its own, so
// entries do not depend on their order; what labels the entry in test output. A line of 0 means
// that just the file name is compared.
struct Site {
  const char* what;
  std::function<void()> run;
  const char* file;
  int32_t line;
};

// Decodes from a terminated string without passing a length, so the terminating zero is what ends
// a sequence that is cut short: after E2 82 the decoder meets 00, which is no continuation byte.
// The overlong entries spell a small value in too many bytes; C0 80, for instance, would be code
// point 0 in two.
void Decode(const char* bytes) {
  uint32_t codePoint = 0;
  DecodeUtf8(codePoint, bytes);
}

// Several entries differ by just one step of the same routine, and the line shows which step
// refused. Reading "260" as uint8_t fails in the multiplication, since 26 * 10 exceeds 255. "256"
// gets through it with 25 * 10 = 250 and fails when 6 is added. "128" as int8_t is a valid
// unsigned value and fails at the later signed range check. For the strings of length 3, position
// 4 is the first one beyond the end position 3.
const Site kSites[] = {
    // Strings.
    {"substring beyond the end", [] { String(L"abc").substr(4); }, "StringBase", 699},
    {"compareNoCase from beyond the end", [] { String(L"abc").compareNoCase(4, 1, L"a"); }, "StringBase", 699},
    {"copy from beyond the end", [] { wchar_t out[2]; String(L"abc").copy(out, 1, 4); }, "StringBase", 1183},
    {"erase beyond the end", [] { String(L"abc").erase(4, 0); }, "StringBase", 1355},
    {"replace beyond the end", [] { String(L"abc").replace(4, 0, String(L"x")); }, "StringBase", 1391},
    {"replace from beyond the other's end", [] { String(L"abc").replace(0, 0, String(L"x"), 2); },
     "StringBase", 1391},
    {"narrow form without its terminator",
     [] {
       // The count of 3 is met by three characters, but the input ends where the terminator should
       // follow.
       const uint8_t form[] = {3, 0, 0, 0, 'a', 'b', 'c'};
       const uint8_t* cursor = form;
       ANSIString().deserialize(cursor, form + sizeof form);
     },
     "StringBase", 1660},
    // Checked integers.
    {"sum", [] { SafeInteger::add(0xFFFFFFFFu, 1u); }, "SafeInteger", 125},
    {"product", [] { SafeInteger::multiply(0x40000000u, 4u); }, "SafeInteger", 163},
    {"negative count", [] { SafeInteger s(-1); (void)s; }, "SafeInteger", 194},
    {"negative made unsigned", [] { NumericCast<uint32_t>(-1); }, "NumericCast", 92},
    {"too large made signed", [] { NumericCast<int32_t>(0x80000000u); }, "NumericCast", 112},
    // Character sets.
    {"unknown encoding", [] { delete[] osdep::IConv::WideToMultiByte(L"a", "no-such-encoding"); }, "IConv", 71},
    {"negative UTF-16LE range",
     [] {
       // The distance of -2 is refused when it is made unsigned, so the recorded file is
       // NumericCast although the call went to IConv.
       const char bytes[2] = {};
       osdep::IConv::Utf16LEToWide(bytes + 2, bytes);
     },
     "NumericCast", 92},
    // UTF-8.
    {"overlong two-byte form", [] { Decode("\xC0\x80"); }, "Utf8Decode", 61},
    {"stray continuation byte", [] { Decode("\x80"); }, "Utf8Decode", 61},
    {"overlong three-byte form", [] { Decode("\xE0\x80\x80"); }, "Utf8Decode", 75},
    {"three-byte form cut short", [] { Decode("\xE2\x82"); }, "Utf8Decode", 75},
    {"overlong four-byte form", [] { Decode("\xF0\x80\x80\x80"); }, "Utf8Decode", 94},
    {"overlong five-byte form", [] { Decode("\xF8\x80\x80\x80\x80"); }, "Utf8Decode", 115},
    {"overlong six-byte form", [] { Decode("\xFC\x80\x80\x80\x80\x80"); }, "Utf8Decode", 136},
    {"0xFE lead", [] { Decode("\xFE"); }, "Utf8Decode", 150},
    {"next code point cut by the end",
     [] {
       // The third byte of the sequence is present in the array but lies past the end that is
       // passed, so the decoder must heed the end and not the bytes it finds there.
       const char bytes[] = "\xE2\x82\xAC";
       uint32_t codePoint = 0;
       NextUtf8CodePoint(bytes, bytes + 2, codePoint);
     },
     "Utf8Decode", 322},
    {"count of a cut sequence",
     [] {
       // The complete character 'a' comes first, so counting has to fail at the second character
       // and not at the start.
       const char bytes[] = "a\xE2\x82";
       Utf8CharCount(bytes, bytes + 3);
     },
     "Utf8Decode", 171},
    {"decoding without output",
     [] {
       // One character waits but the output range is empty and null, which fails at a different
       // line from an output that exists and is too small.
       const char* cursor = "a";
       Utf8ToWide(cursor, cursor + 1, nullptr, nullptr);
     },
     "Utf8Decode", 272},
    {"strict decoding into too small an output",
     [] {
       // The 'a' fits and the 'b' does not. In strict mode the lack of room is an error instead of
       // a quiet end.
       const char* cursor = "ab";
       wchar_t out[1];
       Utf8ToWide(cursor, cursor + 2, out, out + 1, Utf8Fit::kStrict);
     },
     "Utf8Decode", 298},
    {"encoding without output",
     [] {
       // The encoder gets the same empty, null output as the decoder above and reports it at its
       // own line.
       const wchar_t* cursor = L"a";
       WideToUtf8(cursor, cursor + 1, nullptr, nullptr);
     },
     "Utf8Encode", 230},
    {"strict encoding into too small an output",
     [] {
       // U+20AC takes three bytes in UTF-8 and the output offers two, so a single character
       // already fails to fit.
       const wchar_t* cursor = L"\u20AC";
       char out[2];
       WideToUtf8(cursor, cursor + 1, out, out + 2, Utf8Fit::kStrict);
     },
     "Utf8Encode", 262},
    // Byte buffers.
    {"ring too small to write",
     [] {
       // Three bytes of content plus the 4-byte count need 7 bytes, one more than the ring has.
       uint8_t ring[6] = {};
       uint8_t* cursor = ring;
       AutoBuffer("abc", 3).serialize(ring, ring + 6, cursor);
     },
     "AutoBuffer", 508},
    {"ring too small for a count",
     [] {
       // The count alone takes 4 bytes, so a 3-byte ring is refused before a count can be read.
       const uint8_t ring[3] = {};
       const uint8_t* cursor = ring;
       AutoBuffer().deserialize(ring, ring + 3, cursor);
     },
     "AutoBuffer", 583},
    {"ring smaller than the form",
     [] {
       // The count is complete and claims 9 bytes, so the form would take 13 in a ring of 5.
       const uint8_t ring[5] = {9, 0, 0, 0, 1};
       const uint8_t* cursor = ring;
       AutoBuffer().deserialize(ring, ring + 5, cursor);
     },
     "AutoBuffer", 551},
    // GUID, number and time texts.
    {"GUID text of the wrong length", [] { Guid().parse(String(L"{}")); }, "Guid", 228},
    {"GUID text of the wrong form",
     [] { Guid().parse(String(L"{5DCB1616-8ADE-4496-8D70-895D84034A1g}")); }, "Guid", 251},
    {"digit table with base 37", [] { osdep::IntegerToString(uint32_t{1}, 37); }, "IntegerToString", 33},
    {"base 0", [] { osdep::IntegerToString(uint32_t{1}, 0); }, "IntegerToString", 53},
    {"parse in base 1", [] { osdep::StringToInteger<uint8_t>(ANSIString("1"), 1); }, "StringToInteger", 88},
    {"product too large", [] { osdep::StringToInteger<uint8_t>(ANSIString("260"), 10); }, "StringToInteger", 110},
    {"sum too large", [] { osdep::StringToInteger<uint8_t>(ANSIString("256"), 10); }, "StringToInteger", 113},
    {"trailing text", [] { osdep::StringToInteger<uint8_t>(ANSIString("12ab"), 10); }, "StringToInteger", 120},
    {"no digits", [] { osdep::StringToInteger<uint8_t>(ANSIString(""), 10); }, "StringToInteger", 127},
    {"outside the signed range", [] { osdep::StringToInteger<int8_t>(ANSIString("128"), 10); },
     "StringToInteger", 154},
    {"unknown locale name", [] { osdep::CharacterAttributes<char> c("no-such-locale"); }, "CharacterAttributes", 110},
    {"seven fraction digits",
     [] { osdep::AbsTimeToString(AbsTime(), L"%Y", L"%S", 7, 0, false, nullptr, 0); },
     "AbsTimeToString", 558},
    // A failure the library gives no fixed line still records its bare file name.
    {"no more tokens", [] { Tokenizer(ANSIString(""), ANSIString(","), false).nextToken(); }, "Tokenizer", 0},
};

// Runs the whole table in one test. Catching by the common base class lets entries throw different
// exception types, since the location is what matters here and not the type.
TEST(FailureLocationTest, EveryFailureRecordsItsBareFileAndLine) {
  for (const Site& site : kSites) {
    // Adds the entry's label to failures reported below, which would otherwise not tell which row
    // they belong to.
    SCOPED_TRACE(site.what);
    try {
      site.run();
      // Records the failure and goes on, so one silent entry does not hide the results of later
      // rows.
      ADD_FAILURE() << "nothing thrown";
    } catch (const exception::Exception& e) {
      // A missing file name ends the test at this row, unlike the checks below, which let the loop
      // continue.
      ASSERT_NE(e.file(), nullptr);
      EXPECT_STREQ(e.file(), site.file);
      if (site.line != 0) {
        EXPECT_EQ(e.line(), site.line);
      }
    }
  }
}

}  // namespace
}  // namespace zk::qal
