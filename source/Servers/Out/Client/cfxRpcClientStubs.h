#pragma once
// The client's stubs of the service's operations: one function per operation,
// named after it, that marshals its arguments with the shared description,
// calls the service on `binding` and returns the HRESULT the service put in
// its reply. A null reference argument raises 1780 before anything is sent;
// any other failure of the call raises its RPC status (RpcStatusError), never
// an HRESULT. Buffers a stub returns are cfxAlloc blocks (free with cfxFree).
#include <cstddef>
#include <cstdint>

#include "rpc/Rpc.h"
#include "rpc/RpcNdr.h"
#include "source/Common/cfxTypes.h"

// The stub descriptors' allocator pair: the storage allocator.
void* cfxRpcAllocBuffer(size_t size);
void cfxRpcFreeBuffer(void* block);

// Bootstrap interface: the version probe.
HRESULT cfxRpcServerGetVersion(RPC_BINDING_HANDLE binding, uint32_t maxClientVersion, uint32_t minClientVersion,
                               uint32_t* serverVersion);

// Main interface.
HRESULT cfxRpcServerCreate(RPC_BINDING_HANDLE binding, const wchar_t* clientName, uint32_t mode,
                           uint32_t clientVersion, uint32_t* serverVersion, NDR_CCONTEXT* context);
// *context is cleared when the service ended the context.
HRESULT cfxRpcServerDestroy(RPC_BINDING_HANDLE binding, NDR_CCONTEXT* context);
// Each name is sent with its length counted in units, the terminator included.
HRESULT cfxRpcServerRegisterUser(NDR_CCONTEXT context, const cfxID* user, uint32_t userNameLength,
                                 const wchar_t* userName, uint32_t groupNameLength, const wchar_t* groupName,
                                 uint32_t flags, uint32_t* identity, uint32_t* changeNumber);
