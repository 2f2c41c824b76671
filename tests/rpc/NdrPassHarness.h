#pragma once
// One pass of the engine outside a call: a stub message over a call buffer of
// its own (client), or over a request record (server).
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "rpc/RpcCallBuffer.h"
#include "rpc/RpcNdr.h"
#include "tests/rpc/RaisedStatus.h"

namespace ndrtest {

using Bytes = std::vector<uint8_t>;
extern const MIDL_STUB_DESC g_desc;

class Pass {
 public:
  explicit Pass(bool server = false);
  ~Pass();
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  // Sizes with `emit`, allocates, marshals with `emit` again; the bytes
  // written inline (the sized length in `sized`).
  Bytes marshal(const std::function<void(MIDL_STUB_MESSAGE*)>& emit, uint32_t* sized = nullptr);
  // Sets the stub message to read a copy of `body` (8-byte aligned, `shift`
  // bytes in).
  MIDL_STUB_MESSAGE* read(const Bytes& body, size_t shift = 0);
  size_t consumed() const { return static_cast<size_t>(stub.Buffer - stub.BufferStart); }
  bool inBody(const void* p) const;
  bool kept(const void* p) const;

  RPC_MESSAGE message{};
  MIDL_STUB_MESSAGE stub{};
  RpcCallBuffer buffer;
  RpcServerRequest request{};
  uint8_t* body = nullptr;
};

using rpctest::Raised;

}  // namespace ndrtest
