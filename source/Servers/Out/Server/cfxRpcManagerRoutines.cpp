// The manager routines: find the caller's context and hand the call to the
// context manager; what a caller is comes from its connection, not its claims.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <initializer_list>
#include <new>
#include <vector>

#include "rpc/RpcContextList.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"
#include "source/Servers/Out/Server/cfxLeftOverEvents.h"
#include "source/Servers/Out/Server/CcfxRpcContextManager.h"
#include "source/Servers/Out/Server/cfxRpcServerInterfaces.h"
#include "source/Servers/Out/Server/cfxPeer.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Utilities/cfxTestHook.h"
#include "support/Tracer.h"

namespace {

// RoutineTrace keeps one of these strings as a bare pointer and hands it to the tracer for the
// entry and the exit record alike, so a signature passed to it must outlive the trace object.
// These constants have static storage and meet that. A changed parameter list needs its string
// changed by hand, since nothing ties the two together.
constexpr char kSigGetVersion[] = "HRESULT cfxRpcServerGetVersion(void*, u32, u32, u32*)";
constexpr char kSigCreate[] = "HRESULT cfxRpcServerCreate(void*, const WCHAR*, u32, u32, u32*, void**)";
constexpr char kSigDestroy[] = "HRESULT cfxRpcServerDestroy(void*, void**)";
constexpr char kSigRegisterUser[] =
    "HRESULT cfxRpcServerRegisterUser(void*, void*, cfxID, u32, const WCHAR*, u32, const WCHAR*, u32, u32*, u32*)";
constexpr char kSigUnregisterUser[] = "HRESULT cfxRpcServerUnregisterUser(void*, void*, u32)";
constexpr char kSigBeginTransaction[] =
    "HRESULT cfxRpcServerClientBeginTransaction(void*, void*, DWORD, DWORD, u32, const WCHAR*, BOOL*, u32*)";
constexpr char kSigEndTransaction[] = "HRESULT cfxRpcServerClientEndTransaction(void*, void*, DWORD, DWORD, u32, const WCHAR*)";
constexpr char kSigLastPastDueExpert[] = "HRESULT cfxRpcServerGetLastPastDueExpert(void*, void*, wchar_t*)";
constexpr char kSigCurrentExpert[] = "HRESULT cfxRpcServerGetCurrentExpert(void*, void*, wchar_t*)";
constexpr char kSigGetClass[] = "HRESULT cfxRpcServerGetClass(void*, void*, u32, cfxID, unsigned char**, u32*)";
constexpr char kSigGetObject[] = "HRESULT cfxRpcServerGetObject(void*, void*, u32, cfxID, unsigned char**, u32*)";
constexpr char kSigGetWorkingSet[] = "HRESULT cfxRpcServerGetWorkingSet(void*, void*, u32, u32*, unsigned char**, u32*)";
constexpr char kSigCommitChanges[] =
    "HRESULT cfxRpcServerCommitChanges(void*, void*, u32, u32, const unsigned char*, unsigned char**, u32*, u32*, "
    "BOOL, u32*, unsigned char**, u32*)";
constexpr char kSigGetObjectsByClass[] =
    "HRESULT cfxRpcServerGetObjectsByClass(void*, void*, u32, u32, cfxID*, cfxID*, unsigned char**, u32*)";
constexpr char kSigGetDictionaries[] = "HRESULT cfxRpcGetDictionaries(void*, void*, u32, cfxDictionaryDependency**, u32*)";
constexpr char kSigGetDictionaryClasses[] = "HRESULT cfxRpcGetDictionaryClasses(void*, void*, u32, cfxID, cfxID**, u32*)";
constexpr char kSigGetReferences[] =
    "HRESULT cfxRpcServerGetReferences(void*, void*, u32, OrbID, cfxID, cfxID, cfxAttributeID, u32*, unsigned char**, "
    "u32*)";
constexpr char kSigGetReference[] =
    "HRESULT cfxRpcServerGetReference(void*, void*, u32, OrbID, cfxID, cfxID, cfxAttributeID, unsigned char**, u32*)";
constexpr char kSigRunExperts[] =
    "HRESULT cfxRpcServerRunResourceExperts(void*, void*, u32, u32, cfxID*, u32, unsigned char*, unsigned char**, u32*, "
    "u32*)";
constexpr char kSigRunExpertsForObjects[] =
    "HRESULT cfxRpcServerRunResourceExpertsForObjects(void*, void*, u32, u32, cfxID*, u32, unsigned char*, unsigned "
    "char**, u32*, u32*)";
constexpr char kSigRefreshHook[] = "HRESULT cfxRpcServerRefreshHook(void*, void*)";
constexpr char kSigServerRundown[] = "void cfxRpcServerContext_rundown(void*)";
constexpr char kSigEnumRundown[] = "void cfxRpcEnumContext_rundown(void*)";
constexpr char kSigEnumObjects[] =
    "HRESULT cfxRpcServerEnumObjects(void*, void*, u32, u32, unsigned char*, u32*, unsigned char**, u32*)";
constexpr char kSigEnumCreate[] = "HRESULT cfxRpcEnumCreate(void*, void*, u32, BOOL, BOOL, u32, unsigned char*, void**)";
constexpr char kSigEnumDestroy[] = "HRESULT cfxRpcEnumDestroy(void*, void**)";
constexpr char kSigEnumNext[] = "HRESULT cfxRpcEnumNext(void*, void*, u32, GUID*, u32*)";
constexpr char kSigEnumNextObject[] = "HRESULT cfxRpcEnumNextObject(void*, void*, u32, u32*, unsigned char**, u32*)";
constexpr char kSigEnumSkip[] = "HRESULT cfxRpcEnumSkip(void*, void*, u32)";
constexpr char kSigEnumReset[] = "HRESULT cfxRpcEnumReset(void*, void*)";
constexpr char kSigEnumClone[] = "HRESULT cfxRpcEnumClone(void*, void*, void**)";
constexpr char kSigExport[] = "HRESULT cfxRpcServerExportToFile(void*, void*, u32, u32, cfxID*, u32, wchar_t*)";
constexpr char kSigImport[] =
    "HRESULT cfxRpcServerImportFromFile(void*, void*, u32, u32, wchar_t*, unsigned char**, u32*, u32*)";

// The helpers take the address of a value, paired with the printer for its type. Keep the variable
// behind the address alive for as long as the trace object may still write a record: the routines
// use their own parameters, or locals declared before the trace.
cfTraceArg U32(const char* name, const uint32_t* value) { return {name, value, cfTracePrintUInt}; }
cfTraceArg Pointer(const char* name, void* const* value) { return {name, value, cfTracePrintPointer}; }
cfTraceArg Text(const char* name, const wchar_t* const* value) { return {name, value, cfTracePrintWideString}; }
cfTraceArg Id(const char* name, const cfxID* value) { return {name, value, cfTracePrintGuid}; }

// A routine's records: the entry record with its inputs (API category), the
// exit record with the result and its outputs, and on an exception the entry
// record (when the API category did not write it) and the exception's line
// (unexpected-event category).
class RoutineTrace {
 public:
  // The entry record is written during construction, so a routine builds its trace before it
  // clears its outputs or starts work. The inputs are copied into a vector because the array
  // behind an initializer_list is gone once the constructing statement ends, while Caught may need
  // them later.
  RoutineTrace(const char* signature, std::initializer_list<cfTraceArg> inputs)
      : signature_(signature), inputs_(inputs) {
    if (Api()) Write('>', inputs_);
  }
  // Called from the handler in Guarded, and does nothing unless the unexpected-event category is
  // on. With that category alone two records come out, the call with its inputs and then the
  // message; with the API category on as well, the message alone, since the constructor has
  // already recorded the call.
  void Caught() {
    if ((cfTraceGetFlags() & kCfTraceUnexpected) == 0) return;
    // This entry record goes out under the unexpected-event category rather than through Write,
    // which would label it with the API category that is switched off on this path.
    if (!Api()) cfTracer::Trace(cfTracerX('>', kCfTraceUnexpected, signature_, Count(inputs_), inputs_.data()));
    cfTraceIfFlagged("Caught unexpected exception!", kCfTraceUnexpected);
  }
  // Call this after the outputs have their final values, since it is given their addresses and the
  // record is written here. The result is put first and the outputs follow in the order given.
  // With the API category off it returns before building the vector.
  void Leave(const HRESULT* result, std::initializer_list<cfTraceArg> outputs) {
    if (!Api()) return;
    std::vector<cfTraceArg> all{{"result", result, cfTracePrintInt}};
    all.insert(all.end(), outputs);
    Write('<', all);
  }

