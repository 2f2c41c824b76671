/*
 * Maps URL text to open configurations and makes each access to the map under the client library's
 * lock. Find and register add a reference to the configuration they hand out while still holding
 * that lock. The map itself owns no reference, so an entry has to be unregistered before its
 * configuration goes away.
 */
#include "source/Servers/Out/Client/configuration/cfxClientRegistry.h"

#include <map>
#include <mutex>
#include <new>
#include <string>

#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"

namespace {

// Guarded by the global lock; never destroyed, a configuration may go during exit.
std::map<std::wstring, CcfxClientConfiguration*>& Registry() {
  static auto* map = new std::map<std::wstring, CcfxClientConfiguration*>;
  return *map;
}

constexpr const char* kSigRegister =
    "HRESULT RegisterOpenConfiguration(const wchar_t*, CcfxClientConfiguration*, CcfxClientConfiguration**)";

}  // namespace

// The mutex is recursive, so a thread holding it through this call can still use the functions
// below. Each lock needs its own unlock on the same thread.
void cfxoutLockGlobals() { cfxClientLibraryLock().lock(); }
void cfxoutUnlockGlobals() { cfxClientLibraryLock().unlock(); }

HRESULT FindOpenConfiguration(const wchar_t* url, CcfxClientConfiguration** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  std::lock_guard<std::recursive_mutex> guard(cfxClientLibraryLock());
  const auto found = Registry().find(url == nullptr ? L"" : url);
  if (found == Registry().end()) return E_FAIL;
  // The configuration's lock under the global one: the documented order.
  if (static_cast<IcfxConfiguration6*>(found->second)->AddRef() == 0) return E_FAIL;
  *out = found->second;
  return S_OK;
}

HRESULT RegisterOpenConfiguration(const wchar_t* url, CcfxClientConfiguration* configuration,
                                  CcfxClientConfiguration** registered) {
  if (registered != nullptr) *registered = nullptr;
  if (configuration == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(cfxClientLibraryLock());
  try {
    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    // emplace looks up and inserts in one step and leaves an existing entry as it is. If two
    // threads open the same URL, the first gets S_OK and the second gets S_FALSE with the first
    // one's configuration.
    const auto [entry, added] = Registry().emplace(url == nullptr ? L"" : url, configuration);
    if (added) return S_OK;
    // S_FALSE can come with a null *registered when AddRef answers 0, so a caller must test the
    // pointer too.
    if (registered != nullptr && static_cast<IcfxConfiguration6*>(entry->second)->AddRef() != 0)
      *registered = entry->second;
    return S_FALSE;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigRegister);
  }
}

bool UnregisterOpenConfiguration(const CcfxClientConfiguration* configuration) {
  std::lock_guard<std::recursive_mutex> guard(cfxClientLibraryLock());
  // Searches by value because the caller gives no URL, which means a pass over the whole map.
  return std::erase_if(Registry(), [configuration](const auto& entry) { return entry.second == configuration; }) != 0;
}

size_t cfxOpenConfigurationCountForTest() {
  std::lock_guard<std::recursive_mutex> guard(cfxClientLibraryLock());
  return Registry().size();
}
