// UUID text, order and hash; runtime strings; raising a status.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rpc/Rpc.h"

namespace {

int HexValue(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

// Reads up to `width` hex digits at `text`; false when the first is not one.
bool ScanHex(const char* text, int width, uint32_t& value) {
  value = 0;
  int digits = 0;
  // Stops at the first non-digit and keeps what it has: "1g" with width 2 gives 1 and true. A
  // width above 8 would push digits out of the 32 bits.
  for (; digits < width; ++digits) {
    const int v = HexValue(text[digits]);
    if (v < 0) break;
    value = value << 4 | static_cast<uint32_t>(v);
  }
  return digits > 0;
}

// The CRC-16 table of the polynomial 0x1021, most significant bit first.
struct Crc16Table {
  uint16_t entry[256];
  Crc16Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 8;
      // For i = 1, seven shifts bring 0x100 to 0x8000 and the eighth applies the polynomial, so
      // entry[1] is 0x1021. Bits pushed above the low 16 are not tested again, and the cast drops
      // them.
      for (int bit = 0; bit < 8; ++bit) r = (r & 0x8000) != 0 ? (r << 1) ^ 0x1021 : r << 1;
      entry[i] = static_cast<uint16_t>(r);
    }
  }
};

}  // namespace

extern "C" {

// Throws, so control does not come back to the caller; locks held by guards, as in
// RpcContextListAdd, are released by the unwinding.
void RpcRaiseException(RPC_STATUS status) { throw RpcStatusError{status}; }

RPC_STATUS UuidToString(const UUID* uuid, RPC_CSTR* text) {
  // Tested before the UUID, so two null pointers give RPC_S_OK.
  if (text == nullptr) return RPC_S_OK;
  if (uuid == nullptr) return RPC_S_INVALID_ARG;
  // 32 digits, 4 hyphens and the terminator make 37. The block comes from malloc and passes to the
  // caller, who releases it with RpcStringFree.
  auto* out = static_cast<char*>(std::malloc(37));
  if (out == nullptr) return RPC_S_OUT_OF_MEMORY;
  std::snprintf(out, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid->Data1, uuid->Data2,
                uuid->Data3, uuid->Data4[0], uuid->Data4[1], uuid->Data4[2], uuid->Data4[3], uuid->Data4[4],
                uuid->Data4[5], uuid->Data4[6], uuid->Data4[7]);
  *text = out;
  return RPC_S_OK;
}

// Fields are read at fixed offsets; the separator positions may hold anything.
RPC_STATUS UuidFromString(RPC_CCSTR text, UUID* uuid) {
  if (uuid == nullptr) return RPC_S_INVALID_ARG;
  // Looks at no more than 36 characters, so longer text is accepted and its tail ignored.
  if (text == nullptr || ::strnlen(text, 36) < 36) return RPC_S_INVALID_STRING_UUID;
  // Parsed into a local, so the caller's UUID stays unchanged when any field is refused.
  UUID result{};
  uint32_t value = 0;
  if (!ScanHex(text, 8, value)) return RPC_S_INVALID_STRING_UUID;
  result.Data1 = value;
  if (!ScanHex(text + 9, 4, value)) return RPC_S_INVALID_STRING_UUID;
  result.Data2 = static_cast<uint16_t>(value);
  if (!ScanHex(text + 14, 4, value)) return RPC_S_INVALID_STRING_UUID;
  result.Data3 = static_cast<uint16_t>(value);
  // Offsets of the eight byte pairs; the jump from 21 to 24 steps over the separator at 23.
  static constexpr int kPairs[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    const char* pair = text + kPairs[i];
    if (pair[0] == '0' && pair[1] == '0') {
      result.Data4[i] = 0;
      continue;
    }
    // Any other pair must read as a non-zero byte ("0g" reads as 0: refused).
    if (!ScanHex(pair, 2, value) || value == 0) return RPC_S_INVALID_STRING_UUID;
    result.Data4[i] = static_cast<uint8_t>(value);
  }
  *uuid = result;
  return RPC_S_OK;
}

// Null counts as the nil UUID. The first three fields compare as unsigned numbers, not as memory:
// Data1 of 1 sorts before 256, although a little-endian memcmp would say the reverse.
int32_t UuidCompare(const UUID* first, const UUID* second, RPC_STATUS* status) {
  if (status != nullptr) *status = RPC_S_OK;
  static constexpr UUID kNil{};
  const UUID& a = first != nullptr ? *first : kNil;
  const UUID& b = second != nullptr ? *second : kNil;
  if (a.Data1 != b.Data1) return a.Data1 < b.Data1 ? -1 : 1;
  if (a.Data2 != b.Data2) return a.Data2 < b.Data2 ? -1 : 1;
  if (a.Data3 != b.Data3) return a.Data3 < b.Data3 ? -1 : 1;
  const int order = std::memcmp(a.Data4, b.Data4, 8);
  // memcmp promises only a sign, so the result is brought to -1, 0 or 1.
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// The bytes in memory order through the table of the polynomial 0x1021.
uint16_t UuidHash(const UUID* uuid) {
  // Built on the first call; the language makes that initialisation safe between threads.
  static const Crc16Table table;
  uint8_t bytes[16] = {};
  if (uuid != nullptr) {
    bytes[0] = static_cast<uint8_t>(uuid->Data1);
    bytes[1] = static_cast<uint8_t>(uuid->Data1 >> 8);
    bytes[2] = static_cast<uint8_t>(uuid->Data1 >> 16);
    bytes[3] = static_cast<uint8_t>(uuid->Data1 >> 24);
    bytes[4] = static_cast<uint8_t>(uuid->Data2);
    bytes[5] = static_cast<uint8_t>(uuid->Data2 >> 8);
    bytes[6] = static_cast<uint8_t>(uuid->Data3);
    bytes[7] = static_cast<uint8_t>(uuid->Data3 >> 8);
    std::memcpy(bytes + 8, uuid->Data4, 8);
  }
  uint32_t reg = 0xFFFF;
  // The register's low byte, mixed with the input byte, picks the entry while the high byte moves
  // down. A first byte of 0 therefore gives entry[0xFF] ^ 0xFF. Changing the direction would
  // change the hashes.
  for (uint8_t b : bytes) reg = table.entry[(reg ^ b) & 0xFF] ^ (reg >> 8);
  return static_cast<uint16_t>(reg);
}

RPC_STATUS RpcStringFree(RPC_CSTR* text) {
  if (text != nullptr) {
    // free accepts null, and the pointer is nulled afterwards, so freeing the same variable twice
    // does no harm.
    std::free(*text);
    *text = nullptr;
  }
  return RPC_S_OK;
}

}  // extern "C"