 private:
  // The flags are asked for at each use and not remembered, so a category switched on or off
  // during a call takes effect from that call's next record.
  static bool Api() { return (cfTraceGetFlags() & kCfTraceApi) != 0; }
  static uint32_t Count(const std::vector<cfTraceArg>& args) { return static_cast<uint32_t>(args.size()); }
  void Write(char level, const std::vector<cfTraceArg>& args) {
    cfTracer::Trace(cfTracerX(level, kCfTraceApi, signature_, Count(args), args.data()));
  }
  const char* signature_;
  std::vector<cfTraceArg> inputs_;
};

// The value cfxRpcServerCreate leaves in the caller's handle when no context was made. It is not
// null, so it differs from the null a successful cfxRpcServerDestroy leaves there.
constexpr uint32_t kFailedCookie = 0xBADCBADCu;

// A handle carries its cookie in the low 32 bits, and anything above them is dropped here.
// CookieOf and ValueOf are inverses for every 32-bit cookie, which the lookups by cookie depend
// on.
int32_t CookieOf(void* value) { return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value))); }
// The step through uint32_t keeps a negative cookie from being sign-extended on a 64-bit build.
// kFailedCookie is negative as int32_t: it becomes 0x00000000BADCBADC here, where a direct
// widening would give 0xFFFFFFFFBADCBADC.
void* ValueOf(int32_t cookie) { return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(cookie))); }

// True when a handle of that value and kind (its rundown) was made on this
// call's connection.
bool MadeHere(void* binding, uint32_t value, NDR_RUNDOWN kind) {
  uint64_t connection = 0;
  // Without a connection id nothing can be shown to belong to the caller, so the answer is false
  // and the routines refuse the handle.
  if (RpcServerCallConnectionId(static_cast<RPC_BINDING_HANDLE>(binding), &connection) != RPC_S_OK) return false;
  return RpcContextListHolds(connection, value, kind);
}
// The overload for context cookies. The cast to uint32_t keeps the bit pattern, so a negative
// cookie is looked up under the same 32-bit value that ValueOf put into the handle.
bool MadeHere(void* binding, int32_t cookie) {
  return MadeHere(binding, static_cast<uint32_t>(cookie), cfxRpcServerContext_rundown);
}
// True when this call's connection already holds `limit` handles of the kind.
bool ConnectionFull(void* binding, NDR_RUNDOWN kind, size_t limit) {
  uint64_t connection = 0;
  return RpcServerCallConnectionId(static_cast<RPC_BINDING_HANDLE>(binding), &connection) == RPC_S_OK &&
         RpcContextListCountOf(connection, kind) >= limit;
}
// Narrows the handle to its low 32 bits, as CookieOf does for contexts, because the per-connection
// list is searched by 32-bit value.
bool EnumMadeHere(void* binding, void* handle) {
  return MadeHere(binding, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)), cfxRpcEnumContext_rundown);
}

// What the connection shows of the caller (cfxPeer.h).
CcfxRpcCaller CallerOf(void* binding) {
  CcfxRpcCaller caller;
  // The starting assumption is a remote caller. It stands when the addresses cannot be read, and
  // cfxRpcServerCreate then forces the remote mode.
  caller.local = false;
  sockaddr_in local{}, peer{};
  // Starts at zero so that a defined value is passed on even if the call below leaves the key
  // unset.
  uint64_t key = 0;
  RpcServerCallPeerKey(static_cast<RPC_BINDING_HANDLE>(binding), &key);
  if (RpcServerCallAddresses(static_cast<RPC_BINDING_HANDLE>(binding), &local, &peer) == RPC_S_OK)
    caller = cfxCallerFromAddresses(peer, local, key);
  // This has to follow the address step: the assignment from cfxCallerFromAddresses replaces the
  // whole caller, and a connection id stored earlier would be lost with it.
  RpcServerCallConnectionId(static_cast<RPC_BINDING_HANDLE>(binding), &caller.connection);
  return caller;
}

