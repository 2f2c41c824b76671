#pragma once
// Wire bytes of the service's interfaces written by hand for raw-socket tests:
// the reply headers, the interfaces' UUIDs in their memory form and a create
// request.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rpc/Rpc.h"

namespace svrtest {

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A GUID as the wire carries it: u32, u16, u16 little-endian, then 8 bytes.
inline void PutGuid(Bytes& b, const GUID& id) {
  Put32(b, id.Data1);
  b.insert(b.end(), {static_cast<uint8_t>(id.Data2), static_cast<uint8_t>(id.Data2 >> 8),
                     static_cast<uint8_t>(id.Data3), static_cast<uint8_t>(id.Data3 >> 8)});
  b.insert(b.end(), id.Data4, id.Data4 + 8);
}
// The short reply header: status 0, the interface, the call ID, the body length.
inline Bytes ShortReply(const Bytes& interface, uint32_t callId, const Bytes& body) {
  Bytes b;
  Put32(b, 0);
  b.insert(b.end(), interface.begin(), interface.end());
  Put32(b, callId);
  Put32(b, static_cast<uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
inline Bytes FaultReply(const Bytes& interface, uint32_t callId, uint32_t status) {
  Bytes b;
  Put32(b, status);
  b.insert(b.end(), 16, 0);
  Put32(b, callId);
  Put32(b, 0);
  Put32(b, 2);
  b.insert(b.end(), interface.begin(), interface.end());
  Put32(b, 0x10);
  return b;
}
// The interfaces' UUIDs in their memory form, written out.
inline const Bytes kBootstrapBytes = {0x17, 0x08, 0x2d, 0xf5, 0x76, 0x11, 0x7c, 0x42,
                                      0x96, 0x37, 0xae, 0x17, 0x7a, 0xeb, 0xd6, 0x82};
inline const Bytes kServerBytes = {0xd1, 0x13, 0x85, 0x15, 0xcb, 0xad, 0xd3, 0x11,
                                   0xaa, 0x08, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee};
inline GUID AsGuid(const Bytes& bytes) {
  GUID id;
  std::memcpy(&id, bytes.data(), 16);
  return id;
}

// A create request: the name's unit count in one byte, its UTF-16 units
// without a terminator, zeros to the next multiple of 4, mode, client version.
inline Bytes CreateBody(const std::string& name, uint32_t mode, uint32_t version) {
  Bytes b{static_cast<uint8_t>(name.size())};
  for (const char c : name) b.insert(b.end(), {static_cast<uint8_t>(c), 0});
  while (b.size() % 4 != 0) b.push_back(0);
  Put32(b, mode);
  Put32(b, version);
  return b;
}

}  // namespace svrtest
