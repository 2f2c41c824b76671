// The server stubs of the service's interfaces: each unmarshals its request
// with the marshalling engine and the shared description, calls its manager
// routine and marshals the outputs in declaration order, the HRESULT last.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>

#include "rpc/NdrInline.h"
#include "rpc/RpcCallBuffer.h"
#include "rpc/RpcNdr.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"
#include "source/Servers/Out/Server/cfxRpcServerInterfaces.h"

namespace {

using ndr::WriteU32;
using ndr::ReadU32;

using cfxrpc::Types;

const MIDL_STUB_DESC& ServerDesc();
const MIDL_STUB_DESC& BootstrapDesc();

uint32_t Aligned(uint32_t length) { return (length + 3) & ~3u; }

void Begin(RPC_MESSAGE* message, MIDL_STUB_MESSAGE& s, const MIDL_STUB_DESC& desc, const uint8_t* procedure) {
  NdrServerInitializeNew(message, &s, &desc);
  if (message->DataRepresentation != 0x10) NdrConvert(&s, procedure);
}
uint8_t* GetReply(RPC_MESSAGE* message, MIDL_STUB_MESSAGE& s, uint32_t length) {
  message->BufferLength = length;
  if (const RPC_STATUS status = I_RpcGetBuffer(message); status != RPC_S_OK) RpcRaiseException(status);
  s.Buffer = static_cast<uint8_t*>(message->Buffer);
  return s.Buffer;
}
void EndReply(RPC_MESSAGE* message, MIDL_STUB_MESSAGE& s) {
  message->BufferLength = static_cast<uint32_t>(s.Buffer - static_cast<uint8_t*>(message->Buffer));
}
uint32_t ValueOf(void* context) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)); }

void GetVersionStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, BootstrapDesc(), cfxrpc::BootstrapProcedure());
  const uint32_t maxClientVersion = ReadU32(s);
  const uint32_t minClientVersion = ReadU32(s);
  uint32_t serverVersion = 0;
  const HRESULT result = cfxRpcServerGetVersion(message->Handle, maxClientVersion, minClientVersion, &serverVersion);
  const uint8_t* start = GetReply(message, s, 8);
  WriteU32(s, start, serverVersion);
  WriteU32(s, start, static_cast<uint32_t>(result));
  EndReply(message, s);
}

void CreateStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, ServerDesc(), cfxrpc::Procedure(cfxrpc::kCreate));
  void* name = nullptr;
  NdrConformantStringUnmarshall(&s, &name, cfxrpc::Type(Types().clientName), 0);
  // The declared maximum holds the terminator.
  if (std::wcslen(static_cast<const wchar_t*>(name)) > cfxrpc::kClientNameUnits) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  const uint32_t mode = ReadU32(s);
  const uint32_t clientVersion = ReadU32(s);
  uint32_t serverVersion = 0;
  void* context = nullptr;
  const HRESULT result = cfxRpcServerCreate(message->Handle, static_cast<const wchar_t*>(name), mode, clientVersion,
                                            &serverVersion, &context);
  try {
    const uint8_t* start = GetReply(message, s, 4 + 20 + 4);
    WriteU32(s, start, serverVersion);
    NDR_SCONTEXT record = NDRSContextUnmarshall(nullptr);
    NdrSetServerContextValue(record, ValueOf(context));
    // Only a made context is listed for the connection (and runs down with it).
    NdrServerContextMarshall(&s, record, SUCCEEDED(result) ? cfxRpcServerContext_rundown : nullptr);
    WriteU32(s, start, static_cast<uint32_t>(result));
    EndReply(message, s);
  } catch (...) {
    // Nobody would ever hold the context: end it.
    if (SUCCEEDED(result)) cfxRpcServerContext_rundown(context);
    throw;
  }
}

void DestroyStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, ServerDesc(), cfxrpc::Procedure(cfxrpc::kDestroy));
  NDR_SCONTEXT record = NdrServerContextUnmarshall(&s);
  void* context = reinterpret_cast<void*>(static_cast<uintptr_t>(NdrServerContextValue(record)));
  const HRESULT result = cfxRpcServerDestroy(message->Handle, &context);
  const uint8_t* start = GetReply(message, s, Aligned(20) + 4);
  NdrSetServerContextValue(record, ValueOf(context));
  // Value 0 unlists the handle; a kept one stays as it was listed (or not:
  // a foreign handle never becomes this connection's).
  NdrServerContextMarshall(&s, record, nullptr);
  WriteU32(s, start, static_cast<uint32_t>(result));
  EndReply(message, s);
}

