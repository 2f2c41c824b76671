// The storage proxy's users, files, client transactions and expert runs, and
// the calls that need a time-out of their own on the shared binding.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <wchar.h>
#include <new>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteEventQueue.h"
#include "source/Servers/Out/Client/proxy/cfxRpcBufferCache.h"
#include "source/Servers/Out/Client/proxy/cfxRpcProxyCalls.h"
#include "support/Tracer.h"

namespace {

// Send answers this when it made no call. It differs from 0, which means the call came back and
// its own HRESULT counts, and from a status raised on the wire, which may cost the connection.
constexpr uint32_t kNoContext = 0xFFFFFFFFu;
// Raised by a stub before it sends anything.
constexpr uint32_t kStatusNullArgument = RPC_X_NULL_REF_POINTER;
constexpr uint32_t kStatusUnsendableArgument = 87;
constexpr uint32_t kStatusCallFailed = 1726;

// Any time-out but 0 makes Send take callsLock_ exclusively, so a call using this one first waits
// for those in progress and then holds up the others.
constexpr int32_t kStatusTimeoutMs = 3000;
// Thirty minutes (30 * 60 * 1000), used only when local_ is set. Otherwise the file calls pass 0
// and share the binding under its own time-out.
constexpr int32_t kFileTimeoutMs = 1800000;
constexpr size_t kExpertNameUnits = 256;

// The service needs a user buffer; an absent one is a nil ID.
constexpr unsigned char kZeroUserBuffer[16] = {};

// Counts the terminator, in wide characters rather than bytes: "abc" gives 4. The name must not be
// null, so callers check their pointers first.
uint32_t NameLength(const wchar_t* name) { return static_cast<uint32_t>(std::wcslen(name) + 1); }

// The service's transaction holder: fits its 32 bits on every build and is
// unique among the threads alive, as in the in-process configuration.
uint32_t ThreadTag() { return static_cast<uint32_t>(::gettid()); }

}  // namespace

// Gives two answers: the return value is the transport's status, *result the service's HRESULT.
// When a status is raised *result is still S_OK, so a caller must look at the status before it
// believes the result.
uint32_t CcfxRpcStorageProxy::Send(int32_t timeoutMs, HRESULT* result,
                                   const std::function<HRESULT(NDR_CCONTEXT)>& call) {
  *result = S_OK;
  // Runs only once callsLock_ is held. Tested before the lock, context_ could be freed by another
  // thread while this one waited, and the call would go out on a dead context.
  auto run = [&]() -> uint32_t {
    // A proxy ended at unload calls the service no more.
    if (context_ == nullptr || forceTerminate_ || CcfxRpcConnectionManager::Unloading()) return kNoContext;
    // Only RpcStatusError becomes a status; another exception passes through to the caller, and
    // the lock guards release callsLock_ on the way.
    try {
      *result = call(context_);
    } catch (const RpcStatusError& error) {
      return error.status;
    }
    return 0;
  };
  if (timeoutMs == 0) {
    std::shared_lock<std::shared_mutex> shared(callsLock_);
    return run();
  }
  // Alone on the binding: a call of another thread meanwhile would run with
  // this time-out, and two such calls could restore each other's.
  std::unique_lock<std::shared_mutex> alone(callsLock_);
  return WithTimeout(timeoutMs, run);
}

// The scope object needs its name: it lives until run() has returned or thrown, whereas an unnamed
// temporary would be gone before the call began.
uint32_t CcfxRpcStorageProxy::WithTimeout(int32_t timeoutMs, const std::function<uint32_t()>& run) {
  const cfxRpcTimeoutScope limited(binding_, timeoutMs);
  return run();
}

HRESULT CcfxRpcStorageProxy::RemoteFailure(uint32_t status, const char* operation) {
  // The first three statuses mean that nothing was sent, so they become plain errors and the
  // connection stays. Everything after them goes to HandleRemoteFailure, which disconnects the
  // proxy for all who share it.
  if (status == kNoContext) return CFX_E_NOSERVER;  // a disconnection under way
  if (status == kStatusNullArgument) return E_POINTER;
  if (status == kStatusUnsendableArgument) return E_INVALIDARG;
  return HandleRemoteFailure(status, operation);
}

HRESULT CcfxRpcStorageProxy::TellOthers(uint32_t sourceCookie, uint32_t size, const unsigned char* changes) {
  // A size of 0 means the service changed nothing; the cache is left as it is and nothing is
  // queued.
  if (size == 0) return S_OK;
  // A list that cannot be read empties the cache; nobody is told a list they cannot read.
  const HRESULT applied = ApplyChangeBuffer(size, changes);
  if (FAILED(applied)) return applied;
  // Queued after the cache was updated, so an observer that reads an object on hearing the news
  // does not get the body from before the change. Without observers no pump runs to deliver it.
  if (queue_ != nullptr && HasObservers()) queue_->QueueNotifyChanges(sourceCookie, size, changes);
  return S_OK;
}

