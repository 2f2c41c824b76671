/*
 * Copies, measures and compares byte strings within fixed bounds; the constructor and length()
 * both scan at most 254 bytes, and the constructor leaves the cut and the final NUL to
 * ConcatStrings.
 */
#include "objectdb/schema/OrbString.h"

#include <cstring>

COrbString::COrbString(const char* text) {
  fText[0] = '\0';
  if (text != nullptr) {
    ConcatStrings(fText, 0, text, uint8_t(strnlen(text, kMaxLength)));
  }
}

int32_t COrbString::length() const { return int32_t(strnlen(fText, kMaxLength)); }

uint8_t COrbString::ConcatStrings(char* buffer, uint8_t bufferLength, const char* text,
                                  uint8_t textLength) {
  int32_t count = textLength;
  // Summed as int32_t because two uint8_t lengths can reach 510: 250 + 10 gives 260, so 4 bytes
  // are copied and the NUL lands at index 254.
  int32_t total = bufferLength + textLength;
  if (total > kMaxLength) {
    count = kMaxLength - bufferLength;
    total = kMaxLength;
  }
  // A bufferLength of 255 makes count -1, which must not reach memmove as a huge size_t.
  if (count > 0) memmove(buffer + bufferLength, text, size_t(count));
  buffer[total] = '\0';
  return uint8_t(total);
}

int COrbString::CompareStrings(const char* a, int32_t lengthA, const char* b, int32_t lengthB) {
  if (lengthA <= 0) return lengthB <= 0 ? 0 : -1;
  if (lengthB <= 0) return 1;
  const int order = std::memcmp(a, b, size_t(lengthA < lengthB ? lengthA : lengthB));
  if (order != 0) return order;
  return lengthA < lengthB ? -1 : lengthA > lengthB ? 1 : 0;
}
