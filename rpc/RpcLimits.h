#pragma once
// The bounds every peer is held to. The notification channels use the same
// maximum message length.
#include <cstdint>

// A message body longer than this closes its connection (traced).
inline constexpr uint32_t kRpcMaxMessageLength = 256u * 1024 * 1024;
// No peer holds a thread for ever: a message being received or sent whose
// bytes stop moving for this long closes its connection, and so does a
// connection that holds no context and completes no request for this long.
// A message that keeps moving takes as long as it takes (a client's call is
// bounded by its binding's time-out).
inline constexpr uint32_t kRpcMessageDeadlineMs = 30000;
// Connections served at once in a process. One peer (a local user, or a
// remote address, as the server's peer key tells) may hold
// kRpcMaxConnectionsPerPeer of them, room for a user's hundred client
// processes; but the last kRpcReservedConnections places go only to peers that
// hold fewer than kRpcReservedPerPeer, so however many peers sit at their caps,
// others are still served.
inline constexpr uint32_t kRpcMaxConnections = 1024;
inline constexpr uint32_t kRpcMaxConnectionsPerPeer = 128;
inline constexpr uint32_t kRpcReservedConnections = 512;
inline constexpr uint32_t kRpcReservedPerPeer = 8;
// A connection refused for a cap is answered: its first request gets the
// status RPC_S_SERVER_TOO_BUSY, then it closes. Refusals wait at most
// kRpcRefusalWaitMs for that request, and at most kRpcMaxRefusalsPerPeer of
// one peer and kRpcMaxRefusals in all run at once; beyond those a refused
// connection closes at once (its peer already floods the service).
inline constexpr uint32_t kRpcRefusalWaitMs = 5000;
inline constexpr uint32_t kRpcMaxRefusalsPerPeer = 4;
inline constexpr uint32_t kRpcMaxRefusals = 64;
// A listener out of descriptors with none kept spare waits this long before
// it tries to accept again.
inline constexpr uint32_t kRpcShortOfDescriptorsPauseMs = 100;
// TCP keepalive of every accepted connection: a peer whose machine vanished
// is found within kRpcKeepIdleS + kRpcKeepCount * kRpcKeepIntervalS seconds
// (two minutes) instead of the system's two hours.
inline constexpr int kRpcKeepIdleS = 60;
inline constexpr int kRpcKeepIntervalS = 10;
inline constexpr int kRpcKeepCount = 6;
// Request bodies being received or served hold at most this much at once in a
// server process; a body that would pass it closes its connection. A body
// whose room is at most kRpcBodyAllowance is not counted, so small calls
// always pass.
inline constexpr uint64_t kRpcBodyBudget = 512ull * 1024 * 1024;
inline constexpr uint32_t kRpcBodyAllowance = 64 * 1024;
// A stop lets running calls send their replies this long; then every
// connection is shut both ways, so no thread stays blocked on a peer.
inline constexpr uint32_t kRpcStopGraceMs = 2000;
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