// ---- Users

HRESULT CcfxRpcStorageProxy::RegisterUser(const cfxID* user, const wchar_t* userName, const wchar_t* groupName,
                                          uint32_t flags, uint32_t* identity, uint32_t* changeNumber) {
  // These checks must precede the call because NameLength reads both names before the stub sees
  // them.
  if (user == nullptr || userName == nullptr || groupName == nullptr || identity == nullptr ||
      changeNumber == nullptr)
    return E_POINTER;
  return Remote("cfxRpcServerRegisterUser", [&](NDR_CCONTEXT context) {
    return cfxProxyCalls().registerUser(context, user, NameLength(userName), userName, NameLength(groupName),
                                        groupName, flags, identity, changeNumber);
  });
}

HRESULT CcfxRpcStorageProxy::UnregisterUser(uint32_t identity) {
  if (IsDisconnected()) return CFX_E_NOSERVER;
  HRESULT result = S_OK;
  const uint32_t status = Send(kTeardownTimeoutMs, &result, [&](NDR_CCONTEXT context) {
    return cfxProxyCalls().unregisterUser(context, identity);
  });
  // Sorted out before the general failure branch, since a request that never left says nothing
  // about whether the service answers and must not set teardownUnanswered_.
  if (status == kNoContext || status == kStatusNullArgument || status == kStatusUnsendableArgument)
    return RemoteFailure(status, "cfxRpcServerUnregisterUser");  // nothing was sent
  if (status != 0) {
    // A release's teardown: the request went (the service runs it once it
    // reads again; its late reply is skipped) or the connection broke (the
    // service ends the context). Others sharing the connection stay connected.
    char text[120];
    std::snprintf(text, sizeof text, "CcfxRpcStorageProxy: cfxRpcServerUnregisterUser not answered: 0x%08lx",
                  static_cast<unsigned long>(status));
    cfTraceIfFlagged(text, kCfTraceFailure);
    // Spares later teardowns a wait of their own: while this is set, server contexts are dropped
    // without a destroy call.
    teardownUnanswered_ = true;
    return CFX_E_NOSERVER;
  }
  // An answer is enough to clear the flag, even one that carries a failing HRESULT.
  teardownUnanswered_ = false;
  // Here the service did answer, and with a code that means the connection is of no use, so unlike
  // a missed time-out this disconnects the proxy.
  if (result == CFX_E_NOSERVER || result == CFX_E_UNEXPECTED)
    return HandleRemoteFailure(static_cast<uint32_t>(result), "cfxRpcServerUnregisterUser");
  return result;
}

// ---- Files: a local service may take long over a large configuration.

HRESULT CcfxRpcStorageProxy::ExportToFile(uint32_t identity, uint32_t count, const cfxID* ids,
                                          uint32_t fileNameLength, const wchar_t* fileName) {
  // A null ids is accepted with a count of 0.
  if (fileName == nullptr || (count > 0 && ids == nullptr)) return E_POINTER;
  // The stub sends fileNameLength units: a name must end inside them.
  if (fileNameLength == 0 || ::wcsnlen(fileName, fileNameLength) == fileNameLength) return E_INVALIDARG;
  if (IsDisconnected()) return CFX_E_NOSERVER;
  HRESULT result = S_OK;
  const uint32_t status = Send(local_ ? kFileTimeoutMs : 0, &result, [&](NDR_CCONTEXT context) {
    return cfxProxyCalls().exportToFile(context, identity, count, ids, fileNameLength, fileName);
  });
  if (status == 0 && (result == CFX_E_NOSERVER || result == CFX_E_UNEXPECTED))
    return HandleRemoteFailure(static_cast<uint32_t>(result), "cfxRpcServerExportToFile");
  return status != 0 ? RemoteFailure(status, "cfxRpcServerExportToFile") : result;
}

