// The value-conversion matrix as one table: (source type, value, target type) ->
// (result, exact output). Every target starts with a recognisable value, so a
// refused pair shows that it left the target untouched.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "objectdb/index/OrbOrder.h"
#include "objectdb/schema/OrbLongLong.h"
#include "objectdb/schema/OrbString.h"
#include "objectdb/schema/OrbType.h"
#include "objectdb/schema/OrbTypes.h"

namespace {

// A typed value in storage big enough for every form (texts up to 300 characters).
struct Value {
  uint8_t type = 0;
  // The array is zeroed, so a text copied in stays terminated. 300 wide characters of four bytes
  // plus the terminator take 1204 bytes, which fits; a longer text in the table may need more
  // room. An alignment of 16 covers the numbers, pointers and objects put here.
  alignas(16) unsigned char bytes[1280] = {};
  template <typename T>
  T& as() { return *reinterpret_cast<T*>(bytes); }
};

Value Bool(bool v) { Value x; x.type = kOrbBooleanType; x.as<uint8_t>() = v; return x; }
Value UShort(uint16_t v) { Value x; x.type = kOrbUShortType; x.as<uint16_t>() = v; return x; }
Value Short(int16_t v) { Value x; x.type = kOrbShortType; x.as<int16_t>() = v; return x; }
Value ULong(uint32_t v) { Value x; x.type = kOrbULongType; x.as<uint32_t>() = v; return x; }
Value Long(int32_t v) { Value x; x.type = kOrbLongType; x.as<int32_t>() = v; return x; }
// The two words join as high * 2^31 + low, so the low word carries 31 bits. 0x80000000 is
// therefore 1:0, and -5 is -1:0x7ffffffb, since -2147483648 + 2147483643 = -5.
Value LongLong(int32_t h, uint32_t l) { Value x; x.type = kOrbLongLongType; x.as<EOrbLongLong>() = EOrbLongLong(h, l); return x; }
Value Float(float v) { Value x; x.type = kOrbFloatType; x.as<float>() = v; return x; }
Value Double(double v) { Value x; x.type = kOrbDoubleType; x.as<double>() = v; return x; }
// The value is kept as a plain double, so this form differs from Double in the type code alone and
// Render prints both alike.
Value LongDouble(double v) { Value x = Double(v); x.type = kOrbLongDoubleType; return x; }
Value Str(const char* s) { Value x; x.type = kOrbStringType; std::strcpy(reinterpret_cast<char*>(x.bytes), s); return x; }
Value Native(const char* s) { Value x; x.type = kOrbNativeStringType; new (x.bytes) COrbString(s); return x; }
Value Wide(const wchar_t* s) { Value x; x.type = kOrbUnicodeType; std::wcscpy(&x.as<wchar_t>(), s); return x; }
// Render knows these two by address, not by content. A case that expects "held" must pass these
// constants; an equal literal written out in the table may have another address and would print
// "other".
const char* const kHeldText = "held 12";
const wchar_t* const kHeldWide = L"held 12";
// Just the address is stored, so the text must outlive the value. A null pointer is a legal source
// in the table: it counts as an empty text, or as no number.
Value StrPtr(const char* s) { Value x; x.type = kOrbStringPtrType; x.as<const char*>() = s; return x; }
Value WidePtr(const wchar_t* s) { Value x; x.type = kOrbUnicodePtrType; x.as<const wchar_t*>() = s; return x; }
Value Ptr(const void* p) { Value x; x.type = kOrbPointerType; x.as<const void*>() = p; return x; }
Value Order(std::initializer_list<uint32_t> tags) {
  Value x; x.type = kOrbOrderType;
  COrbOrder* order = new (x.bytes) COrbOrder;
  for (uint32_t tag : tags) order->addTag(tag);
  return x;
}
// The first 32 bytes get a pattern and the rest stay zero. Render looks at the same 32 bytes, so
// the two counts must change together.
Value Opaque(uint8_t type) { Value x; x.type = type; std::memset(x.bytes, 0x5A, 32); return x; }

// The starting value of a target of each type.
Value Sentinel(uint8_t type) {
  // The numbers print exactly and differ from the converted results in the table, so an unwanted
  // write shows. Rows where a text holds no number name these values as their expected output, as
  // "abc" to Long expects -777; changing a value here means changing those rows.
  switch (type) {
    // Bool can store just 0 or 1, and either may be a right answer, so the byte is overwritten
    // with 0x77, which prints as 119.
    case kOrbBooleanType: { Value x = Bool(false); x.as<uint8_t>() = 0x77; return x; }
    case kOrbUShortType: return UShort(777);
    case kOrbShortType: return Short(-777);
    case kOrbULongType: return ULong(777);
    case kOrbLongType: return Long(-777);
    case kOrbLongLongType: return LongLong(7, 7);
    case kOrbFloatType: return Float(7.5f);
    case kOrbDoubleType: return Double(7.25);
    case kOrbLongDoubleType: return LongDouble(7.125);
    case kOrbStringType: return Str("untouched");
    case kOrbNativeStringType: return Native("untouched");
    case kOrbUnicodeType: return Wide(L"untouched");
    // A pointer target starts out null, so a refused pair must still print "null"; the accepted
    // pairs in the table expect "source" or "held", which cannot be mistaken for it.
    case kOrbPointerType: case kOrbStringPtrType: case kOrbUnicodePtrType: { Value x = Ptr(nullptr); x.type = type; return x; }
    case kOrbOrderType: return Order({0x11111111});
    default: return Opaque(type);
  }
}

// Turns a value into text that the table can state exactly. The source is passed along because a
// converted pointer may point into the source's bytes, and an address has no fixed value to
// compare with; it is named by where it points.
std::string Render(Value& v, const Value& source) {
  char buf[400];
  switch (v.type) {
    case kOrbBooleanType: std::snprintf(buf, sizeof buf, "%u", unsigned(v.as<uint8_t>())); break;
    case kOrbUShortType: std::snprintf(buf, sizeof buf, "%u", unsigned(v.as<uint16_t>())); break;
    case kOrbShortType: std::snprintf(buf, sizeof buf, "%d", int(v.as<int16_t>())); break;
    case kOrbULongType: std::snprintf(buf, sizeof buf, "%u", unsigned(v.as<uint32_t>())); break;
    case kOrbLongType: std::snprintf(buf, sizeof buf, "%d", int(v.as<int32_t>())); break;
    // With %#x a zero prints without its prefix, which is why the table says "1:0" but "0:0x1".
    case kOrbLongLongType: std::snprintf(buf, sizeof buf, "%d:%#x", int(v.as<EOrbLongLong>().fHigh), unsigned(v.as<EOrbLongLong>().fLow)); break;
    // Nine significant digits tell any two floats apart, and seventeen any two doubles, so a
    // rounding slip shows: 0.1 stored as a float prints as 0.100000001, not 0.1.
    case kOrbFloatType: std::snprintf(buf, sizeof buf, "%.9g", double(v.as<float>())); break;
    case kOrbDoubleType: case kOrbLongDoubleType: std::snprintf(buf, sizeof buf, "%.17g", v.as<double>()); break;
    case kOrbStringType: return "'" + std::string(reinterpret_cast<char*>(v.bytes)) + "'";
    case kOrbNativeStringType: return "'" + std::string(v.as<COrbString>().c_str()) + "'";
    case kOrbUnicodeType: {
      std::string out = "L'";
      for (const wchar_t* w = &v.as<wchar_t>(); *w; ++w) out += *w < 0x80 ? char(*w) : '?';
      return out + "'";
    }
    case kOrbPointerType: case kOrbStringPtrType: case kOrbUnicodePtrType: {
      const void* p = v.as<const void*>();
      if (p == nullptr) return "null";
      if (p == source.bytes) return "source";
      if (p == kHeldText || p == kHeldWide) return "held";
      return "other";
    }
    case kOrbOrderType: {
      COrbOrder& o = v.as<COrbOrder>();
      std::string out = "[";
      for (int i = 0; i < o.getCount(); ++i) { std::snprintf(buf, sizeof buf, i ? " %#x" : "%#x", o.getTag(i)); out += buf; }
      return out + "]";
    }
    default: {
      bool untouched = true;
      for (int i = 0; i < 32; ++i) untouched = untouched && v.bytes[i] == 0x5A;
      return untouched ? "untouched" : "changed";
    }
  }
  return buf;
}

struct Case {
  Value source;
  uint8_t target;
  // 1 means that the conversion was accepted, not that the target was written: a text without a
  // number answers 1 too. 0 means refused, and then the target must be unchanged.
  int result;
  const char* output;  // null: the target's starting value
};

constexpr uint8_t B = kOrbBooleanType, US = kOrbUShortType, S = kOrbShortType,
                  UL = kOrbULongType, L = kOrbLongType, LL = kOrbLongLongType,
                  F = kOrbFloatType, D = kOrbDoubleType, LD = kOrbLongDoubleType,
                  STR = kOrbStringType, NS = kOrbNativeStringType, U = kOrbUnicodeType,
                  P = kOrbPointerType, SP = kOrbStringPtrType, UP = kOrbUnicodePtrType,
                  ORD = kOrbOrderType;

}  // namespace