// Runs `work`; a throw below it answers CFX_E_UNEXPECTED with its trace
// record (a rundown runs on the runtime's thread: nothing may escape).
template <class Work>
HRESULT Guarded(RoutineTrace& trace, Work work) {
  try {
    return work();
  } catch (...) {
    trace.Caught();
    return CFX_E_UNEXPECTED;
  }
}

// The caller's context: E_FAIL without a manager, CFX_E_NOSERVER for a cookie
// made on another connection or held by nobody.
HRESULT FindContext(void* binding, void* value, std::shared_ptr<CcfxRpcContext>& out) {
  // Stands for an allocation failing below a routine (an exception it must catch).
  if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
  CcfxRpcContextManager* manager = CcfxRpcContextManager::Instance();
  if (manager == nullptr) return E_FAIL;
  const int32_t cookie = CookieOf(value);
  // Ownership is settled before the manager is asked, so another connection's live cookie gets the
  // same CFX_E_NOSERVER as one that was never issued, and the answer does not tell the two apart.
  if (!MadeHere(binding, cookie)) return CFX_E_NOSERVER;
  return manager->GetServerContext(cookie, out);
}

// Runs `serve` on the caller's own context; a throw below it answers
// CFX_E_UNEXPECTED with its trace record.
template <class Serve>
HRESULT OnContext(RoutineTrace& trace, void* binding, void* context, Serve serve) {
  return Guarded(trace, [&]() -> HRESULT {
    // This reference lives until `serve` has returned, so the object passed on by plain reference
    // cannot be freed halfway through. Do not let `serve` keep that reference for later use.
    std::shared_ptr<CcfxRpcContext> found;
    const HRESULT result = FindContext(binding, context, found);
    // What `serve` returns is passed on unchanged, so a success code other than S_OK reaches the
    // caller too.
    return SUCCEEDED(result) ? serve(*found) : result;
  });
}

// The caller's own enumerator: listed for this connection as an enumeration
// and made by a context of this connection (a number the manager handed out
// again after a long while cannot reach another connection's enumerator).
HRESULT FindEnum(void* binding, void* handle, std::shared_ptr<CcfxRpcEnum>& out) {
  if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
  CcfxRpcContextManager* manager = CcfxRpcContextManager::Instance();
  // A missing manager answers CFX_E_NOSERVER here, whereas FindContext answers E_FAIL.
  // cfxRpcEnumDestroy tests for the manager itself first, because it wants E_FAIL.
  if (manager == nullptr || !EnumMadeHere(binding, handle)) return CFX_E_NOSERVER;
  int32_t cookie = 0;
  // Besides the enumerator this yields the cookie of the context that made it, which the test
  // below needs.
  const HRESULT result = manager->GetEnumContext(handle, out, &cookie);
  if (FAILED(result)) return result;
  if (!MadeHere(binding, cookie)) {
    // The lookup has already filled `out`. Dropping it keeps a refused caller from holding a
    // reference to an enumerator that belongs to someone else.
    out.reset();
    return CFX_E_NOSERVER;
  }
  return S_OK;
}

// Runs `serve` on the caller's own enumerator, as OnContext does on a context.
template <class Serve>
HRESULT OnEnum(RoutineTrace& trace, void* binding, void* handle, Serve serve) {
  return Guarded(trace, [&]() -> HRESULT {
    // Held until `serve` returns, so an enumerator destroyed by another call meanwhile stays valid
    // for this one.
    std::shared_ptr<CcfxRpcEnum> found;
    const HRESULT result = FindEnum(binding, handle, found);
    return SUCCEEDED(result) ? serve(*found) : result;
  });
}

}  // namespace

// Needs neither the binding nor a context, so it can be asked before cfxRpcServerCreate. Any
// refusal gives version 0 together with CFX_E_NOSERVER.
HRESULT cfxRpcServerGetVersion(void*, uint32_t maxClientVersion, uint32_t minClientVersion, uint32_t* serverVersion) {
  RoutineTrace trace(kSigGetVersion, {U32("maxClientVersion", &maxClientVersion), U32("minClientVersion", &minClientVersion)});
  // The minimum version must match the probe value exactly; a higher or lower one is refused
  // alike. The maximum version plays no part in the decision and is just traced.
  const bool served = minClientVersion == cfxrpc::kProbeMinClientVersion;
  *serverVersion = served ? cfxrpc::kProbeServerVersion : 0;
  const HRESULT result = served ? S_OK : CFX_E_NOSERVER;
  trace.Leave(&result, {U32("*serverVersion", serverVersion)});
  return result;
}

// The outputs are set to version 0 and the failed cookie before any work, so a throw or an early
// refusal leaves the caller defined values. The mode the client sent is adjusted by what its
// connection shows before the manager sees it.
HRESULT cfxRpcServerCreate(void* binding, const wchar_t* clientName, uint32_t mode, uint32_t clientVersion,
                           uint32_t* serverVersion, void** context) {
  HRESULT result = E_FAIL;
  RoutineTrace trace(kSigCreate, {Text("clientName", &clientName), U32("mode", &mode), U32("clientVersion", &clientVersion)});
  *serverVersion = 0;
  *context = ValueOf(static_cast<int32_t>(kFailedCookie));
  result = Guarded(trace, [&]() -> HRESULT {
    CcfxRpcContextManager* manager = CcfxRpcContextManager::Instance();
    if (manager == nullptr) return E_FAIL;
    // Tested ahead of the creation, so a refused call leaves no context behind that would have to
    // be taken down again.
    if (ConnectionFull(binding, cfxRpcServerContext_rundown, kCfxMaxContextsPerConnection)) return CFX_E_SERVERBUSY;
    const CcfxRpcCaller caller = CallerOf(binding);
    // A claim to be remote is honoured; a claim to be local needs a local address.
    if (!caller.local) mode |= kCfxModeRemote;
    // The cookie is kept in a local until the manager's result is known, so a value written by a
    // failing creation does not get into the caller's handle.
    int32_t cookie = static_cast<int32_t>(kFailedCookie);
    const HRESULT made = manager->CreateServerContext(clientName, mode, clientVersion, caller, serverVersion, &cookie);
    *context = ValueOf(SUCCEEDED(made) ? cookie : static_cast<int32_t>(kFailedCookie));
    return made;
  });
  trace.Leave(&result, {U32("*serverVersion", serverVersion), Pointer("*context", context)});
  return result;
}

