#pragma once
// The status a call into the runtime raised, for the tests of what its calls
// and the marshalling engine raise rather than return.
#include <functional>

#include "rpc/RpcStatus.h"

namespace rpctest {

// The status `call` raised as RpcStatusError; 0 when it raised none.
inline RPC_STATUS Raised(const std::function<void()>& call) {
  try {
    call();
  } catch (const RpcStatusError& error) {
    return error.status;
  }
  return 0;
}

}  // namespace rpctest