void* ContextIn(MIDL_STUB_MESSAGE& s) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(NdrServerContextValue(NdrServerContextUnmarshall(&s))));
}
// A wide string whose declared length (the u32 before it) must hold it and its terminator.
const wchar_t* SizedString(MIDL_STUB_MESSAGE& s, uint32_t declared) {
  void* text = nullptr;
  NdrConformantStringUnmarshall(&s, &text, cfxrpc::Type(Types().wideString), 0);
  if (std::wcslen(static_cast<const wchar_t*>(text)) >= declared) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  return static_cast<const wchar_t*>(text);
}
// Replies that carry only u32 values, the HRESULT last.
void ReplyU32s(RPC_MESSAGE* message, MIDL_STUB_MESSAGE& s, std::initializer_list<uint32_t> values) {
  const uint8_t* start = GetReply(message, s, static_cast<uint32_t>(4 * values.size()));
  for (const uint32_t value : values) WriteU32(s, start, value);
  EndReply(message, s);
}

void RegisterUserStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, ServerDesc(), cfxrpc::Procedure(cfxrpc::kRegisterUser));
  void* context = ContextIn(s);
  void* id = nullptr;
  NdrSimpleStructUnmarshall(&s, &id, cfxrpc::Type(Types().id), 0);
  cfxID global;
  std::memcpy(&global, id, sizeof global);
  const uint32_t userLength = ReadU32(s);
  const wchar_t* userName = SizedString(s, userLength);
  const uint32_t groupLength = ReadU32(s);
  const wchar_t* groupName = SizedString(s, groupLength);
  const uint32_t flags = ReadU32(s);
  uint32_t identity = 0, changeNumber = 0;
  const HRESULT result = cfxRpcServerRegisterUser(message->Handle, context, global, userLength, userName, groupLength,
                                                  groupName, flags, &identity, &changeNumber);
  ReplyU32s(message, s, {identity, changeNumber, static_cast<uint32_t>(result)});
}

void UnregisterUserStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, ServerDesc(), cfxrpc::Procedure(cfxrpc::kUnregisterUser));
  void* context = ContextIn(s);
  const uint32_t identity = ReadU32(s);
  const HRESULT result = cfxRpcServerUnregisterUser(message->Handle, context, identity);
  ReplyU32s(message, s, {static_cast<uint32_t>(result)});
}

void BeginTransactionStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, ServerDesc(), cfxrpc::Procedure(cfxrpc::kClientBeginTransaction));
  void* context = ContextIn(s);
  const uint32_t processID = ReadU32(s);
  const uint32_t threadID = ReadU32(s);
  const uint32_t groupLength = ReadU32(s);
  const wchar_t* groupName = SizedString(s, groupLength);
  BOOL canTransact = 0;
  uint32_t lastChangeNumber = 0;
  const HRESULT result = cfxRpcServerClientBeginTransaction(message->Handle, context, processID, threadID, groupLength,
                                                            groupName, &canTransact, &lastChangeNumber);
  ReplyU32s(message, s, {static_cast<uint32_t>(canTransact), lastChangeNumber, static_cast<uint32_t>(result)});
}

void EndTransactionStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, ServerDesc(), cfxrpc::Procedure(cfxrpc::kClientEndTransaction));
  void* context = ContextIn(s);
  const uint32_t processID = ReadU32(s);
  const uint32_t threadID = ReadU32(s);
  const uint32_t groupLength = ReadU32(s);
  const wchar_t* groupName = SizedString(s, groupLength);
  const HRESULT result =
      cfxRpcServerClientEndTransaction(message->Handle, context, processID, threadID, groupLength, groupName);
  ReplyU32s(message, s, {static_cast<uint32_t>(result)});
}