// Checks ownership and then lets the manager take the context down. A missing manager answers
// E_FAIL, and a cookie not listed for this connection answers E_INVALIDARG where the other
// routines say CFX_E_NOSERVER.
HRESULT cfxRpcServerDestroy(void* binding, void** context) {
  HRESULT result = E_FAIL;
  RoutineTrace trace(kSigDestroy, {Pointer("*context", context)});
  result = Guarded(trace, [&]() -> HRESULT {
    CcfxRpcContextManager* manager = CcfxRpcContextManager::Instance();
    const int32_t cookie = CookieOf(*context);
    if (manager == nullptr) return E_FAIL;
    // A cookie never issued, or another connection's, names no context of this
    // caller's: the handle stays the caller's.
    if (!MadeHere(binding, cookie)) return E_INVALIDARG;
    const HRESULT destroyed = manager->DestroyServerContext(cookie);
    // In RPC a null context handle on return tells the runtime that the handle is closed, so no
    // rundown follows for it. After a failure the handle keeps its value, and the caller can still
    // use it or try again.
    if (SUCCEEDED(destroyed)) *context = nullptr;
    return destroyed;
  });
  trace.Leave(&result, {Pointer("*context", context)});
  return result;
}

// The RPC runtime calls this for a handle whose client went away without closing it. There is no
// binding to ask about the connection, hence no ownership test, and no caller to answer: the
// result goes into the trace and nowhere else.
void cfxRpcServerContext_rundown(void* context) {
  HRESULT result = S_OK;
  RoutineTrace trace(kSigServerRundown, {Pointer("context", &context)});
  result = Guarded(trace, [&]() -> HRESULT {
    CcfxRpcContextManager* manager = CcfxRpcContextManager::Instance();
    const int32_t cookie = CookieOf(context);
    std::shared_ptr<CcfxRpcContext> found;
    // A context that is already gone is not an error. The routine ends with S_OK and skips both
    // the destruction and the clearing of leftovers.
    if (manager == nullptr || manager->GetServerContext(cookie, found) != S_OK) return S_OK;
    // The lookup was needed just to learn that the context exists. Releasing the reference first
    // keeps this frame from holding the context alive while the manager destroys it.
    found.reset();
    const HRESULT destroyed = manager->DestroyServerContext(cookie);
    // The connection ended with the context: its client may have died with events open.
    cfxClearLeftOversSoon();
    return destroyed;
  });
  trace.Leave(&result, {});
}

// Uses FindContext directly instead of OnContext because both outputs must be given a value when
// the lookup fails. The two length parameters are traced and not passed on; the context gets the
// strings alone.
HRESULT cfxRpcServerRegisterUser(void* binding, void* context, cfxID global, uint32_t userNameLength,
                                 const wchar_t* userName, uint32_t groupNameLength, const wchar_t* groupName,
                                 uint32_t flags, uint32_t* identity, uint32_t* changeNumber) {
  HRESULT result = E_FAIL;
  RoutineTrace trace(kSigRegisterUser, {Pointer("context", &context), Id("global", &global),
                                        U32("userNameLength", &userNameLength), Text("userName", &userName),
                                        U32("groupNameLength", &groupNameLength), Text("groupName", &groupName),
                                        U32("flags", &flags)});
  result = Guarded(trace, [&]() -> HRESULT {
    std::shared_ptr<CcfxRpcContext> found;
    const HRESULT looked = FindContext(binding, context, found);
    *changeNumber = 0;
    if (FAILED(looked)) {
      *identity = 0;
      return looked;
    }
    // The change number is fetched ahead of the registration and has no say in the result: the
    // answer is RegisterUser's. A caller can therefore see a change number other than zero next to
    // a failing result.
    found->GetClientTransactionCount(groupName, changeNumber);
    return found->RegisterUser(global, userName, groupName, flags, identity);
  });
  trace.Leave(&result, {U32("*identity", identity), U32("*changeNumber", changeNumber)});
  return result;
}

HRESULT cfxRpcServerUnregisterUser(void* binding, void* context, uint32_t identity) {
  HRESULT result = E_FAIL;
  RoutineTrace trace(kSigUnregisterUser, {Pointer("context", &context), U32("identity", &identity)});
  // The identity is passed on unchecked by this layer; whether it names a registered user is for
  // the context to decide.
  result = OnContext(trace, binding, context, [&](CcfxRpcContext& found) { return found.UnregisterUser(identity); });
  trace.Leave(&result, {});
  return result;
}

// Looks the context up itself so that a failed lookup can answer "may not transact" and change
// number 0. Once the context is found, both outputs are its business, and its result is returned
// as it is.
HRESULT cfxRpcServerClientBeginTransaction(void* binding, void* context, uint32_t processID, uint32_t threadID,
                                           uint32_t groupNameLength, const wchar_t* groupName, BOOL* canTransact,
                                           uint32_t* lastChangeNumber) {
  HRESULT result = E_FAIL;
  RoutineTrace trace(kSigBeginTransaction, {Pointer("context", &context), U32("processID", &processID),
                                            U32("threadID", &threadID), U32("groupNameLength", &groupNameLength),
                                            Text("groupName", &groupName)});
  result = Guarded(trace, [&]() -> HRESULT {
    std::shared_ptr<CcfxRpcContext> found;
    const HRESULT looked = FindContext(binding, context, found);
    if (SUCCEEDED(looked))
      return found->IsClientTransactionAvailable(groupName, processID, threadID, canTransact, lastChangeNumber);
    *canTransact = 0;
    *lastChangeNumber = 0;
    return looked;
  });
  // U32 takes the address of a uint32_t and the flag is a BOOL, so a converted copy is traced. It
  // must be taken after the work, or the record would miss the answer.
  const uint32_t granted = static_cast<uint32_t>(*canTransact);
  trace.Leave(&result, {U32("*canTransact", &granted), U32("*lastChangeNumber", lastChangeNumber)});
  return result;
}

