#pragma once
// Status codes of the RPC runtime and the one exception type that carries a
// raised status through stubs and the call path.
//
// Statuses use the operating-system error numbering: 0 is success. Entry points
// return them; inside a call (stubs, the call path) they are raised as
// RpcStatusError, and every catch site catches exactly that type.
#include <cstdint>

#include "rpc/RpcUuid.h"

inline constexpr RPC_STATUS RPC_S_EVENT_WAIT_FAILED = 13;
inline constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
inline constexpr RPC_STATUS RPC_S_DYNAMIC_LISTEN_FAILED = 31;
inline constexpr RPC_STATUS RPC_S_CLIENT_SETUP_FAILED = 50;
inline constexpr RPC_STATUS RPC_S_CONNECT_FAILED = 111;
inline constexpr RPC_STATUS RPC_S_CONNECT_CANCELLED = 125;
inline constexpr RPC_STATUS RPC_S_THREAD_NOT_STARTED = 155;
inline constexpr RPC_STATUS RPC_S_WAIT_TIMEOUT = 258;
inline constexpr RPC_STATUS RPC_S_INVALID_BINDING = 1702;
inline constexpr RPC_STATUS RPC_S_INVALID_STRING_UUID = 1705;
inline constexpr RPC_STATUS RPC_S_INVALID_ENDPOINT_FORMAT = 1706;
inline constexpr RPC_STATUS RPC_S_NO_ENDPOINTS = 1708;
inline constexpr RPC_STATUS RPC_S_ALREADY_REGISTERED = 1712;
inline constexpr RPC_STATUS RPC_S_ALREADY_LISTENING = 1713;
inline constexpr RPC_STATUS RPC_S_NOT_LISTENING = 1715;
inline constexpr RPC_STATUS RPC_S_SERVER_UNAVAILABLE = 1722;
// A server's answer to a connection it refuses for a cap on connections.
inline constexpr RPC_STATUS RPC_S_SERVER_TOO_BUSY = 1723;
inline constexpr RPC_STATUS RPC_S_CALL_FAILED = 1726;
inline constexpr RPC_STATUS RPC_S_DUPLICATE_ENDPOINT = 1740;
inline constexpr RPC_STATUS RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
inline constexpr RPC_STATUS RPC_S_PROTOCOL_ERROR = 1756;
inline constexpr RPC_STATUS RPC_S_UNKNOWN_IF = 1759;
inline constexpr RPC_STATUS EPT_S_NOT_REGISTERED_LOCATOR = 1762;  // locator not available
inline constexpr RPC_STATUS RPC_S_CANNOT_SUPPORT = 1764;
inline constexpr RPC_STATUS RPC_S_INTERNAL_ERROR = 1766;
inline constexpr RPC_STATUS RPC_X_NULL_REF_POINTER = 1780;
inline constexpr RPC_STATUS RPC_X_BAD_STUB_DATA = 1783;
inline constexpr RPC_STATUS RPC_S_CALL_NOT_PENDING = 1830;
inline constexpr RPC_STATUS RPC_S_WRONG_CALL = 1831;

// A raised status. Four bytes, thrown by value, caught by type.
struct RpcStatusError {
  RPC_STATUS status;
};

extern "C" {
// Throws the status as RpcStatusError; does not return.
[[noreturn]] void RpcRaiseException(RPC_STATUS status);
}
