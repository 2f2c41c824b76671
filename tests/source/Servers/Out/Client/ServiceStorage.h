#pragma once
// The running service's storage, opened as a client process of it would: this
// process takes the service's client environment and the local
// configuration's URL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ios>
#include <string>

#include "source/Common/CcfxHandleWrapper.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/CcfxRpcConnectionManager.h"
#include "source/Utilities/cfxSettings.h"
#include "tests/source/Servers/Out/Client/RunningService.h"

namespace outtest {

// The storage, or null with the failure recorded. A proxy kept from before a
// restart of the service learns of it on its first call, `probe`: it is then
// reconnected once.
inline IcfxRemoteStorage* OpenServiceStorage(RunningService& service,
                                             const std::function<HRESULT(IcfxRemoteStorage*)>& probe) {
  for (const auto& [name, value] : service.clientEnvironment()) ::setenv(name.c_str(), value.c_str(), 1);
  wchar_t* text = nullptr;
  if (cfxGetLocalConfigurationURL(&text) != S_OK) {
    ADD_FAILURE() << "no local configuration URL";
    return nullptr;
  }
  const std::wstring url = text;
  cfxFree(text);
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

}  // namespace outtest
