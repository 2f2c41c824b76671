/*
 * Routes the proxy's binding calls, server stubs, sleep and context release through one table of
 * function pointers, which a test can replace as a whole. Callers get the table from
 * cfxProxyCalls, which reads an atomic pointer that starts at the real table. The timeout scope
 * uses the same table to set a binding's timeout and to put the earlier value back when it ends.
 */
#include "source/Servers/Out/Client/proxy/cfxRpcProxyCalls.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "source/Servers/Out/Client/proxy/CcfxRpcManager.h"
#include "source/Servers/Out/Client/proxy/cfxRpcClientStubs.h"
#include "source/Servers/Out/Client/proxy/cfxRpcLocalEventQueue.h"
#include "source/Servers/Out/Client/proxy/cfxRpcRemoteEventQueue.h"

namespace {

HRESULT Bind(const wchar_t* url, RPC_BINDING_HANDLE* binding, BOOL* local, uint32_t rtTarget, BOOL offline,
             const wchar_t* offlineName, uint32_t* serverVersion) {
  return cfxclient::CcfxRpcManager::InitializeClient(url, nullptr, binding, 0, local, rtTarget, offline,
                                                     offlineName, serverVersion);
}

HRESULT CreateQueue(BOOL local, const wchar_t* connectionName, const wchar_t* url, IcfxRemoteEventQueue** out) {
  return local ? CcfxRpcLocalEventQueue::Create(connectionName, url, out)
               : CcfxRpcRemoteEventQueue::Create(connectionName, url, out);
}

void Sleep(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void FreeBinding(RPC_BINDING_HANDLE* binding) { RpcBindingFree(binding); }

// The runtime keeps a client's context record in a C allocation.
void ForgetContext(NDR_CCONTEXT* context) {
  std::free(*context);
  *context = nullptr;
}

// The entries are matched to the table's fields by position, so a new field needs its entry at the
// same place here.
const CcfxRpcProxyCalls kReal = {Bind,       cfxRpcServerCreate, cfxRpcServerDestroy, cfxRpcServerRegisterUser,
                                 cfxRpcServerGetObject, CreateQueue, Sleep,            FreeBinding,
                                 ForgetContext,
                                 cfxRpcServerGetClass,  cfxRpcServerGetObjectsByClass, cfxRpcServerGetReferences,
                                 cfxRpcServerGetReference, cfxRpcServerEnumObjects, cfxRpcGetDictionaries,
                                 cfxRpcGetDictionaryClasses, cfxRpcServerCommitChanges,
                                 cfxRpcServerUnregisterUser, cfxRpcServerExportToFile, cfxRpcServerImportFromFile,
                                 cfxRpcServerClientBeginTransaction, cfxRpcServerClientEndTransaction,
                                 cfxRpcServerRunResourceExperts, cfxRpcServerRunResourceExpertsForObjects,
                                 cfxRpcServerGetLastPastDueExpert, cfxRpcServerGetCurrentExpert,
                                 cfxRpcServerRefreshHook, RpcMgmtInqComTimeout, RpcMgmtSetComTimeout};

std::atomic<const CcfxRpcProxyCalls*> current{&kReal};

}  // namespace

const CcfxRpcProxyCalls& cfxRealProxyCalls() { return kReal; }

// The acquire pairs with the release in the setter, so a table filled in before it was installed
// is seen filled in.
const CcfxRpcProxyCalls& cfxProxyCalls() { return *current.load(std::memory_order_acquire); }

// Null brings the real table back. Only the pointer is kept, so a substitute must outlive every
// call made through it.
void cfxSetProxyCallsForTest(const CcfxRpcProxyCalls* calls) {
  current.store(calls == nullptr ? &kReal : calls, std::memory_order_release);
}

namespace {

constexpr int32_t kUnreadTimeoutMs = 90000;

}  // namespace

cfxRpcTimeoutScope::cfxRpcTimeoutScope(RPC_BINDING_HANDLE binding, int32_t timeoutMs)
    : binding_(binding), previous_(kUnreadTimeoutMs) {
  if (binding_ == nullptr) return;
  const CcfxRpcProxyCalls& calls = cfxProxyCalls();
  // A failed query may still have written previous_, so the fallback is assigned again: with
  // timeoutMs 5000 the binding then runs at 5000 and ends at 90000.
  if (calls.inqComTimeout == nullptr || calls.inqComTimeout(binding_, &previous_) != RPC_S_OK)
    previous_ = kUnreadTimeoutMs;
  if (calls.setComTimeout != nullptr) calls.setComTimeout(binding_, timeoutMs);
}

// The table is loaded afresh, so one installed during the scope receives the restoring call.
cfxRpcTimeoutScope::~cfxRpcTimeoutScope() {
  const CcfxRpcProxyCalls& calls = cfxProxyCalls();
  if (binding_ != nullptr && calls.setComTimeout != nullptr) calls.setComTimeout(binding_, previous_);
}
