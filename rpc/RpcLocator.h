#pragma once
// The runtime's use of the service locator: an interface's port published under
// "Torvane/ZK-RPC/Interface/" and its UUID text. Calls are serialised by the
// runtime's locator mutex; each starts and stops the locator client around it.
#include <cstdint>

#include "rpc/RpcStatus.h"

// 0 with the port; 1759 when the locator answered without one; 87 when it
// cannot be reached; 14 without memory.
RPC_STATUS RpcLocatorLookupInterface(const char* networkAddress, const char* uuidText, uint16_t& port);
// 0, or 1762 when the locator is not available; 14 without memory.
RPC_STATUS RpcLocatorRegisterInterface(const char* uuidText, uint16_t port);
RPC_STATUS RpcLocatorUnregisterInterface(const char* uuidText);