HRESULT CcfxRpcStorageProxy::ImportFromFile(uint32_t identity, uint32_t sourceCookie, uint32_t fileNameLength,
                                            const wchar_t* fileName, unsigned char** changeBuffer,
                                            uint32_t* changeSize, uint32_t* changeNumber) {
  if (fileName == nullptr || changeBuffer == nullptr || changeSize == nullptr || changeNumber == nullptr)
    return E_POINTER;
  // The length must include the terminator: "a.cfx" needs at least 6. With 5, wcsnlen finds no
  // end, returns 5 and the name is refused; it never reads past the given length.
  if (fileNameLength == 0 || ::wcsnlen(fileName, fileNameLength) == fileNameLength) return E_INVALIDARG;
  if (IsDisconnected()) return CFX_E_NOSERVER;
  *changeBuffer = nullptr;
  *changeSize = 0;
  HRESULT result = S_OK;
  const uint32_t status = Send(local_ ? kFileTimeoutMs : 0, &result, [&](NDR_CCONTEXT context) {
    return cfxProxyCalls().importFromFile(context, identity, fileNameLength, fileName, changeBuffer, changeSize,
                                          changeNumber);
  });
  // On success the change buffer stays with the caller, who must free it. Other outcomes fall
  // through to the cleanup, so a failure from there hands out null and 0.
  if (status == 0 && SUCCEEDED(result)) {
    const HRESULT told = TellOthers(sourceCookie, *changeSize, *changeBuffer);
    if (SUCCEEDED(told)) return result;
    // The import itself succeeded, but its change list could not be applied; the caller gets that
    // error instead of a list it could not read either.
    result = told;
  }
  cfxFree(*changeBuffer);
  *changeBuffer = nullptr;
  *changeSize = 0;
  if (status == 0 && (result == CFX_E_NOSERVER || result == CFX_E_UNEXPECTED))
    return HandleRemoteFailure(static_cast<uint32_t>(result), "cfxRpcServerImportFromFile");
  return status != 0 ? RemoteFailure(status, "cfxRpcServerImportFromFile") : result;
}

// ---- Client transactions

HRESULT CcfxRpcStorageProxy::ClientBeginTransaction(const wchar_t* groupName, BOOL* canTransact,
                                                    uint32_t* lastChangeNumber) {
  if (groupName == nullptr || canTransact == nullptr || lastChangeNumber == nullptr) return E_POINTER;
  return Remote("cfxRpcServerClientBeginTransaction", [&](NDR_CCONTEXT context) {
    return cfxProxyCalls().beginTransaction(context, static_cast<uint32_t>(::getpid()), ThreadTag(),
                                            NameLength(groupName), groupName, canTransact, lastChangeNumber);
  });
}

HRESULT CcfxRpcStorageProxy::ClientEndTransaction(const wchar_t* groupName) {
  if (groupName == nullptr) return E_POINTER;
  // The tag is that of the calling thread, so a transaction must be ended on the thread that began
  // it: begun on thread 812 and ended on 813, the two calls would name different holders.
  return Remote("cfxRpcServerClientEndTransaction", [&](NDR_CCONTEXT context) {
    return cfxProxyCalls().endTransaction(context, static_cast<uint32_t>(::getpid()), ThreadTag(),
                                          NameLength(groupName), groupName);
  });
}

// ---- Experts

HRESULT CcfxRpcStorageProxy::RunResourceExperts(uint32_t identity, uint32_t sourceCookie, BOOL forObjects,
                                                uint32_t count, const cfxID* ids, uint32_t userSize,
                                                const unsigned char* userBuffer, unsigned char** changeBuffer,
                                                uint32_t* changeSize, uint32_t* changeNumber) {
  if (changeBuffer == nullptr || changeSize == nullptr || changeNumber == nullptr) return E_POINTER;
  if (IsDisconnected()) return CFX_E_NOSERVER;
  *changeBuffer = nullptr;
  *changeSize = 0;
  // A count without IDs or a size without a buffer: nothing to send.
  if ((count > 0 && ids == nullptr) || (userSize > 0 && userBuffer == nullptr)) return E_FAIL;
  if (userSize == 0) {
    userSize = sizeof kZeroUserBuffer;
    userBuffer = kZeroUserBuffer;
  }
  // Declared outside the branch because ids may point to it until Send has returned.
  const cfxID nil{};
  // Only runExperts gets a nil ID in place of an empty list; with forObjects set, a count of 0 is
  // sent as it is.
  if (!forObjects && count == 0) {
    count = 1;
    ids = &nil;
  }
  HRESULT result = S_OK;
  // Expert runs can be long, so they share the binding and let other threads' calls proceed.
  const uint32_t status = Send(0, &result, [&](NDR_CCONTEXT context) {
    auto run = forObjects ? cfxProxyCalls().runExpertsForObjects : cfxProxyCalls().runExperts;
    return run(context, identity, count, ids, userSize, userBuffer, changeBuffer, changeSize, changeNumber);
  });
  if (status == 0 && SUCCEEDED(result)) {
    const HRESULT told = TellOthers(sourceCookie, *changeSize, *changeBuffer);
    if (SUCCEEDED(told)) return result;
    result = told;
  }
  cfxFree(*changeBuffer);
  *changeBuffer = nullptr;
  *changeSize = 0;
  if (status == kStatusCallFailed) {
    // An expert past its time fails the call: that is the caller's news, not a lost service.
    wchar_t* expert = nullptr;
    // Send has released its shared lock by now. Asked from inside the call above, this would wait
    // for callsLock_ exclusively while its own thread held it. The name only proves that an expert
    // overran, so it is freed at once.
    if (GetLastPastDueExpert(&expert) == S_OK && expert != nullptr) {
      cfxFree(expert);
      return CFX_E_ERRORINFO;
    }
  }
  if (status == 0 && (result == CFX_E_NOSERVER || result == CFX_E_UNEXPECTED))
    return HandleRemoteFailure(static_cast<uint32_t>(result), "cfxRpcServerRunResourceExperts");
  return status != 0 ? RemoteFailure(status, "cfxRpcServerRunResourceExperts") : result;
}

