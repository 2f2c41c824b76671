/*
 * Does decimal arithmetic on a number split into two words, moving carries and remainders between
 * them; the text conversions apply it digit by digit.
 */
#include "objectdb/schema/OrbLongLong.h"

#include <algorithm>

namespace {

constexpr uint64_t kLowLimit = uint64_t(1) << 31;

}  // namespace

void EOrbLongLong::multiplyByTen() {
  const uint64_t low = uint64_t(fLow) * 10;
  // Unsigned arithmetic makes an overflow wrap instead of being undefined. A low word of
  // 0x7FFFFFFF carries 9.
  fHigh = int32_t(uint32_t(fHigh) * 10 + uint32_t(low >> 31));
  fLow = uint32_t(low & (kLowLimit - 1));
}

int32_t EOrbLongLong::divideByTen() {
  const uint32_t high = uint32_t(fHigh);
  // The high word's remainder moves down: high 12, low 5 gives 2 * 2^31 + 5, so high 1, low
  // 429496730, remainder 1.
  const uint64_t low = uint64_t(high % 10) * kLowLimit + fLow;
  fHigh = int32_t(high / 10);
  fLow = uint32_t(low / 10);
  return int32_t(low % 10);
}

// Adds a small signed amount, carrying into or borrowing from the high word.
void EOrbLongLong::addDigit(int32_t digit) {
  int64_t low = int64_t(fLow) + digit;
  if (low >= int64_t(kLowLimit)) {
    low -= int64_t(kLowLimit);
    fHigh = int32_t(uint32_t(fHigh) + 1);
  } else if (low < 0) {
    low += int64_t(kLowLimit);
    fHigh = int32_t(uint32_t(fHigh) - 1);
  }
  fLow = uint32_t(low);
}

void EOrbLongLong::set(const char* text) {
  fHigh = 0;
  fLow = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    multiplyByTen();
    addDigit(int32_t(static_cast<unsigned char>(*c)) - '0');
  }
}

void EOrbLongLong::get(char* text) const {
  EOrbLongLong rest = *this;
  int32_t length = 0;
  do {
    text[length++] = char('0' + rest.divideByTen());
  } while (rest.fHigh != 0 || rest.fLow != 0);
  std::reverse(text, text + length);
  text[length] = '\0';
}
