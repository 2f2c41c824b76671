#pragma once
// The real-time switch, read once per process; the answer never changes
// afterwards.
#include <cstdint>

namespace zk::qal::osdep {

// True when "/sys/kernel/realtime" starts with '1'; read once per process.
// A real-time kernel gives mutexes priority inheritance, syncs writable files
// before they are closed and gives threads a 262144-byte default stack.
bool IsRealTimeKernel() noexcept;

// Sets `result` to 1 when the flag file's first byte is '1', else 0 (a missing
// or unreadable file means no real-time kernel).
void ReadRealTimeFlag(uint8_t& result) noexcept;
// The same for a given file, so the reading can be tested.
void ReadRealTimeFlagFrom(const char* path, uint8_t& result) noexcept;

}  // namespace zk::qal::osdep
