/*
 * Parses and prints 32-bit integers and doubles as wide text, and upper-cases text in place. Both
 * integer parsers take sign and size from Magnitude and then apply their own limits. The printers
 * format into a local narrow buffer and pass it to cfxWidenToAlloc, which returns null instead of
 * letting an exception out.
 */
#include "source/Common/cfxNumberText.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cwchar>
#include <cwctype>

#include "source/Common/cfxMemory.h"
#include "zk/qal/String.h"

namespace {

// The magnitude of a leading decimal number, capped just above 2^32 so that it
// never overflows; `negative` tells its sign.
uint64_t Magnitude(const wchar_t* text, bool& negative) {
  negative = false;
  if (text == nullptr) return 0;
  while (std::iswspace(static_cast<wint_t>(*text))) ++text;
  if (*text == L'+' || *text == L'-') negative = *text++ == L'-';
  constexpr uint64_t kCap = uint64_t{1} << 33;
  uint64_t magnitude = 0;
  // Once the value reaches 2^33, further digits are skipped but not added. The result stays below
  // 10 * 2^33, far from 64-bit overflow yet above both 32-bit limits, so the callers still
  // recognise it as out of range.
  for (; *text >= L'0' && *text <= L'9'; ++text)
    if (magnitude < kCap) magnitude = magnitude * 10 + static_cast<uint64_t>(*text - L'0');
  return magnitude;
}

}  // namespace

wchar_t* cfxWidenToAlloc(const char* text) {
  try {
    const zk::qal::String wide(text);
    return cfxCopyString(wide.c_str());
  } catch (...) {
    return nullptr;
  }
}

extern "C" {

int32_t cfxI32FromString(const wchar_t* text) {
  bool negative = false;
  const uint64_t magnitude = Magnitude(text, negative);
  // 2147483648 is handled apart because it does not fit a positive int32_t, although its negative
  // does.
  if (negative) return magnitude >= uint64_t{1} << 31 ? INT32_MIN : -static_cast<int32_t>(magnitude);
  return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

uint32_t cfxU32FromString(const wchar_t* text) {
  bool negative = false;
  const uint64_t magnitude = Magnitude(text, negative);
  // The size is tested before the sign, so -4294967296 also gives UINT32_MAX, while -2 wraps to
  // 4294967294.
  if (magnitude > UINT32_MAX) return UINT32_MAX;
  const uint32_t value = static_cast<uint32_t>(magnitude);
  return negative ? 0u - value : value;
}

double cfxF64FromString(const wchar_t* text) { return text == nullptr ? 0.0 : std::wcstod(text, nullptr); }

wchar_t* cfxI32ToString(int32_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId32, value);
  return cfxWidenToAlloc(text);
}

wchar_t* cfxU32ToString(uint32_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu32, value);
  return cfxWidenToAlloc(text);
}

wchar_t* cfxF64ToString(double value) {
  char text[64];
  // Fifteen significant digits hide binary rounding, so 0.1 + 0.2 prints as 0.3, but reading the
  // text back may give a slightly different double.
  std::snprintf(text, sizeof text, "%.15g", value);
  return cfxWidenToAlloc(text);
}

int32_t cfxStrupr(char* text) {
  if (text == nullptr || *text == '\0') return 1;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (; *text != '\0'; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
  return 0;
}

int32_t cfxWcsupr(wchar_t* text) {
  if (text == nullptr || *text == L'\0') return 1;
  for (; *text != L'\0'; ++text) *text = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(*text)));
  return 0;
}

}  // extern "C"