TEST(OrbConvert, Matrix) {
  // The text rows rest on UTF-8: there C3 A9 is one character of two bytes, FF starts no character
  // and a lone 0xD800 has no multibyte form. The setting holds for the whole process, so tests
  // that run later see it too.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  // NaN goes two ways in the table: as a Long it becomes 0, but as a Boolean it is 1, because NaN
  // is unequal to zero.
  const double nan = std::nan("");
  const std::string long300(300, 'x');
  // The results for floating point to a 16-bit type follow two steps: hold the number to the
  // 32-bit range, then keep the low 16 bits. So 70000.0 gives 70000 - 65536 = 4464, 40000.0 as a
  // Short gives -25536, and -1.0 as a UShort is held to 0. Integers are cut without clamping, so
  // 65537 becomes 1. The text "-1" wraps to 4294967295 as a ULong. As a Float, 16777217 becomes
  // 16777216, since a float has 24 bits of precision.
  const Case cases[] = {
      // Boolean source.
      {Bool(true), B, 1, "1"}, {Bool(true), US, 1, "1"}, {Bool(false), S, 1, "0"},
      {Bool(true), UL, 1, "1"}, {Bool(true), L, 1, "1"}, {Bool(true), LL, 1, "0:0x1"},
      {Bool(true), F, 1, "1"}, {Bool(true), D, 1, "1"}, {Bool(false), LD, 1, "0"},
      {Bool(true), STR, 1, "'TRUE'"}, {Bool(false), NS, 1, "'FALSE'"}, {Bool(true), U, 1, "L'TRUE'"},
      // 16-bit sources.
      {UShort(0), B, 1, "0"}, {UShort(65535), S, 1, "-1"}, {UShort(65535), L, 1, "65535"},
      {UShort(9), LL, 1, "0:0x9"}, {UShort(65535), F, 1, "65535"}, {UShort(65535), STR, 1, "'65535'"},
      {Short(-2), UL, 1, "4294967294"}, {Short(-2), US, 1, "65534"}, {Short(-2), L, 1, "-2"},
      {Short(-5), LL, 1, "-1:0x7ffffffb"}, {Short(-7), STR, 1, "'-7'"}, {Short(-7), U, 1, "L'-7'"},
      {Short(3), B, 1, "1"}, {Short(-3), D, 1, "-3"},
      // 32-bit sources.
      {Long(-1), US, 1, "65535"}, {Long(65537), S, 1, "1"}, {Long(-1), UL, 1, "4294967295"},
      {Long(-5), LL, 1, "-1:0x7ffffffb"}, {ULong(0x80000000u), LL, 1, "1:0"},
      {ULong(0xFFFFFFFFu), L, 1, "-1"}, {ULong(16777217u), F, 1, "16777216"},
      {ULong(4294967295u), D, 1, "4294967295"}, {Long(-2147483647 - 1), STR, 1, "'-2147483648'"},
      {ULong(4294967295u), NS, 1, "'4294967295'"}, {Long(0), B, 1, "0"},
      {Long(0x58C10000), ORD, 1, "[0x58c10000]"},
      // 64-bit source: narrowing and refusals.
      {LongLong(0, 0), B, 1, "0"}, {LongLong(1, 0), B, 1, "1"}, {LongLong(0, 70000), US, 1, "4464"},
      {LongLong(0, 5), F, 1, "5"}, {LongLong(0, 0x7FFFFFFF), D, 1, "2147483647"},
      {LongLong(2, 0), D, 1, "2"}, {LongLong(0, 5), S, 1, "5"},
      {LongLong(0, 5), UL, 0, nullptr}, {LongLong(0, 5), L, 0, nullptr},
      {LongLong(2, 0), STR, 1, "'4294967296'"}, {LongLong(1, 0), U, 1, "L'2147483648'"},
      {LongLong(3, 4), LL, 1, "3:0x4"},
      // Floating point: toward zero, clamping, NaN.
      {Double(3.9), L, 1, "3"}, {Double(-3.9), L, 1, "-3"}, {Double(1e10), L, 1, "2147483647"},
      {Double(-1e10), L, 1, "-2147483648"}, {Double(nan), L, 1, "0"}, {Double(70000.0), US, 1, "4464"},
      {Double(-1.0), UL, 1, "0"}, {Double(1e10), UL, 1, "4294967295"}, {Double(40000.0), S, 1, "-25536"},
      {Double(-1.0), US, 1, "0"}, {Double(nan), B, 1, "1"}, {Double(0.0), B, 1, "0"},
      {Double(0.1), F, 1, "0.100000001"}, {Float(1.5f), D, 1, "1.5"}, {Float(1.5f), STR, 1, "'1.500000e+00'"},
      {Double(-2.5), NS, 1, "'-2.500000e+00'"}, {LongDouble(0.25), U, 1, "L'2.500000e-01'"},
      {Float(2.0f), LL, 0, nullptr}, {Double(2.0), LL, 0, nullptr}, {LongDouble(1.5), L, 1, "1"},
      // Texts to numbers: blanks, prefixes, ranges; no number answers 1 and leaves
      // the target as it was.
      {Str(" 42abc"), L, 1, "42"}, {Str("abc"), L, 1, "-777"}, {Str(""), UL, 1, "777"},
      {Str("abc"), US, 1, "777"}, {Native("-"), S, 1, "-777"}, {StrPtr(nullptr), L, 1, "-777"},
      {Wide(L"zz"), UL, 1, "777"}, {WidePtr(L" "), F, 1, "7.5"}, {Str("abc"), D, 1, "7.25"},
      {Str("abc"), LL, 1, "7:0x7"}, {Str("-5"), LL, 0, nullptr},
      {Str("-1"), UL, 1, "4294967295"}, {Str("99999999999"), L, 1, "2147483647"},
      {Str("-99999999999"), L, 1, "-2147483648"}, {Str("70000"), US, 1, "4464"},
      {Str("-2"), S, 1, "-2"}, {Str("1.5e2"), D, 1, "150"}, {Str("x"), F, 1, "7.5"},
      {Str("2147483648"), LL, 1, "1:0"}, {Str("4294967296"), LL, 1, "2:0"},
      {Native("  17"), L, 1, "17"}, {StrPtr(" 8"), US, 1, "8"}, {Wide(L"123"), UL, 1, "123"},
      {WidePtr(L"-9"), S, 1, "-9"}, {Wide(L"2.5"), LD, 1, "2.5"}, {Wide(L"4294967296"), LL, 1, "2:0"},
      // True texts.
      {Str("True"), B, 1, "0"}, {Str("t"), B, 1, "1"}, {Str("TRUE"), B, 1, "1"}, {Str("1"), B, 1, "1"},
      {Str(""), B, 1, "0"}, {StrPtr(nullptr), B, 1, "0"}, {Native("true"), B, 1, "1"},
      {Wide(L"T"), B, 1, "1"}, {Wide(L"yes"), B, 1, "0"}, {WidePtr(nullptr), B, 1, "0"},
      // Texts to texts.
      {Str("abc"), STR, 1, "'abc'"}, {StrPtr(nullptr), STR, 1, "''"}, {StrPtr("p"), NS, 1, "'p'"},
      {Str(long300.c_str()), NS, 1, nullptr /* checked below */},
      {Native("nat"), STR, 1, "'nat'"}, {Wide(L"ab"), STR, 1, "'ab'"}, {WidePtr(nullptr), NS, 1, "''"},
      {Str("ab"), U, 1, "L'ab'"}, {StrPtr(nullptr), U, 1, "L''"}, {Native("n"), U, 1, "L'n'"},
      {Wide(L"wide"), U, 1, "L'wide'"}, {WidePtr(L"wp"), U, 1, "L'wp'"},
      {Str("caf\xC3\xA9"), U, 0, nullptr},  // a multibyte character is not one byte
      {Str("\xFF"), U, 0, nullptr},         // not a character at all
      {Wide(L"\xD800"), STR, 0, nullptr},   // no multibyte form
      // Addresses.
      {StrPtr(kHeldText), P, 1, "held"}, {WidePtr(kHeldWide), SP, 1, "held"}, {StrPtr(kHeldText), UP, 1, "held"},
      {Short(1), P, 1, "source"}, {Double(1), P, 1, "source"}, {Str("s"), P, 1, "source"},
      {Str("s"), UP, 1, "source"}, {Wide(L"w"), SP, 1, "source"}, {Native("n"), SP, 1, "source"},
      {Short(1), SP, 0, nullptr}, {Long(1), UP, 0, nullptr}, {Ptr(kHeldText), B, 1, "1"}, {Ptr(nullptr), B, 1, "0"},
      {Ptr(kHeldText), L, 0, nullptr}, {Ptr(kHeldText), STR, 0, nullptr},
      // Orders.
      {Order({0x58C10000, 0x5AC10000}), L, 1, "1489043456"}, {Order({}), L, 1, "12582912"},
      {Order({1}), UL, 0, nullptr}, {Order({1}), ORD, 0, nullptr}, {ULong(5), ORD, 0, nullptr},
      // Kinds that take part in no conversion, not even to themselves.
      {Opaque(kOrbCharType), kOrbCharType, 0, nullptr}, {Opaque(kOrbMarkType), kOrbMarkType, 0, nullptr},
      {Opaque(kOrbGuidType), kOrbGuidType, 0, nullptr}, {Opaque(kOrbListType), kOrbListType, 0, nullptr},
      {Opaque(kOrbKeyType), kOrbKeyType, 0, nullptr}, {Opaque(kOrbCharType), L, 0, nullptr},
      {Long(1), kOrbCharType, 0, nullptr}, {Long(1), kOrbMarkType, 0, nullptr}, {Opaque(kOrbMarkType), STR, 0, nullptr},
      {Opaque(kOrbNullType), B, 0, nullptr}, {Opaque(kOrbOddIDSwizzlerType), L, 0, nullptr},
  };
  for (const Case& c : cases) {
    // The case is const, while Render and as need a writable value, so a copy is converted. From
    // here on the copy is the source: a pointer result refers to its bytes, and Render must get
    // this same object.
    Value source = c.source;
    Value target = Sentinel(c.target);
    Value start = Sentinel(c.target);
    const int result = COrbType::Convert(source.type, source.bytes, c.target, target.bytes);
    SCOPED_TRACE(testing::Message() << "source type " << int(source.type) << " "
                                    << Render(source, source) << " -> target type " << int(c.target));
    EXPECT_EQ(result, c.result);
    // A null output with result 1 falls through both branches, so just the answer is checked. The
    // row with the 300-character text uses this; the next test covers its content.
    if (c.output != nullptr) {
      EXPECT_EQ(Render(target, source), c.output);
    } else if (c.result == 0) {
      EXPECT_EQ(Render(target, source), Render(start, source)) << "target touched";
    }
  }
}

