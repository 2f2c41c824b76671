#pragma once
// What the client stubs share: the stub descriptors, the call on the main
// interface, the check of reference arguments, and the readers of the
// outputs a reply carries. A stub hands its outputs to the caller only once
// the whole reply, result included, has been read: a reply that fails half
// way leaves every output as it was and frees what was received.
#include <cstdint>
#include <cstdlib>

#include "rpc/NdrInline.h"
#include "rpc/Rpc.h"
#include "rpc/RpcNdr.h"
#include "source/Common/cfxTypes.h"
#include "source/Servers/Out/Client/proxy/cfxRpcClientCall.h"
#include "source/Servers/Out/Client/proxy/cfxRpcClientStubs.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"

namespace cfxclient {

const MIDL_STUB_DESC& ServerDesc();
const MIDL_STUB_DESC& BootstrapDesc();

template <class Emit, class Read>
void CallServer(RPC_BINDING_HANDLE binding, uint32_t operation, Emit&& emit, Read&& read) {
  Call(binding, ServerDesc(), cfxrpc::Procedure(operation), operation, emit, read);
}

// Reference arguments: any null raises 1780 before anything is sent.
template <class... Pointers>
void Require(const Pointers*... references) {
  const bool missing = (!references || ...);
  if (missing) RpcRaiseException(RPC_X_NULL_REF_POINTER);
}
// The binding a context handle carries: without a handle there is nowhere to send.
inline RPC_BINDING_HANDLE BindingOf(NDR_CCONTEXT context) {
  Require(context);
  return context->binding;
}

inline HRESULT ReadResult(MIDL_STUB_MESSAGE& s) { return static_cast<HRESULT>(ndr::ReadU32(s)); }

// A counted array the service filled, followed by its count again as a u32
// of its own (the two must agree, else 1783). A count of 0 is no block; any
// other is a cfxRpcAllocBuffer block, freed here unless given to the caller.
class Received {
 public:
  Received() = default;
  Received(const Received&) = delete;
  Received& operator=(const Received&) = delete;
  ~Received() { cfxRpcFreeBuffer(items_); }

  void Read(MIDL_STUB_MESSAGE& s, uint16_t type);
  template <class Item>
  void Give(Item** items, uint32_t* count) {
    *items = static_cast<Item*>(items_);
    *count = count_;
    items_ = nullptr;
  }

 private:
  void* items_ = nullptr;
  uint32_t count_ = 0;
};

// A handle the reply carries, held until the reply is read whole and then
// put in the caller's variable as the engine would: value 0 frees the record
// there; any other fills it (a new record when it held none).
class ReceivedHandle {
 public:
  ReceivedHandle() = default;
  ReceivedHandle(const ReceivedHandle&) = delete;
  ReceivedHandle& operator=(const ReceivedHandle&) = delete;
  ~ReceivedHandle() { std::free(record_); }

  void Read(MIDL_STUB_MESSAGE& s, RPC_BINDING_HANDLE binding) { NdrClientContextUnmarshall(&s, &record_, binding); }
  void Give(NDR_CCONTEXT* variable) {
    if (record_ == nullptr) {
      std::free(*variable);
      *variable = nullptr;
    } else if (*variable == nullptr) {
      *variable = record_;
      record_ = nullptr;
    } else {
      **variable = *record_;
    }
  }

 private:
  NDR_CCONTEXT record_ = nullptr;
};

// A call on `context` (its handle first, then what `emit` writes) whose reply
// is a u32 when `count` is given, then a buffer and its size, then the result.
template <class Emit>
HRESULT CallForBuffer(NDR_CCONTEXT context, uint32_t operation, Emit&& emit, uint32_t* count,
                      unsigned char** buffer, uint32_t* size) {
  Require(buffer, size);
  RPC_BINDING_HANDLE binding = BindingOf(context);
  HRESULT result = E_FAIL;
  CallServer(
      binding, operation,
      [&](Request& in) {
        in.Context(context);
        emit(in);
      },
      [&](MIDL_STUB_MESSAGE& s) {
        const uint32_t first = count != nullptr ? ndr::ReadU32(s) : 0;
        Received out;
        out.Read(s, cfxrpc::Types().outBuffer);
        result = ReadResult(s);
        if (count != nullptr) *count = first;
        out.Give(buffer, size);
      });
  return result;
}

// A call whose reply is the service's change buffer, the change number, then
// the result. The caller has checked the pointers.
template <class Emit>
HRESULT CallForChanges(RPC_BINDING_HANDLE binding, uint32_t operation, Emit&& emit, unsigned char** serverChangeBuffer,
                       uint32_t* serverChangeBufferSize, uint32_t* changeNumber) {
  HRESULT result = E_FAIL;
  CallServer(binding, operation, emit, [&](MIDL_STUB_MESSAGE& s) {
    Received server;
    server.Read(s, cfxrpc::Types().outBuffer);
    const uint32_t number = ndr::ReadU32(s);
    result = ReadResult(s);
    server.Give(serverChangeBuffer, serverChangeBufferSize);
    *changeNumber = number;
  });
  return result;
}

// A call whose reply is a context handle, put in `handle`, then the result.
template <class Emit>
HRESULT CallForHandle(RPC_BINDING_HANDLE binding, uint32_t operation, Emit&& emit, NDR_CCONTEXT* handle) {
  HRESULT result = E_FAIL;
  CallServer(binding, operation, emit, [&](MIDL_STUB_MESSAGE& s) {
    ReceivedHandle back;
    back.Read(s, binding);
    result = ReadResult(s);
    back.Give(handle);
  });
  return result;
}

}  // namespace cfxclient
