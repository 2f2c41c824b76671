/*
 * Opens a fuzzed reply with the reader, walks the records of an accepted one and has Rewrites
 * build it again with the writer, once counted and once open. Each rebuilt reply must equal the
 * input bytes. A refused or empty reply must leave the reader with no records. Inputs under five
 * bytes pass, as they cannot hold the flag and the count.
 */
#include "tests/fuzz/server/ObjectReplyCase.h"

#include <cstdlib>
#include <cstring>

#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Interface/cfxMultiObjectReply.h"

namespace cfxfuzz {
namespace {

// Copies the records in the order the writer is driven: start, then begin, bytes and end for each
// record, then take. The first failure stops the copying and makes the result false.
bool Rewrites(const CcfxMultiObjectReplyReader& reader, bool counted, const uint8_t* reply, uint32_t size) {
  CcfxMultiObjectReplyWriter writer;
  HRESULT result = counted ? writer.StartCounted(reader.Count(), 0) : writer.StartOpen(0);
  for (uint32_t i = 0; i < reader.Count() && SUCCEEDED(result); ++i) {
    const cfxReplyRecord record = reader.At(i);
    writer.BeginRecord();
    for (uint32_t b = 0; b < record.size && SUCCEEDED(result); ++b)
      result = writer.Records().WriteByte(record.bytes[b]);
    if (SUCCEEDED(result)) result = writer.EndRecord(record.kind == cfxReplyRecordKind::kIdOnly);
  }
  unsigned char* again = nullptr;
  uint32_t againSize = 0;
  if (SUCCEEDED(result)) result = writer.Take("fuzz", &again, &againSize);
  // A table whose records are all empty is written as no reply at all.
  const uint32_t want = size == 4 * reader.Count() ? 0 : size;
  // With 3 records the table takes 12 bytes, so a 12-byte reply has no record bytes and nothing is
  // compared.
  const bool same = SUCCEEDED(result) && againSize == want && (want == 0 || std::memcmp(again, reply, want) == 0);
  // The pointer is still null if Take was not reached, which free accepts.
  std::free(again);
  return same;
}

}  // namespace

bool RunObjectReplyCase(const uint8_t* data, size_t size) {
  if (size < 5) return true;
  const bool emptyAllowed = (data[0] & 1) != 0;
  const uint32_t n = data[1] | data[2] << 8 | data[3] << 16 | static_cast<uint32_t>(data[4]) << 24;
  const auto replySize = static_cast<uint32_t>(size - 5);
  // A copy of its own, so that the sanitizer sees any read past the reply.
  auto* reply = static_cast<uint8_t*>(std::malloc(replySize == 0 ? 1 : replySize));
  if (replySize != 0) std::memcpy(reply, data + 5, replySize);
  CcfxMultiObjectReplyReader reader;
  // An empty reply is passed as a null pointer, although a one-byte block was allocated for it.
  const HRESULT result = reader.Open(n, replySize, replySize == 0 ? nullptr : reply, emptyAllowed);
  bool ok = true;
  if (FAILED(result)) {
    ok = result == CFX_E_INVALIDOBJECT && reader.Count() == 0;
  } else if (replySize == 0) {
    ok = reader.Count() == 0;
  } else {
    ok = reader.Count() == n;
    // The records follow a table of n four-byte entries, so for n = 2 they start at offset 8. The
    // count is widened to size_t before it is multiplied.
    const uint8_t* next = reply + 4 * size_t{n};
    for (uint32_t i = 0; i < reader.Count() && ok; ++i) {
      // A record with bytes must start exactly where the one before it ended, which rules out gaps
      // and overlaps. An empty record does not move the position.
      const cfxReplyRecord record = reader.At(i);
      switch (record.kind) {
        case cfxReplyRecordKind::kEmpty:
          ok = emptyAllowed && record.size == 0;
          break;
        case cfxReplyRecordKind::kIdOnly:
          ok = record.size == kCfxReplyIdSize && record.bytes == next;
          break;
        case cfxReplyRecordKind::kBody:
          ok = record.size >= kCfxReplyMinBody && record.bytes == next;
          break;
      }
      next += record.size;
    }
    // The last record must end at the end of the reply. Only then is it worth rewriting.
    ok = ok && next == reply + replySize && Rewrites(reader, true, reply, replySize) &&
         Rewrites(reader, false, reply, replySize);
  }
  std::free(reply);
  return ok;
}

}  // namespace cfxfuzz
