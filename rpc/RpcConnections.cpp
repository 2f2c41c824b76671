// Listener threads, connection pools with their workers, dispatch of a request
// to its stub, and the server half of the call path.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "rpc/RpcCallBuffer.h"
#include "rpc/RpcContextList.h"
#include "rpc/RpcServerState.h"
#include "support/Tracer.h"

namespace {

std::atomic<uint32_t> g_idleMs{kRpcWorkerIdleMs};
std::atomic<uint32_t> g_maxConnections{kRpcMaxConnections};
std::atomic<int> g_keepIdleS{kRpcKeepIdleS};
std::atomic<int> g_keepIntervalS{kRpcKeepIntervalS};
std::atomic<int> g_keepCount{kRpcKeepCount};
std::atomic<uint64_t> g_lastReplyCutMs{0};  // read by the tests only
thread_local bool t_worker = false;

void Trace(const char* text) { cfTraceIfFlagged(text, kCfTraceFailure); }

void WorkerMain(RpcPool& pool, RpcPool::Worker& self, bool first);

// Starts n workers; with pool.lock held. False when none could start. The
// pool's first worker admits it first.
bool Grow(RpcPool& pool, uint32_t n) {
  bool any = false;
  for (uint32_t i = 0; i < n; ++i) {
    RpcPool::Worker* worker = nullptr;
    try {
      worker = &pool.workers.emplace_back();
    } catch (const std::bad_alloc&) {
      break;
    }
    const bool first = pool.threads == 0 && pool.workers.size() == 1;
    if (!worker->thread.start("RPC W", [&pool, worker, first] { WorkerMain(pool, *worker, first); })) {
      pool.workers.pop_back();
      Trace("RPC: a worker thread cannot be started");
      break;
    }
    ++pool.threads;
    any = true;
  }
  return any;
}

void Dispatch(RpcPool& pool, RpcCallBuffer& reply, RpcMessageReader& reader, RPC_STATUS status) {
  RpcBinding& connection = *pool.connection;
  const RpcHeader& header = reader.header();
  RPC_SERVER_INTERFACE* interface = status == RPC_S_OK ? RpcFindInterface(header.interfaceId) : nullptr;
  if (interface == nullptr) status = RPC_S_UNKNOWN_IF;
  RpcServerRequest request{header.bodyLength, reader.takeBody(), &reply};
  RPC_MESSAGE message{};
  message.Handle = &connection;
  message.DataRepresentation = header.dataRepresentation;
  message.Buffer = request.body;
  message.BufferLength = header.bodyLength;
  message.ProcNum = header.word0;
  message.RpcInterfaceInformation = interface;
  message.ReservedForRuntime = &request;
  message.CallId = header.callId;
  reply.reset();
  if (status == RPC_S_OK) {
    const RPC_DISPATCH_TABLE* table = interface->DispatchTable;
    if (table == nullptr || header.word0 >= table->DispatchTableCount) {
      status = RPC_S_PROCNUM_OUT_OF_RANGE;
    } else {
      try {
        table->DispatchTable[header.word0](&message);
      } catch (const RpcStatusError& error) {
        status = error.status == RPC_S_OUT_OF_MEMORY || error.status == RPC_X_BAD_STUB_DATA ? RPC_S_INTERNAL_ERROR
                                                                                            : error.status;
      } catch (...) {
        Trace("RPC: a stub raised an unexpected exception");
        status = RPC_S_INTERNAL_ERROR;
      }
    }
  }
  RpcHeader answer;
  answer.word0 = status;
  if (interface != nullptr) answer.interfaceId = interface->InterfaceId.SyntaxGUID;
  answer.callId = header.callId;
  uint32_t bodyLength = 0;
  if (status != RPC_S_OK) {
    reply.reset();
  } else if (reply.body() != nullptr) {
    bodyLength = message.BufferLength + reply.gatherBytes();
  }
  answer.bodyLength = bodyLength;
  uint8_t bytes[kRpcLongHeader];
  const size_t headerLength = RpcEncodeHeader(answer, false, bytes);
  bool complete = false;
  {
    std::lock_guard hold(pool.replyLock);
    reply.send(connection, bytes, headerLength, bodyLength, complete);
    // A reply cut short leaves the stream unusable: end the connection.
    if (!complete) connection.net->shutdown(connection.fd, SHUT_RDWR);
  }
  if (!complete) {  // its workers leave now, not when the shutdown reaches a reader's turn
    g_lastReplyCutMs.store(RpcNowMs());
    std::lock_guard hold(pool.lock);
    pool.stop = true;
    pool.turn.notify_all();
  }
  std::free(request.body);
  delete message.ServerAllocatedData;
  reply.reset();
}

// Leaving: the last worker runs the connection's rundowns and shuts it down.
void Leave(RpcPool& pool, RpcPool::Worker& self) {
  bool last = false;
  {
    std::lock_guard hold(pool.lock);
    --pool.threads;
    self.finished = true;
    last = pool.threads == 0;
    if (last) pool.stop = true;
    pool.left.notify_all();
  }
  if (last) {
    RpcContextListRundown(pool.connection->connectionId);
    pool.connection->net->shutdown(pool.connection->fd, SHUT_RDWR);
    std::lock_guard hold(pool.lock);
    pool.ended = true;
  }
  RpcWake(*pool.endpoint);
}

// Serves requests until the connection ends or the worker idles out.
void Serve(RpcPool& pool, RpcCallBuffer& reply) {
  RpcBinding& endpoint = *pool.endpoint;
  uint32_t idleTurns = 0;
  bool reading = false;  // this worker kept the reader role through its last call
  for (;;) {
    {
      std::unique_lock hold(pool.lock);
      bool left = false;
      while (!reading && !pool.stop && pool.tokens == 0) {
        if (pool.turn.wait_for(hold, std::chrono::milliseconds(g_idleMs.load())) == std::cv_status::timeout &&
            pool.tokens == 0 && !pool.stop && pool.threads > kRpcMinWorkers && ++idleTurns >= kRpcWorkerIdleTurns) {
          left = true;
          break;
        }
      }
      if (left || pool.stop) return;
      if (!reading) --pool.tokens;
    }
    RpcMessageReader reader(kRpcMaxMessageLength, &RpcBodyBudget::Server());
    // An idle connection waits in a blocking receive: stopping shuts it down.
    const int outcome = RpcReadMessage(*pool.connection, reader, 0, false, true);
    if (outcome != 0) {
      if (outcome == kRpcIoTooLong) Trace("RPC: a message over the maximum length: connection closed");
      if (outcome == kRpcIoOverBudget) Trace("RPC: request bodies over their budget: connection closed");
      if (outcome == kRpcIoTimeout) Trace("RPC: a message stopped arriving for its deadline: connection closed");
      if (outcome == static_cast<int>(RPC_S_PROTOCOL_ERROR)) Trace("RPC: unknown header version: connection closed");
      std::lock_guard hold(pool.lock);
      pool.stop = true;
      pool.turn.notify_all();
      return;
    }
    // A request already behind this one goes to the next worker at once; else
    // the role stays parked with this call, and the listener hands it on only
    // when the call outlasts a watch turn (waking a worker per call costs more
    // than the call).
    const bool queued = pool.connection->inputBegin < pool.connection->inputEnd;
    {
      std::lock_guard hold(pool.lock);
      ++pool.busy;
      pool.lastActiveMs = RpcNowMs();
      if (pool.busy == pool.threads && pool.threads <= kRpcMaxWorkers - 2 && !pool.stop) Grow(pool, 2);
      if (queued) {
        ++pool.tokens;
      } else {
        pool.parked = true;
        ++pool.parkedCall;
      }
    }
    if (queued) {
      pool.turn.notify_one();  // after the unlock: the woken worker does not block on the lock
    } else {
      endpoint.calls.fetch_add(1);
      if (endpoint.watcherIdle.load() && endpoint.watcherIdle.exchange(false)) RpcWake(endpoint);
    }
    Dispatch(pool, reply, reader, RPC_S_OK);
    std::lock_guard hold(pool.lock);
    --pool.busy;
    pool.lastActiveMs = RpcNowMs();
    reading = pool.parked;  // not handed on meanwhile: read the next request here
    pool.parked = false;
    idleTurns = 0;
  }
}

// One count of the map down; with poolLock held.
void CountDown(std::map<uint64_t, uint32_t>& counts, uint64_t key) {
  if (key == 0) return;
  const auto found = counts.find(key);
  if (found != counts.end() && --found->second == 0) counts.erase(found);
}

uint32_t CountOf(const std::map<uint64_t, uint32_t>& counts, uint64_t key) {
  const auto found = counts.find(key);
  return found != counts.end() ? found->second : 0;
}

// Finds the connection's peer (off the listener thread: the peer-key function
// asks the kernel) and counts it in: admitted, refusing (its refusal is to be
// answered) or refused (closed without a word: its peer already floods).
RpcPool::Admission Admit(RpcPool& pool) {
  RpcServerState& server = RpcServer();
  RpcBinding& connection = *pool.connection;
  uint64_t key = 0;
  if (const RpcPeerKeyFunction peerKey = server.peerKey.load()) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (connection.net->getsockname(connection.fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
      key = peerKey(&pool.peer, &local);
  }
  connection.peerKey = key;
  std::lock_guard hold(server.poolLock);
  const uint32_t held = key != 0 ? CountOf(server.peerConnections, key) : 0;
  // The reserved places are for peers that hold few.
  const uint32_t total = g_maxConnections.load();
  const auto reserved = static_cast<uint32_t>(uint64_t{kRpcReservedConnections} * total / kRpcMaxConnections);
  const uint32_t places = total - (held >= kRpcReservedPerPeer ? reserved : 0);
  RpcPool::Admission admission = RpcPool::Admission::kRefused;
  if (!pool.shortOfDescriptors && server.admitted < places && held < kRpcMaxConnectionsPerPeer) {
    if (key != 0) ++server.peerConnections[key];
    ++server.admitted;
    admission = RpcPool::Admission::kAdmitted;
  } else if (server.refusing < kRpcMaxRefusals &&
             (key == 0 || CountOf(server.peerRefusals, key) < kRpcMaxRefusalsPerPeer)) {
    if (key != 0) ++server.peerRefusals[key];
    ++server.refusing;
    admission = RpcPool::Admission::kRefusing;
    Trace("RPC: a connection over its peer's or the server's cap: refused with an answer");
  } else {
    Trace("RPC: a connection over its cap while its peer's refusals are pending: closed at once");
  }
  pool.peerKey = key;
  pool.admission = admission;
  return admission;
}

// Gives back what the pool's admission counted; with poolLock held.
void ForgetAdmission(RpcServerState& server, RpcPool& pool) {
  if (pool.admission == RpcPool::Admission::kAdmitted) {
    --server.admitted;
    CountDown(server.peerConnections, pool.peerKey);
  } else if (pool.admission == RpcPool::Admission::kRefusing) {
    --server.refusing;
    CountDown(server.peerRefusals, pool.peerKey);
  }
  pool.admission = RpcPool::Admission::kRefused;
}

// Answers the first request of a refused connection with
// RPC_S_SERVER_TOO_BUSY (its call ID, no body), then reads what the peer still
// sends until it closes, so that the answer is not lost to a reset; all within
// kRpcRefusalWaitMs.
void Refuse(RpcPool& pool, RpcCallBuffer& reply) {
  RpcBinding& connection = *pool.connection;
  const uint64_t deadline = RpcNowMs() + kRpcRefusalWaitMs;
  RpcMessageReader reader(kRpcBodyAllowance);
  const int outcome = RpcReadMessage(connection, reader, deadline, true, false);
  if (outcome != 0 && outcome != kRpcIoTooLong) return;  // the header is known either way
  RpcHeader answer;
  answer.word0 = RPC_S_SERVER_TOO_BUSY;
  answer.callId = reader.header().callId;
  uint8_t bytes[kRpcLongHeader];
  const size_t headerLength = RpcEncodeHeader(answer, false, bytes);
  bool complete = false;
  reply.reset();
  reply.send(connection, bytes, headerLength, 0, complete);
  if (!complete) return;
  connection.net->shutdown(connection.fd, SHUT_WR);
  uint8_t sink[4096];
  for (uint64_t now = RpcNowMs(); now < deadline; now = RpcNowMs()) {
    pollfd fds[2] = {{connection.fd, POLLIN, 0}, {connection.wakeRead, POLLIN, 0}};
    if (connection.net->poll(fds, 2, static_cast<int>(deadline - now)) <= 0 || fds[1].revents != 0) return;
    if (connection.net->recv(connection.fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) return;
  }
}

// The first worker admits or refuses the connection; an admitted one gets the
// rest of its workers and is served.
void Start(RpcPool& pool, RpcCallBuffer& reply) {
  switch (Admit(pool)) {
    case RpcPool::Admission::kAdmitted: {
      {
        std::lock_guard hold(pool.lock);
        if (!pool.stop) Grow(pool, kRpcMinWorkers - 1);
      }
      Serve(pool, reply);
      return;
    }
    case RpcPool::Admission::kRefusing:
      Refuse(pool, reply);
      return;
    default:
      return;
  }
}

void WorkerMain(RpcPool& pool, RpcPool::Worker& self, bool first) {
  t_worker = true;
  RpcCallBuffer* reply = RpcTakeCallBuffer();
  if (reply != nullptr) {
    try {
      if (first) {
        Start(pool, *reply);
      } else {
        Serve(pool, *reply);
      }
    } catch (const std::bad_alloc&) {
      // Memory ran out between calls (a call's own failure is its reply): this
      // connection ends, the process goes on.
      Trace("RPC: no memory to serve a connection: connection closed");
      pool.connection->net->shutdown(pool.connection->fd, SHUT_RDWR);
      std::lock_guard hold(pool.lock);
      pool.stop = true;
      pool.turn.notify_all();
    }
  }
  RpcReturnCallBuffer(reply);
  Leave(pool, self);
}

// Joins the workers that have left; with nothing held.
void JoinFinished(RpcPool& pool) {
  std::list<RpcPool::Worker> done;
  {
    std::lock_guard hold(pool.lock);
    for (auto it = pool.workers.begin(); it != pool.workers.end();) {
      auto next = std::next(it);
      if (it->finished) done.splice(done.end(), pool.workers, it);
      it = next;
    }
  }
  for (RpcPool::Worker& worker : done) worker.thread.join();
}

// Tells the pool's workers to leave and ends the reader's blocking receive (or
// its wait mid-message); replies of running calls still go out.
void StopPool(RpcPool& pool) {
  {
    std::lock_guard hold(pool.lock);
    pool.stop = true;
    pool.turn.notify_all();
  }
  pool.connection->net->shutdown(pool.connection->fd, SHUT_RD);
  RpcWake(*pool.connection);
}

// Waits until every worker has left, or until `deadlineMs` (0: no limit).
void AwaitWorkers(RpcPool& pool, uint64_t deadlineMs) {
  std::unique_lock hold(pool.lock);
  const auto gone = [&pool] { return pool.threads == 0; };
  if (deadlineMs == 0) {
    pool.left.wait(hold, gone);
    return;
  }
  const uint64_t now = RpcNowMs();
  if (deadlineMs > now) pool.left.wait_for(hold, std::chrono::milliseconds(deadlineMs - now), gone);
}

// Shuts the connection both ways, so that no worker stays blocked on the peer,
// joins the workers and frees the pool. Workers still running a call finish it
// first (their reply then fails).
void FreePool(std::unique_ptr<RpcPool> pool) {
  pool->connection->net->shutdown(pool->connection->fd, SHUT_RDWR);
  AwaitWorkers(*pool, 0);
  for (RpcPool::Worker& worker : pool->workers) worker.thread.join();
  RpcCloseRecord(*pool->connection);
  delete pool->connection;
}

// Joins the workers that left and frees the pools whose last worker left, of
// this endpoint only: another endpoint's listener may be joining the workers
// of its own pools at the same time.
void Reap(RpcServerState& server, RpcBinding& endpoint) {
  std::list<std::unique_ptr<RpcPool>> ended;
  {
    std::lock_guard hold(server.poolLock);
    for (auto it = server.pools.begin(); it != server.pools.end();) {
      auto next = std::next(it);
      if ((*it)->endpoint != &endpoint) {
        it = next;
        continue;
      }
      bool isEnded = false;
      {
        std::lock_guard poolHold((*it)->lock);
        isEnded = (*it)->ended;
      }
      if (isEnded) {
        ForgetAdmission(server, **it);
        ended.splice(ended.end(), server.pools, it);
        --server.liveConnections;
      }
      it = next;
    }
  }
  for (auto& pool : ended) FreePool(std::move(pool));
  std::vector<RpcPool*> live;
  {
    std::lock_guard hold(server.poolLock);
    for (auto& pool : server.pools)
      if (pool->endpoint == &endpoint) live.push_back(pool.get());
  }
  // This endpoint's pools are freed only here or by the stopping thread after
  // this listener ended, so the pointers stay good.
  for (RpcPool* pool : live) JoinFinished(*pool);
}

// Sets the connection's keepalive, so that a peer whose machine vanished is
// found within minutes.
void KeepAlive(const RpcSocketFunctions& net, int fd) {
  const int on = 1;
  const int idle = g_keepIdleS.load(), interval = g_keepIntervalS.load(), count = g_keepCount.load();
  net.setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  net.setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  net.setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  net.setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// Keeps a descriptor free for the next shortage, when there is one to keep.
void KeepSpare(RpcServerState& server) {
  if (server.spare.load() >= 0) return;
  const int spare = ::eventfd(0, EFD_CLOEXEC);
  int none = -1;
  if (spare >= 0 && !server.spare.compare_exchange_strong(none, spare)) ::close(spare);
}

// Takes the connection in; who its peer is and whether a cap refuses it is
// its first worker's to find (nothing here waits on the kernel or the peer).
// Only beyond every place a refusal could take is it closed at once.
void Accept(RpcServerState& server, RpcBinding& endpoint, int fd, const sockaddr_in& peer) {
  const RpcSocketFunctions& net = *endpoint.net;
  // A peer that closed before it was accepted is owed nothing: a peer churning
  // connections costs the listener one call each, not a thread, and the
  // accepts queued behind it go on.
  uint8_t first = 0;
  if (net.recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
    net.close(fd);
    return;
  }
  std::lock_guard hold(server.poolLock);
  if (server.liveConnections >= g_maxConnections.load() + kRpcMaxRefusals) {
    Trace("RPC: too many connections: a new one closed at once");
    net.close(fd);
    return;
  }
  // Its place in the list first: once its worker runs, listing it cannot fail.
  std::list<std::unique_ptr<RpcPool>> listed;
  try {
    listed.emplace_back();
  } catch (const std::bad_alloc&) {
    Trace("RPC: no memory for a connection");
    net.close(fd);
    return;
  }
  auto* connection = new (std::nothrow) RpcBinding;
  std::unique_ptr<RpcPool> pool(new (std::nothrow) RpcPool);
  const bool piped = connection != nullptr && pool != nullptr && RpcOpenWakePipe(*connection);
  // Out of descriptors it is still answered: its refusal needs no wake pipe
  // (a stop shuts its socket).
  const bool shortOfDescriptors = !piped && connection != nullptr && pool != nullptr && OutOfDescriptors(errno);
  if (!piped && !shortOfDescriptors) {
    delete connection;
    net.shutdown(fd, SHUT_RDWR);
    net.close(fd);
    return;
  }
  pool->shortOfDescriptors = shortOfDescriptors;
  connection->kind = RpcBinding::Kind::kConnection;
  connection->net = endpoint.net;
  connection->port = endpoint.port;
  connection->lookup = endpoint.lookup;
  connection->loopback = endpoint.loopback;
  connection->timeoutLevel = endpoint.timeoutLevel;
  connection->timeoutMs = endpoint.timeoutMs;
  std::memcpy(connection->address, endpoint.address, sizeof connection->address);
  std::memcpy(connection->objectUuid, endpoint.objectUuid, sizeof connection->objectUuid);
  connection->fd = fd;
  connection->connectionId = ++server.nextConnectionId;
  const int on = 1;
  net.setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  KeepAlive(net, fd);
  RpcPlainLoopback(net, fd, peer.sin_addr);
  pool->connection = connection;
  pool->endpoint = &endpoint;
  pool->peer = peer;
  pool->lastActiveMs = RpcNowMs();
  {
    std::lock_guard poolHold(pool->lock);
    pool->tokens = 1;
    if (!Grow(*pool, 1)) {
      pool->stop = true;
      pool->ended = pool->threads == 0;
    }
  }
  listed.front() = std::move(pool);
  server.pools.splice(server.pools.end(), listed);
  ++server.liveConnections;
}

// Closes this endpoint's connections that hold no context, run no call and
// have completed no request for the deadline; the time of the next check.
uint64_t CloseIdle(RpcServerState& server, RpcBinding& endpoint) {
  const uint32_t idleMs = RpcMessageDeadlineMs();
  const uint64_t now = RpcNowMs();
  uint64_t next = now + idleMs;
  std::lock_guard hold(server.poolLock);
  for (auto& pool : server.pools) {
    if (pool->endpoint != &endpoint) continue;
    std::lock_guard poolHold(pool->lock);
    if (pool->stop || pool->busy != 0 || RpcContextListCount(pool->connection->connectionId) != 0) continue;
    const uint64_t due = pool->lastActiveMs + idleMs;
    if (due > now) {
      next = std::min(next, due);
      continue;
    }
    Trace("RPC: a connection that held nothing and asked nothing for its deadline: closed");
    pool->stop = true;
    pool->turn.notify_all();
    pool->connection->net->shutdown(pool->connection->fd, SHUT_RDWR);
  }
  return next;
}

// Hands the reader role on for every call of this endpoint that has stayed
// parked since the last turn. True while calls are parked.
bool Watch(RpcServerState& server, RpcBinding& endpoint) {
  bool parked = false;
  std::lock_guard hold(server.poolLock);
  for (auto& pool : server.pools) {
    if (pool->endpoint != &endpoint) continue;
    std::lock_guard poolHold(pool->lock);
    if (!pool->parked) continue;
    if (pool->parkedCall == pool->watchedCall && !pool->stop) {
      pool->parked = false;
      ++pool->tokens;
      pool->turn.notify_one();
    } else {
      pool->watchedCall = pool->parkedCall;
      parked = true;
    }
  }
  return parked;
}

// One turn of the listener; false when it is to end.
bool ListenerTurn(RpcServerState& server, RpcBinding& endpoint, uint64_t& lastCalls, uint32_t& quietTurns,
                  uint64_t& nextIdleCheck) {
  const RpcSocketFunctions& net = *endpoint.net;
  {
    Reap(server, endpoint);
    KeepSpare(server);  // again once a refusal's pool gave its descriptors back
    const bool parked = Watch(server, endpoint);
    const uint64_t calls = endpoint.calls.load();
    quietTurns = parked || calls != lastCalls ? 0 : quietTurns + 1;
    lastCalls = calls;
    bool watching = quietTurns < kRpcWatchQuietTurns;
    if (!watching) {
      // Before sleeping without limit: a call parked from now on wakes this
      // thread; one parked meanwhile is seen by the second look.
      endpoint.watcherIdle.store(true);
      if (Watch(server, endpoint) || endpoint.calls.load() != lastCalls) {
        endpoint.watcherIdle.store(false);
        watching = true;
        quietTurns = 0;
      }
    }
    uint64_t now = RpcNowMs();
    if (now >= nextIdleCheck) {
      nextIdleCheck = CloseIdle(server, endpoint);
      now = RpcNowMs();
    }
    const uint64_t untilIdleCheck = nextIdleCheck > now ? nextIdleCheck - now : 0;
    const uint64_t wait = std::min<uint64_t>(watching ? kRpcWatchTurnMs : untilIdleCheck, untilIdleCheck);
    pollfd fds[2] = {{endpoint.fd, POLLIN, 0}, {endpoint.wakeRead, POLLIN, 0}};
    const int n = net.poll(fds, 2, static_cast<int>(std::min<uint64_t>(wait, INT_MAX)));
    if (endpoint.stop) return false;
    if (n <= 0) return true;
    if (fds[1].revents != 0) RpcDrainWake(endpoint);
    if (fds[0].revents != 0) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      int fd = net.accept(endpoint.fd, reinterpret_cast<sockaddr*>(&peer), &length);
      if (fd < 0 && OutOfDescriptors(errno)) {
        // The spare makes room to answer it; without one (its connection is
        // still being answered) it waits queued, and the listener pauses
        // rather than spins on the readable socket.
        const int spare = server.spare.exchange(-1);
        if (spare >= 0) {
          ::close(spare);
          length = sizeof peer;
          fd = net.accept(endpoint.fd, reinterpret_cast<sockaddr*>(&peer), &length);
        } else {
          pollfd wake{endpoint.wakeRead, POLLIN, 0};
          net.poll(&wake, 1, kRpcShortOfDescriptorsPauseMs);
        }
      }
      if (fd >= 0) Accept(server, endpoint, fd, peer);
    }
  }
  return true;
}

void ListenerMain(RpcBinding& endpoint) {
  RpcServerState& server = RpcServer();
  uint64_t lastCalls = 0;
  uint32_t quietTurns = 0;
  uint64_t nextIdleCheck = RpcNowMs() + RpcMessageDeadlineMs();
  for (;;) {
    try {
      if (!ListenerTurn(server, endpoint, lastCalls, quietTurns, nextIdleCheck)) return;
    } catch (const std::bad_alloc&) {
      Trace("RPC: no memory in the listener's turn");  // the next turn tries again
    }
  }
}

}  // namespace

bool RpcOnWorkerThread() { return t_worker; }

void RpcSetWorkerIdleForTest(uint32_t ms) { g_idleMs = ms != 0 ? ms : kRpcWorkerIdleMs; }

void RpcSetKeepaliveForTest(int idleS, int intervalS, int count) {
  g_keepIdleS = idleS != 0 ? idleS : kRpcKeepIdleS;
  g_keepIntervalS = intervalS != 0 ? intervalS : kRpcKeepIntervalS;
  g_keepCount = count != 0 ? count : kRpcKeepCount;
}

uint64_t RpcLastReplyCutForTest() { return g_lastReplyCutMs.load(); }

uint32_t RpcPoolThreadsForTest(uint64_t connectionId) {
  RpcServerState& server = RpcServer();
  std::lock_guard hold(server.poolLock);
  for (auto& pool : server.pools) {
    std::lock_guard poolHold(pool->lock);
    if (pool->connection->connectionId == connectionId) return pool->threads;
  }
  return 0;
}

RPC_STATUS RpcListenerStart(RpcBinding& endpoint) {
  const RpcSocketFunctions& net = *endpoint.net;
  const int fd = net.socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return static_cast<RPC_STATUS>(errno);
  const int on = 1;
  if (endpoint.port != 0) net.setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  address.sin_addr.s_addr = htonl(endpoint.loopback ? INADDR_LOOPBACK : INADDR_ANY);
  if (net.bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    net.close(fd);
    return static_cast<RPC_STATUS>(error);
  }
  if (net.listen(fd, static_cast<int>(kRpcMaxConnections)) != 0) {
    const int error = errno;
    net.close(fd);
    endpoint.listenerState = 2;
    return endpoint.port == 0 ? RPC_S_DYNAMIC_LISTEN_FAILED : static_cast<RPC_STATUS>(error);
  }
  if (endpoint.port == 0) {
    socklen_t length = sizeof address;
    net.getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    endpoint.port = ntohs(address.sin_port);
  }
  endpoint.fd = fd;
  if (endpoint.wakeRead < 0 && !RpcOpenWakePipe(endpoint)) {
    net.close(fd);
    endpoint.fd = -1;
    return RPC_S_OUT_OF_MEMORY;
  }
  KeepSpare(RpcServer());  // before anything can come
  endpoint.stop = false;
  endpoint.listenerState = 1;
  if (!endpoint.thread.start("RPC L", [&endpoint] { ListenerMain(endpoint); })) {
    net.close(fd);
    endpoint.fd = -1;
    endpoint.listenerState = 2;
    return RPC_S_THREAD_NOT_STARTED;
  }
  return RPC_S_OK;
}

void RpcListenerStop(RpcBinding& endpoint) {
  endpoint.stop = true;
  RpcWake(endpoint);
  endpoint.thread.join();
  if (endpoint.fd >= 0) endpoint.net->close(endpoint.fd);
  endpoint.fd = -1;
}

void RpcDestroyAllPools() {
  RpcServerState& server = RpcServer();
  std::list<std::unique_ptr<RpcPool>> pools;
  {
    std::lock_guard hold(server.poolLock);
    pools.swap(server.pools);
    server.liveConnections = 0;
    server.admitted = 0;
    server.refusing = 0;
    server.peerConnections.clear();
    server.peerRefusals.clear();
  }
  for (auto& pool : pools) StopPool(*pool);
  // One grace for all: replies under way go out, then nobody waits on a peer.
  const uint64_t graceEnd = RpcNowMs() + kRpcStopGraceMs;
  for (auto& pool : pools) AwaitWorkers(*pool, graceEnd);
  for (auto& pool : pools) FreePool(std::move(pool));
}

void RpcServerSetPeerKey(RpcPeerKeyFunction key) { RpcServer().peerKey = key; }

void RpcServerSetMaxConnections(uint32_t total) { g_maxConnections = total != 0 ? total : kRpcMaxConnections; }

extern "C" {

void NdrServerInitializeNew(RPC_MESSAGE* message, MIDL_STUB_MESSAGE* stub, const MIDL_STUB_DESC* desc) {
  *stub = MIDL_STUB_MESSAGE{};
  stub->RpcMsg = message;
  stub->Buffer = stub->BufferStart = static_cast<uint8_t*>(message->Buffer);
  stub->BufferLength = message->BufferLength;
  stub->BufferEnd = stub->BufferStart != nullptr ? stub->BufferStart + message->BufferLength : nullptr;
  stub->IsClient = 0;
  stub->pfnAllocate = desc->pfnAllocate;
  stub->pfnFree = desc->pfnFree;
  stub->StubDesc = desc;
  if (auto* request = static_cast<RpcServerRequest*>(message->ReservedForRuntime)) request->reply->reset();
}

RPC_STATUS I_RpcGetBuffer(RPC_MESSAGE* message) {
  try {
    auto* request = static_cast<RpcServerRequest*>(message->ReservedForRuntime);
    if (request == nullptr) return RPC_S_INTERNAL_ERROR;
    uint8_t* body = request->reply->allocateBody(message->BufferLength);
    if (body == nullptr && message->BufferLength != 0) return RPC_S_OUT_OF_MEMORY;
    message->Buffer = body;
    return RPC_S_OK;
  } catch (...) {
    return RPC_S_INTERNAL_ERROR;
  }
}

RPC_STATUS RpcServerCallConnectionId(RPC_BINDING_HANDLE connection, uint64_t* id) {
  if (connection == nullptr || connection->kind != RpcBinding::Kind::kConnection) return RPC_S_INVALID_BINDING;
  if (id == nullptr) return RPC_S_INVALID_ARG;
  *id = connection->connectionId;
  return RPC_S_OK;
}

RPC_STATUS RpcServerCallAddresses(RPC_BINDING_HANDLE connection, sockaddr_in* local, sockaddr_in* peer) {
  if (connection == nullptr || connection->kind != RpcBinding::Kind::kConnection) return RPC_S_INVALID_BINDING;
  socklen_t length = sizeof(sockaddr_in);
  if (local != nullptr && connection->net->getsockname(connection->fd, reinterpret_cast<sockaddr*>(local), &length) != 0)
    return static_cast<RPC_STATUS>(errno);
  length = sizeof(sockaddr_in);
  if (peer != nullptr && connection->net->getpeername(connection->fd, reinterpret_cast<sockaddr*>(peer), &length) != 0)
    return static_cast<RPC_STATUS>(errno);
  return RPC_S_OK;
}

RPC_STATUS RpcServerCallPeerKey(RPC_BINDING_HANDLE connection, uint64_t* key) {
  if (connection == nullptr || connection->kind != RpcBinding::Kind::kConnection) return RPC_S_INVALID_BINDING;
  if (key == nullptr) return RPC_S_INVALID_ARG;
  *key = connection->peerKey;
  return RPC_S_OK;
}

RPC_STATUS RpcServerCallClose(RPC_BINDING_HANDLE connection) {
  if (connection == nullptr || connection->kind != RpcBinding::Kind::kConnection) return RPC_S_INVALID_BINDING;
  // The socket stays open until the pool is freed: its number is not reused
  // while a worker may still use it.
  connection->net->shutdown(connection->fd, SHUT_RDWR);
  return RPC_S_OK;
}

RPC_STATUS RpcServerConnectionClose(uint64_t id) {
  RpcServerState& server = RpcServer();
  // A pool's socket is closed only after it left the list, which takes this lock.
  std::lock_guard hold(server.poolLock);
  for (auto& pool : server.pools) {
    if (pool->connection->connectionId != id) continue;
    pool->connection->net->shutdown(pool->connection->fd, SHUT_RDWR);
    return RPC_S_OK;
  }
  return RPC_S_INVALID_BINDING;
}

}  // extern "C"
