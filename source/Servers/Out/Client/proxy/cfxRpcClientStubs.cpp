// The stub descriptors, and the stubs whose replies carry no buffer: the
// version probe, contexts, users, client transactions, the refresh hook and
// the enumerators' destroy, skip and reset.
#include "source/Servers/Out/Client/proxy/cfxRpcClientStubs.h"

#include <cstdint>
#include <cstring>

#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Client/proxy/cfxRpcClientStub.h"

// A size above INT32_MAX is answered with null, because the allocator takes a signed 32-bit count:
// 0x80000000 would reach it as -2147483648. The NDR runtime calls this through the stub
// descriptors, so arrays it unmarshals come from the storage allocator.
void* cfxRpcAllocBuffer(size_t size) {
  return size > static_cast<size_t>(INT32_MAX) ? nullptr : cfxAlloc(static_cast<int32_t>(size));
}

// The pair of cfxRpcAllocBuffer; blocks must go back to the same allocator they came from.
void cfxRpcFreeBuffer(void* block) { cfxFree(block); }

namespace cfxclient {

namespace {

// Builds the interface description the RPC runtime reads. Its first field must be the structure's
// own size; the two interfaces differ only in their identifier and share one transfer syntax.
RPC_CLIENT_INTERFACE MakeClient(const RPC_SYNTAX_IDENTIFIER& id) {
  return RPC_CLIENT_INTERFACE{sizeof(RPC_CLIENT_INTERFACE), id, cfxrpc::kTransferSyntax, nullptr, 0, nullptr,
                              nullptr, nullptr, 0};
}
// The descriptors below keep the addresses of these two, so they must live as long as the process.
const RPC_CLIENT_INTERFACE kServerClient = MakeClient(cfxrpc::kServerInterfaceId);
const RPC_CLIENT_INTERFACE kBootstrapClient = MakeClient(cfxrpc::kBootstrapInterfaceId);

}  // namespace

// Built on the first call, which C++ makes safe between threads, and then shared by every call on
// this interface. It names the allocator pair, which is why a caller can free a received array
// with cfxRpcFreeBuffer.
const MIDL_STUB_DESC& ServerDesc() {
  static const MIDL_STUB_DESC desc = {&kServerClient, cfxRpcAllocBuffer, cfxRpcFreeBuffer, nullptr,
                                      cfxrpc::TypeFormat(), 1, 0x10001, 0x50100a4, 1};
  return desc;
}
// Differs from ServerDesc only in the interface it points to; the type format is shared.
const MIDL_STUB_DESC& BootstrapDesc() {
  static const MIDL_STUB_DESC desc = {&kBootstrapClient, cfxRpcAllocBuffer, cfxRpcFreeBuffer, nullptr,
                                      cfxrpc::TypeFormat(), 1, 0x10001, 0x50100a4, 1};
  return desc;
}

// Reads an array sent as count, items, count again. With three items the unmarshaller takes the
// leading 3 and the items, and the trailing word must then also be 3. An empty array is just two
// zero words, and items_ is not touched.
void Received::Read(MIDL_STUB_MESSAGE& s, uint16_t type) {
  // The count is looked at directly, without a reading helper, so the four bytes must be proved
  // present first.
  if (s.Buffer == nullptr || s.BufferEnd - s.Buffer < 4) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  uint32_t count;
  // Only a peek: s.Buffer stays in place because NdrConformantArrayUnmarshall reads the leading
  // count itself.
  std::memcpy(&count, s.Buffer, 4);
  if (count == 0) {
    // No unmarshaller runs for an empty array, so the leading count is stepped over by hand;
    // otherwise the check below would read it in place of the trailing one.
    s.Buffer += 4;
  } else {
    NdrConformantArrayUnmarshall(&s, &items_, cfxrpc::Type(type), 1);
  }
  count_ = count;
  if (ndr::ReadU32(s) != count) RpcRaiseException(RPC_X_BAD_STUB_DATA);
}

}  // namespace cfxclient

