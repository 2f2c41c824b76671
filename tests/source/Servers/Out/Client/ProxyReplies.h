#pragma once
// Bytes as the service writes them, for the storage proxy's and the reply
// cache's tests: IDs told apart by their first word, object bodies that carry
// them, and replies made of an offset table and records, exactly as long as
// their bytes so that a read past the end is caught, and the replies out of
// shape that a proxy must refuse.
#include <cstdint>
#include <cstring>
#include <vector>

#include "source/Common/cfxTypes.h"

namespace clienttest {

using Bytes = std::vector<unsigned char>;

inline cfxID Id(uint32_t n) {
  cfxID id{};
  id.Data1 = n;
  return id;
}
inline bool Same(const cfxID& a, const cfxID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline void PutU32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}
inline void PutId(Bytes& out, const cfxID& id) {
  const auto* p = reinterpret_cast<const unsigned char*>(&id);
  out.insert(out.end(), p, p + sizeof id);
}
// An object body: a word, the ID, `extra` bytes of the ID's number.
inline Bytes Body(uint32_t n, uint32_t extra = 4) {
  Bytes body;
  PutU32(body, 1);
  PutId(body, Id(n));
  body.resize(body.size() + extra, static_cast<unsigned char>(n));
  return body;
}
inline Bytes Reply(const std::vector<uint32_t>& table, const Bytes& records) {
  Bytes reply;
  for (uint32_t entry : table) PutU32(reply, entry);
  reply.insert(reply.end(), records.begin(), records.end());
  return reply;
}

// Multi-object replies out of shape, each to be refused whole: `count` is the
// object count the reply comes with.
struct CraftedReply {
  const char* what;
  uint32_t count;
  Bytes reply;
  bool collapsedOnly;  // an empty record is a missing object in a by-class reply
};
inline std::vector<CraftedReply> CraftedReplies() {
  const Bytes body = Body(40);
  const uint32_t b = static_cast<uint32_t>(body.size());
  Bytes two = body;
  const Bytes other = Body(41);
  two.insert(two.end(), other.begin(), other.end());
  const Bytes shortBody(body.begin(), body.begin() + 19);
  const Bytes idShort(body.begin(), body.begin() + 15);
  return {
      {"offset past the reply", 2, Reply({0, 4 * b}, two), false},
      {"offsets falling", 3, Reply({0, b, 4}, two), false},
      {"entry 0 not at the records", 1, Reply({4}, body), false},
      {"a body under 20 bytes", 1, Reply({0}, shortBody), false},
      {"an ID record under 16 bytes", 1, Reply({0x80000000u}, idShort), false},
      {"an ID record over 16 bytes", 1, Reply({0x80000000u}, body), false},
      {"a table past the reply", 5, Reply({0, b}, two), false},
      {"a table cut in the middle", 1, Bytes{0, 0}, false},
      {"an empty record", 2, Reply({0, b}, body), true},
  };
}

}  // namespace clienttest
