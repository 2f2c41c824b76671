#pragma once
// Time-based GUIDs (version 1): a 60-bit count of 100-ns intervals, a 14-bit
// clock sequence and a 6-byte node from a network adapter.
//
// Within a process no two GUIDs share a time stamp: calls are serialised and
// each waits for the clock to move past the previous one. The clock sequence
// and a node made without an adapter come from the system's random source,
// so that processes started together do not repeat each other's values; each
// is drawn once per process.
#include <cstdint>

#include "zk/qal/String.h"

namespace zk::qal {
class Guid;
}

namespace zk::qal::osdep {

// Fills `guid` with a new time-based GUID. Safe to call from any thread.
void CreateTimeBasedGuid(Guid& guid);

// The node of a GUID from the local hardware addresses: the first that is not
// "00:00:00:00:00:00" (ignoring case), read as six hex pairs joined by ':'.
// When none qualifies or the text is not of that form, the process's random
// node: drawn once, with the top bit of byte 0 set.
void GuidNodeFromHardwareAddresses(const StringVector& hardware, uint8_t node[6]);

}  // namespace zk::qal::osdep