HRESULT cfxRpcServerClientEndTransaction(void* binding, void* context, uint32_t processID, uint32_t threadID,
                                         uint32_t groupNameLength, const wchar_t* groupName) {
  HRESULT result = E_FAIL;
  RoutineTrace trace(kSigEndTransaction, {Pointer("context", &context), U32("processID", &processID),
                                          U32("threadID", &threadID), U32("groupNameLength", &groupNameLength),
                                          Text("groupName", &groupName)});
  // The context is given the same three things as at the beginning of a transaction: group name,
  // process and thread. The group name length is traced and goes no further.
  result = OnContext(trace, binding, context, [&](CcfxRpcContext& found) {
    return found.EndClientTransaction(groupName, processID, threadID);
  });
  trace.Leave(&result, {});
  return result;
}

namespace {

// A failed read sends no buffer, whatever the context left.
void DropOnFailure(HRESULT result, unsigned char** buffer, uint32_t* size) {
  if (SUCCEEDED(result)) return;
  std::free(*buffer);
  *buffer = nullptr;
  *size = 0;
}

// The shared body of the class read and the object read, which have the same shape. The member
// pointer picks the method that runs, while `signature` and `idName` affect the trace alone, so
// all three must be chosen to match.
HRESULT ReadOne(const char* signature, const char* idName,
                HRESULT (CcfxRpcContext::*read)(uint32_t, cfxID, unsigned char**, uint32_t*), void* binding,
                void* context, uint32_t identity, cfxID id, unsigned char** buffer, uint32_t* size) {
  HRESULT result = E_FAIL;
  RoutineTrace trace(signature, {Pointer("context", &context), U32("identity", &identity), Id(idName, &id)});
  *buffer = nullptr;
  *size = 0;
  result = OnContext(trace, binding, context, [&](CcfxRpcContext& found) {
    return (found.*read)(identity, id, buffer, size);
  });
  DropOnFailure(result, buffer, size);
  trace.Leave(&result, {});
  return result;
}

// The shared body of the two expert-name queries; the member pointer picks the question. The size
// of the buffer is not passed along, so the caller's buffer and the context's method must agree on
// the longest name.
HRESULT AskExpert(const char* signature, HRESULT (CcfxRpcContext::*ask)(wchar_t*), void* binding, void* context,
                  wchar_t* expertName) {
  HRESULT result = E_FAIL;
  RoutineTrace trace(signature, {Pointer("context", &context)});
  // Ends the string at once, so a failed lookup gives the caller an empty name instead of old
  // buffer content. The exit record, written for failures too, then has a terminated string to
  // print.
  expertName[0] = 0;
  result = OnContext(trace, binding, context, [&](CcfxRpcContext& found) { return (found.*ask)(expertName); });
  const wchar_t* name = expertName;
  trace.Leave(&result, {Text("expertName", &name)});
  return result;
}

}  // namespace

HRESULT cfxRpcServerGetClass(void* binding, void* context, uint32_t identity, cfxID classID, unsigned char** buffer,
                             uint32_t* size) {
  return ReadOne(kSigGetClass, "classID", &CcfxRpcContext::GetClass, binding, context, identity, classID, buffer, size);
}
HRESULT cfxRpcServerGetObject(void* binding, void* context, uint32_t identity, cfxID objectID, unsigned char** buffer,
                              uint32_t* size) {
  return ReadOne(kSigGetObject, "objectID", &CcfxRpcContext::GetObject, binding, context, identity, objectID, buffer,
                 size);
}

HRESULT cfxRpcServerGetObjectsByClass(void* binding, void* context, uint32_t identity, uint32_t objectCount,
                                      cfxID* objectIDs, cfxID* classIDs, unsigned char** buffer, uint32_t* size) {
  HRESULT result = E_FAIL;
  // The first element of each array is traced only when there is one. With a count of 0 the arrays
  // may have no element to read, so null is given to the record instead.
  RoutineTrace trace(kSigGetObjectsByClass,
                     {Pointer("context", &context), U32("identity", &identity), U32("objectCount", &objectCount),
                      Id("objectIDs[0]", objectCount != 0 ? objectIDs : nullptr),
                      Id("classIDs[0]", objectCount != 0 ? classIDs : nullptr)});
  *buffer = nullptr;
  *size = 0;
  // One count is passed for both arrays, so each needs objectCount entries.
  result = OnContext(trace, binding, context, [&](CcfxRpcContext& found) {
    return found.GetObjects(identity, objectCount, objectIDs, classIDs, buffer, size);
  });
  DropOnFailure(result, buffer, size);
  trace.Leave(&result, {});
  return result;
}

HRESULT cfxRpcGetDictionaries(void* binding, void* context, uint32_t identity, cfxDictionaryDependency** array,
                              uint32_t* dictCount) {
  HRESULT result = E_FAIL;
  RoutineTrace trace(kSigGetDictionaries, {Pointer("context", &context), U32("identity", &identity)});
  *array = nullptr;
  *dictCount = 0;
  // The identity is traced but not passed on: the list of dictionaries is asked for without regard
  // to the user.
  result = OnContext(trace, binding, context, [&](CcfxRpcContext& found) {
    return found.GetDictionaries(array, dictCount);
  });
  trace.Leave(&result, {U32("*dictCount", dictCount)});
  return result;
}

HRESULT cfxRpcGetDictionaryClasses(void* binding, void* context, uint32_t identity, cfxID dictionaryID,
                                   cfxID** array, uint32_t* classCount) {
  HRESULT result = E_FAIL;
  RoutineTrace trace(kSigGetDictionaryClasses,
                     {Pointer("context", &context), U32("identity", &identity), Id("dictionaryID", &dictionaryID)});
  *array = nullptr;
  *classCount = 0;
  // As with the dictionaries, the identity stays in the trace, and the dictionary's id alone
  // selects the classes.
  result = OnContext(trace, binding, context, [&](CcfxRpcContext& found) {
    return found.GetDictionaryClasses(dictionaryID, array, classCount);
  });
  trace.Leave(&result, {U32("*classCount", classCount)});
  return result;
}

