// The server stubs of the service's interfaces: each unmarshals its request
// with the marshalling engine and the shared description, calls its manager
// routine and marshals the outputs in declaration order, the HRESULT last.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <vector>

#include "rpc/NdrFormat.h"
#include "rpc/NdrInline.h"
#include "rpc/RpcNdr.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"
#include "source/Servers/Out/Server/cfxRpcLimits.h"
#include "source/Servers/Out/Server/cfxRpcServerInterfaces.h"

namespace {

using ndr::ReadU32;
using ndr::SizeU32;
using ndr::WriteU32;

using cfxrpc::Type;
using cfxrpc::Types;

// Declared ahead because Begin needs them, while their definitions need the interfaces, whose
// tables name the stubs, which call Begin.
const MIDL_STUB_DESC& ServerDesc();
const MIDL_STUB_DESC& BootstrapDesc();

// Ties the stub message to the request, so that s.Buffer walks through the inputs. A request in
// another data representation is converted by its procedure's format before the first read; the
// stubs can then read one layout. The procedure passed must therefore be the one of the operation
// being served, or the conversion would follow the wrong parameters.
void Begin(RPC_MESSAGE* message, MIDL_STUB_MESSAGE& s, const MIDL_STUB_DESC& desc, const uint8_t* procedure) {
  NdrServerInitializeNew(message, &s, &desc);
  if (message->DataRepresentation != 0x10) NdrConvert(&s, procedure);
}
// A main-interface request, read from its start.
void Begin(RPC_MESSAGE* message, MIDL_STUB_MESSAGE& s, uint32_t operation) {
  Begin(message, s, ServerDesc(), cfxrpc::Procedure(operation));
}
uint8_t* GetReply(RPC_MESSAGE* message, MIDL_STUB_MESSAGE& s, uint32_t length) {
  message->BufferLength = length;
  if (const RPC_STATUS status = I_RpcGetBuffer(message); status != RPC_S_OK) RpcRaiseException(status);
  s.Buffer = static_cast<uint8_t*>(message->Buffer);
  return s.Buffer;
}
// The length asked for was a sizing result, which may exceed what was written; the reply is cut to
// the bytes actually produced.
void EndReply(RPC_MESSAGE* message, MIDL_STUB_MESSAGE& s) {
  message->BufferLength = static_cast<uint32_t>(s.Buffer - static_cast<uint8_t*>(message->Buffer));
}
// Handles travel as 32-bit numbers and only borrow the type void*. ValueOf keeps the low 32 bits
// and HandleOf widens with zeros, so a value made by HandleOf comes back unchanged, but a real
// 64-bit address would not.
uint32_t ValueOf(void* handle) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)); }
void* HandleOf(uint32_t value) { return reinterpret_cast<void*>(static_cast<uintptr_t>(value)); }

// ---- Inputs.

void* ContextIn(MIDL_STUB_MESSAGE& s) { return HandleOf(NdrServerContextValue(NdrServerContextUnmarshall(&s))); }
// The unmarshaller sets wire to the ID's bytes; copying them into a local gives the caller a value
// that doesn't depend on that memory or its alignment.
cfxID IdIn(MIDL_STUB_MESSAGE& s) {
  void* wire = nullptr;
  NdrSimpleStructUnmarshall(&s, &wire, Type(Types().id), 0);
  cfxID id;
  std::memcpy(&id, wire, sizeof id);
  return id;
}
// A wide string whose declared length (the u32 before it) must hold it and its terminator.
const wchar_t* SizedString(MIDL_STUB_MESSAGE& s, uint32_t declared) {
  void* text = nullptr;
  NdrConformantStringUnmarshall(&s, &text, Type(Types().wideString), 0);
  // With a declared length of 5, "abcd" passes (4 < 5) and "abcde" is refused. A declared length
  // of 0 refuses even the empty string, as there is no room for the terminator.
  if (std::wcslen(static_cast<const wchar_t*>(text)) >= declared) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  return static_cast<const wchar_t*>(text);
}
// A counted array whose count must equal the one sent before it.
void* CountedIn(MIDL_STUB_MESSAGE& s, uint16_t type, uint32_t count) {
  void* items = nullptr;
  NdrConformantArrayUnmarshall(&s, &items, Type(type), 0);
  // The unmarshaller leaves the array's own count in MaxCount. The manager routine is told only
  // the separate count, so if that one were larger, it would read past the elements received.
  if (s.MaxCount != count) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  return items;
}
unsigned char* InBytes(MIDL_STUB_MESSAGE& s, uint32_t size) {
  return static_cast<unsigned char*>(CountedIn(s, Types().bytes, size));
}
// The count is in IDs, not bytes; zero is accepted as long as the array also says zero.
cfxID* InIds(MIDL_STUB_MESSAGE& s, uint32_t count) { return static_cast<cfxID*>(CountedIn(s, Types().ids, count)); }
// A file name: wide characters counted by the u32 before them, read as a
// string, so its terminator must lie within the count.
wchar_t* InFileName(MIDL_STUB_MESSAGE& s, uint32_t length) {
  auto* name = static_cast<wchar_t*>(CountedIn(s, Types().wideArray, length));
  // The scan stops at length, so an unterminated name is not read beyond its array. For a length
  // of 4, "abc" and its NUL give 3 and pass, while four units without a NUL give 4 and are
  // refused. A length of 0 is refused too.
  if (::wcsnlen(name, length) >= length) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  return name;
}

