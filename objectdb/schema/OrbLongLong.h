#pragma once
// EOrbLongLong: a 64-bit integer in the engine's two-word form, the signed high word
// first, then the low word. The value is high * 2^31 + low; the low word always lies
// in 0..0x7FFFFFFF (a carry out of its 31 bits goes into the high word). Value
// conversion and the typed LongLong members and keys use the same form.
#include <cstdint>

#include "objectdb/schema/OrbTypes.h"

class EOrbLongLong {
 public:
  static constexpr uint16_t kDataType = kOrbLongLongDataType;
  static constexpr uint32_t kLowTag = OrbFourCC("low ");
  static constexpr uint32_t kHighTag = OrbFourCC("high");
  // get writes at most 19 digits and a NUL.
  static constexpr int32_t kTextSize = 20;

  int32_t fHigh = 0;
  uint32_t fLow = 0;

  EOrbLongLong() = default;
  EOrbLongLong(int32_t high, uint32_t low) : fHigh(high), fLow(low) {}

  // On a filter stream the whole value through readLongLong/writeLongLong. On any
  // other stream the low word as a ULong tagged "low ", then, from version 5 on,
  // the high word as a ULong tagged "high"; reading an older version keeps the
  // high word as it was.
  template <typename Stream>
  void readObject(Stream* stream, int16_t version, uint32_t tag) {
    if (stream->isFilterStream()) {
      *this = stream->readLongLong(tag);
      return;
    }
    fLow = stream->readULong(kLowTag);
    if (version > 4) fHigh = int32_t(stream->readULong(kHighTag));
  }
  template <typename Stream>
  void writeObject(Stream* stream, int16_t version, uint32_t tag) const {
    if (stream->isFilterStream()) {
      stream->writeLongLong(*this, tag);
      return;
    }
    stream->writeULong(fLow, kLowTag);
    if (version > 4) stream->writeULong(uint32_t(fHigh), kHighTag);
  }

  // Decimal text. set computes value * 10 + (c - '0') for every byte of the text
  // without recognising or rejecting anything (a byte below '0' subtracts); get writes
  // the value, the high word taken as unsigned, as decimal digits, at least one,
  // into a buffer of kTextSize bytes.
  void set(const char* text);
  void get(char* text) const;

  void multiplyByTen();
  // Divides by ten and answers the remainder (0-9).
  int32_t divideByTen();

  bool operator==(const EOrbLongLong&) const = default;

 private:
  void addDigit(int32_t digit);
};