HRESULT cfxRpcServerGetReferences(void* binding, void* context, uint32_t identity, int32_t objectID, cfxID cfxObjectID,
                                  cfxID classID, uint32_t aid, uint32_t* objectsFetched, unsigned char** buffer,
                                  uint32_t* size) {
  HRESULT result = E_FAIL;
  // The record's helper takes unsigned values, so the signed id is traced through a copy: an
  // objectID of -1 is recorded as 4294967295. The context still gets the signed original.
  const uint32_t key = static_cast<uint32_t>(objectID);
  RoutineTrace trace(kSigGetReferences, {Pointer("context", &context), U32("identity", &identity), U32("objectID", &key),
                                         Id("cfxObjectID", &cfxObjectID), Id("classID", &classID), U32("aid", &aid)});
  *objectsFetched = 0;
  *buffer = nullptr;
  *size = 0;
  result = OnContext(trace, binding, context, [&](CcfxRpcContext& found) {
    return found.GetReferences(identity, objectID, cfxObjectID, classID, aid, objectsFetched, buffer, size);
  });
  DropOnFailure(result, buffer, size);
  // DropOnFailure clears the buffer and its size but knows nothing of this count. Without this
  // line a failed call could report, say, 3 objects alongside a null buffer.
  if (FAILED(result)) *objectsFetched = 0;
  trace.Leave(&result, {U32("*objectsFetched", objectsFetched)});
  return result;
}

HRESULT cfxRpcServerGetReference(void* binding, void* context, uint32_t identity, int32_t objectID, cfxID cfxObjectID,
                                 cfxID classID, uint32_t aid, unsigned char** buffer, uint32_t* size) {
  HRESULT result = E_FAIL;
  const uint32_t key = static_cast<uint32_t>(objectID);
  RoutineTrace trace(kSigGetReference, {Pointer("context", &context), U32("identity", &identity), U32("objectID", &key),
                                        Id("cfxObjectID", &cfxObjectID), Id("classID", &classID), U32("aid", &aid)});
  *buffer = nullptr;
  *size = 0;
  // GetReference takes no class id, unlike GetReferences above; here classID appears in the entry
  // record and is not passed on.
  result = OnContext(trace, binding, context, [&](CcfxRpcContext& found) {
    return found.GetReference(identity, objectID, cfxObjectID, aid, buffer, size);
  });
  DropOnFailure(result, buffer, size);
  trace.Leave(&result, {});
  return result;
}

// Serves two signatures with the same work. `forObjects` chooses the signature and the label of
// the first id in the trace and is not passed to the context, so it changes nothing about what is
// run.
HRESULT cfxRpcServerRunResourceExperts(void* binding, void* context, uint32_t identity, uint32_t count, cfxID* ids,
                                       uint32_t userBufferSize, unsigned char* userBuffer,
                                       unsigned char** serverChangeBuffer, uint32_t* serverChangeBufferSize,
                                       uint32_t* changeNumber, bool forObjects) {
  HRESULT result = E_FAIL;
  RoutineTrace trace(forObjects ? kSigRunExpertsForObjects : kSigRunExperts,
                     {Pointer("context", &context), U32("identity", &identity), U32("count", &count),
                      Id(forObjects ? "ids[0]" : "expertIDs[0]", count != 0 ? ids : nullptr),
                      U32("userBufferSize", &userBufferSize)});
  *serverChangeBuffer = nullptr;
  *serverChangeBufferSize = 0;
  *changeNumber = 0;
  // The ids and the user buffer travel with their own lengths, `count` and `userBufferSize`; the
  // context is given both pairs as they came.
  result = OnContext(trace, binding, context, [&](CcfxRpcContext& found) {
    return found.RunResourceExperts(identity, count, ids, userBufferSize, userBuffer, serverChangeBuffer,
                                    serverChangeBufferSize, changeNumber);
  });
  trace.Leave(&result, {U32("*serverChangeBufferSize", serverChangeBufferSize), U32("*changeNumber", changeNumber)});
  return result;
}

// Returns two separate buffers, each with its size: the server's change buffer and, depending on
// returnChangedObjects, the changed objects with their count. All six outputs are cleared first,
// because the exit record reads four of them even when the context was not found.
HRESULT cfxRpcServerCommitChanges(void* binding, void* context, uint32_t identity, uint32_t clientChangeBufferSize,
                                  const unsigned char* clientChangeBuffer, unsigned char** serverChangeBuffer,
                                  uint32_t* serverChangeBufferSize, uint32_t* changeNumber,
                                  BOOL returnChangedObjects, uint32_t* changedObjectCount,
                                  unsigned char** changedObjectsBuffer, uint32_t* changedObjectsBufferSize) {
  HRESULT result = E_FAIL;
  const uint32_t returnChanged = static_cast<uint32_t>(returnChangedObjects);
  RoutineTrace trace(kSigCommitChanges, {Pointer("context", &context), U32("identity", &identity),
                                         U32("clientChangeBufferSize", &clientChangeBufferSize),
                                         U32("returnChangedObjects", &returnChanged)});
  *serverChangeBuffer = nullptr;
  *serverChangeBufferSize = 0;
  *changeNumber = 0;
  *changedObjectCount = 0;
  *changedObjectsBuffer = nullptr;
  *changedObjectsBufferSize = 0;
  // No DropOnFailure follows, unlike after the reads: outputs the context wrote stay in place even
  // when it returns a failure.
  result = OnContext(trace, binding, context, [&](CcfxRpcContext& found) {
    return found.CommitChanges(identity, clientChangeBufferSize, clientChangeBuffer, serverChangeBuffer,
                               serverChangeBufferSize, changeNumber, returnChangedObjects, changedObjectCount,
                               changedObjectsBuffer, changedObjectsBufferSize);
  });
  trace.Leave(&result, {U32("*serverChangeBufferSize", serverChangeBufferSize), U32("*changeNumber", changeNumber),
                        U32("*changedObjectCount", changedObjectCount),
                        U32("*changedObjectsBufferSize", changedObjectsBufferSize)});
  return result;
}

