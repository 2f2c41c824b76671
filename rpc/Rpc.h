#pragma once
// The application interface of the RPC runtime: identifiers, string bindings,
// binding handles, communication time-outs, server registration and listening,
// and the call path that stubs drive (client: initialise, get a buffer, send and
// receive, free; server: initialise, get the reply buffer).
//
// Every entry point returns an RPC_STATUS unless said otherwise; the call-path
// routines raise RpcStatusError instead. Strings handed out are allocated with
// the C allocator and freed with RpcStringFree. Every protocol sequence travels
// over TCP/IPv4; one whose name starts with "ncalrpc" makes a server endpoint
// listen on 127.0.0.1 only. The wire form and the states are in rpc/RPC.md.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "rpc/RpcStatus.h"
#include "rpc/RpcUuid.h"

struct RpcBinding;
// A client binding, a server endpoint or an accepted server connection.
using RPC_BINDING_HANDLE = RpcBinding*;

struct RPC_MESSAGE;
class tRpcServerAllocatedData;
using RPC_DISPATCH_FUNCTION = void (*)(RPC_MESSAGE*);

struct RPC_DISPATCH_TABLE {
  uint32_t DispatchTableCount;
  RPC_DISPATCH_FUNCTION* DispatchTable;  // one stub per operation number
  intptr_t Reserved;
};

struct RPC_SYNTAX_IDENTIFIER {
  GUID SyntaxGUID;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
};

// An interface descriptor; requests are matched to it by InterfaceId.SyntaxGUID
// alone (versions are not compared). DispatchTable is null on the client.
struct RPC_SERVER_INTERFACE {
  uint32_t Length;  // sizeof, 0x44 on the target
  RPC_SYNTAX_IDENTIFIER InterfaceId;
  RPC_SYNTAX_IDENTIFIER TransferSyntax;
  RPC_DISPATCH_TABLE* DispatchTable;
  uint32_t RpcProtseqEndpointCount;
  void* RpcProtseqEndpoint;
  void* DefaultManagerEpv;
  const void* InterpreterInfo;
  uint32_t Flags;
};
using RPC_CLIENT_INTERFACE = RPC_SERVER_INTERFACE;

// One request or reply. Client: ReservedForRuntime is the call buffer of the
// call. Server: ReservedForRuntime is the request record (RpcServerRequest).
struct RPC_MESSAGE {
  RPC_BINDING_HANDLE Handle;
  uint32_t DataRepresentation;  // 0x10: little-endian integers
  void* Buffer;
  uint32_t BufferLength;
  uint32_t ProcNum;  // request: operation; after a client receive: the reply status
  void* TransferSyntax;
  const void* RpcInterfaceInformation;
  void* ReservedForRuntime;
  void* ManagerEpv;
  uint32_t CallId;
  uint32_t RpcFlags;
  tRpcServerAllocatedData* ServerAllocatedData;
};

using RpcAllocateRoutine = void* (*)(size_t);
using RpcFreeRoutine = void (*)(void*);

struct MIDL_STUB_DESC {
  const void* RpcInterfaceInformation;
  RpcAllocateRoutine pfnAllocate;
  RpcFreeRoutine pfnFree;
  RPC_BINDING_HANDLE* pImplicitHandle;
  const uint8_t* pFormatTypes;
  int32_t fCheckBounds;
  uint32_t Version;
  uint32_t MIDLVersion;
  uint32_t mFlags;
};

// The marshalling state of one call.
struct MIDL_STUB_MESSAGE {
  RPC_MESSAGE* RpcMsg;
  uint8_t* Buffer;  // current position
  uint8_t* BufferStart;
  uint8_t* BufferEnd;
  uint32_t BufferLength;  // the sizing pass accumulates here
  int32_t IsClient;
  uint32_t MaxCount;
  uint32_t Offset;
  uint32_t ActualCount;
  RpcAllocateRoutine pfnAllocate;
  RpcFreeRoutine pfnFree;
  const MIDL_STUB_DESC* StubDesc;
  uint8_t* SavedContextSlot;  // server: the request slot of the last context read
};

// A block of the C allocator: u32 count, then the handles (the server's own
// endpoint records, not copies).
struct RPC_BINDING_VECTOR {
  uint32_t Count;
  RPC_BINDING_HANDLE BindingH[1];
};

using RPC_CSTR = char*;
using RPC_CCSTR = const char*;

extern "C" {

// Identifiers.
RPC_STATUS UuidToString(const UUID* uuid, RPC_CSTR* text);
RPC_STATUS UuidFromString(RPC_CCSTR text, UUID* uuid);
int32_t UuidCompare(const UUID* first, const UUID* second, RPC_STATUS* status);
uint16_t UuidHash(const UUID* uuid);
RPC_STATUS RpcStringFree(RPC_CSTR* text);

// String bindings: [uuid@]protseq:address[[port]].
RPC_STATUS RpcStringBindingCompose(RPC_CCSTR objectUuid, RPC_CCSTR protseq, RPC_CCSTR networkAddress,
                                   RPC_CCSTR endpoint, RPC_CCSTR options, RPC_CSTR* binding);
RPC_STATUS RpcStringBindingParse(RPC_CCSTR binding, RPC_CSTR* objectUuid, RPC_CSTR* protseq,
                                 RPC_CSTR* networkAddress, RPC_CSTR* endpoint, RPC_CSTR* options);
RPC_STATUS RpcBindingFromStringBinding(RPC_CCSTR text, RPC_BINDING_HANDLE* binding);
RPC_STATUS RpcBindingToStringBinding(RPC_BINDING_HANDLE binding, RPC_CSTR* text);
RPC_STATUS RpcBindingServerFromClient(RPC_BINDING_HANDLE serverCall, RPC_BINDING_HANDLE* binding);
// Cancels the calls and the connect that other threads run on the binding
// (they raise 1722 or 1726) and frees it once the last of them has returned.
RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding);

