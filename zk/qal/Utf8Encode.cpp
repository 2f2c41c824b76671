/*
 * Turns wide units into UTF-8 sequences of one to six bytes. The allocating forms run two passes,
 * Utf8ByteCount to size the array and the range form of WideToUtf8 to fill it, so both must agree
 * on the length of each unit; EncodedLength is their common source for it. A unit without an
 * encoding becomes one "?" in both passes.
 */
#include <cwchar>
#include <memory>

#include "zk/qal/Exception.h"
#include "zk/qal/SafeInteger.h"
#include "zk/qal/Utf8.h"

namespace zk::qal {

namespace {

// Each limit is the first value that no longer fits: two bytes carry 5 + 6 = 11 bits, so 0x800
// needs three.
int32_t EncodedLength(uint32_t codePoint) {
  if (codePoint < 0x80) return 1;
  if (codePoint < 0x800) return 2;
  if (codePoint < 0x10000) return 3;
  if (codePoint < 0x200000) return 4;
  if (codePoint < 0x4000000) return 5;
  if (codePoint < 0x80000000) return 6;
  return -1;
}

// Bytes a wide unit takes in the output: its sequence, or 1 for its "?".
uint32_t OutputLength(wchar_t unit) {
  const int32_t length = EncodedLength(static_cast<uint32_t>(unit));
  return length < 0 ? 1 : static_cast<uint32_t>(length);
}

constexpr int32_t kNoOutputLine = 230;
constexpr int32_t kOutputFullLine = 262;
constexpr int32_t kUnconsumedLine = 204;  // the allocating forms

}  // namespace

int32_t EncodeUtf8(char* out, char* outEnd, uint32_t codePoint, bool measureOnly) {
  const int32_t length = EncodedLength(codePoint);
  if (length < 0 || measureOnly) return length;
  if (outEnd - out < length) return -2;
  static constexpr unsigned char kLead[7] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  // Fills from the back, six bits at a time, so that what is left belongs in the lead byte: 0x20AC
  // gives 0xAC, then 0x82, then 0xE0 | 0x2 = 0xE2.
  for (int32_t i = length - 1; i > 0; --i) {
    out[i] = static_cast<char>(0x80 | (codePoint & 0x3F));
    codePoint >>= 6;
  }
  out[0] = static_cast<char>(kLead[length] | codePoint);
  return length;
}

uint32_t Utf8ByteCount(const wchar_t* begin, const wchar_t* end, uint32_t limit) {
  if (begin == nullptr) return 0;
  uint32_t total = 0;
  for (const wchar_t* p = begin; p < end; ++p) {
    const uint32_t length = OutputLength(*p);
    if (length > limit - total) break;  // also stops before 32 bits overflow
    total += length;
  }
  return total;
}

uint32_t Utf8ByteCount(const wchar_t* text, uint32_t limit) {
  if (text == nullptr) return 0;
  return Utf8ByteCount(text, text + std::wcslen(text), limit);
}

uint32_t WideToUtf8(const wchar_t*& cursor, const wchar_t* end, char* out, char* outEnd,
                    Utf8Fit fit) {
  if (out == nullptr || outEnd < out) ZK_QAL_THROW_AT(exception::InvalidArgument, kNoOutputLine);
  if (cursor == nullptr) return 0;
  char* o = out;
  for (; cursor < end; ++cursor) {
    if (static_cast<uint32_t>(*cursor) < 0x80 && o < outEnd) {  // ASCII: one byte as is
      *o++ = static_cast<char>(*cursor);
      continue;
    }
    const int32_t length = EncodeUtf8(o, outEnd, static_cast<uint32_t>(*cursor));
    // ASCII also arrives here when the output is full; the -2 ends the loop with the cursor still
    // on the unit that did not fit.
    if (length == -2) break;
    if (length == -1) {
      // EncodeUtf8 reports -1 before it looks at the space, so the room for the "?" is checked
      // here.
      if (o == outEnd) break;
      *o++ = '?';
    } else {
      o += length;
    }
  }
  if (fit == Utf8Fit::kStrict && cursor < end) ZK_QAL_THROW_AT(exception::BufferOverflow, kOutputFullLine);
  return static_cast<uint32_t>(o - out);
}

char* WideToUtf8(const wchar_t* begin, const wchar_t* end) {
  if (begin == nullptr) return new char[1]{0};
  const uint32_t count = Utf8ByteCount(begin, end);
  std::unique_ptr<char[]> text(new char[SafeInteger::add(count, 1)]);
  const wchar_t* cursor = begin;
  const uint32_t written = WideToUtf8(cursor, end, text.get(), text.get() + count, Utf8Fit::kPartial);
  // Input is left over when the count stopped early at the 32-bit limit.
  if (cursor < end) ZK_QAL_THROW_AT(exception::BufferOverflow, kUnconsumedLine);
  text[written] = 0;
  return text.release();
}

char* WideToUtf8(const wchar_t* text) {
  if (text == nullptr) return new char[1]{0};
  return WideToUtf8(text, text + std::wcslen(text));
}

}  // namespace zk::qal
