// The stubs of queries and of the service's enumerators.
#include <cstdint>
#include <cstring>

#include "source/Servers/Out/Client/proxy/cfxRpcClientStub.h"

using cfxclient::BindingOf;
using cfxclient::CallForBuffer;
using cfxclient::CallServer;
using cfxclient::ReadResult;
using cfxclient::Request;
using cfxclient::Require;

HRESULT cfxRpcServerEnumObjects(NDR_CCONTEXT context, uint32_t identity, uint32_t queryBufferSize,
                                const unsigned char* queryBuffer, uint32_t* objectCount, unsigned char** buffer,
                                uint32_t* objectBufferSize) {
  // objectCount has to be checked here: CallForBuffer takes a null count to mean that the reply
  // carries none, and would then read the count as the start of the buffer. It checks buffer and
  // objectBufferSize itself.
  Require(queryBuffer, objectCount);
  return CallForBuffer(
      context, cfxrpc::kEnumObjects,
      [&](Request& in) {
        in.U32(identity).U32(queryBufferSize).Array(cfxrpc::Types().bytes, queryBuffer, queryBufferSize);
      },
      objectCount, buffer, objectBufferSize);
}

namespace {

// Operations 20 and 26: the new handle, then the result.
template <class Emit>
HRESULT NewEnum(NDR_CCONTEXT context, uint32_t operation, Emit&& emit, NDR_CCONTEXT* made) {
  // Only the address is checked. The variable behind it must be initialised: null gets a new
  // record, while an existing record is overwritten in place, or freed if the reply carries a null
  // handle.
  Require(made);
  return cfxclient::CallForHandle(
      BindingOf(context), operation,
      [&](Request& in) {
        in.Context(context);
        emit(in);
      },
      made);
}

}  // namespace

HRESULT cfxRpcEnumCreate(NDR_CCONTEXT context, uint32_t identity, BOOL objects, BOOL ids, uint32_t queryBufferSize,
                         const unsigned char* queryBuffer, NDR_CCONTEXT* enumContext) {
  Require(queryBuffer);
  return NewEnum(
      context, cfxrpc::kEnumCreate,
      [&](Request& in) {
        in.U32(identity).U32(static_cast<uint32_t>(objects)).U32(static_cast<uint32_t>(ids)).U32(queryBufferSize);
        in.Array(cfxrpc::Types().bytes, queryBuffer, queryBufferSize);
      },
      enumContext);
}

HRESULT cfxRpcEnumClone(NDR_CCONTEXT enumContext, NDR_CCONTEXT* clone) {
  // A clone needs no input beyond the source enumerator's handle, which NewEnum writes first, so
  // the emitter adds nothing. The call goes out on the binding of that same handle.
  return NewEnum(enumContext, cfxrpc::kEnumClone, [](Request&) {}, clone);
}

// The IDs come back in the window that went out empty: its maximum must be
// the count asked for and its elements must start at the first, so that
// nothing lands outside the caller's `count` IDs; `fetched` must match them.
HRESULT cfxRpcEnumNext(NDR_CCONTEXT enumContext, uint32_t count, GUID* ids, uint32_t* fetched) {
  Require(ids, fetched);
  RPC_BINDING_HANDLE binding = BindingOf(enumContext);
  HRESULT result = E_FAIL;
  const uint16_t window = cfxrpc::Types().idWindow;
  CallServer(
      binding, cfxrpc::kEnumNext, [&](Request& in) { in.Context(enumContext).U32(count).EmptyWindow(window, count); },
      [&](MIDL_STUB_MESSAGE& s) {
        uint32_t bounds[3];
        // The length is tested before the copy, so a reply shorter than three words raises instead
        // of being read past its end.
        if (s.Buffer == nullptr || s.BufferEnd - s.Buffer < static_cast<ptrdiff_t>(sizeof bounds))
          RpcRaiseException(RPC_X_BAD_STUB_DATA);
        // This only peeks: s.Buffer stays where it is, because the unmarshalling below must read
        // the same three words again.
        std::memcpy(bounds, s.Buffer, sizeof bounds);
        const uint32_t maximum = bounds[0], first = bounds[1], actual = bounds[2];
        // For a count of 10, the bounds 10, 0, 3 pass and fill ids[0] to ids[2]. The bounds 10, 8,
        // 3 would reach index 10, one past the end, and are refused for their nonzero start.
        if (maximum != count || first != 0 || actual > count) RpcRaiseException(RPC_X_BAD_STUB_DATA);
        // The engine is given the caller's own array as the destination, so the IDs land there
        // directly; fetched is set only after the count and the result have been read.
        void* into = ids;
        NdrConformantVaryingArrayUnmarshall(&s, &into, cfxrpc::Type(window), 0);
        if (ndr::ReadU32(s) != actual) RpcRaiseException(RPC_X_BAD_STUB_DATA);
        result = ReadResult(s);
        *fetched = actual;
      });
  return result;
}

HRESULT cfxRpcEnumNextObject(NDR_CCONTEXT enumContext, uint32_t requestedObjectCount, uint32_t* fetchedObjectCount,
                             unsigned char** buffer, uint32_t* objectsBufferSize) {
  // A null here would make CallForBuffer skip the leading count of the reply, so it is refused
  // first.
  Require(fetchedObjectCount);
  return CallForBuffer(
      enumContext, cfxrpc::kEnumNextObject, [&](Request& in) { in.U32(requestedObjectCount); }, fetchedObjectCount,
      buffer, objectsBufferSize);
}