// Does no lookup: the outputs are set to empty and S_OK is answered whatever the context value is.
// That value is used for the entry record alone.
HRESULT cfxRpcServerGetWorkingSet(void*, void* context, uint32_t identity, uint32_t* count, unsigned char** buffer,
                                  uint32_t* size) {
  HRESULT result = S_OK;
  RoutineTrace trace(kSigGetWorkingSet, {Pointer("context", &context), U32("identity", &identity)});
  *count = 0;
  *buffer = nullptr;
  *size = 0;
  trace.Leave(&result, {});
  return result;
}

HRESULT cfxRpcServerGetLastPastDueExpert(void* binding, void* context, wchar_t* expertName) {
  return AskExpert(kSigLastPastDueExpert, &CcfxRpcContext::GetLastPastDueExpert, binding, context, expertName);
}
HRESULT cfxRpcServerGetCurrentExpert(void* binding, void* context, wchar_t* expertName) {
  return AskExpert(kSigCurrentExpert, &CcfxRpcContext::GetCurrentExpert, binding, context, expertName);
}

// The refresh takes no arguments, and the context value is just traced. Guarded is still needed,
// so that a throw from the refresh becomes CFX_E_UNEXPECTED instead of leaving the routine.
HRESULT cfxRpcServerRefreshHook(void*, void* context) {
  HRESULT result = S_OK;
  RoutineTrace trace(kSigRefreshHook, {Pointer("context", &context)});
  result = Guarded(trace, []() -> HRESULT {
    cfxRefreshHook();
    return S_OK;
  });
  trace.Leave(&result, {});
  return result;
}

// Answers a query in a single call: objects, count and size come back directly, and no enumerator
// handle is given out. Use cfxRpcEnumCreate when the client is to fetch in steps.
HRESULT cfxRpcServerEnumObjects(void* binding, void* context, uint32_t identity, uint32_t queryBufferSize,
                                unsigned char* queryBuffer, uint32_t* objectCount, unsigned char** buffer,
                                uint32_t* objectBufferSize) {
  HRESULT result = E_FAIL;
  RoutineTrace trace(kSigEnumObjects, {Pointer("context", &context), U32("identity", &identity),
                                       U32("queryBufferSize", &queryBufferSize)});
  *objectCount = 0;
  *buffer = nullptr;
  *objectBufferSize = 0;
  result = OnContext(trace, binding, context, [&](CcfxRpcContext& found) {
    return found.EnumObjects(identity, queryBufferSize, queryBuffer, objectCount, buffer, objectBufferSize);
  });
  trace.Leave(&result, {U32("*objectCount", objectCount), U32("*objectBufferSize", objectBufferSize)});
  return result;
}

HRESULT cfxRpcServerExportToFile(void* binding, void* context, uint32_t identity, uint32_t count, cfxID* ids,
                                 uint32_t filenameLength, wchar_t* filename) {
  HRESULT result = E_FAIL;
  const wchar_t* name = filename;
  RoutineTrace trace(kSigExport, {Pointer("context", &context), U32("identity", &identity), U32("count", &count),
                                  U32("filenameLength", &filenameLength), Text("filename", &name)});
  // The context receives the ids with their count and the file name. The identity and the name's
  // length end in the trace, so the export itself does not know which user asked.
  result = OnContext(trace, binding, context,
                     [&](CcfxRpcContext& found) { return found.ExportToFile(count, ids, filename); });
  trace.Leave(&result, {});
  return result;
}

HRESULT cfxRpcServerImportFromFile(void* binding, void* context, uint32_t identity, uint32_t filenameLength,
                                   wchar_t* filename, unsigned char** serverChangeBuffer,
                                   uint32_t* serverChangeBufferSize, uint32_t* changeNumber) {
  HRESULT result = E_FAIL;
  const wchar_t* name = filename;
  RoutineTrace trace(kSigImport, {Pointer("context", &context), U32("identity", &identity),
                                  U32("filenameLength", &filenameLength), Text("filename", &name)});
  *serverChangeBuffer = nullptr;
  *serverChangeBufferSize = 0;
  *changeNumber = 0;
  // Unlike the export, the import passes the identity on, and it reports back with a change buffer
  // and a change number in the same form as RunResourceExperts.
  result = OnContext(trace, binding, context, [&](CcfxRpcContext& found) {
    return found.ImportFromFile(identity, filename, serverChangeBuffer, serverChangeBufferSize, changeNumber);
  });
  trace.Leave(&result, {U32("*serverChangeBufferSize", serverChangeBufferSize), U32("*changeNumber", changeNumber)});
  return result;
}

HRESULT cfxRpcEnumCreate(void* binding, void* serverContext, uint32_t identity, BOOL objects, BOOL ids,
                         uint32_t queryBufferSize, unsigned char* queryBuffer, void** enumContext) {
  HRESULT result = E_FAIL;
  // A BOOL may hold any nonzero value for true. Reducing it to 0 or 1 makes the record and the
  // creation agree: a client sending 5 is traced as 1 and served as true.
  const uint32_t objectForm = objects != 0 ? 1 : 0, idForm = ids != 0 ? 1 : 0;
  RoutineTrace trace(kSigEnumCreate, {Pointer("serverContext", &serverContext), U32("identity", &identity),
                                      U32("objects", &objectForm), U32("ids", &idForm),
                                      U32("queryBufferSize", &queryBufferSize)});
  *enumContext = nullptr;
  // The found context is not used by name, but going through OnContext proves that the cookie
  // belongs to this connection and keeps the context alive while the manager adds an enumerator to
  // it. It also rules out a null manager, which is why Instance() is used below without a test.
  result = OnContext(trace, binding, serverContext, [&](CcfxRpcContext&) {
    if (ConnectionFull(binding, cfxRpcEnumContext_rundown, kCfxMaxEnumHandlesPerConnection)) return CFX_E_SERVERBUSY;
    return CcfxRpcContextManager::Instance()->CreateEnumContext(CookieOf(serverContext), objectForm != 0,
                                                                 idForm != 0, queryBufferSize, queryBuffer,
                                                                 enumContext);
  });
  // The manager writes straight into the caller's handle, so a value left there before a failure
  // or a throw is removed here. A failing answer carries no handle.
  if (FAILED(result)) *enumContext = nullptr;
  trace.Leave(&result, {Pointer("*enumContext", enumContext)});
  return result;
}

