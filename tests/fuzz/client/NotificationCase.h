#pragma once
// The case of a client configuration's received change lists: the bytes the
// proxy's pump hands over, applied to a configuration whose service knows no
// object or class.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// The first byte's low two bits: how many of the lists arrive before any
// caller holds the configuration (they wait); then the lists, each a
// little-endian u16 length and its bytes. What must hold for any input: nothing
// crashes or leaks; once a list arrived while the configuration is held no
// list waits any more; the pending list records nothing of what was applied.
bool RunNotificationCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
