#pragma once
// The running service as a client process of it meets it: this process takes
// the service's client environment and the local configuration's URL, opens
// the storage, adds observers and lets proxies go.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ios>
#include <string>

#include "source/Common/CcfxHandleWrapper.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteEventQueue.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorageObserver.h"
#include "source/Utilities/cfxSettings.h"
#include "tests/source/Servers/Out/Client/RunningService.h"

namespace outtest {

// The local configuration's URL, the service's client environment taken first
// (each test starts in a directory of its own, so every test takes it again);
// empty when there is none.
inline std::wstring LocalServiceUrl(RunningService& service) {
  for (const auto& [name, value] : service.clientEnvironment()) ::setenv(name.c_str(), value.c_str(), 1);
  wchar_t* text = nullptr;
  std::wstring url;
  if (cfxGetLocalConfigurationURL(&text) == S_OK) url = text;
  cfxFree(text);
  return url;
}

// The storage, or null with the failure recorded. A proxy kept from before a
// restart of the service learns of it on its first call, `probe`: it is then
// reconnected once.
inline IcfxRemoteStorage* OpenServiceStorage(RunningService& service,
                                             const std::function<HRESULT(IcfxRemoteStorage*)>& probe) {
  const std::wstring url = LocalServiceUrl(service);
  if (url.empty()) {
    ADD_FAILURE() << "no local configuration URL";
    return nullptr;
  }
  cfxStartupOptions options = cfxShortStartupOptions(url.c_str(), 0);
  IcfxRemoteStorage* storage = nullptr;
  const HRESULT opened = cfxCreateRpcRemoteStorage(&options, &storage, nullptr);
  if (opened != S_OK && opened != CFX_S_RECONNECT) {
    ADD_FAILURE() << "the open answered 0x" << std::hex << opened;
    return nullptr;
  }
  if (probe(storage) == CFX_E_NOSERVER || storage->IsDisconnected()) {
    IcfxHandleWrapper* completion = nullptr;
    const HRESULT reconnected = storage->Reconnect(&options, &completion);
    if (completion != nullptr) completion->Release();
    if (reconnected != S_OK) {
      ADD_FAILURE() << "the reconnection answered 0x" << std::hex << reconnected;
      storage->Release();
      return nullptr;
    }
  }
  return storage;
}

// The observer's cookie once the pump has added it (the server changes'
// cookie when that failed, recorded).
inline uint32_t AddObserver(CcfxRpcStorageProxy* proxy, IcfxRemoteStorageObserver* observer) {
  IcfxRemoteStorageMonitor* monitor = nullptr;
  uint32_t cookie = kCfxServerChangesCookie;
  EXPECT_EQ(proxy->QueueAddObserver(0, observer, &monitor), S_OK);
  if (monitor != nullptr) {
    EXPECT_EQ(monitor->Wait(&cookie), S_OK);
    monitor->Release();
  }
  return cookie;
}

inline void ReleaseProxy(CcfxRpcStorageProxy* proxy) {
  if (proxy != nullptr) static_cast<IcfxRemoteStorage*>(proxy)->Release();
}

}  // namespace outtest
