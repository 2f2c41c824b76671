#include "source/Servers/stub2/cfx3.h"

#include <new>

#include "source/Common/cfxTestPoint.h"
#include "source/Servers/stub2/cfxRuntime.h"
#include "zk/qal/NeverDestroyed.h"
#include "zk/qal/osdep/RecursiveMutex.h"

namespace {

// cfxRuntimeMutex: guards g_runtime and the runtime's reference count. Never
// destroyed, so that a request from another static object's destructor still
// finds it.
zk::qal::osdep::RecursiveMutex& RuntimeMutex() {
  static zk::qal::NeverDestroyed<zk::qal::osdep::RecursiveMutex> mutex;
  return mutex.get();
}

CcfxRuntime* g_runtime = nullptr;

// With RuntimeMutex held: makes the runtime, with one reference, when there is
// none; true when there is one afterwards. Each entry has a test point of its
// own, asked only when a runtime would be made; it, or an allocation failure,
// is reported with the entry's signature.
template <typename Point>
HRESULT MakeRuntime(Point point, const char* signature) noexcept {
  if (g_runtime != nullptr) return S_OK;
  if (point()) return cfxOutOfMemory(signature);
  auto* runtime = new (std::nothrow) CcfxRuntime();
  if (runtime == nullptr) return cfxOutOfMemory(signature);
  g_runtime = runtime;
  g_runtime->AddRef();
  return S_OK;
}

// Runs `request` on the runtime, made when absent, with RuntimeMutex held
// throughout.
template <typename Point, typename Request>
HRESULT WithRuntime(Point point, const char* signature, Request request) noexcept {
  try {
    const zk::qal::osdep::RecursiveMutexLock hold(RuntimeMutex());
    const HRESULT made = MakeRuntime(point, signature);
    return FAILED(made) ? made : request(*g_runtime);
  } catch (...) {
    // The mutex refused by the system.
    return E_FAIL;
  }
}

}  // namespace

HRESULT cfx3Initialize() {
  try {
    const zk::qal::osdep::RecursiveMutexLock hold(RuntimeMutex());
    if (g_runtime != nullptr) {
      g_runtime->AddRef();
      return S_OK;
    }
    return MakeRuntime([] { return CFX_TEST_POINT_NT(); }, "HRESULT cfx3Initialize()");
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT cfx3Finalize() {
  try {
    const zk::qal::osdep::RecursiveMutexLock hold(RuntimeMutex());
    if (g_runtime != nullptr && g_runtime->Release() == 0) g_runtime = nullptr;
  } catch (...) {
    // The mutex refused by the system: nothing was released.
  }
  return S_OK;
}

HRESULT cfxOpenStorage2(cfxStartupOptions* options, IcfxStorage** result) {
  return WithRuntime([] { return CFX_TEST_POINT_NT(); }, "HRESULT cfxOpenStorage2(cfxStartupOptions*, IcfxStorage**)",
                     [&](CcfxRuntime& runtime) { return runtime.OpenStorage(options, result); });
}

HRESULT cfxCreateStorage2(cfxStartupOptions* options, IcfxStorage** result) {
  return WithRuntime([] { return CFX_TEST_POINT_NT(); },
                     "HRESULT cfxCreateStorage2(cfxStartupOptions*, IcfxStorage**)",
                     [&](CcfxRuntime& runtime) { return runtime.CreateStorage(options, result); });
}

HRESULT cfxGetConfiguration2(cfxStartupOptions* options, IcfxConfiguration** result) {
  // Read after the call: without a place for it, a configuration would leak.
  if (result == nullptr) return E_POINTER;
  CcfxRuntime* runtime = nullptr;
  const HRESULT made = WithRuntime([] { return CFX_TEST_POINT_NT(); },
                                   "HRESULT cfxGetConfiguration2(cfxStartupOptions*, IcfxConfiguration**)",
                                   [&](CcfxRuntime& current) {
                                     runtime = &current;
                                     return S_OK;
                                   });
  if (FAILED(made)) return made;
  // Outside RuntimeMutex: a slow implementation holds up no other caller.
  const HRESULT answer = runtime->GetConfiguration(options, result);
  if (FAILED(answer)) return answer;
  return *result == nullptr ? E_FAIL : answer;
}
