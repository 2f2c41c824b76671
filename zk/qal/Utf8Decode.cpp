#include <memory>

#include "zk/qal/Exception.h"
#include "zk/qal/SafeInteger.h"
#include "zk/qal/Utf8.h"

namespace zk::qal {

namespace {

// The sequence length a lead byte announces, 0 when it cannot lead.
uint32_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  if (lead < 0xFC) return 5;
  if (lead < 0xFE) return 6;
  return 0;
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Lines recorded for a malformed sequence, by the range of its lead byte.
int32_t MalformedLine(unsigned char lead) {
  if (lead < 0xE0) return 61;  // two-byte leads, and bytes that cannot lead
  if (lead < 0xF0) return 75;
  if (lead < 0xF8) return 94;
  if (lead < 0xFC) return 115;
  if (lead < 0xFE) return 136;
  return 150;
}

constexpr int32_t kCutCodePointLine = 322;  // NextUtf8CodePoint
constexpr int32_t kCutCountLine = 171;      // Utf8CharCount
constexpr int32_t kNoOutputLine = 272;
constexpr int32_t kOutputFullLine = 298;
constexpr int32_t kUnconsumedLine = 243;    // the allocating form

// Rejects a sequence whose length would pass `end` before any continuation
// byte is read.
void CheckWhole(const char* cursor, const char* end, int32_t line) {
  const uint32_t length = SequenceLength(static_cast<unsigned char>(*cursor));
  if (length != 0 && static_cast<uint64_t>(end - cursor) < length)
    ZK_QAL_THROW_AT(exception::InvalidSequence, line);
}

}  // namespace

uint32_t DecodeUtf8(uint32_t& codePoint, const char* bytes, bool measureOnly) {
  if (!measureOnly) codePoint = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  const unsigned char lead = p[0];
  const uint32_t length = SequenceLength(lead);
  if (length == 1) {
    if (!measureOnly) codePoint = lead;
    return 1;
  }
  if (length == 0) ZK_QAL_THROW_AT(exception::InvalidSequence, MalformedLine(lead));

  // Lowest second byte allowed after the shortest lead of each length, so that
  // no value has two encodings.
  static constexpr unsigned char kOverlongLead[7] = {0, 0, 0, 0xE0, 0xF0, 0xF8, 0xFC};
  static constexpr unsigned char kMinSecond[7] = {0, 0, 0x80, 0xA0, 0x90, 0x88, 0x84};
  uint32_t value = lead & (0x7Fu >> length);
  // Each continuation byte is checked before the next one is read, so a
  // terminator (or any other byte) ends a cut sequence without reading on.
  for (uint32_t i = 1; i < length; ++i) {
    const unsigned char next = p[i];
    if (!IsContinuation(next) || (i == 1 && lead == kOverlongLead[length] && next < kMinSecond[length]))
      ZK_QAL_THROW_AT(exception::InvalidSequence, MalformedLine(lead));
    value = (value << 6) | (next & 0x3Fu);
  }
  if (!measureOnly) codePoint = value;
  return length;
}

const char* NextUtf8CodePoint(const char* cursor, const char* end, uint32_t& codePoint) {
  codePoint = 0;
  if (cursor == nullptr || cursor == end) return cursor;
  CheckWhole(cursor, end, kCutCodePointLine);
  return cursor + DecodeUtf8(codePoint, cursor);
}

uint32_t Utf8CharCount(const char* begin, const char* end) {
  if (begin == nullptr) return 0;
  uint32_t count = 0;
  uint32_t unused;
  for (const char* p = begin; p < end; ++count) {
    if (static_cast<unsigned char>(*p) < 0x80) {  // ASCII needs no decoding
      ++p;
      continue;
    }
    CheckWhole(p, end, kCutCountLine);
    p += DecodeUtf8(unused, p, true);
  }
  return count;
}

uint32_t Utf8ToWide(const char*& cursor, const char* end, wchar_t* out, wchar_t* outEnd,
                    Utf8Fit fit) {
  if (out == nullptr || outEnd < out) ZK_QAL_THROW_AT(exception::InvalidArgument, kNoOutputLine);
  if (cursor == nullptr) return 0;
  wchar_t* w = out;
  while (cursor < end && w < outEnd) {
    if (static_cast<unsigned char>(*cursor) < 0x80) {  // ASCII needs no decoding
      *w++ = static_cast<unsigned char>(*cursor++);
      continue;
    }
    uint32_t codePoint;
    cursor = NextUtf8CodePoint(cursor, end, codePoint);
    *w++ = static_cast<wchar_t>(codePoint);
  }
  if (fit == Utf8Fit::kStrict && cursor < end) ZK_QAL_THROW_AT(exception::BufferOverflow, kOutputFullLine);
  return static_cast<uint32_t>(w - out);
}

wchar_t* Utf8ToWide(const char* bytes, uint32_t length) {
  if (bytes == nullptr) return new wchar_t[1]{0};
  const char* end = bytes + length;
  const uint32_t count = Utf8CharCount(bytes, end);
  const uint32_t units = SafeInteger::add(count, 1);
  SafeInteger::multiply(units, sizeof(wchar_t));
  std::unique_ptr<wchar_t[]> text(new wchar_t[units]);
  const char* cursor = bytes;
  const uint32_t written = Utf8ToWide(cursor, end, text.get(), text.get() + count, Utf8Fit::kPartial);
  if (cursor < end) ZK_QAL_THROW_AT(exception::BufferOverflow, kUnconsumedLine);
  text[written] = 0;
  return text.release();
}

}  // namespace zk::qal