// ---- Outputs.

// The manager's buffer or array, released after the reply is sent or abandoned.
template <class Item>
struct Owned {
  // A stub hands the addresses of both fields to its manager routine, which fills them in. The
  // block must come from malloc, because the destructor calls free; left null, nothing is freed.
  Item* items = nullptr;
  uint32_t count = 0;
  Owned() = default;
  // A copy would free the same block a second time, so Out carries only a plain pointer and the
  // Owned object stays in the stub until Reply is done.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { std::free(items); }
};
using OwnedBuffer = Owned<unsigned char>;

// One output: a u32, or a counted array followed by its count as a u32 of its own.
struct Out {
  // The u32 to send, or the element count when array is true. Reply uses it both as the array's
  // size and as the count written after it.
  uint32_t value = 0;
  const void* items = nullptr;
  uint16_t type = 0;
  bool array = false;
};
Out U32(uint32_t value) { return Out{value}; }
template <class Item>
Out Array(uint16_t type, const Owned<Item>& owned) {
  // A null block is sent with count 0 whatever the manager left in count, so the reply never
  // announces elements that aren't there. Items is borrowed: owned must outlive the Out.
  return Out{owned.items != nullptr ? owned.count : 0, owned.items, type, true};
}
Out Buffer(const OwnedBuffer& owned) { return Array(Types().outBuffer, owned); }

// The reply: the outputs in declaration order, then the HRESULT.
void Reply(RPC_MESSAGE* message, MIDL_STUB_MESSAGE& s, std::initializer_list<Out> outs, HRESULT result) {
  // Works in two passes over the same list, one to add up the size and one to write. Both have to
  // take the same steps in the same order, or the writing could run past the buffer obtained
  // between them. For GetReferences with 3 objects in 120 bytes, what goes out is 3, the 120-byte
  // array, 120, then the HRESULT.
  s.BufferLength = 0;
  for (const Out& out : outs) {
    // The array routines take the element count from MaxCount, so it has to be set anew for each
    // output.
    s.MaxCount = out.value;
    if (out.array) NdrConformantArrayBufferSize(&s, out.items, Type(out.type));
    SizeU32(s);
  }
  SizeU32(s);
  const uint8_t* start = GetReply(message, s, s.BufferLength);
  for (const Out& out : outs) {
    s.MaxCount = out.value;
    if (out.array) NdrConformantArrayMarshall(&s, out.items, Type(out.type));
    WriteU32(s, start, out.value);
  }
  WriteU32(s, start, static_cast<uint32_t>(result));
  EndReply(message, s);
}

// A reply whose last output is a new handle (after the u32 values `before`):
// listed for the connection with its rundown only when made. A made handle
// whose reply cannot be built is run down at once: nobody could hold it.
void ReplyNewHandle(RPC_MESSAGE* message, MIDL_STUB_MESSAGE& s, std::initializer_list<uint32_t> before,
                    void* handle, bool made, NDR_RUNDOWN rundown, HRESULT result) {
  // The guarded part runs from sizing to the last write, since a buffer that can't be had, or a
  // failure in marshalling, would leave the manager with a handle no client knows of.
  try {
    s.BufferLength = 0;
    for (size_t i = 0; i < before.size(); ++i) SizeU32(s);
    s.BufferLength += ndr::kContextSlot;
    SizeU32(s);
    const uint8_t* start = GetReply(message, s, s.BufferLength);
    for (const uint32_t value : before) WriteU32(s, start, value);
    // A null argument asks for a fresh, empty context record; the request brought none to reuse.
    // The handle's number is then stored in it and sent from there.
    NDR_SCONTEXT record = NDRSContextUnmarshall(nullptr);
    NdrSetServerContextValue(record, ValueOf(handle));
    // A handle that wasn't made still puts its value on the wire, such as the 0xBADCBADC of a
    // failed creation, but without a rundown.
    NdrServerContextMarshall(&s, record, made ? rundown : nullptr);
    WriteU32(s, start, static_cast<uint32_t>(result));
    EndReply(message, s);
  } catch (...) {
    if (made) rundown(handle);
    // Passed on after the cleanup, so the call still ends as a failure for whoever dispatched it.
    throw;
  }
}