using cfxclient::BindingOf;
using cfxclient::CallServer;
using cfxclient::ReadResult;
using cfxclient::Request;
using cfxclient::Require;

HRESULT cfxRpcServerGetVersion(RPC_BINDING_HANDLE binding, uint32_t maxClientVersion, uint32_t minClientVersion,
                               uint32_t* serverVersion) {
  Require(serverVersion);
  HRESULT result = E_FAIL;
  // The probe goes over the bootstrap interface, so the descriptor and procedure are named here;
  // CallServer takes only a binding and an operation.
  cfxclient::Call(
      binding, cfxclient::BootstrapDesc(), cfxrpc::BootstrapProcedure(), cfxrpc::kGetVersion,
      [&](Request& in) { in.U32(maxClientVersion).U32(minClientVersion); },
      [&](MIDL_STUB_MESSAGE& s) {
        // Held in a local until ReadResult has taken the last word of the reply, since a status
        // raised there must leave the caller's variable unchanged.
        const uint32_t version = ndr::ReadU32(s);
        result = ReadResult(s);
        *serverVersion = version;
      });
  return result;
}

HRESULT cfxRpcServerCreate(RPC_BINDING_HANDLE binding, const wchar_t* clientName, uint32_t mode,
                           uint32_t clientVersion, uint32_t* serverVersion, NDR_CCONTEXT* context) {
  Require(clientName, serverVersion, context);
  HRESULT result = E_FAIL;
  CallServer(
      binding, cfxrpc::kCreate,
      [&](Request& in) { in.String(cfxrpc::Types().clientName, clientName).U32(mode).U32(clientVersion); },
      [&](MIDL_STUB_MESSAGE& s) {
        const uint32_t version = ndr::ReadU32(s);
        // Holds the new handle until the result has been read; only Give below passes it to the
        // caller, so a status raised in between leaves *context alone.
        cfxclient::ReceivedHandle made;
        made.Read(s, binding);
        result = ReadResult(s);
        *serverVersion = version;
        made.Give(context);
      });
  return result;
}

namespace {

// Operations 1 and 21: the handle goes out and comes back cleared or kept.
HRESULT DestroyHandle(RPC_BINDING_HANDLE binding, uint32_t operation, NDR_CCONTEXT* context) {
  // Checks the pointer only. *context itself may be null, which is why the binding comes as an
  // argument and is not taken from the handle.
  Require(context);
  // The same variable supplies the handle sent and receives the one that comes back.
  return cfxclient::CallForHandle(binding, operation, [&](Request& in) { in.Context(*context); }, context);
}

// A handle and at most one u32, answered by the result alone.
HRESULT HandleOnly(NDR_CCONTEXT context, uint32_t operation, const uint32_t* value) {
  // Taken before the call is built, because the handle is the only source of a binding here.
  RPC_BINDING_HANDLE binding = BindingOf(context);
  HRESULT result = E_FAIL;
  CallServer(
      binding, operation,
      [&](Request& in) {
        in.Context(context);
        // Null means the operation has no number at all; a pointer to 0 still sends a word, so
        // skipping 0 items is a complete request.
        if (value != nullptr) in.U32(*value);
      },
      [&](MIDL_STUB_MESSAGE& s) { result = ReadResult(s); });
  return result;
}

}  // namespace

HRESULT cfxRpcServerDestroy(RPC_BINDING_HANDLE binding, NDR_CCONTEXT* context) {
  return DestroyHandle(binding, cfxrpc::kDestroy, context);
}
HRESULT cfxRpcEnumDestroy(RPC_BINDING_HANDLE binding, NDR_CCONTEXT* enumContext) {
  return DestroyHandle(binding, cfxrpc::kEnumDestroy, enumContext);
}
HRESULT cfxRpcServerUnregisterUser(NDR_CCONTEXT context, uint32_t identity) {
  return HandleOnly(context, cfxrpc::kUnregisterUser, &identity);
}
HRESULT cfxRpcServerRefreshHook(NDR_CCONTEXT context) { return HandleOnly(context, cfxrpc::kRefreshHook, nullptr); }
HRESULT cfxRpcEnumSkip(NDR_CCONTEXT enumContext, uint32_t count) {
  return HandleOnly(enumContext, cfxrpc::kEnumSkip, &count);
}
HRESULT cfxRpcEnumReset(NDR_CCONTEXT enumContext) { return HandleOnly(enumContext, cfxrpc::kEnumReset, nullptr); }

