#pragma once
// The context handle that the storage proxy's scripted services hand out: a
// stand-in the proxy passes back and never dereferences; and the binding
// time-out steps of a scripted table, whose binding is a stand-in too.
#include "rpc/RpcNdr.h"
#include "source/Servers/Out/Client/proxy/cfxRpcProxyCalls.h"

namespace clienttest {

inline NdrClientContext* const kContext = reinterpret_cast<NdrClientContext*>(0x1000);

// `calls` with time-out steps that read a fixed level and set nothing.
inline CcfxRpcProxyCalls WithStandInTimeouts(CcfxRpcProxyCalls calls) {
  calls.inqComTimeout = [](RPC_BINDING_HANDLE, int32_t* value) -> RPC_STATUS {
    *value = 5;
    return RPC_S_OK;
  };
  calls.setComTimeout = [](RPC_BINDING_HANDLE, int32_t) -> RPC_STATUS { return RPC_S_OK; };
  return calls;
}

}  // namespace clienttest
