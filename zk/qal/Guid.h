#pragma once
// zk::qal::Guid: a 16-byte GUID value with its braced upper-case text form
// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} and its 16-byte serialised form.
//
// Layout (16 bytes, no padding): Data1 (u32), Data2 (u16), Data3 (u16) in
// native byte order, then Data4 (8 bytes) in text order. Ordering compares the
// 16 stored bytes as unsigned bytes in that storage order.
//
// A default-constructed Guid is not nil: it holds the fixed unset value
// {5DCB1616-8ADE-4496-8D70-895D84034A17}, which isUnset() recognises.
#include <cstdint>
#include <cstring>

#include "zk/qal/String.h"

namespace zk::qal {

class Guid {
 public:
  static constexpr uint32_t kSerializedSize = 16;

  Guid() noexcept;
  // Throws exception::BadGuidString unless the text is exactly the braced form
  // (hex digits in either case).
  explicit Guid(const String& text);

  // Sets the value from the braced text form; on BadGuidString the value is
  // unchanged.
  void parse(const String& text);
  // Replaces `out` with the 38-character braced, upper-case form.
  void toString(String& out) const;

  bool isUnset() const noexcept;
  void swap(Guid& other) noexcept;

  // Writes the 16 bytes at the cursor and advances it; exception::BufferOverflow
  // (no location) and nothing written when fewer than 16 bytes of room remain.
  void serialize(uint8_t*& cursor, const uint8_t* end) const;
  // Reads 16 bytes at the cursor and advances it;
  // exception::DeserializationError (no location) and nothing read when fewer
  // than 16 bytes remain.
  void deserialize(const uint8_t*& cursor, const uint8_t* end);

  friend bool operator==(const Guid& a, const Guid& b) noexcept { return Compare(a, b) == 0; }
  friend bool operator!=(const Guid& a, const Guid& b) noexcept { return Compare(a, b) != 0; }
  friend bool operator<(const Guid& a, const Guid& b) noexcept { return Compare(a, b) < 0; }

 private:
  static int Compare(const Guid& a, const Guid& b) noexcept { return std::memcmp(&a, &b, sizeof(Guid)); }

  uint32_t data1_;
  uint16_t data2_;
  uint16_t data3_;
  uint8_t data4_[8];
};

static_assert(sizeof(Guid) == 16, "a Guid is exactly its 16 stored bytes");

}  // namespace zk::qal
