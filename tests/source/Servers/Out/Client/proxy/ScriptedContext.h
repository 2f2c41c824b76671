#pragma once
// The context handle that the storage proxy's scripted services hand out: a
// stand-in the proxy passes back and never dereferences.
#include "rpc/RpcNdr.h"

namespace clienttest {

inline NdrClientContext* const kContext = reinterpret_cast<NdrClientContext*>(0x1000);

}  // namespace clienttest