HRESULT cfxRpcEnumDestroy(void* binding, void** context) {
  HRESULT result = E_FAIL;
  RoutineTrace trace(kSigEnumDestroy, {Pointer("*context", context)});
  result = Guarded(trace, [&]() -> HRESULT {
    CcfxRpcContextManager* manager = CcfxRpcContextManager::Instance();
    std::shared_ptr<CcfxRpcEnum> found;
    if (manager == nullptr) return E_FAIL;
    // Whatever the reason for refusal, the caller hears E_INVALIDARG, in line with
    // cfxRpcServerDestroy. The lookup's own code, such as CFX_E_NOSERVER, is not passed on.
    if (FindEnum(binding, *context, found) != S_OK) return E_INVALIDARG;
    // The lookup served as the ownership test. Its reference is released so that this frame does
    // not keep the enumerator alive beyond its destruction.
    found.reset();
    const HRESULT destroyed = manager->DestroyEnumContext(*context);
    // Null tells the RPC runtime that the handle is closed; after a failure it stays as it was,
    // and its rundown can still come.
    if (SUCCEEDED(destroyed)) *context = nullptr;
    return destroyed;
  });
  trace.Leave(&result, {Pointer("*context", context)});
  return result;
}

// The caller's `ids` must have room for `count` entries. The preset of *fetched covers the case in
// which no enumerator is found and Next does not run.
HRESULT cfxRpcEnumNext(void* binding, void* context, uint32_t count, GUID* ids, uint32_t* fetched) {
  HRESULT result = CFX_E_NOSERVER;
  RoutineTrace trace(kSigEnumNext, {Pointer("context", &context), U32("count", &count)});
  *fetched = 0;
  result = OnEnum(trace, binding, context, [&](CcfxRpcEnum& found) { return found.Next(count, ids, fetched); });
  // A number above `count` would send a reader past the end of `ids`, so it is replaced by 0: with
  // count 10, a reported 12 becomes 0 while 10 is kept. The result code is left as it is, so a
  // success with 0 fetched is possible.
  if (FAILED(result) || *fetched > count) *fetched = 0;
  trace.Leave(&result, {U32("*fetched", fetched)});
  return result;
}

// The objects come as one byte buffer, so two numbers go with it: how many objects it holds and
// how many bytes it takes. The three outputs are cleared first, so a refused handle yields an
// empty answer.
HRESULT cfxRpcEnumNextObject(void* binding, void* context, uint32_t requestedObjectCount,
                             uint32_t* fetchedObjectCount, unsigned char** buffer, uint32_t* objectsBufferSize) {
  HRESULT result = CFX_E_NOSERVER;
  RoutineTrace trace(kSigEnumNextObject, {Pointer("context", &context), U32("requestedObjectCount", &requestedObjectCount)});
  *fetchedObjectCount = 0;
  *buffer = nullptr;
  *objectsBufferSize = 0;
  result = OnEnum(trace, binding, context, [&](CcfxRpcEnum& found) {
    return found.NextObjects(requestedObjectCount, fetchedObjectCount, buffer, objectsBufferSize);
  });
  trace.Leave(&result, {U32("*fetchedObjectCount", fetchedObjectCount), U32("*objectsBufferSize", objectsBufferSize)});
  return result;
}

HRESULT cfxRpcEnumSkip(void* binding, void* context, uint32_t count) {
  HRESULT result = CFX_E_NOSERVER;
  RoutineTrace trace(kSigEnumSkip, {Pointer("context", &context), U32("count", &count)});
  // Skip changes the caller's own enumerator, not a copy, so the next fetch through the same
  // handle starts from the new position.
  result = OnEnum(trace, binding, context, [&](CcfxRpcEnum& found) { return found.Skip(count); });
  trace.Leave(&result, {});
  return result;
}

HRESULT cfxRpcEnumReset(void* binding, void* context) {
  HRESULT result = CFX_E_NOSERVER;
  RoutineTrace trace(kSigEnumReset, {Pointer("context", &context)});
  result = OnEnum(trace, binding, context, [&](CcfxRpcEnum& found) { return found.Reset(); });
  trace.Leave(&result, {});
  return result;
}

HRESULT cfxRpcEnumClone(void* binding, void* context, void** clone) {
  HRESULT result = CFX_E_NOSERVER;
  RoutineTrace trace(kSigEnumClone, {Pointer("context", &context)});
  *clone = nullptr;
  // The manager clones by handle, so the enumerator found here is not passed on; the lookup proves
  // ownership and keeps the source alive during the copy. A clone is a handle of its own and
  // counts against the same limit as a created one, tested before anything is made.
  result = OnEnum(trace, binding, context, [&](CcfxRpcEnum&) {
    if (ConnectionFull(binding, cfxRpcEnumContext_rundown, kCfxMaxEnumHandlesPerConnection)) return CFX_E_SERVERBUSY;
    return CcfxRpcContextManager::Instance()->CloneEnumContext(context, clone);
  });
  // As in cfxRpcEnumCreate, a handle written before a failure or a throw is taken back.
  if (FAILED(result)) *clone = nullptr;
  trace.Leave(&result, {Pointer("*clone", clone)});
  return result;
}

// The enumerators' counterpart of cfxRpcServerContext_rundown, likewise without a binding and so
// without an ownership test. A null handle or a missing manager leaves nothing to do and counts as
// S_OK; otherwise the manager's result goes into the trace, since nobody is waiting for it.
void cfxRpcEnumContext_rundown(void* context) {
  HRESULT result = S_OK;
  RoutineTrace trace(kSigEnumRundown, {Pointer("context", &context)});
  result = Guarded(trace, [&]() -> HRESULT {
    CcfxRpcContextManager* manager = CcfxRpcContextManager::Instance();
    // An enumerator its context took along already answers E_INVALIDARG.
    return manager != nullptr && context != nullptr ? manager->DestroyEnumContext(context) : S_OK;
  });
  trace.Leave(&result, {});
}
