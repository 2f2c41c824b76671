// The manager routines: find the caller's context and hand the call to the
// context manager; what a caller is comes from its connection, not its claims.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "rpc/RpcContextList.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"
#include "source/Servers/Out/Server/CcfxRpcContextManager.h"
#include "source/Servers/Out/Server/cfxRpcServerInterfaces.h"
#include "source/Utilities/cfxTestHook.h"

namespace {

constexpr uint32_t kFailedCookie = 0xBADCBADCu;

int32_t CookieOf(void* value) { return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value))); }
void* ValueOf(int32_t cookie) { return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(cookie))); }

// True when the cookie's handle was made on this call's connection.
bool MadeHere(void* binding, int32_t cookie) {
  uint64_t connection = 0;
  if (RpcServerCallConnectionId(static_cast<RPC_BINDING_HANDLE>(binding), &connection) != RPC_S_OK) return false;
  return RpcContextListHolds(connection, static_cast<uint32_t>(cookie), cfxRpcServerContext_rundown);
}

// A peer is local only when its address is this machine's: the loopback net
// or the address it reached us on.
CcfxRpcCaller CallerOf(void* binding) {
  CcfxRpcCaller caller;
  caller.local = false;
  sockaddr_in local{}, peer{};
  if (RpcServerCallAddresses(static_cast<RPC_BINDING_HANDLE>(binding), &local, &peer) != RPC_S_OK) return caller;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) != nullptr) caller.peerAddress = text;
  const uint32_t address = ntohl(peer.sin_addr.s_addr);
  caller.local = (address >> 24) == 127 || peer.sin_addr.s_addr == local.sin_addr.s_addr;
  return caller;
}

// The caller's context: E_FAIL without a manager, CFX_E_NOSERVER for a cookie
// made on another connection or held by nobody.
HRESULT FindContext(void* binding, void* value, std::shared_ptr<CcfxRpcContext>& out) {
  CcfxRpcContextManager* manager = CcfxRpcContextManager::Instance();
  if (manager == nullptr) return E_FAIL;
  const int32_t cookie = CookieOf(value);
  if (!MadeHere(binding, cookie)) return CFX_E_NOSERVER;
  return manager->GetServerContext(cookie, out);
}

}  // namespace

HRESULT cfxRpcServerGetVersion(void*, uint32_t, uint32_t minClientVersion, uint32_t* serverVersion) {
  const bool served = minClientVersion == cfxrpc::kProbeMinClientVersion;
  *serverVersion = served ? cfxrpc::kProbeServerVersion : 0;
  return served ? S_OK : CFX_E_NOSERVER;
}

HRESULT cfxRpcServerCreate(void* binding, const wchar_t* clientName, uint32_t mode, uint32_t clientVersion,
                           uint32_t* serverVersion, void** context) {
  HRESULT result = E_FAIL;
  *serverVersion = 0;
  *context = ValueOf(static_cast<int32_t>(kFailedCookie));
  try {
    CcfxRpcContextManager* manager = CcfxRpcContextManager::Instance();
    if (manager == nullptr) return result;
    const CcfxRpcCaller caller = CallerOf(binding);
    // A claim to be remote is honoured; a claim to be local needs a local address.
    if (!caller.local) mode |= kCfxModeRemote;
    int32_t cookie = static_cast<int32_t>(kFailedCookie);
    result = manager->CreateServerContext(clientName, mode, clientVersion, caller, serverVersion, &cookie);
    *context = ValueOf(SUCCEEDED(result) ? cookie : static_cast<int32_t>(kFailedCookie));
  } catch (...) {
    result = CFX_E_UNEXPECTED;
  }
  return result;
}

HRESULT cfxRpcServerDestroy(void* binding, void** context) {
  HRESULT result = E_FAIL;
  try {
    CcfxRpcContextManager* manager = CcfxRpcContextManager::Instance();
    if (manager == nullptr) return result;
    const int32_t cookie = CookieOf(*context);
    if (!MadeHere(binding, cookie)) return CFX_E_NOSERVER;
    result = manager->DestroyServerContext(cookie);
    if (SUCCEEDED(result)) *context = nullptr;
  } catch (...) {
    result = CFX_E_UNEXPECTED;
  }
  return result;
}

void cfxRpcServerContext_rundown(void* context) {
  try {
    CcfxRpcContextManager* manager = CcfxRpcContextManager::Instance();
    if (manager == nullptr) return;
    const int32_t cookie = CookieOf(context);
    std::shared_ptr<CcfxRpcContext> found;
    if (manager->GetServerContext(cookie, found) == S_OK) {
      found.reset();
      manager->DestroyServerContext(cookie);
    }
  } catch (...) {
    // A rundown runs on the runtime's thread: nothing may escape.
  }
}

HRESULT cfxRpcServerRegisterUser(void* binding, void* context, cfxID global, uint32_t, const wchar_t* userName,
                                 uint32_t, const wchar_t* groupName, uint32_t flags, uint32_t* identity,
                                 uint32_t* changeNumber) {
  HRESULT result = E_FAIL;
  try {
    std::shared_ptr<CcfxRpcContext> found;
    result = FindContext(binding, context, found);
    if (FAILED(result)) {
      *identity = 0;
      *changeNumber = 0;
      return result;
    }
    *changeNumber = 0;
    found->GetClientTransactionCount(groupName, changeNumber);
    result = found->RegisterUser(global, userName, groupName, flags, identity);
  } catch (...) {
    result = CFX_E_UNEXPECTED;
  }
  return result;
}

HRESULT cfxRpcServerUnregisterUser(void* binding, void* context, uint32_t identity) {
  HRESULT result = E_FAIL;
  try {
    std::shared_ptr<CcfxRpcContext> found;
    result = FindContext(binding, context, found);
    if (SUCCEEDED(result)) result = found->UnregisterUser(identity);
  } catch (...) {
    result = CFX_E_UNEXPECTED;
  }
  return result;
}

HRESULT cfxRpcServerRefreshHook(void*, void*) {
  try {
    cfxRefreshHook();
    return S_OK;
  } catch (...) {
    return CFX_E_UNEXPECTED;
  }
}
