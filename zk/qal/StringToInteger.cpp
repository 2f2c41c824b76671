#include "zk/qal/CharacterAttributes.h"
#include "zk/qal/Exception.h"
#include "zk/qal/IntegerText.h"

namespace zk::qal::osdep {

namespace {

[[noreturn]] void Fail(int32_t line) { exception::ThrowAt<exception::UnableToConvert>(ZK_QAL_SOURCE_NAME, line); }

// The value of c as a digit, or 36 and above when it is not a digit of any
// base.
template <class C>
uint32_t DigitValue(const CharacterAttributes<C>& classes, C c) {
  if (classes.isDigit(c)) return static_cast<uint32_t>(c - C('0'));
  if (!classes.isAlnum(c)) return 36;
  const int64_t value = static_cast<int64_t>(classes.toUpper(c)) - 55;
  return value < 10 || value > 35 ? 36 : static_cast<uint32_t>(value);
}

struct Parsed {
  uint64_t value;
  bool negative;
};

// Steps through [p, end) and accumulates within `max` (the unsigned range of
// the target width). Reads nothing at or beyond `end`.
template <class C>
Parsed Accumulate(const C* p, const C* end, uint32_t base, NumberSyntax syntax, uint64_t max) {
  if (base < 2 || base > 36) Fail(kParseBaseLine);
  // Made once: a classic-locale lookup per parse would cost more than the parse.
  static const CharacterAttributes<C> classes;
  const bool strict = syntax == NumberSyntax::kStrict;

  Parsed result{0, false};
  if (!strict) {
    while (p != end && classes.isSpace(*p)) ++p;
  }
  if (p != end && (*p == C('-') || *p == C('+'))) {
    result.negative = *p == C('-');
    ++p;
  }
  if (base == 16 && end - p >= 3 && p[0] == C('0') && classes.toUpper(p[1]) == C('X')) p += 2;
  if (p == end) {
    if (strict) Fail(kNoDigitsLine);
    return result;
  }
  const uint64_t productLimit = max / base;
  for (; p != end; ++p) {
    const uint32_t digit = DigitValue(classes, *p);
    if (digit >= base) {
      if (strict) Fail(kTrailingLine);
      break;
    }
    if (result.value > productLimit) Fail(kProductLine);
    const uint64_t product = result.value * base;
    if (product > max - digit) Fail(kSumLine);
    result.value = product + digit;
  }
  return result;
}

template <class T, class C>
T Parse(const C* begin, const C* end, uint32_t base, NumberSyntax syntax) {
  using U = std::make_unsigned_t<T>;
  const Parsed parsed = Accumulate(begin, end, base, syntax, static_cast<U>(~U(0)));
  const U magnitude = static_cast<U>(parsed.value);
  if (base != 10 || !parsed.negative) {
    const T result = static_cast<T>(magnitude);
    if constexpr (std::is_signed_v<T>) {
      if (base == 10 && result < 0) Fail(kSignedRangeLine);
    }
    return result;
  }
  const T result = static_cast<T>(static_cast<U>(U(0) - magnitude));
  if constexpr (std::is_signed_v<T>) {
    // "-0" is zero; any other negative text must give a negative result.
    if (magnitude != 0 && result >= 0) Fail(kSignedRangeLine);
  }
  return result;
}

}  // namespace

template <class T>
T StringToInteger(const ANSIString& text, uint32_t base, NumberSyntax syntax) {
  return Parse<T>(text.begin(), text.end(), base, syntax);
}

template <class T>
T StringToInteger(const String& text, uint32_t base, NumberSyntax syntax) {
  return Parse<T>(text.begin(), text.end(), base, syntax);
}

#define ZK_QAL_INSTANTIATE(T)                                                   \
  template T StringToInteger<T>(const ANSIString&, uint32_t, NumberSyntax);     \
  template T StringToInteger<T>(const String&, uint32_t, NumberSyntax);
ZK_QAL_INSTANTIATE(uint8_t)
ZK_QAL_INSTANTIATE(uint16_t)
ZK_QAL_INSTANTIATE(uint32_t)
ZK_QAL_INSTANTIATE(uint64_t)
ZK_QAL_INSTANTIATE(int8_t)
ZK_QAL_INSTANTIATE(int16_t)
ZK_QAL_INSTANTIATE(int32_t)
ZK_QAL_INSTANTIATE(int64_t)
#undef ZK_QAL_INSTANTIATE

}  // namespace zk::qal::osdep