// ---- The bootstrap interface.

void GetVersionStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  // The only stub on the bootstrap interface: it needs that interface's descriptor and procedure
  // format, not those the shorter Begin picks.
  Begin(message, s, BootstrapDesc(), cfxrpc::BootstrapProcedure());
  const uint32_t maxClientVersion = ReadU32(s);
  const uint32_t minClientVersion = ReadU32(s);
  uint32_t serverVersion = 0;
  const HRESULT result = cfxRpcServerGetVersion(message->Handle, maxClientVersion, minClientVersion, &serverVersion);
  Reply(message, s, {U32(serverVersion)}, result);
}

// ---- Contexts, users, client transactions.

void CreateStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, cfxrpc::kCreate);
  void* name = nullptr;
  // Remembered so that the bytes the name took on the wire can be worked out after the
  // unmarshaller has moved the buffer on.
  const uint8_t* const before = s.Buffer;
  NdrConformantStringUnmarshall(&s, &name, Type(Types().clientName), 0);
  // Its count byte, then two bytes a unit.
  const size_t units = static_cast<size_t>(s.Buffer - before - 1) / 2;
  // "abc" with its terminator takes 1 + 8 bytes, so units is 4 and length 3: 3 + 1 is not below 4
  // and the name passes. Sent without a terminator, units is 3 and it passes as well. The units a,
  // NUL, c, NUL give units 4 but length 1, and 2 < 4 refuses them.
  const size_t length = std::wcslen(static_cast<const wchar_t*>(name));
  // The declared maximum holds the terminator. Every unit sent belongs to the
  // name but a last terminator: one with a NUL inside would be known by a part.
  if (length > cfxrpc::kClientNameUnits || length + 1 < units) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  const uint32_t mode = ReadU32(s);
  const uint32_t clientVersion = ReadU32(s);
  uint32_t serverVersion = 0;
  void* context = nullptr;
  const HRESULT result = cfxRpcServerCreate(message->Handle, static_cast<const wchar_t*>(name), mode, clientVersion,
                                            &serverVersion, &context);
  // The server's version goes before the handle, also when the creation failed, so the client can
  // read it next to the error.
  ReplyNewHandle(message, s, {serverVersion}, context, SUCCEEDED(result), cfxRpcServerContext_rundown, result);
}

// Operations 1 and 21: the in/out handle.
void DestroyStub(RPC_MESSAGE* message, uint32_t operation, HRESULT (*routine)(void*, void**)) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, operation);
  // The record itself is kept, not only its value as in ContextIn, because the same record has to
  // be marshalled back as the output half of the in/out parameter.
  NDR_SCONTEXT record = NdrServerContextUnmarshall(&s);
  void* handle = HandleOf(NdrServerContextValue(record));
  // The routine gets the address of a local copy and sets it to null only when it destroyed the
  // object, so a refusal sends back the value that came in.
  const HRESULT result = routine(message->Handle, &handle);
  // The size is fixed, one context slot and the 4-byte HRESULT, so no sizing pass is needed.
  const uint8_t* start = GetReply(message, s, ndr::kContextSlot + 4);
  NdrSetServerContextValue(record, ValueOf(handle));
  // Value 0 unlists the handle; a kept one stays as it was listed (or not:
  // a foreign handle never becomes this connection's).
  NdrServerContextMarshall(&s, record, nullptr);
  WriteU32(s, start, static_cast<uint32_t>(result));
  EndReply(message, s);
}
void DestroyContextStub(RPC_MESSAGE* message) { DestroyStub(message, cfxrpc::kDestroy, cfxRpcServerDestroy); }
void DestroyEnumStub(RPC_MESSAGE* message) { DestroyStub(message, cfxrpc::kEnumDestroy, cfxRpcEnumDestroy); }

void RegisterUserStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, cfxrpc::kRegisterUser);
  // Each read moves s.Buffer forward, so the inputs have to be read in the order they were sent.
  // Each length comes just before its string, because SizedString checks against it.
  void* context = ContextIn(s);
  const cfxID global = IdIn(s);
  const uint32_t userLength = ReadU32(s);
  const wchar_t* userName = SizedString(s, userLength);
  const uint32_t groupLength = ReadU32(s);
  const wchar_t* groupName = SizedString(s, groupLength);
  const uint32_t flags = ReadU32(s);
  uint32_t identity = 0, changeNumber = 0;
  const HRESULT result = cfxRpcServerRegisterUser(message->Handle, context, global, userLength, userName, groupLength,
                                                  groupName, flags, &identity, &changeNumber);
  Reply(message, s, {U32(identity), U32(changeNumber)}, result);
}

// Operations of a context and at most one u32 answering only their result.
template <HRESULT (*Routine)(void*, void*, uint32_t)>
void ContextAndU32Stub(RPC_MESSAGE* message, uint32_t operation) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, operation);
  void* context = ContextIn(s);
  // Read in a statement of its own: C++ leaves the evaluation order of call arguments open, and
  // reading inside the call could take the inputs in the wrong order.
  const uint32_t value = ReadU32(s);
  // The manager routine runs while Reply's arguments are evaluated, hence before the reply buffer
  // replaces the request. The empty list leaves the HRESULT as the whole reply.
  Reply(message, s, {}, Routine(message->Handle, context, value));
}
template <HRESULT (*Routine)(void*, void*)>
void ContextOnlyStub(RPC_MESSAGE* message, uint32_t operation) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, operation);
  void* context = ContextIn(s);
  Reply(message, s, {}, Routine(message->Handle, context));
}
void UnregisterUserStub(RPC_MESSAGE* message) {
  ContextAndU32Stub<cfxRpcServerUnregisterUser>(message, cfxrpc::kUnregisterUser);
}
void RefreshHookStub(RPC_MESSAGE* message) { ContextOnlyStub<cfxRpcServerRefreshHook>(message, cfxrpc::kRefreshHook); }

// Operations 17 and 18: the same inputs; 17 also answers two u32 values.
void TransactionStub(RPC_MESSAGE* message, bool begin) {
  MIDL_STUB_MESSAGE s;
  // Chosen by the same flag as the routine below, so that a converted request is read by the
  // format of its own operation.
  Begin(message, s, begin ? cfxrpc::kClientBeginTransaction : cfxrpc::kClientEndTransaction);
  void* context = ContextIn(s);
  const uint32_t processID = ReadU32(s);
  const uint32_t threadID = ReadU32(s);
  const uint32_t groupLength = ReadU32(s);
  const wchar_t* groupName = SizedString(s, groupLength);
  // Ending a transaction has no outputs but the HRESULT; sending the two values of the other
  // operation would put them where the client expects the result.
  if (!begin) {
    Reply(message, s, {},
          cfxRpcServerClientEndTransaction(message->Handle, context, processID, threadID, groupLength, groupName));
    return;
  }
  // Both outputs start at 0 and are sent even when the routine fails, so the reply has the same
  // shape on success and failure.
  BOOL canTransact = 0;
  uint32_t lastChangeNumber = 0;
  const HRESULT result = cfxRpcServerClientBeginTransaction(message->Handle, context, processID, threadID, groupLength,
                                                            groupName, &canTransact, &lastChangeNumber);
  Reply(message, s, {U32(static_cast<uint32_t>(canTransact)), U32(lastChangeNumber)}, result);
}
void BeginTransactionStub(RPC_MESSAGE* message) { TransactionStub(message, true); }
void EndTransactionStub(RPC_MESSAGE* message) { TransactionStub(message, false); }

// ---- Reads.

// Operations 4 and 5.
void ReadOneStub(RPC_MESSAGE* message, uint32_t operation,
                 HRESULT (*routine)(void*, void*, uint32_t, cfxID, unsigned char**, uint32_t*)) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, operation);
  void* context = ContextIn(s);
  const uint32_t identity = ReadU32(s);
  const cfxID wanted = IdIn(s);
  // Declared before the call so that its destructor releases the manager's block on each way out,
  // an exception from Reply included.
  OwnedBuffer out;
  const HRESULT result = routine(message->Handle, context, identity, wanted, &out.items, &out.count);
  Reply(message, s, {Buffer(out)}, result);
}
void GetClassStub(RPC_MESSAGE* message) { ReadOneStub(message, cfxrpc::kGetClass, cfxRpcServerGetClass); }
void GetObjectStub(RPC_MESSAGE* message) { ReadOneStub(message, cfxrpc::kGetObject, cfxRpcServerGetObject); }

void GetObjectsByClassStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, cfxrpc::kGetObjectsByClass);
  void* context = ContextIn(s);
  const uint32_t identity = ReadU32(s);
  const uint32_t count = ReadU32(s);
  // Both arrays are checked against the one count, because the manager receives that count alone
  // and pairs objectIDs[i] with classIDs[i].
  cfxID* objectIDs = InIds(s, count);
  cfxID* classIDs = InIds(s, count);
  OwnedBuffer out;
  const HRESULT result = cfxRpcServerGetObjectsByClass(message->Handle, context, identity, count, objectIDs, classIDs,
                                                       &out.items, &out.count);
  Reply(message, s, {Buffer(out)}, result);
}

// Operations 7 and 8: the same inputs; 7 also answers how many objects it fetched.
void ReferencesStub(RPC_MESSAGE* message, bool many) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, many ? cfxrpc::kGetReferences : cfxrpc::kGetReference);
  void* context = ContextIn(s);
  const uint32_t identity = ReadU32(s);
  // Sent as an unsigned u32 and handed on as signed, with the same 32 bits: 0xFFFFFFFF arrives as
  // -1.
  const auto objectKey = static_cast<int32_t>(ReadU32(s));
  const cfxID object = IdIn(s);
  const cfxID classID = IdIn(s);
  const uint32_t aid = ReadU32(s);
  OwnedBuffer out;
  // The single form has no fetched count; its reply starts with the buffer, so it answers
  // separately instead of sending a count the client would read as part of the array.
  if (!many) {
    const HRESULT result = cfxRpcServerGetReference(message->Handle, context, identity, objectKey, object, classID, aid,
                                                    &out.items, &out.count);
    Reply(message, s, {Buffer(out)}, result);
    return;
  }
  uint32_t fetched = 0;
  const HRESULT result = cfxRpcServerGetReferences(message->Handle, context, identity, objectKey, object, classID, aid,
                                                   &fetched, &out.items, &out.count);
  Reply(message, s, {U32(fetched), Buffer(out)}, result);
}
void GetReferencesStub(RPC_MESSAGE* message) { ReferencesStub(message, true); }
void GetReferenceStub(RPC_MESSAGE* message) { ReferencesStub(message, false); }

void GetDictionariesStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, cfxrpc::kGetDictionaries);
  void* context = ContextIn(s);
  const uint32_t identity = ReadU32(s);
  // Here count is in dictionary entries, not bytes; the type passed to Array below has to describe
  // the same element as the template argument.
  Owned<cfxDictionaryDependency> out;
  const HRESULT result = cfxRpcGetDictionaries(message->Handle, context, identity, &out.items, &out.count);
  Reply(message, s, {Array(Types().outDictionaries, out)}, result);
}

void GetDictionaryClassesStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, cfxrpc::kGetDictionaryClasses);
  void* context = ContextIn(s);
  const uint32_t identity = ReadU32(s);
  const cfxID dictionary = IdIn(s);
  Owned<cfxID> out;
  const HRESULT result =
      cfxRpcGetDictionaryClasses(message->Handle, context, identity, dictionary, &out.items, &out.count);
  Reply(message, s, {Array(Types().outIds, out)}, result);
}

void GetWorkingSetStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, cfxrpc::kGetWorkingSet);
  void* context = ContextIn(s);
  const uint32_t identity = ReadU32(s);
  uint32_t count = 0;
  OwnedBuffer out;
  const HRESULT result =
      cfxRpcServerGetWorkingSet(message->Handle, context, identity, &count, &out.items, &out.count);
  Reply(message, s, {U32(count), Buffer(out)}, result);
}

void EnumObjectsStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, cfxrpc::kEnumObjects);
  void* context = ContextIn(s);
  const uint32_t identity = ReadU32(s);
  const uint32_t querySize = ReadU32(s);
  // The query is only checked for its size here and passed on as raw bytes; its content is left to
  // the manager routine.
  unsigned char* query = InBytes(s, querySize);
  uint32_t count = 0;
  OwnedBuffer out;
  const HRESULT result =
      cfxRpcServerEnumObjects(message->Handle, context, identity, querySize, query, &count, &out.items, &out.count);
  Reply(message, s, {U32(count), Buffer(out)}, result);
}

// ---- Changes, experts, files.

void CommitChangesStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, cfxrpc::kCommitChanges);
  void* context = ContextIn(s);
  const uint32_t identity = ReadU32(s);
  const uint32_t clientSize = ReadU32(s);
  const unsigned char* clientBuffer = InBytes(s, clientSize);
  // This flag follows the client's buffer on the wire, so it can't be read together with the other
  // numbers above.
  const BOOL returnChanged = static_cast<BOOL>(ReadU32(s));
  // Two separate owners, as the routine may fill either one, both or neither; each is freed by
  // itself and an unfilled one goes out as an empty array.
  OwnedBuffer server, changed;
  uint32_t changeNumber = 0, changedCount = 0;
  const HRESULT result =
      cfxRpcServerCommitChanges(message->Handle, context, identity, clientSize, clientBuffer, &server.items,
                                &server.count, &changeNumber, returnChanged, &changedCount, &changed.items, &changed.count);
  // Each Buffer also writes its size, so six outputs leave from four entries: server changes,
  // their size, change number, changed count, changed objects, their size. This is the order of
  // the output parameters of cfxRpcServerCommitChanges.
  Reply(message, s, {Buffer(server), U32(changeNumber), U32(changedCount), Buffer(changed)}, result);
}

// Operations 14 and 15: the same call.
void RunExpertsStub(RPC_MESSAGE* message, bool forObjects) {
  MIDL_STUB_MESSAGE s;
  // The two operations differ on the wire only by number; forObjects is also passed on, since the
  // routine could not otherwise tell whether ids names experts or objects.
  Begin(message, s, forObjects ? cfxrpc::kRunResourceExpertsForObjects : cfxrpc::kRunResourceExperts);
  void* context = ContextIn(s);
  const uint32_t identity = ReadU32(s);
  const uint32_t count = ReadU32(s);
  // Two counted arrays follow each other, each with its own count in front. The second count can
  // be found only after the first array has been read.
  cfxID* ids = InIds(s, count);
  const uint32_t userSize = ReadU32(s);
  unsigned char* userBuffer = InBytes(s, userSize);
  OwnedBuffer server;
  uint32_t changeNumber = 0;
  const HRESULT result = cfxRpcServerRunResourceExperts(message->Handle, context, identity, count, ids, userSize,
                                                        userBuffer, &server.items, &server.count, &changeNumber,
                                                        forObjects);
  Reply(message, s, {Buffer(server), U32(changeNumber)}, result);
}
void RunExpertsForExpertsStub(RPC_MESSAGE* message) { RunExpertsStub(message, false); }
void RunExpertsForObjectsStub(RPC_MESSAGE* message) { RunExpertsStub(message, true); }

void ExportToFileStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, cfxrpc::kExportToFile);
  void* context = ContextIn(s);
  const uint32_t identity = ReadU32(s);
  const uint32_t count = ReadU32(s);
  cfxID* ids = InIds(s, count);
  const uint32_t nameLength = ReadU32(s);
  // The name is checked to end within nameLength before the routine gets it, and it is passed with
  // that full length, terminator included.
  wchar_t* name = InFileName(s, nameLength);
  Reply(message, s, {}, cfxRpcServerExportToFile(message->Handle, context, identity, count, ids, nameLength, name));
}

void ImportFromFileStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, cfxrpc::kImportFromFile);
  void* context = ContextIn(s);
  const uint32_t identity = ReadU32(s);
  const uint32_t nameLength = ReadU32(s);
  wchar_t* name = InFileName(s, nameLength);
  OwnedBuffer server;
  uint32_t changeNumber = 0;
  const HRESULT result = cfxRpcServerImportFromFile(message->Handle, context, identity, nameLength, name,
                                                    &server.items, &server.count, &changeNumber);
  Reply(message, s, {Buffer(server), U32(changeNumber)}, result);
}

// Operations 27 and 28: the name travels as 255 16-bit units both ways, whole.
void ExpertNameStub(RPC_MESSAGE* message, uint32_t operation,
                    HRESULT (*routine)(void* binding, void* context, wchar_t* expertName)) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, operation);
  void* context = ContextIn(s);
  const uint8_t* format = Type(Types().expertName);
  void* units = nullptr;
  NdrPointerUnmarshall(&s, &units, format, 0);
  // The wire uses 16-bit units whatever the width of wchar_t, so the name can't be passed as it
  // lies; it is copied out and widened unit by unit.
  uint16_t wire[cfxrpc::kExpertNameUnits];
  std::memcpy(wire, units, sizeof wire);
  // One unit longer than the wire form and zeroed, so the routine gets a terminated string even
  // when all the units sent are in use.
  wchar_t name[cfxrpc::kExpertNameUnits + 1] = {};
  for (uint32_t i = 0; i < cfxrpc::kExpertNameUnits; ++i) name[i] = wire[i];
  const HRESULT result = routine(message->Handle, context, name);
  for (uint32_t i = 0; i < cfxrpc::kExpertNameUnits; ++i)
    wire[i] = static_cast<uint32_t>(name[i]) > 0xFFFF ? 0xFFFD : static_cast<uint16_t>(name[i]);
  // Reply knows only u32 values and counted arrays, so this pointer output does its own sizing and
  // writing, with the same format for both.
  s.BufferLength = 0;
  NdrPointerBufferSize(&s, wire, format);
  SizeU32(s);
  const uint8_t* start = GetReply(message, s, s.BufferLength);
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

