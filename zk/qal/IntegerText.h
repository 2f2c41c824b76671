#pragma once
// Integers as text and text as integers, in any base from 2 to 36, with exact
// overflow and syntax rules and without the C library's locale-dependent
// formatting. Digits are "0".."9" then "A".."Z"; output is upper case.
// Parsing classifies characters through the classic "C" locale, never the
// process locale.
//
// Every failure throws exception::UnableToConvert stamped with a fixed line
// per rule (the k...Line constants below), kept stable so that the line alone
// tells which rule failed.
#include <concepts>
#include <cstdint>
#include <type_traits>

#include "zk/qal/String.h"

namespace zk::qal::osdep {

// Lines recorded by IntegerToString.
inline constexpr int32_t kBadDigitLine = 33;   // base outside 2..36 (or digit not below it)
inline constexpr int32_t kZeroBaseLine = 53;   // base 0
inline constexpr int32_t kNoRoomLine = 64;     // digit buffer exhausted (unreachable for base >= 2)

// Lines recorded by StringToInteger.
inline constexpr int32_t kParseBaseLine = 88;       // base outside 2..36
inline constexpr int32_t kProductLine = 110;        // value x base exceeds the width
inline constexpr int32_t kSumLine = 113;            // value x base + digit exceeds the width
inline constexpr int32_t kTrailingLine = 120;       // strict: a non-digit follows the digits
inline constexpr int32_t kNoDigitsLine = 127;       // strict: no digit at all
inline constexpr int32_t kSignedRangeLine = 154;    // signed, base 10: outside the signed range

// The digits of the value, most significant first, no sign or prefix. Signed
// values are written with "-" and their magnitude in base 10 only; in other
// bases as the bit pattern of their own width (-1 as int16_t in base 16 is
// "FFFF").
String IntegerToString(uint8_t value, uint32_t base);
String IntegerToString(uint16_t value, uint32_t base);
String IntegerToString(uint32_t value, uint32_t base);
String IntegerToString(uint64_t value, uint32_t base);
String IntegerToString(int8_t value, uint32_t base);
String IntegerToString(int16_t value, uint32_t base);
String IntegerToString(int32_t value, uint32_t base);
String IntegerToString(int64_t value, uint32_t base);

// The other integer types (char, long, long long, ...) forward to the
// fixed-width overload of the same width and signedness.
template <std::integral T>
  requires(!std::is_same_v<T, bool>)
String IntegerToString(T value, uint32_t base) {
  using Fixed = std::conditional_t<
      std::is_signed_v<T>,
      std::conditional_t<sizeof(T) == 1, int8_t,
                         std::conditional_t<sizeof(T) == 2, int16_t,
                                            std::conditional_t<sizeof(T) == 4, int32_t, int64_t>>>,
      std::conditional_t<sizeof(T) == 1, uint8_t,
                         std::conditional_t<sizeof(T) == 2, uint16_t,
                                            std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>>;
  static_assert(sizeof(Fixed) == sizeof(T));
  return IntegerToString(static_cast<Fixed>(value), base);
}

// How much of the text a parse demands.
//   kStrict: the whole text is an optional sign, an optional "0x" (base 16)
//            and at least one digit; nothing else.
//   kLenient: leading white space is skipped and the digits end at the first
//            character that is not one; no digit at all gives 0.
// Both forms throw for a bad base, for overflow of the width and, for signed
// targets in base 10, for a result outside the signed range.
enum class NumberSyntax { kStrict, kLenient };

// Reads an integer of type T (int8_t .. uint64_t) from the text. In base 10 a
// "-" negates (for unsigned targets modulo 2^width); in other bases it is
// skipped and the digits give the bit pattern of the width.
template <class T>
T StringToInteger(const ANSIString& text, uint32_t base, NumberSyntax syntax = NumberSyntax::kStrict);
template <class T>
T StringToInteger(const String& text, uint32_t base, NumberSyntax syntax = NumberSyntax::kStrict);

// Sets the process's LC_TIME category from the environment and answers the
// strftime format of the locale's date ("%x") or time ("%X").
String GetLocaleDateFormat();
String GetLocaleTimeFormat();

}  // namespace zk::qal::osdep
