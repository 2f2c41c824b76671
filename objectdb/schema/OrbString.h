#pragma once
// COrbString: a fixed 255-byte buffer holding a NUL-terminated byte string of at
// most 254 characters, without a length byte. Names, tag names and class names are
// returned through it. Invariant: a NUL lies at or before index 254.
#include <cstdint>

class COrbString {
 public:
  static constexpr int32_t kCapacity = 255;
  static constexpr int32_t kMaxLength = kCapacity - 1;

  COrbString() { fText[0] = '\0'; }
  // The text cut at kMaxLength characters; null is the empty text.
  explicit COrbString(const char* text);

  const char* c_str() const { return fText; }
  char* data() { return fText; }  // kCapacity bytes; keep the invariant
  int32_t length() const;

  // Appends textLength bytes of text behind the first bufferLength bytes of a
  // kCapacity-byte buffer, cutting the result at kMaxLength characters, and stores
  // a NUL at the result length. Text and buffer may overlap. Answers the new length.
  static uint8_t ConcatStrings(char* buffer, uint8_t bufferLength, const char* text,
                               uint8_t textLength);
  // Orders two byte strings of the given lengths: an empty string first, then by
  // their bytes as unsigned numbers, then the shorter first. Below 0, 0 or above 0.
  static int CompareStrings(const char* a, int32_t lengthA, const char* b, int32_t lengthB);

 private:
  char fText[kCapacity];
};