// Communication time-outs: 0 to 10 are levels (10: none), a negative value is
// level 10, larger values are milliseconds.
RPC_STATUS RpcMgmtSetComTimeout(RPC_BINDING_HANDLE binding, int32_t value);
RPC_STATUS RpcMgmtInqComTimeout(RPC_BINDING_HANDLE binding, int32_t* value);

// Off (the default): a client call reads its reply on its own thread, one call
// at a time per binding. On: every client binding connected afterwards gets a
// receive thread "RPC C" that files replies by call ID, and calls of one binding
// overlap (the send lock covers the send only). Answers 0.
RPC_STATUS RpcEnableClientReceiveThreads(int32_t on);

// Server registration, endpoints and listening.
RPC_STATUS RpcServerRegisterIf(RPC_SERVER_INTERFACE* interface, void* managerType, void* managerEpv);
RPC_STATUS RpcServerUnregisterIf(RPC_SERVER_INTERFACE* interface, void* managerType, uint32_t wait);
RPC_STATUS RpcServerUseProtseqEp(RPC_CCSTR protseq, uint32_t maxCalls, RPC_CCSTR endpoint, void* security);
RPC_STATUS RpcServerUseProtseq(RPC_CCSTR protseq, uint32_t maxCalls, void* security);
RPC_STATUS RpcServerInqBindings(RPC_BINDING_VECTOR** vector);
RPC_STATUS RpcBindingVectorFree(RPC_BINDING_VECTOR** vector);
RPC_STATUS RpcEpRegister(RPC_SERVER_INTERFACE* interface, RPC_BINDING_VECTOR* vector, void* uuids,
                         RPC_CCSTR annotation);
RPC_STATUS RpcEpUnregister(RPC_SERVER_INTERFACE* interface, RPC_BINDING_VECTOR* vector, void* uuids);
RPC_STATUS RpcServerListen(uint32_t minThreads, uint32_t maxCalls, uint32_t dontWait);
RPC_STATUS RpcMgmtStopServerListening(RPC_BINDING_HANDLE ignored);
RPC_STATUS RpcMgmtWaitServerListen();
RPC_STATUS RpcInqListening();

// A server call's connection (RPC_MESSAGE::Handle inside a stub): its
// process-unique number (never reused; contexts are kept per number), its
// addresses, and closing it (the connection's workers end and its contexts run
// down; the call in progress still sends its reply attempt).
RPC_STATUS RpcServerCallConnectionId(RPC_BINDING_HANDLE connection, uint64_t* id);
RPC_STATUS RpcServerCallAddresses(RPC_BINDING_HANDLE connection, sockaddr_in* local, sockaddr_in* peer);
RPC_STATUS RpcServerCallClose(RPC_BINDING_HANDLE connection);
// The key the server's peer-key function gave the call's connection (0: none).
RPC_STATUS RpcServerCallPeerKey(RPC_BINDING_HANDLE connection, uint64_t* key);
// Closes a live connection of this server by its number, from any thread (a
// server that drops a client it cannot serve any more): as RpcServerCallClose.
// RPC_S_INVALID_BINDING when no live connection has that number.
RPC_STATUS RpcServerConnectionClose(uint64_t id);

// Who a server's peer is, for the per-peer cap on connections: a key from the
// peer's address and the local address it reached (the same key for every
// connection of one local user, or of one remote address). 0: not counted. A
// server without one counts nobody per peer. Called once per connection, on its
// first worker before the first request is read (never on the listener
// thread, which must not wait on it); it must not wait on the peer.
typedef uint64_t (*RpcPeerKeyFunction)(const sockaddr_in* peer, const sockaddr_in* local);
void RpcServerSetPeerKey(RpcPeerKeyFunction key);
// The connections admitted at once, the reserved places scaled with it (0
// restores kRpcMaxConnections): a server whose descriptors cannot hold the
// full cap sets a lower one before it listens. The per-peer cap stays.
void RpcServerSetMaxConnections(uint32_t total);

// The call path (raise RpcStatusError).
void NdrClientInitializeNew(RPC_MESSAGE* message, MIDL_STUB_MESSAGE* stub, const MIDL_STUB_DESC* desc,
                            uint32_t procedure);
uint8_t* NdrGetBuffer(MIDL_STUB_MESSAGE* stub, uint32_t length, RPC_BINDING_HANDLE binding);
uint8_t* NdrSendReceive(MIDL_STUB_MESSAGE* stub, uint8_t* position);
void NdrFreeBuffer(MIDL_STUB_MESSAGE* stub);
void NdrServerInitializeNew(RPC_MESSAGE* message, MIDL_STUB_MESSAGE* stub, const MIDL_STUB_DESC* desc);
// Allocates the reply body of message->BufferLength; 0, 14 or 1766 (returned).
RPC_STATUS I_RpcGetBuffer(RPC_MESSAGE* message);

// Module start-up and tear-down, called by each shared library that carries the
// runtime when it is loaded and unloaded. Start-up makes nothing (each
// process-wide object is made on its first use); tear-down stops listening,
// ends the receive threads of bindings never freed, joins every thread of the
// runtime, and then frees every process-wide object made (RpcProcessObject.h).
void RpcRuntimeInitialize();
void RpcRuntimeTerminate();

}  // extern "C"