// Does not ask IsDisconnected: a context is all Send needs, and a failure here leaves the
// connection state alone.
HRESULT CcfxRpcStorageProxy::ExpertName(bool pastDue, wchar_t** name) {
  if (name == nullptr) return E_POINTER;
  *name = nullptr;
  wchar_t buffer[kExpertNameUnits] = {};
  HRESULT result = S_OK;
  const uint32_t status = Send(kStatusTimeoutMs, &result, [&](NDR_CCONTEXT context) {
    return pastDue ? cfxProxyCalls().lastPastDueExpert(context, buffer)
                   : cfxProxyCalls().currentExpert(context, buffer);
  });
  if (status != 0) {
    if (status != kNoContext) {
      char text[160];
      std::snprintf(text, sizeof text, "caught unknown exception 0x%08lx while checking with the server for %s",
                    static_cast<unsigned long>(status), pastDue ? "the last past due expert" : "the current expert");
      cfTraceIfFlagged(text, kCfTraceFailure);
    }
    return CFX_E_NOSERVER;
  }
  if (FAILED(result)) return result;
  // Guarantees an end for wcscpy even if the service filled all 256 units, so a name has at most
  // 255 characters.
  buffer[kExpertNameUnits - 1] = L'\0';
  auto* copy = static_cast<wchar_t*>(cfxAlloc(sizeof buffer));
  if (copy == nullptr) return cfxOutOfMemory("HRESULT CcfxRpcStorageProxy::ExpertName(bool, WCHAR**)");
  std::wcscpy(copy, buffer);
  *name = copy;
  return result;
}

HRESULT CcfxRpcStorageProxy::GetLastPastDueExpert(wchar_t** name) { return ExpertName(true, name); }
HRESULT CcfxRpcStorageProxy::GetCurrentExpert(wchar_t** name) { return ExpertName(false, name); }

HRESULT CcfxRpcStorageProxy::RefreshHook() {
  HRESULT result = S_OK;
  const uint32_t status =
      Send(kStatusTimeoutMs, &result, [&](NDR_CCONTEXT context) { return cfxProxyCalls().refreshHook(context); });
  // The service's HRESULT is passed on untouched; even CFX_E_NOSERVER does not disconnect here.
  if (status == 0) return result;
  if (status != kNoContext) {
    char text[120];
    std::snprintf(text, sizeof text, "CcfxRpcStorageProxy: cfxRpcServerRefreshHook: caught unknown exception 0x%08lx ",
                  static_cast<unsigned long>(status));
    cfTraceIfFlagged(text, kCfTraceFailure);
  }
  return CFX_E_NOSERVER;
}

// ---- The IDs kept for the identity check

HRESULT CcfxRpcStorageProxy::AddCachedObjectIds(const cfxID* ids, uint32_t count) {
  if (count == 0) return S_OK;
  if (ids == nullptr) return E_POINTER;
  // Disconnect keeps its IDs under the same lock; being recursive, it can be taken again by a
  // thread that already holds it.
  std::lock_guard<std::recursive_mutex> guard(disconnectLock_);
  for (uint32_t i = 0; i < count; ++i) {
    try {
      if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
      // Appends without looking for duplicates. IDs added before a failure stay: if the third of
      // five cannot be stored, the first two are kept and E_OUTOFMEMORY is returned.
      cachedIds_.push_back(ids[i]);
    } catch (const std::bad_alloc&) {
      return cfxOutOfMemory("HRESULT CcfxRpcStorageProxy::AddCachedObjectIds(cfxID*, u32)");
    }
  }
  return S_OK;
}