// ---- Enumerators.

void EnumCreateStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, cfxrpc::kEnumCreate);
  void* context = ContextIn(s);
  const uint32_t identity = ReadU32(s);
  const auto objects = static_cast<BOOL>(ReadU32(s));
  const auto ids = static_cast<BOOL>(ReadU32(s));
  const uint32_t querySize = ReadU32(s);
  unsigned char* query = InBytes(s, querySize);
  void* made = nullptr;
  const HRESULT result =
      cfxRpcEnumCreate(message->Handle, context, identity, objects, ids, querySize, query, &made);
  // Success alone isn't enough: a routine that succeeds but leaves made null must not get a null
  // handle listed with a rundown.
  ReplyNewHandle(message, s, {}, made, SUCCEEDED(result) && made != nullptr, cfxRpcEnumContext_rundown, result);
}

void EnumCloneStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, cfxrpc::kEnumClone);
  void* context = ContextIn(s);
  void* clone = nullptr;
  const HRESULT result = cfxRpcEnumClone(message->Handle, context, &clone);
  // The clone is a new handle with a rundown of its own, so it's cleaned up separately from the
  // enumerator it was made from.
  ReplyNewHandle(message, s, {}, clone, SUCCEEDED(result) && clone != nullptr, cfxRpcEnumContext_rundown, result);
}

// The IDs travel in a window: its maximum (the count asked for), its first
// element and how many follow. A count the enumerator may not be asked for is
// answered before anything is allocated for it.
void EnumNextStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, cfxrpc::kEnumNext);
  void* context = ContextIn(s);
  const uint32_t count = ReadU32(s);
  const uint8_t* window = Type(Types().idWindow);
  // The window's maximum is looked at and the buffer put back, because the unmarshaller below has
  // to read the window from its beginning. This lets the count be judged before memory is set
  // aside for it.
  uint8_t* const at = s.Buffer;
  const uint32_t maximum = ReadU32(s);
  s.Buffer = at;
  // The vector is sized from count while the window states its own maximum; they have to agree for
  // the elements to fit.
  if (maximum != count) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  std::vector<GUID> ids;
  if (count <= kCfxMaxNextCount) {
    // A request for 0 still gets one element, so the routine sees a non-null array; null is kept
    // for a count above the limit.
    ids.resize(count == 0 ? 1 : count);
    // Handing in existing memory makes the unmarshaller fill the vector instead of allocating, and
    // the vector frees itself on every way out.
    void* memory = ids.data();
    NdrConformantVaryingArrayUnmarshall(&s, &memory, window, 0);
  }
  uint32_t fetched = 0;
  const HRESULT result = cfxRpcEnumNext(message->Handle, context, count, ids.empty() ? nullptr : ids.data(), &fetched);
  s.BufferLength = 0;
  // The maximum repeats what was asked and the actual count is what was found. With 10 asked and 3
  // found, the window says 10, 0, 3 and carries three IDs, then fetched follows as 3. The routine
  // must keep fetched within count, as that many elements are read from ids; for a refused count
  // it has to be 0.
  s.MaxCount = count, s.Offset = 0, s.ActualCount = fetched;
  NdrConformantVaryingArrayBufferSize(&s, ids.data(), window);
  SizeU32(s), SizeU32(s);
  const uint8_t* start = GetReply(message, s, s.BufferLength);
  // Set again so the writing pass doesn't depend on what the sizing calls left in the message;
  // both passes need the same three values.
  s.MaxCount = count, s.Offset = 0, s.ActualCount = fetched;
  NdrConformantVaryingArrayMarshall(&s, ids.data(), window);
  WriteU32(s, start, fetched);
  WriteU32(s, start, static_cast<uint32_t>(result));
  EndReply(message, s);
}

void EnumNextObjectStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  Begin(message, s, cfxrpc::kEnumNextObject);
  void* context = ContextIn(s);
  const uint32_t requested = ReadU32(s);
  uint32_t fetched = 0;
  OwnedBuffer out;
  // The requested number is passed on unchecked, as nothing here is allocated from it; the routine
  // returns its own block and says how many objects it holds.
  const HRESULT result = cfxRpcEnumNextObject(message->Handle, context, requested, &fetched, &out.items, &out.count);
  Reply(message, s, {U32(fetched), Buffer(out)}, result);
}

void EnumSkipStub(RPC_MESSAGE* message) { ContextAndU32Stub<cfxRpcEnumSkip>(message, cfxrpc::kEnumSkip); }
void EnumResetStub(RPC_MESSAGE* message) { ContextOnlyStub<cfxRpcEnumReset>(message, cfxrpc::kEnumReset); }

// ---- The interfaces.

RPC_DISPATCH_TABLE& ServerTable() {
  // In operation order.
  static RPC_DISPATCH_FUNCTION stubs[cfxrpc::kOperationCount] = {
      CreateStub,           DestroyContextStub,   RegisterUserStub,         UnregisterUserStub,
      GetClassStub,         GetObjectStub,        GetObjectsByClassStub,    GetReferencesStub,
      GetReferenceStub,     CommitChangesStub,    ExportToFileStub,         ImportFromFileStub,
      GetDictionariesStub,  GetDictionaryClassesStub, RunExpertsForExpertsStub, RunExpertsForObjectsStub,
      GetWorkingSetStub,    BeginTransactionStub, EndTransactionStub,       EnumObjectsStub,
      EnumCreateStub,       DestroyEnumStub,      EnumNextStub,             EnumNextObjectStub,
      EnumSkipStub,         EnumResetStub,        EnumCloneStub,            LastPastDueExpertStub,
      CurrentExpertStub,    RefreshHookStub};
  // A call's operation number is the index into stubs, so each position has to match its constant:
  // DestroyEnumStub, for operation 21, is the 22nd entry. If kOperationCount grew without a new
  // entry, the last slot would be null.
  static RPC_DISPATCH_TABLE table = {cfxrpc::kOperationCount, stubs, 0};
  return table;
}
RPC_DISPATCH_TABLE& BootstrapTable() {
  static RPC_DISPATCH_FUNCTION stubs[cfxrpc::kBootstrapOperationCount] = {GetVersionStub};
  static RPC_DISPATCH_TABLE table = {cfxrpc::kBootstrapOperationCount, stubs, 0};
  return table;
}

// Keeps the address of table, not a copy, so the table must live as long as the interface; both
// callers pass a function's static one.
RPC_SERVER_INTERFACE MakeInterface(const RPC_SYNTAX_IDENTIFIER& id, RPC_DISPATCH_TABLE& table) {
  return RPC_SERVER_INTERFACE{sizeof(RPC_SERVER_INTERFACE), id, cfxrpc::kTransferSyntax, &table, 0, nullptr,
                              nullptr, nullptr, 0};
}

// Stub compiler version word the descriptors carry.
constexpr uint32_t kStubVersion = 0x10001;
constexpr uint32_t kCompilerVersion = 0x50100a4;

// Built on first use, which settles the start-up order: it asks for the interface, which asks for
// the table, and the table only stores the stubs' addresses without calling them. Memory taken
// while unmarshalling comes from malloc and goes back through free.
const MIDL_STUB_DESC& ServerDesc() {
  static const MIDL_STUB_DESC desc = {cfxRpcServerInterface(), std::malloc, std::free, nullptr, cfxrpc::TypeFormat(),
                                      1, kStubVersion, kCompilerVersion, 1};
  return desc;
}
// Differs from ServerDesc only in the interface it names; both share one type format, so a type
// offset means the same on either interface.
const MIDL_STUB_DESC& BootstrapDesc() {
  static const MIDL_STUB_DESC desc = {cfxRpcBootstrapInterface(), std::malloc, std::free, nullptr,
                                      cfxrpc::TypeFormat(), 1, kStubVersion, kCompilerVersion, 1};
  return desc;
}

}  // namespace

// The static gives the same address on each call for the life of the process, so the interface
// registered and the one in the descriptor are one object.
RPC_SERVER_INTERFACE* cfxRpcServerInterface() {
  static RPC_SERVER_INTERFACE interface = MakeInterface(cfxrpc::kServerInterfaceId, ServerTable());
  return &interface;
}
RPC_SERVER_INTERFACE* cfxRpcBootstrapInterface() {
  static RPC_SERVER_INTERFACE interface = MakeInterface(cfxrpc::kBootstrapInterfaceId, BootstrapTable());
  return &interface;
}
