#pragma once
// The bounds every peer is held to. The notification channels use the same
// maximum message length.
#include <cstdint>

// A message body longer than this closes its connection (traced).
inline constexpr uint32_t kRpcMaxMessageLength = 256u * 1024 * 1024;
// Once its first byte has arrived, a whole message must arrive within this, or
// its connection closes: no peer holds a worker for ever.
inline constexpr uint32_t kRpcMessageDeadlineMs = 30000;
// Accepted connections alive at once in a process; the next one is closed at once.
inline constexpr uint32_t kRpcMaxConnections = 128;
// Workers of one connection: two at first, two more while all are busy.
inline constexpr uint32_t kRpcMinWorkers = 2;
inline constexpr uint32_t kRpcMaxWorkers = 12;
// A worker waits this long for the reader role before it counts an idle turn;
// after 11 idle turns in a row it leaves while more than two remain.
inline constexpr uint32_t kRpcWorkerIdleMs = 10000;
inline constexpr uint32_t kRpcWorkerIdleTurns = 11;
// A call keeps its connection's reader role while it runs; a call running
// longer than one to two watch turns hands it on, so a request queued behind a
// slow call waits at most that long. The listener stops watching after this
// many quiet turns.
inline constexpr uint32_t kRpcWatchTurnMs = 2;
inline constexpr uint32_t kRpcWatchQuietTurns = 50;
// Bytes a receive system call moves at most (a send takes a whole message).
inline constexpr uint32_t kRpcMaxPiece = 0x40000;
