#pragma once
// Opening client configurations in a test the way the client library does: a
// shared one is looked up in the registry of open configurations, made,
// initialised and entered; a thread that loses the race to enter its own takes
// the registered one and lets its own go.
#include <string>

#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/cfxClientRegistry.h"
#include "source/Utilities/cfxSettings.h"
#include "tests/source/Servers/Out/Client/RunningService.h"

namespace outtest {

// The local URL of the program's service, once UseService has run.
inline std::wstring& Url() {
  static std::wstring url;
  return url;
}

// This process becomes the service's client: its settings and shared files.
// Needed before every test, not once: each test's start points these settings
// at a directory of its own, where the client's change-notification events
// would never meet the service's.
inline void UseService(const RunningService& service) {
  for (const auto& [name, value] : service.clientEnvironment()) ::setenv(name.c_str(), value.c_str(), 1);
  wchar_t* url = nullptr;
  if (cfxGetLocalConfigurationURL(&url) == S_OK) Url() = url;
  cfxFree(url);
}

inline IcfxConfiguration6* Primary(CcfxClientConfiguration* c) { return c; }

// One reference for the caller, or null with the failure in *result.
inline CcfxClientConfiguration* Open(HRESULT* result, const cfxStartupOptions& options) {
  const wchar_t* url = options.storageName;
  CcfxClientConfiguration* found = nullptr;
  const bool asksPrivate = (options.flags & CFX_STARTUP_MODE) != 0 && (options.mode & CFX_MODE_PRIVATE) != 0;
  if (!asksPrivate && FindOpenConfiguration(url, &found) == S_OK) {
    *result = S_OK;
    return found;
  }
  CZKComObject<CcfxClientConfiguration>* made = nullptr;
  *result = CZKComObject<CcfxClientConfiguration>::CreateInstance(&made);
  if (FAILED(*result)) return nullptr;
  Primary(made)->AddRef();
  *result = made->Initialize(&options);
  if (FAILED(*result)) {
    made->MarkNotShared();  // never entered
    Primary(made)->Release();
    return nullptr;
  }
  if (!made->IsShared()) return made;
  CcfxClientConfiguration* registered = nullptr;
  const HRESULT entered = RegisterOpenConfiguration(url, made, &registered);
  if (entered == S_OK) return made;
  made->MarkNotShared();
  Primary(made)->Release();
  if (FAILED(entered)) *result = entered;
  return registered;
}

inline CcfxClientConfiguration* Open(HRESULT* result) {
  return Open(result, cfxShortStartupOptions(Url().c_str(), 0));
}

// A configuration of its own, never shared with another open of the same URL.
inline CcfxClientConfiguration* OpenPrivate(HRESULT* result) {
  cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), 0);
  options.flags |= CFX_STARTUP_MODE;
  options.mode = CFX_MODE_PRIVATE;
  return Open(result, options);
}

}  // namespace outtest
