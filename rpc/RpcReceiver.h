#pragma once
// The client receive-thread mode: a thread "RPC C" per connected client binding
// reads every reply and files it with the call that waits for it, found by call
// ID in the process's pending-call map; callers send under the binding's send
// lock and wait for their reply without it, so calls of one binding overlap.
//
// Keeps true: a pending call is in the map from before its request goes out
// until it is filed, completed by its receiver's end, or taken back by its
// caller; each is completed once. A receiver serves one connection: it ends
// when that connection fails, is shut down, or its binding is stopped, and then
// completes every call of its binding still pending with 1726. Only a holder of
// the binding's send lock starts or joins it.
#include <condition_variable>
#include <cstdint>

#include "rpc/RpcBinding.h"

struct RpcPendingCall {
  RpcPendingCall(RpcBinding& b, uint32_t id) : binding(b), callId(id) {}
  RpcBinding& binding;
  const uint32_t callId;
  bool completed = false;
  RPC_STATUS outcome = 0;  // 0: the reply is in header and body
  RpcHeader header;
  uint8_t* body = nullptr;  // C allocator; the caller takes it
  std::condition_variable done;
};

// The process-wide switch; bindings connected while it is on get a receiver.
void RpcSetReceiveThreads(bool on);
bool RpcReceiveThreadsOn();

// Starts the receiver of a freshly connected binding; false when the thread
// cannot be made.
bool RpcStartReceiver(RpcBinding& binding);
// Whether the binding's receiver still serves its connection.
bool RpcReceiverServing(RpcBinding& binding);
// Joins the binding's receiver once it has ended or is ending (its connection
// shut down or the binding stopped). Holds sendLock.
void RpcJoinReceiver(RpcBinding& binding);
// Stops the binding for good: ends the calls and the connect of other threads
// on it, then joins its receiver. Takes sendLock (not to be held).
void RpcStopBinding(RpcBinding& binding);
// The runtime's tear-down: stops and joins the receiver of every binding that
// still has one (bindings a client leaked), so none runs in unloaded code.
// Nothing else may use those bindings any more.
void RpcStopReceivers();
// Puts the call in the map; false when the binding's receiver has ended (its
// connection is gone).
bool RpcPendingAdd(RpcPendingCall& call);
// Takes the call back unless it was completed meanwhile.
void RpcPendingRemove(RpcPendingCall& call);
// Waits until the call is completed or `deadlineMs` passes (0: no deadline);
// false on the deadline, the call then taken back.
bool RpcPendingWait(RpcPendingCall& call, uint64_t deadlineMs);
