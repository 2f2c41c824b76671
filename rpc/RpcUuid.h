#pragma once
// UUIDs of the RPC runtime: new time-based (version 1) identifiers.
//
// Layout: Data1 = time bits 0-31, Data2 = bits 32-47, Data3 = bits 48-59 with
// the version 0x1000, Data4[0..1] = the variant bits 10 and a 14-bit clock
// sequence, Data4[2..7] = the node. The time counts 100-ns intervals since
// 1582-10-15 00:00 UTC.
//
// Uniqueness: within a process every UUID has its own time stamp (calls are
// serialised and wait for the clock to move past the last one; a clock set
// back advances the clock sequence). Between processes, which share no state,
// each process draws its node (multicast bit set, so it never equals a
// hardware address) and its clock sequence from the system's random source; a
// forked child draws its own again.
#include <cstdint>

#include "support/ComBase.h"

using RPC_STATUS = uint32_t;
using UUID = GUID;

inline constexpr RPC_STATUS RPC_S_OK = 0;
inline constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;
// No random source could give the node and clock sequence.
inline constexpr RPC_STATUS RPC_S_UUID_NO_ADDRESS = 1739;

extern "C" RPC_STATUS UuidCreate(UUID* uuid);
