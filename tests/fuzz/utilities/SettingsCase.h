#pragma once
// One case of the settings and jar readers: the input is a side file (and a
// pending digest) and an ini file, given to the settings file and to the jar alike. The case checks
// what must hold for any bytes: every call answers S_OK or a failure code, no
// text handed out is longer than its read buffer allows, and a side file left
// behind is 16 bytes that match its jar or settings file, or a leftover that
// the next open replaces.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// Input: one byte n, then min(n & 0x7F, 32) bytes of side file (none when n is
// 0xFF; the same bytes also as the pending digest of a save when n has 0x80),
// then the ini file. False when an invariant does not hold.
bool RunSettingsCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
