#pragma once
// One commit adding many devices, its IDs tagged so that two such commits
// never meet: the same bytes for the client program that sends it and the test
// that checks what a listener received.
#include <cstdint>
#include <vector>

#include "tests/source/Servers/Out/Server/ChangeBuffer.h"

namespace outtest {

inline constexpr GUID kDeviceClass = {0x445bed7a, 0xa46d, 0x419a, {0x83, 0xaf, 0xeb, 0x9a, 0x5f, 0x6e, 0x63, 0xed}};

inline std::vector<unsigned char> ManyDevices(uint16_t tag, uint32_t count) {
  svrtest::ChangeBuffer changes;
  for (uint32_t n = 0; n < count; ++n) changes.Add(kDeviceClass, GUID{0x6c000000u + n, tag, 0x4000, {0x80, 7, 1}});
  return changes.Bytes();
}

}  // namespace outtest
