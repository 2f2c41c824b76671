/*
 * Turns each service operation into one synchronous remote call. A stub checks its reference
 * arguments, then passes two lambdas to the shared call routine: one writes the request fields,
 * the other reads the reply. Both must follow the order in which the operation lays out its
 * fields, because nothing in the data names them. The version probe uses the bootstrap interface's
 * descriptor and procedure, while the other operations go through CallServer on the main
 * interface.
 */
#include "source/Servers/Out/Client/cfxRpcClientStubs.h"

#include <cstdint>

#include "rpc/NdrInline.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Client/cfxRpcClientCall.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"

void* cfxRpcAllocBuffer(size_t size) {
  // The allocator takes a signed 32-bit size: without this check 0x80000000 bytes would be passed
  // on as a negative number.
  return size > static_cast<size_t>(INT32_MAX) ? nullptr : cfxAlloc(static_cast<int32_t>(size));
}

void cfxRpcFreeBuffer(void* block) { cfxFree(block); }

namespace {

using cfxclient::Request;

// The two interfaces differ only in their ID; they share the transfer syntax and have no dispatch
// table, as these clients receive no calls.
RPC_CLIENT_INTERFACE MakeClient(const RPC_SYNTAX_IDENTIFIER& id) {
  return RPC_CLIENT_INTERFACE{sizeof(RPC_CLIENT_INTERFACE), id, cfxrpc::kTransferSyntax, nullptr, 0, nullptr,
                              nullptr, nullptr, 0};
}
const RPC_CLIENT_INTERFACE kServerClient = MakeClient(cfxrpc::kServerInterfaceId);
const RPC_CLIENT_INTERFACE kBootstrapClient = MakeClient(cfxrpc::kBootstrapInterfaceId);

const MIDL_STUB_DESC& ServerDesc() {
  // Built once, on first use, and shared by later calls, so it must stay constant.
  static const MIDL_STUB_DESC desc = {&kServerClient, cfxRpcAllocBuffer, cfxRpcFreeBuffer, nullptr,
                                      cfxrpc::TypeFormat(), 1, 0x10001, 0x50100a4, 1};
  return desc;
}
const MIDL_STUB_DESC& BootstrapDesc() {
  static const MIDL_STUB_DESC desc = {&kBootstrapClient, cfxRpcAllocBuffer, cfxRpcFreeBuffer, nullptr,
                                      cfxrpc::TypeFormat(), 1, 0x10001, 0x50100a4, 1};
  return desc;
}

template <class Emit, class Read>
void CallServer(RPC_BINDING_HANDLE binding, uint32_t operation, Emit&& emit, Read&& read) {
  // The operation number both selects the procedure description and goes into the call, so the two
  // cannot disagree.
  cfxclient::Call(binding, ServerDesc(), cfxrpc::Procedure(operation), operation, emit, read);
}

// Reference arguments are checked before anything is sent.
void Require(const void* reference) {
  if (reference == nullptr) RpcRaiseException(RPC_X_NULL_REF_POINTER);
}

// Consumes the next four bytes of the reply. The HRESULT comes after the output values, so a
// reader must call this last.
HRESULT Result(MIDL_STUB_MESSAGE& s) { return static_cast<HRESULT>(ndr::ReadU32(s)); }

}  // namespace

HRESULT cfxRpcServerGetVersion(RPC_BINDING_HANDLE binding, uint32_t maxClientVersion, uint32_t minClientVersion,
                               uint32_t* serverVersion) {
  Require(serverVersion);
  // E_FAIL stands only until the reply reader overwrites it with the service's own code.
  HRESULT result = E_FAIL;
  cfxclient::Call(
      binding, BootstrapDesc(), cfxrpc::BootstrapProcedure(), cfxrpc::kGetVersion,
      [&](Request& in) { in.U32(maxClientVersion).U32(minClientVersion); },
      [&](MIDL_STUB_MESSAGE& s) {
        *serverVersion = ndr::ReadU32(s);
        result = Result(s);
      });
  return result;
}

HRESULT cfxRpcServerCreate(RPC_BINDING_HANDLE binding, const wchar_t* clientName, uint32_t mode,
                           uint32_t clientVersion, uint32_t* serverVersion, NDR_CCONTEXT* context) {
  Require(clientName);
  Require(serverVersion);
  Require(context);
  HRESULT result = E_FAIL;
  CallServer(
      binding, cfxrpc::kCreate,
      [&](Request& in) { in.String(cfxrpc::Types().clientName, clientName).U32(mode).U32(clientVersion); },
      [&](MIDL_STUB_MESSAGE& s) {
        *serverVersion = ndr::ReadU32(s);
        // The context handle sits between the version and the HRESULT in the reply; the new handle
        // is tied to `binding`, which later calls on the context use.
        NdrClientContextUnmarshall(&s, context, binding);
        result = Result(s);
      });
  return result;
}

HRESULT cfxRpcServerDestroy(RPC_BINDING_HANDLE binding, NDR_CCONTEXT* context) {
  Require(context);
  HRESULT result = E_FAIL;
  CallServer(
      binding, cfxrpc::kDestroy, [&](Request& in) { in.Context(*context); },
      [&](MIDL_STUB_MESSAGE& s) {
        // The reply carries the handle back, and unmarshalling it updates the caller's variable,
        // which is why the stub takes a pointer to the handle.
        NdrClientContextUnmarshall(&s, context, binding);
        result = Result(s);
      });
  return result;
}

HRESULT cfxRpcServerRegisterUser(NDR_CCONTEXT context, const cfxID* user, uint32_t userNameLength,
                                 const wchar_t* userName, uint32_t groupNameLength, const wchar_t* groupName,
                                 uint32_t flags, uint32_t* identity, uint32_t* changeNumber) {
  // The context names the binding: without one there is nowhere to send.
  Require(context);
  Require(user);
  Require(userName);
  Require(groupName);
  Require(identity);
  Require(changeNumber);
  HRESULT result = E_FAIL;
  const uint16_t text = cfxrpc::Types().wideString;
  CallServer(
      context->binding, cfxrpc::kRegisterUser,
      [&](Request& in) {
        // The lengths are sent as the caller gave them, neither computed nor compared with the
        // text. For the name "ops" the caller passes 4, counting the terminator.
        in.Context(context).Id(*user).U32(userNameLength).String(text, userName);
        in.U32(groupNameLength).String(text, groupName).U32(flags);
      },
      [&](MIDL_STUB_MESSAGE& s) {
        *identity = ndr::ReadU32(s);
        *changeNumber = ndr::ReadU32(s);
        result = Result(s);
      });
  return result;
}
