#pragma once
// Bytes as the service writes them, for the storage proxy's and the reply
// cache's tests: IDs told apart by their first word, object bodies that carry
// them, and replies made of an offset table and records, exactly as long as
// their bytes so that a read past the end is caught.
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

}  // namespace clienttest