// An out buffer: its count, its bytes, then its size as a u32 of its own.
void SizeBuffer(MIDL_STUB_MESSAGE& s, const unsigned char* buffer, uint32_t size) {
  s.MaxCount = size;
  NdrConformantArrayBufferSize(&s, buffer, cfxrpc::Type(Types().outBuffer));
  s.BufferLength = Aligned(s.BufferLength) + 4;
}
void WriteBuffer(MIDL_STUB_MESSAGE& s, const uint8_t* start, const unsigned char* buffer, uint32_t size) {
  s.MaxCount = size;
  NdrConformantArrayMarshall(&s, buffer, cfxrpc::Type(Types().outBuffer));
  WriteU32(s, start, size);
}
// The manager's buffer, released after the reply is sent or abandoned.
struct OwnedBuffer {
  unsigned char* bytes = nullptr;
  uint32_t size = 0;
  ~OwnedBuffer() { std::free(bytes); }
};

// Operations 4 and 5.
void ReadOneStub(RPC_MESSAGE* message, uint32_t operation,
                 HRESULT (*routine)(void*, void*, uint32_t, cfxID, unsigned char**, uint32_t*)) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, ServerDesc(), cfxrpc::Procedure(operation));
  void* context = ContextIn(s);
  const uint32_t identity = ReadU32(s);
  void* id = nullptr;
  NdrSimpleStructUnmarshall(&s, &id, cfxrpc::Type(Types().id), 0);
  cfxID wanted;
  std::memcpy(&wanted, id, sizeof wanted);
  OwnedBuffer out;
  const HRESULT result = routine(message->Handle, context, identity, wanted, &out.bytes, &out.size);
  s.BufferLength = 0;
  SizeBuffer(s, out.bytes, out.size);
  const uint8_t* start = GetReply(message, s, s.BufferLength + 4);
  WriteBuffer(s, start, out.bytes, out.size);
  WriteU32(s, start, static_cast<uint32_t>(result));
  EndReply(message, s);
}
void GetClassStub(RPC_MESSAGE* message) { ReadOneStub(message, cfxrpc::kGetClass, cfxRpcServerGetClass); }
void GetObjectStub(RPC_MESSAGE* message) { ReadOneStub(message, cfxrpc::kGetObject, cfxRpcServerGetObject); }

// A counted byte array whose count must equal the size sent before it.
const unsigned char* InBytes(MIDL_STUB_MESSAGE& s, uint32_t size) {
  void* bytes = nullptr;
  NdrConformantArrayUnmarshall(&s, &bytes, cfxrpc::Type(Types().bytes), 0);
  if (s.MaxCount != size) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  return static_cast<const unsigned char*>(bytes);
}

// A counted cfxID array whose count must equal the count sent before it.
cfxID* InIds(MIDL_STUB_MESSAGE& s, uint32_t count) {
  void* ids = nullptr;
  NdrConformantArrayUnmarshall(&s, &ids, cfxrpc::Type(Types().ids), 0);
  if (s.MaxCount != count) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  return static_cast<cfxID*>(ids);
}

void GetObjectsByClassStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, ServerDesc(), cfxrpc::Procedure(cfxrpc::kGetObjectsByClass));
  void* context = ContextIn(s);
  const uint32_t identity = ReadU32(s);
  const uint32_t count = ReadU32(s);
  cfxID* objectIDs = InIds(s, count);
  cfxID* classIDs = InIds(s, count);
  OwnedBuffer out;
  const HRESULT result =
      cfxRpcServerGetObjectsByClass(message->Handle, context, identity, count, objectIDs, classIDs, &out.bytes, &out.size);
  s.BufferLength = 0;
  SizeBuffer(s, out.bytes, out.size);
  const uint8_t* start = GetReply(message, s, s.BufferLength + 4);
  WriteBuffer(s, start, out.bytes, out.size);
  WriteU32(s, start, static_cast<uint32_t>(result));
  EndReply(message, s);
}

// Operations 12 and 13: a counted array of structures, then its count.
template <class Item>
void ReplyArray(RPC_MESSAGE* message, MIDL_STUB_MESSAGE& s, uint16_t type, Item* items, uint32_t count, HRESULT result) {
  struct Owned {
    Item* items;
    ~Owned() { std::free(items); }
  } owned{items};
  if (items == nullptr) count = 0;
  s.BufferLength = 0;
  s.MaxCount = count;
  NdrConformantArrayBufferSize(&s, items, cfxrpc::Type(type));
  const uint8_t* start = GetReply(message, s, Aligned(s.BufferLength) + 8);
  s.MaxCount = count;
  NdrConformantArrayMarshall(&s, items, cfxrpc::Type(type));
  WriteU32(s, start, count);
  WriteU32(s, start, static_cast<uint32_t>(result));
  EndReply(message, s);
}

void GetDictionariesStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, ServerDesc(), cfxrpc::Procedure(cfxrpc::kGetDictionaries));
  void* context = ContextIn(s);
  const uint32_t identity = ReadU32(s);
  cfxDictionaryDependency* items = nullptr;
  uint32_t count = 0;
  const HRESULT result = cfxRpcGetDictionaries(message->Handle, context, identity, &items, &count);
  ReplyArray(message, s, Types().outDictionaries, items, count, result);
}

void GetDictionaryClassesStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, ServerDesc(), cfxrpc::Procedure(cfxrpc::kGetDictionaryClasses));
  void* context = ContextIn(s);
  const uint32_t identity = ReadU32(s);
  void* id = nullptr;
  NdrSimpleStructUnmarshall(&s, &id, cfxrpc::Type(Types().id), 0);
  cfxID dictionary;
  std::memcpy(&dictionary, id, sizeof dictionary);
  cfxID* items = nullptr;
  uint32_t count = 0;
  const HRESULT result = cfxRpcGetDictionaryClasses(message->Handle, context, identity, dictionary, &items, &count);
  ReplyArray(message, s, Types().outIds, items, count, result);
}

// Operations 7 and 8: the same inputs; 7 also answers how many objects it fetched.
void ReferencesStub(RPC_MESSAGE* message, bool many) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, ServerDesc(), cfxrpc::Procedure(many ? cfxrpc::kGetReferences : cfxrpc::kGetReference));
  void* context = ContextIn(s);
  const uint32_t identity = ReadU32(s);
  const auto objectKey = static_cast<int32_t>(ReadU32(s));
  cfxID ids[2];
  for (cfxID& id : ids) {
    void* wire = nullptr;
    NdrSimpleStructUnmarshall(&s, &wire, cfxrpc::Type(Types().id), 0);
    std::memcpy(&id, wire, sizeof id);
  }
  const uint32_t aid = ReadU32(s);
  OwnedBuffer out;
  uint32_t fetched = 0;
  const HRESULT result =
      many ? cfxRpcServerGetReferences(message->Handle, context, identity, objectKey, ids[0], ids[1], aid, &fetched,
                                       &out.bytes, &out.size)
           : cfxRpcServerGetReference(message->Handle, context, identity, objectKey, ids[0], ids[1], aid, &out.bytes,
                                      &out.size);
  s.BufferLength = many ? 4 : 0;
  SizeBuffer(s, out.bytes, out.size);
  const uint8_t* start = GetReply(message, s, s.BufferLength + 4);
  if (many) WriteU32(s, start, fetched);
  WriteBuffer(s, start, out.bytes, out.size);
  WriteU32(s, start, static_cast<uint32_t>(result));
  EndReply(message, s);
}
void GetReferencesStub(RPC_MESSAGE* message) { ReferencesStub(message, true); }
void GetReferenceStub(RPC_MESSAGE* message) { ReferencesStub(message, false); }

void RunExpertsStub(RPC_MESSAGE* message, bool forObjects) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, ServerDesc(),
        cfxrpc::Procedure(forObjects ? cfxrpc::kRunResourceExpertsForObjects : cfxrpc::kRunResourceExperts));
  void* context = ContextIn(s);
  const uint32_t identity = ReadU32(s);
  const uint32_t count = ReadU32(s);
  cfxID* ids = InIds(s, count);
  const uint32_t userSize = ReadU32(s);
  auto* userBuffer = const_cast<unsigned char*>(InBytes(s, userSize));
  OwnedBuffer server;
  uint32_t changeNumber = 0;
  const HRESULT result = cfxRpcServerRunResourceExperts(message->Handle, context, identity, count, ids, userSize,
                                                        userBuffer, &server.bytes, &server.size, &changeNumber,
                                                        forObjects);
  s.BufferLength = 0;
  SizeBuffer(s, server.bytes, server.size);
  const uint8_t* start = GetReply(message, s, s.BufferLength + 8);
  WriteBuffer(s, start, server.bytes, server.size);
  WriteU32(s, start, changeNumber);
  WriteU32(s, start, static_cast<uint32_t>(result));
  EndReply(message, s);
}
void RunExpertsForExpertsStub(RPC_MESSAGE* message) { RunExpertsStub(message, false); }
void RunExpertsForObjectsStub(RPC_MESSAGE* message) { RunExpertsStub(message, true); }

void CommitChangesStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, ServerDesc(), cfxrpc::Procedure(cfxrpc::kCommitChanges));
  void* context = ContextIn(s);
  const uint32_t identity = ReadU32(s);
  const uint32_t clientSize = ReadU32(s);
  const unsigned char* clientBuffer = InBytes(s, clientSize);
  const BOOL returnChanged = static_cast<BOOL>(ReadU32(s));
  OwnedBuffer server, changed;
  uint32_t changeNumber = 0, changedCount = 0;
  const HRESULT result =
      cfxRpcServerCommitChanges(message->Handle, context, identity, clientSize, clientBuffer, &server.bytes,
                                &server.size, &changeNumber, returnChanged, &changedCount, &changed.bytes, &changed.size);
  s.BufferLength = 0;
  SizeBuffer(s, server.bytes, server.size);
  s.BufferLength = Aligned(s.BufferLength) + 8;
  SizeBuffer(s, changed.bytes, changed.size);
  const uint8_t* start = GetReply(message, s, s.BufferLength + 4);
  WriteBuffer(s, start, server.bytes, server.size);
  WriteU32(s, start, changeNumber);
  WriteU32(s, start, changedCount);
  WriteBuffer(s, start, changed.bytes, changed.size);
  WriteU32(s, start, static_cast<uint32_t>(result));
  EndReply(message, s);
}

void GetWorkingSetStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, ServerDesc(), cfxrpc::Procedure(cfxrpc::kGetWorkingSet));
  void* context = ContextIn(s);
  const uint32_t identity = ReadU32(s);
  uint32_t count = 0;
  OwnedBuffer out;
  const HRESULT result = cfxRpcServerGetWorkingSet(message->Handle, context, identity, &count, &out.bytes, &out.size);
  s.BufferLength = 4;
  SizeBuffer(s, out.bytes, out.size);
  const uint8_t* start = GetReply(message, s, s.BufferLength + 4);
  WriteU32(s, start, count);
  WriteBuffer(s, start, out.bytes, out.size);
  WriteU32(s, start, static_cast<uint32_t>(result));
  EndReply(message, s);
}

// Operations 27 and 28: the name travels as 255 16-bit units both ways, whole.
void ExpertNameStub(RPC_MESSAGE* message, uint32_t operation,
                    HRESULT (*routine)(void* binding, void* context, wchar_t* expertName)) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, ServerDesc(), cfxrpc::Procedure(operation));
  void* context = ContextIn(s);
  const uint8_t* format = cfxrpc::Type(Types().expertName);
  void* units = nullptr;
  NdrPointerUnmarshall(&s, &units, format, 0);
  uint16_t wire[cfxrpc::kExpertNameUnits];
  std::memcpy(wire, units, sizeof wire);
  wchar_t name[cfxrpc::kExpertNameUnits + 1] = {};
  for (uint32_t i = 0; i < cfxrpc::kExpertNameUnits; ++i) name[i] = wire[i];
  const HRESULT result = routine(message->Handle, context, name);
  for (uint32_t i = 0; i < cfxrpc::kExpertNameUnits; ++i)
    wire[i] = static_cast<uint32_t>(name[i]) > 0xFFFF ? 0xFFFD : static_cast<uint16_t>(name[i]);
  s.BufferLength = 0;
  NdrPointerBufferSize(&s, wire, format);
  const uint8_t* start = GetReply(message, s, Aligned(s.BufferLength) + 4);
  NdrPointerMarshall(&s, wire, format);
  WriteU32(s, start, static_cast<uint32_t>(result));
  EndReply(message, s);
}
void LastPastDueExpertStub(RPC_MESSAGE* message) {
  ExpertNameStub(message, cfxrpc::kGetLastPastDueExpert, cfxRpcServerGetLastPastDueExpert);
}
void CurrentExpertStub(RPC_MESSAGE* message) {
  ExpertNameStub(message, cfxrpc::kGetCurrentExpert, cfxRpcServerGetCurrentExpert);
}

void RefreshHookStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, ServerDesc(), cfxrpc::Procedure(cfxrpc::kRefreshHook));
  void* context = ContextIn(s);
  const HRESULT result = cfxRpcServerRefreshHook(message->Handle, context);
  ReplyU32s(message, s, {static_cast<uint32_t>(result)});
}

// Operations whose stubs are not built yet answer as an operation out of range.
void NotServedStub(RPC_MESSAGE*) { RpcRaiseException(RPC_S_PROCNUM_OUT_OF_RANGE); }

RPC_DISPATCH_TABLE& ServerTable() {
  static RPC_DISPATCH_FUNCTION stubs[cfxrpc::kOperationCount] = {CreateStub, DestroyStub, RegisterUserStub,
                                                                 UnregisterUserStub};
  static RPC_DISPATCH_TABLE table = [] {
    stubs[cfxrpc::kClientBeginTransaction] = BeginTransactionStub;
    stubs[cfxrpc::kClientEndTransaction] = EndTransactionStub;
    stubs[cfxrpc::kGetClass] = GetClassStub;
    stubs[cfxrpc::kGetObject] = GetObjectStub;
    stubs[cfxrpc::kGetWorkingSet] = GetWorkingSetStub;
    stubs[cfxrpc::kCommitChanges] = CommitChangesStub;
    stubs[cfxrpc::kGetObjectsByClass] = GetObjectsByClassStub;
    stubs[cfxrpc::kRunResourceExperts] = RunExpertsForExpertsStub;
    stubs[cfxrpc::kRunResourceExpertsForObjects] = RunExpertsForObjectsStub;
    stubs[cfxrpc::kGetReferences] = GetReferencesStub;
    stubs[cfxrpc::kGetReference] = GetReferenceStub;
    stubs[cfxrpc::kGetDictionaries] = GetDictionariesStub;
    stubs[cfxrpc::kGetDictionaryClasses] = GetDictionaryClassesStub;
    stubs[cfxrpc::kGetLastPastDueExpert] = LastPastDueExpertStub;
    stubs[cfxrpc::kGetCurrentExpert] = CurrentExpertStub;
    stubs[cfxrpc::kRefreshHook] = RefreshHookStub;
    for (RPC_DISPATCH_FUNCTION& stub : stubs) {
      if (stub == nullptr) stub = NotServedStub;
    }
    return RPC_DISPATCH_TABLE{cfxrpc::kOperationCount, stubs, 0};
  }();
  return table;
}
RPC_DISPATCH_TABLE& BootstrapTable() {
  static RPC_DISPATCH_FUNCTION stubs[cfxrpc::kBootstrapOperationCount] = {GetVersionStub};
  static RPC_DISPATCH_TABLE table = {cfxrpc::kBootstrapOperationCount, stubs, 0};
  return table;
}

RPC_SERVER_INTERFACE MakeInterface(const RPC_SYNTAX_IDENTIFIER& id, RPC_DISPATCH_TABLE& table) {
  return RPC_SERVER_INTERFACE{sizeof(RPC_SERVER_INTERFACE), id, cfxrpc::kTransferSyntax, &table, 0, nullptr,
                              nullptr, nullptr, 0};
}

// Stub compiler version word the descriptors carry.
constexpr uint32_t kStubVersion = 0x10001;
constexpr uint32_t kCompilerVersion = 0x50100a4;

const MIDL_STUB_DESC& ServerDesc() {
  static const MIDL_STUB_DESC desc = {cfxRpcServerInterface(), std::malloc, std::free, nullptr, cfxrpc::TypeFormat(),
                                      1, kStubVersion, kCompilerVersion, 1};
  return desc;
}
const MIDL_STUB_DESC& BootstrapDesc() {
  static const MIDL_STUB_DESC desc = {cfxRpcBootstrapInterface(), std::malloc, std::free, nullptr,
                                      cfxrpc::TypeFormat(), 1, kStubVersion, kCompilerVersion, 1};
  return desc;
}

}  // namespace

RPC_SERVER_INTERFACE* cfxRpcServerInterface() {
  static RPC_SERVER_INTERFACE interface = MakeInterface(cfxrpc::kServerInterfaceId, ServerTable());
  return &interface;
}
RPC_SERVER_INTERFACE* cfxRpcBootstrapInterface() {
  static RPC_SERVER_INTERFACE interface = MakeInterface(cfxrpc::kBootstrapInterfaceId, BootstrapTable());
  return &interface;
}
