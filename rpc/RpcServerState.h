#pragma once
// The server half's process-wide state: registered interfaces, endpoints with
// their listener threads, the connection pools, and the listening state.
//
// Locks, never held together except as listed:
//   control    - the listening state word's changes, wait mode and stop event;
//                held while endpoints are stopped and pools destroyed. Taken
//                before endpointLock and poolLock; never by a worker.
//   interfaces - the interface list.
//   endpointLock - the endpoint list (endpoints are freed only after every pool
//                is destroyed).
//   poolLock   - the pool list, the counts of admitted and refused connections
//                (in all and per peer), each pool's admission; a pool's own lock may
//                be taken under it, and the context list's (a leaf) under that.
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "rpc/RpcBinding.h"

// One accepted connection: its workers take turns reading requests and run
// calls side by side. Keeps true: at most one worker holds the reader role;
// `threads` counts workers not yet left; the last one to leave runs the
// connection's rundowns and shuts the socket down; only the listener (or the
// stopping thread) joins workers and frees the pool.
struct RpcPool {
  RpcBinding* connection = nullptr;
  RpcBinding* endpoint = nullptr;  // woken when a worker leaves, to join it
  std::mutex lock;                 // everything below but replyLock
  std::condition_variable turn;
  uint32_t tokens = 0;  // the reader role, handed on after each request
  // The role kept by a running call: nobody reads meanwhile. Given back to
  // that worker when its call ends, or handed on by the listener when the call
  // outlasts a watch turn (`parkedCall` then still equals `watchedCall`).
  bool parked = false;
  uint64_t parkedCall = 0;
  uint64_t watchedCall = 0;
  uint32_t threads = 0;
  uint32_t busy = 0;
  bool stop = false;
  bool ended = false;  // the last worker has left
  std::condition_variable left;  // a worker left
  // When the connection was made, last completed a request or last ended a
  // call: with no context held and no call running, it closes a deadline later.
  uint64_t lastActiveMs = 0;
  // Its first worker finds its peer and admits or refuses it before anything
  // is read; the counts it holds until the pool is freed (under poolLock).
  enum class Admission : uint8_t { kPending, kAdmitted, kRefusing, kRefused };
  Admission admission = Admission::kPending;
  // Accepted when the process was out of descriptors (it has no wake pipe):
  // refused with an answer whatever the caps say.
  bool shortOfDescriptors = false;
  uint64_t peerKey = 0;  // its key in the per-peer counts (0: counted in all only)
  sockaddr_in peer{};    // as accept reported it
  struct Worker {
    RpcThread thread;
    bool finished = false;
  };
  std::list<Worker> workers;
  std::mutex replyLock;  // replies of concurrent calls never interleave
};


struct RpcServerState {
  std::mutex interfaceLock;
  std::vector<RPC_SERVER_INTERFACE*> interfaces;

  std::mutex endpointLock;
  std::vector<RpcBinding*> endpoints;

  std::mutex poolLock;
  std::list<std::unique_ptr<RpcPool>> pools;
  uint32_t liveConnections = 0;  // pools not yet destroyed, whatever their admission; under poolLock
  uint32_t admitted = 0;         // pools admitted and not yet destroyed; under poolLock
  uint32_t refusing = 0;         // pools answering their refusal; under poolLock
  std::map<uint64_t, uint32_t> peerConnections;  // admitted connections per peer key; under poolLock
  std::map<uint64_t, uint32_t> peerRefusals;     // refusing connections per peer key; under poolLock
  std::atomic<RpcPeerKeyFunction> peerKey{nullptr};
  // A descriptor kept free (an eventfd) for the connection that comes when the
  // process has none left: closed to accept it, so that it is answered busy
  // rather than left queued; made again once descriptors free up, closed
  // when listening ends.
  std::atomic<int> spare{-1};

  std::mutex control;
  std::condition_variable stopSignal;
  bool stopSet = false;
  uint32_t waitMode = 0;  // 0 nobody waits yet, 1 a waiter cleans up, 2 stopped with nobody waiting
  std::atomic<uint32_t> listening{0};  // 0 not listening, 1 listening, 3 stopping
  std::atomic<bool> terminating{false};

  std::atomic<uint64_t> nextConnectionId{0};
  // Cleans up after a stop asked from inside a call with nobody waiting (that
  // call's worker cannot join itself). Joined by the next listen or terminate.
  RpcThread cleaner;
};

// True on a connection's worker thread (inside a call or between calls).
bool RpcOnWorkerThread();

RpcServerState& RpcServer();

// The first registered interface with that UUID, or null.
RPC_SERVER_INTERFACE* RpcFindInterface(const GUID& id);

// Opens the endpoint's socket, listens, and starts its "RPC L" thread: 0, an
// errno value, 31 (a chosen port failed to listen) or 155.
RPC_STATUS RpcListenerStart(RpcBinding& endpoint);
// Stops and joins the endpoint's listener and closes its listening socket.
void RpcListenerStop(RpcBinding& endpoint);
// Stops every pool: running calls get kRpcStopGraceMs to send their replies,
// then every connection is shut both ways (no worker stays blocked on a
// peer); joins the workers (each connection's contexts run down) and frees
// the pools. Called with `control` held.
void RpcDestroyAllPools();

// Test seam: the worker's idle wait (0 restores kRpcWorkerIdleMs).
void RpcSetWorkerIdleForTest(uint32_t ms);
// Test seam: keepalive of connections accepted from now on, in seconds (0
// restores kRpcKeepIdleS, kRpcKeepIntervalS and kRpcKeepCount).
void RpcSetKeepaliveForTest(int idleS, int intervalS, int count);
// Workers of the connection with that number, for tests; 0 when none.
uint32_t RpcPoolThreadsForTest(uint64_t connectionId);
// When the last reply cut short was given up (RpcNowMs); 0 before any.
uint64_t RpcLastReplyCutForTest();
