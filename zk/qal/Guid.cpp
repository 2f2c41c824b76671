/*
 * Converts a GUID between its value, its braced text and its 16 stored bytes. Parsing sends the
 * whole text through a scanner and asks for the outcome once at the end. Parsing and formatting
 * both fill a local object and hand it over last, so a failure leaves the target as it was.
 * Serialising copies the fields at offsets 0, 4, 6 and 8 and moves the cursor only after the copy.
 */
#include "zk/qal/Guid.h"

#include <utility>

#include "zk/qal/Exception.h"
#include "zk/qal/HexParse.h"
#include "zk/qal/osdep/TimeBasedGuid.h"

namespace zk::qal {

namespace {

constexpr int32_t kLengthLine = 228;  // text not 38 characters long
constexpr int32_t kSyntaxLine = 251;  // a character does not match the form
// 32 hex digits, 4 hyphens and 2 braces.
constexpr uint32_t kTextLength = 38;
constexpr char kHex[] = "0123456789ABCDEF";

// Walks the text once; after the first mismatch every step does nothing and
// ok() stays false. Never reads beyond the text's end.
class Scanner {
 public:
  explicit Scanner(const String& text) : p_(text.begin()), end_(text.end()) {}

  bool ok() const { return ok_ && p_ == end_; }

  void expect(wchar_t c) { ParseExpectChar(p_, end_, c, ok_); }
  // `digits` hex digits, most significant first.
  uint64_t hex(int digits) {
    uint64_t value = 0;
    // Each digit shifts the earlier ones up by four bits: "8D" gives 8, then 8 * 16 + 13 = 141.
    // After a failure the partial value is meaningless, so ok() must be checked before use.
    for (int i = 0; i < digits && ok_; ++i) value = value << 4 | ParseHexDigit(p_, end_, ok_);
    return value;
  }
  uint8_t hexByte() { return static_cast<uint8_t>(hex(2)); }

 private:
  const wchar_t* p_;
  const wchar_t* end_;
  bool ok_ = true;
};

void AppendHex(String& out, uint64_t value, int digits) {
  // Starts at the top digit and keeps leading zeros: for 0x8ADE and 4 digits the shifts 12, 8, 4,
  // 0 give 8, A, D, E.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += static_cast<wchar_t>(kHex[(value >> shift) & 0xF]);
}

}  // namespace

Guid::Guid() noexcept
    : data1_(0x5DCB1616), data2_(0x8ADE), data3_(0x4496), data4_{0x8D, 0x70, 0x89, 0x5D, 0x84, 0x03, 0x4A, 0x17} {}

Guid::Guid(const String& text) : Guid() { parse(text); }

void Guid::parse(const String& text) {
  if (text.size() != kTextLength) exception::ThrowAt<exception::BadGuidString>(ZK_QAL_SOURCE_NAME, kLengthLine);
  Scanner scan(text);
  Guid value;
  scan.expect(L'{');
  value.data1_ = static_cast<uint32_t>(scan.hex(8));
  scan.expect(L'-');
  value.data2_ = static_cast<uint16_t>(scan.hex(4));
  scan.expect(L'-');
  value.data3_ = static_cast<uint16_t>(scan.hex(4));
  scan.expect(L'-');
  value.data4_[0] = scan.hexByte();
  value.data4_[1] = scan.hexByte();
  scan.expect(L'-');
  for (int i = 2; i < 8; ++i) value.data4_[i] = scan.hexByte();
  scan.expect(L'}');
  if (!scan.ok()) exception::ThrowAt<exception::BadGuidString>(ZK_QAL_SOURCE_NAME, kSyntaxLine);
  *this = value;
}

void Guid::toString(String& out) const {
  String text;
  text.reserve(kTextLength);
  text += L'{';
  AppendHex(text, data1_, 8);
  text += L'-';
  AppendHex(text, data2_, 4);
  text += L'-';
  AppendHex(text, data3_, 4);
  text += L'-';
  AppendHex(text, data4_[0], 2);
  AppendHex(text, data4_[1], 2);
  text += L'-';
  for (int i = 2; i < 8; ++i) AppendHex(text, data4_[i], 2);
  text += L'}';
  out.swap(text);
}

void Guid::create() { osdep::CreateTimeBasedGuid(*this); }

// A Guid parsed from the unset value's own text also counts as unset.
bool Guid::isUnset() const noexcept { return *this == Guid(); }

void Guid::swap(Guid& other) noexcept {
  if (this != &other) std::swap(*this, other);
}

void Guid::serialize(uint8_t*& cursor, const uint8_t* end) const {
  // The pointer order is tested first because a negative distance cast to size_t would look like
  // ample room.
  if (cursor > end || static_cast<size_t>(end - cursor) < kSerializedSize) throw exception::BufferOverflow();
  uint8_t* p = cursor;
  // memcpy lets the cursor be unaligned. The integer fields keep the host's byte order: 0x5DCB1616
  // is written as 16 16 CB 5D on a little-endian machine.
  std::memcpy(p, &data1_, 4);
  std::memcpy(p + 4, &data2_, 2);
  std::memcpy(p + 6, &data3_, 2);
  std::memcpy(p + 8, data4_, 8);
  cursor = p + kSerializedSize;
}

void Guid::deserialize(const uint8_t*& cursor, const uint8_t* end) {
  if (cursor > end || static_cast<size_t>(end - cursor) < kSerializedSize)
    throw exception::DeserializationError();
  const uint8_t* p = cursor;
  // Any 16 bytes are accepted as a value, and the integer fields are right only if the writer had
  // the same byte order.
  std::memcpy(&data1_, p, 4);
  std::memcpy(&data2_, p + 4, 2);
  std::memcpy(&data3_, p + 6, 2);
  std::memcpy(data4_, p + 8, 8);
  cursor = p + kSerializedSize;
}

}  // namespace zk::qal