// The 300 characters are cut to 254 and the call still answers 1, so a caller is not told of the
// loss by the result.
TEST(OrbConvert, NativeStringTargetsHoldAtMost254Characters) {
  const std::string text(300, 'x');
  COrbString out("untouched");
  EXPECT_EQ(COrbType::Convert(kOrbStringType, text.c_str(), kOrbNativeStringType, &out), 1);
  EXPECT_EQ(std::string(out.c_str()), std::string(254, 'x'));
}

// The last argument is the size of the field including its terminator. With 5, the text
// "-2147483647" keeps four characters, "-214", and the zero goes to field[4]; the '#' fill shows
// that field[5] stays as it was.
TEST(OrbConvert, FixedTextFieldsAreFilledAtMostToTheirLength) {
  char field[8];
  std::memset(field, '#', sizeof field);
  const int32_t value = -2147483647;
  EXPECT_EQ(COrbType::ConvertToText(kOrbLongType, &value, kOrbStringType, field, 5), 1);
  EXPECT_STREQ(field, "-214");
  EXPECT_EQ(field[5], '#') << "wrote past the field";

  // For wide text the length counts characters, not bytes: 3 leaves room for "ab" and the
  // terminator in wide[2].
  wchar_t wide[4] = {L'#', L'#', L'#', L'#'};
  EXPECT_EQ(COrbType::ConvertToText(kOrbStringType, "abcdef", kOrbUnicodeType, wide, 3), 1);
  EXPECT_EQ(std::wstring(wide), L"ab");
  EXPECT_EQ(wide[3], L'#');
  EXPECT_EQ(COrbType::ConvertToText(kOrbLongType, &value, kOrbLongType, field, 5), 0);
}
