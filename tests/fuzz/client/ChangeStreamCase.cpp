/*
 * Feeds a byte stream to the frame reader in uneven pieces, then compares its messages and its
 * refusal with those of Model, which parses the same bytes in one pass. A frame is a 4-byte
 * little-endian length followed by that many bytes.
 */
#include "tests/fuzz/client/ChangeStreamCase.h"

#include <cstring>
#include <string>
#include <vector>

#include "source/Servers/Out/Client/proxy/cfxChangeStream.h"

namespace cfxfuzz {

namespace {

// Small, so that a fuzzed length is refused or filled without large blocks.
constexpr uint32_t kMax = 1 << 16;

struct Reading {
  std::vector<std::string> messages;
  bool refused = false;
};

Reading Model(const uint8_t* data, size_t size) {
  Reading r;
  size_t at = 0;
  // at never passes size, so the subtraction cannot wrap.
  while (size - at >= 4) {
    const uint32_t length = data[at] | data[at + 1] << 8 | data[at + 2] << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
    if (length == 0 || length > kMax) {
      r.refused = true;
      break;
    }
    // A cut frame ends the reading without a refusal, so refused stays false.
    if (size - at - 4 < length) break;
    r.messages.emplace_back(reinterpret_cast<const char*>(data + at + 4), length);
    at += 4 + length;
  }
  return r;
}

}  // namespace

bool RunChangeStreamCase(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  uint32_t cut = data[0] * 2654435761u + 1;
  ++data;
  --size;
  Reading got;
  CfxChangeFrameReader reader(kMax);
  size_t at = 0;
  while (at < size) {
    size_t room = 0;
    unsigned char* into = reader.Room(room);
    if (into == nullptr || room == 0) return false;  // only a refusal ends the reading
    cut = cut * 1103515245u + 12345u;
    // At least 1, so every round moves on, and at most room: with a room of 4 the remainder is 0
    // to 3 and n is 1 to 4. The next line trims it to the bytes left.
    size_t n = 1 + (cut >> 16) % room;
    if (n > size - at) n = size - at;
    std::memcpy(into, data + at, n);
    at += n;
    const CfxChangeFrameReader::Step step = reader.Took(n);
    if (step == CfxChangeFrameReader::Step::kMessage) {
      CfxChangeFrameReader::Message m = reader.TakeMessage();
      if (m.bytes == nullptr || m.length == 0 || m.length > kMax) return false;
      got.messages.emplace_back(reinterpret_cast<const char*>(m.bytes.get()), m.length);
    } else if (step == CfxChangeFrameReader::Step::kRefused) {
      got.refused = true;
      size_t left = 0;
      // Once it has refused, the reader must offer no room at all.
      if (reader.Room(left) != nullptr || left != 0) return false;
      break;
    } else if (step != CfxChangeFrameReader::Step::kMore) {
      return false;
    }
  }
  const Reading expected = Model(data, size);
  return got.messages == expected.messages && got.refused == expected.refused;
}

}  // namespace cfxfuzz
