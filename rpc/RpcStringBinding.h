#pragma once
// The parts of a string binding "[uuid@]protseq:address[[port]]", shared by the
// parse and from-string entry points.
#include <cstdint>
#include <string>

#include "rpc/RpcStatus.h"

// Each of the three text parts is shorter than this.
inline constexpr size_t kRpcBindingPartMax = 128;

struct RpcStringBindingParts {
  std::string objectUuid;  // empty without "@"
  std::string protseq;
  std::string address;
  uint16_t port = 0;  // 0: none given
};

// 0, or 87 for a part of 128 characters or more, a missing ':' or an endpoint
// that is not "[" digits "]" with a value below 65536.
RPC_STATUS RpcParseStringBinding(const char* text, RpcStringBindingParts& parts);
