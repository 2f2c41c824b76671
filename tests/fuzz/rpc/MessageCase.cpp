/*
 * Feeds a byte stream piece by piece to an RpcMessageReader, with a new reader for each message,
 * and checks the result against the same bytes read directly. A finished message must match in
 * length, header fields and body before the next one starts where it ended. A refusal ends the
 * run, which then passes only if the bytes justify it. A stream that ends inside a message passes.
 */
#include "tests/fuzz/rpc/MessageCase.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "rpc/RpcWire.h"

namespace cfxfuzz {

namespace {

// Assembles a little-endian value byte by byte, so alignment and host order do not matter: 34 12
// 00 00 gives 0x1234.
uint32_t Get32(const uint8_t* in) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

}  // namespace

bool RunRpcMessageCase(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  // The first byte sets the piece size, as bytes arrive from a socket.
  const size_t piece = data[0] % 61 + 1;
  ++data;
  --size;
  size_t at = 0;
  while (at < size) {
    RpcMessageReader reader;
    const size_t start = at;
    while (at < size && (reader.state() == RpcMessageReader::State::kHeader ||
                         reader.state() == RpcMessageReader::State::kBody)) {
      const size_t n = std::min(piece, size - at);
      const size_t taken = reader.feed(data + at, n);
      if (taken > n) return false;
      at += taken;
      // Taking less than offered is allowed only when the reader is done or has failed. This also
      // keeps the loop from spinning on a reader that takes nothing.
      if (taken < n && reader.state() != RpcMessageReader::State::kDone &&
          reader.state() != RpcMessageReader::State::kFailed)
        return false;  // stopped short without a reason
    }
    const uint8_t* m = data + start;
    const size_t length = at - start;
    if (reader.state() == RpcMessageReader::State::kFailed) {
      // Only a version above 2 or a body over the maximum is refused.
      if (length < 28) return false;
      // Sixteen zero bytes from offset 4 mark the long form, the only one with a version to check,
      // at offset 28. The length test comes before that field is read.
      const bool longForm = std::all_of(m + 4, m + 20, [](uint8_t b) { return b == 0; });
      const bool badVersion = longForm && length >= 52 && Get32(m + 28) > kRpcHeaderVersion;
      const bool tooLong = Get32(m + 24) > kRpcMaxMessageLength;
      return badVersion || tooLong;
    }
    if (reader.state() != RpcMessageReader::State::kDone) return true;  // the stream ended inside a message
    const RpcHeader& header = reader.header();
    const size_t headerLength = header.longForm ? kRpcLongHeader : kRpcShortHeader;
    if (length != headerLength + header.bodyLength) return false;
    if (header.word0 != Get32(m) || header.callId != Get32(m + 20) || header.bodyLength != Get32(m + 24))
      return false;
    // The body now belongs to this function, which must free it on either verdict. An empty body
    // has to come back as null.
    uint8_t* body = reader.takeBody();
    const bool same = header.bodyLength == 0 ? body == nullptr
                                             : std::memcmp(body, m + headerLength, header.bodyLength) == 0;
    std::free(body);
    if (!same) return false;
  }
  return true;
}

}  // namespace cfxfuzz
