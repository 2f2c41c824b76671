/*
 * Writes integers as digit text and hands out the locale's date and time formats. Signed overloads
 * first reduce the value to an unsigned bit pattern or magnitude; signed and unsigned alike then
 * go through one digit loop that fills a local buffer from its end. Failed checks throw through
 * one helper, each with its own line constant.
 */
#include <clocale>

#include "zk/qal/Exception.h"
#include "zk/qal/IntegerText.h"

namespace zk::qal::osdep {

namespace {

constexpr wchar_t kDigits[] = L"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

[[noreturn]] void Fail(int32_t line) { exception::ThrowAt<exception::UnableToConvert>(ZK_QAL_SOURCE_NAME, line); }

wchar_t Digit(uint64_t value, uint32_t base) {
  // Base 1 and bases above 36 pass the caller's zero check and are refused here at the first
  // digit.
  if (base < 2 || base > 36 || value >= base) Fail(kBadDigitLine);
  return kDigits[value];
}

// Digits of an unsigned value of `bits` width; one buffer slot per bit.
String UnsignedToString(uint64_t value, uint32_t base, uint32_t bits) {
  // Must precede the loop, where value % 0 would be undefined.
  if (base == 0) Fail(kZeroBaseLine);
  wchar_t buffer[64];
  wchar_t* const bufferEnd = buffer + bits;
  wchar_t* first = bufferEnd;
  // Runs once even for 0, which gives "0"; 254 in base 16 stores E, then F before it.
  do {
    if (first == buffer) Fail(kNoRoomLine);
    *--first = Digit(value % base, base);
    value /= base;
  } while (value != 0);
  return String(first, static_cast<uint32_t>(bufferEnd - first));
}

template <class S>
String SignedToString(S value, uint32_t base) {
  using U = std::make_unsigned_t<S>;
  const U pattern = static_cast<U>(value);
  if (base != 10 || value >= 0) return UnsignedToString(pattern, base, sizeof(S) * 8);
  // For int8_t -128 the pattern is 0x80 and 0 - 0x80 is 0x80 again, so the text is "-128".
  const U magnitude = static_cast<U>(U(0) - pattern);  // exact for the most negative value
  String text(L"-");
  text += UnsignedToString(magnitude, base, sizeof(S) * 8);
  return text;
}

String LocaleFormat(const wchar_t* format) {
  std::setlocale(LC_TIME, "");
  return String(format);
}

}  // namespace

String IntegerToString(uint8_t value, uint32_t base) { return UnsignedToString(value, base, 8); }
String IntegerToString(uint16_t value, uint32_t base) { return UnsignedToString(value, base, 16); }
String IntegerToString(uint32_t value, uint32_t base) { return UnsignedToString(value, base, 32); }
String IntegerToString(uint64_t value, uint32_t base) { return UnsignedToString(value, base, 64); }
String IntegerToString(int8_t value, uint32_t base) { return SignedToString(value, base); }
String IntegerToString(int16_t value, uint32_t base) { return SignedToString(value, base); }
String IntegerToString(int32_t value, uint32_t base) { return SignedToString(value, base); }
String IntegerToString(int64_t value, uint32_t base) { return SignedToString(value, base); }

String GetLocaleDateFormat() { return LocaleFormat(L"%x"); }
String GetLocaleTimeFormat() { return LocaleFormat(L"%X"); }

}  // namespace zk::qal::osdep
