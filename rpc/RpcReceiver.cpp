// The client receive thread "RPC C" and the pending-call map it files replies in.
#include "rpc/RpcReceiver.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <vector>
#include <unordered_map>

#include "rpc/RpcProcessObject.h"

namespace {

std::atomic<bool> g_on{false};

struct PendingMap {
  std::mutex lock;  // also guards each binding's `receiving`, and `bindings`
  std::unordered_map<uint32_t, RpcPendingCall*> calls;
  std::set<RpcBinding*> bindings;  // those whose receiver is started and not yet joined
};

constinit RpcProcessObject<PendingMap> g_pending;

PendingMap& Pending() { return g_pending.get(); }

void Complete(RpcPendingCall& call, RPC_STATUS outcome) {
  call.outcome = outcome;
  call.completed = true;
  call.done.notify_one();  // under the map's lock: the waiter cannot leave before
}

void Receive(RpcBinding& binding) {
  PendingMap& map = Pending();
  for (;;) {
    RpcMessageReader reader;
    // No deadline on the wait for a reply: each caller keeps its own.
    if (RpcReadMessage(binding, reader, 0, false, false) != 0) break;
    uint8_t* body = reader.takeBody();
    {
      std::lock_guard hold(map.lock);
      const auto found = map.calls.find(reader.header().callId);
      if (found != map.calls.end() && &found->second->binding == &binding) {
        RpcPendingCall& call = *found->second;
        map.calls.erase(found);
        call.header = reader.header();
        call.body = body;
        Complete(call, RPC_S_OK);
        continue;
      }
    }
    std::free(body);  // not pending (1830): its caller gave up waiting
  }
  // The connection is unusable: nothing more arrives for the calls still waiting.
  std::lock_guard hold(map.lock);
  binding.receiving = false;
  for (auto it = map.calls.begin(); it != map.calls.end();) {
    if (&it->second->binding == &binding) {
      Complete(*it->second, RPC_S_CALL_FAILED);
      it = map.calls.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

void RpcSetReceiveThreads(bool on) { g_on = on; }
bool RpcReceiveThreadsOn() { return g_on.load(); }

bool RpcStartReceiver(RpcBinding& binding) {
  PendingMap& map = Pending();
  std::lock_guard hold(map.lock);
  if (!binding.thread.start("RPC C", [&binding] { Receive(binding); })) return false;
  binding.receiving = true;  // before the thread can end: its end clears it under this lock
  map.bindings.insert(&binding);
  return true;
}

void RpcJoinReceiver(RpcBinding& binding) {
  if (!binding.thread.started()) return;
  binding.thread.join();
  PendingMap& map = Pending();
  std::lock_guard hold(map.lock);
  map.bindings.erase(&binding);
}

void RpcStopBinding(RpcBinding& binding) {
  // The calls and the connect of other threads end before the wait for the
  // send lock they hold: the stop and the wake end every wait of the call path,
  // the shutdown a blocking receive.
  binding.stop = true;
  RpcWake(binding);
  {
    std::lock_guard hold(binding.fdLock);
    if (binding.fd >= 0) binding.net->shutdown(binding.fd, SHUT_RDWR);
  }
  std::lock_guard hold(binding.sendLock);
  RpcJoinReceiver(binding);
}

void RpcStopReceivers() {
  PendingMap* map = g_pending.made();
  if (map == nullptr) return;  // no receiver was ever started
  std::vector<RpcBinding*> left;
  {
    std::lock_guard hold(map->lock);
    left.assign(map->bindings.begin(), map->bindings.end());
  }
  for (RpcBinding* binding : left) RpcStopBinding(*binding);
}

bool RpcReceiverServing(RpcBinding& binding) {
  PendingMap& map = Pending();
  std::lock_guard hold(map.lock);
  return binding.receiving;
}

bool RpcPendingAdd(RpcPendingCall& call) {
  PendingMap& map = Pending();
  std::lock_guard hold(map.lock);
  if (!call.binding.receiving) return false;
  call.completed = false;
  call.outcome = RPC_S_OK;
  return map.calls.emplace(call.callId, &call).second;
}

void RpcPendingRemove(RpcPendingCall& call) {
  PendingMap& map = Pending();
  std::lock_guard hold(map.lock);
  const auto found = map.calls.find(call.callId);
  if (found != map.calls.end() && found->second == &call) map.calls.erase(found);
}

bool RpcPendingWait(RpcPendingCall& call, uint64_t deadlineMs) {
  PendingMap& map = Pending();
  std::unique_lock hold(map.lock);
  while (!call.completed) {
    if (deadlineMs == 0) {
      call.done.wait(hold);
      continue;
    }
    const uint64_t now = RpcNowMs();
    if (now >= deadlineMs) {
      const auto found = map.calls.find(call.callId);
      if (found != map.calls.end() && found->second == &call) map.calls.erase(found);
      return false;
    }
    call.done.wait_for(hold, std::chrono::milliseconds(deadlineMs - now));
  }
  return true;
}
