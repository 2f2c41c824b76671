#pragma once
// Calling the client stubs from a test: a binding that cannot hang the test,
// and the status a call raised.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "rpc/Rpc.h"

namespace clienttest {

// The status a stub call raised, RPC_S_OK when it returned.
inline RPC_STATUS RaisedBy(const std::function<void()>& call) {
  try {
    call();
  } catch (const RpcStatusError& error) {
    return error.status;
  }
  return RPC_S_OK;
}

// A binding to a loopback port whose calls time out: a listener that misreads
// a request must fail the test, not hang it.
inline RPC_BINDING_HANDLE BindWithTimeOut(uint16_t port) {
  const std::string text = "ncalrpc:127.0.0.1[" + std::to_string(port) + "]";
  RPC_BINDING_HANDLE binding = nullptr;
  EXPECT_EQ(RpcBindingFromStringBinding(text.c_str(), &binding), RPC_S_OK);
  EXPECT_EQ(RpcMgmtSetComTimeout(binding, 5000), RPC_S_OK);
  return binding;
}

}  // namespace clienttest