HRESULT cfxRpcServerRegisterUser(NDR_CCONTEXT context, const cfxID* user, uint32_t userNameLength,
                                 const wchar_t* userName, uint32_t groupNameLength, const wchar_t* groupName,
                                 uint32_t flags, uint32_t* identity, uint32_t* changeNumber) {
  // The context is not in this list; BindingOf has to deal with it on the next line.
  Require(user, userName, groupName, identity, changeNumber);
  RPC_BINDING_HANDLE binding = BindingOf(context);
  HRESULT result = E_FAIL;
  const uint16_t text = cfxrpc::Types().wideString;
  CallServer(
      binding, cfxrpc::kRegisterUser,
      [&](Request& in) {
        // The order of these calls is the order on the wire. Each length is sent as the caller
        // gave it and is not compared with the string here: "bob" goes with 4, its terminator
        // counted.
        in.Context(context).Id(*user).U32(userNameLength).String(text, userName);
        in.U32(groupNameLength).String(text, groupName).U32(flags);
      },
      [&](MIDL_STUB_MESSAGE& s) {
        // The reply holds identity, change number, then result, and must be read in that order.
        const uint32_t newIdentity = ndr::ReadU32(s);
        const uint32_t number = ndr::ReadU32(s);
        result = ReadResult(s);
        *identity = newIdentity;
        *changeNumber = number;
      });
  return result;
}

namespace {

// Operations 17 and 18: the same inputs; 17 also answers two u32 values.
HRESULT Transaction(NDR_CCONTEXT context, uint32_t operation, uint32_t processID, uint32_t threadID,
                    uint32_t groupNameLength, const wchar_t* groupName, BOOL* canTransact,
                    uint32_t* lastChangeNumber) {
  // A null canTransact is what tells the two operations apart when the reply is read; the request
  // is built the same way for both.
  RPC_BINDING_HANDLE binding = BindingOf(context);
  HRESULT result = E_FAIL;
  CallServer(
      binding, operation,
      [&](Request& in) {
        in.Context(context).U32(processID).U32(threadID).U32(groupNameLength);
        in.String(cfxrpc::Types().wideString, groupName);
      },
      [&](MIDL_STUB_MESSAGE& s) {
        // The end reply carries the result alone. Reading two numbers first would consume the
        // result as the first of them.
        if (canTransact == nullptr) {
          result = ReadResult(s);
          return;
        }
        const auto can = static_cast<BOOL>(ndr::ReadU32(s));
        const uint32_t last = ndr::ReadU32(s);
        result = ReadResult(s);
        *canTransact = can;
        *lastChangeNumber = last;
      });
  return result;
}

}  // namespace

HRESULT cfxRpcServerClientBeginTransaction(NDR_CCONTEXT context, uint32_t processID, uint32_t threadID,
                                           uint32_t groupNameLength, const wchar_t* groupName, BOOL* canTransact,
                                           uint32_t* lastChangeNumber) {
  // Beyond guarding the caller's pointers, this ensures Transaction never takes the short reply
  // form for a begin.
  Require(groupName, canTransact, lastChangeNumber);
  return Transaction(context, cfxrpc::kClientBeginTransaction, processID, threadID, groupNameLength, groupName,
                     canTransact, lastChangeNumber);
}
HRESULT cfxRpcServerClientEndTransaction(NDR_CCONTEXT context, uint32_t processID, uint32_t threadID,
                                         uint32_t groupNameLength, const wchar_t* groupName) {
  Require(groupName);
  // The null outputs select the reply form that has only a result.
  return Transaction(context, cfxrpc::kClientEndTransaction, processID, threadID, groupNameLength, groupName, nullptr,
                     nullptr);
}
