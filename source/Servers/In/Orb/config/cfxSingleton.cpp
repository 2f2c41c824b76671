#include "source/Servers/In/Orb/config/cfxSingleton.h"

#include <memory>
#include <new>

#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/config/cfxConfigStorage.h"
#include "source/Servers/In/Orb/storage/IcfxOrbStorage.h"
#include "source/Utilities/cfxBoundary.h"
#include "source/Utilities/cfxRegistrar.h"
#include "source/Utilities/cfxSettings.h"
#include "support/ComPtr.h"
#include "support/Lockdown.h"
#include "support/TimingScope.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/NamedEvent.h"

using zk::qal::osdep::RecursiveMutex;

namespace {

constexpr char kSigInitialize[] = "static void CcfxCfgConfiguration::Initialize()";
constexpr char kSigGetSingleton[] = "HRESULT GetSingletonConfiguration(cfxStartupOptions*, IcfxConfiguration**)";

// Library-wide state, made at load and deleted at unload.
RecursiveMutex* g_singletonLock = nullptr;
// Kept open for the life of the library so that the event stays where other
// processes look for it.
zk::qal::osdep::NamedEvent* g_lockdownEvent = nullptr;
// Written and read under the singleton lock.
CcfxCfgConfiguration* g_singleton = nullptr;

// Times one phase of the first creation; silent unless timing reports are on.
class TimedPhase {
 public:
  explicit TimedPhase(const char* description) {
    scope_.description = description;
    scope_.enabled = 1;
    scope_.Start();
  }
  ~TimedPhase() { scope_.Stop(); }
  TimedPhase(const TimedPhase&) = delete;
  TimedPhase& operator=(const TimedPhase&) = delete;

 private:
  CcfxTimingScope scope_;
};

// The registrar of a singleton's storage name, and whether the name is offline.
HRESULT GetSingletonRegistrar(const wchar_t* name, BOOL* offline, IcfxRegistrar** registrar) {
  *offline = 0;
  if (name == nullptr || *name == L'\0' || cfxIsDefaultStorage(name) != 0) {
    const TimedPhase timed("   Get registrar");
    return cfxGetRegistrar(registrar);
  }
  BOOL recognised = 0;
  if (FAILED(cfxIsOfflineStorage(name, &recognised, nullptr)) || !recognised) {
    cfTraceIfFlagged("unknown singleton configuration url passed in.", kCfTraceFailure);
    return E_FAIL;
  }
  zk::qal::String offlineName;
  if (FAILED(cfxGetOfflineName(name, offlineName))) {
    cfTraceIfFlagged("unusable offline configuration name passed in.", kCfTraceFailure);
    return E_FAIL;
  }
  *offline = 1;
  const TimedPhase timed("   Get registrar for offline cfg");
  return cfxGetNamedRegistrar2(offlineName.c_str(), registrar, 1);
}

// Opens the storage, makes the configuration and attaches it: S_OK with the
// configuration, or the first failure with nothing left behind.
HRESULT CreateSingleton(cfxStartupOptions* options, uint32_t mode, BOOL offline, IcfxRegistrar* registrar,
                        CcfxCfgConfiguration** out) {
  IcfxStorage* opened = nullptr;
  HRESULT result;
  {
    const TimedPhase timed("   OpenConfigStorage");
    result = OpenConfigStorage(options, offline, registrar, &opened);
  }
  if (FAILED(result)) return result;
  // The configuration takes its own reference.
  const CZKComPtr<IcfxStorage> storage(opened);
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigGetSingleton);
  // A configuration never published goes with its storage (closing the file and
  // its writer lock) on every way out, a throw included; the next request opens
  // the file again.
  struct DeleteFailed {
    void operator()(CcfxCfgConfiguration* made) const { CcfxCfgConfiguration::DeleteFailed(made); }
  };
  std::unique_ptr<CcfxCfgConfiguration, DeleteFailed> configuration(
      new (std::nothrow) CcfxCfgConfiguration(registrar, options, offline, result));
  if (configuration == nullptr) return cfxOutOfMemory(kSigGetSingleton);
  if (FAILED(result)) return result;
  configuration->SetMode(mode);
  {
    const TimedPhase timed("      SetStorage");
    result = configuration->SetStorage(storage.get());
  }
  if (SUCCEEDED(result)) {
    cfxTestPointActs("GetSingletonConfiguration_InitializationComplete");
    IcfxStorageInitialized* initialized = nullptr;
    result = storage.get()->QueryInterface(IID_IcfxStorageInitialized, reinterpret_cast<void**>(&initialized));
    if (SUCCEEDED(result)) {
      // Commits made before the window ends would be lost to its restore.
      result = initialized->EndInitialization(options);
      initialized->Release();
    }
  }
  if (FAILED(result)) {
    cfTraceIfFlagged("failed to attach the storage to the CFX server configuration", kCfTraceFailure);
    return result;
  }
  *out = configuration.release();
  return result;
}

}  // namespace

RecursiveMutex* cfxSingletonLock() { return g_singletonLock; }

void cfxForgetSingleton(const CcfxCfgConfiguration* configuration) {
  if (g_singleton == configuration) g_singleton = nullptr;
}

void CcfxCfgConfiguration::Initialize() {
  try {
    if (CFX_TEST_POINT_NT() || (g_singletonLock = new (std::nothrow) RecursiveMutex()) == nullptr)
      cfxReportAllocationFailure(kSigInitialize);
  } catch (...) {
    cfTraceIfFlagged("CcfxCfgConfiguration::Initialize: the singleton lock cannot be made", kCfTraceFailure);
  }
  try {
    if (CFX_TEST_POINT_NT())
      cfxReportAllocationFailure(kSigInitialize);
    else
      g_lockdownEvent =
          new zk::qal::osdep::NamedEvent(zk::qal::String(kLockdownEventName), /*manualReset=*/true, /*initiallySet=*/false);
  } catch (const std::bad_alloc&) {
    cfxReportAllocationFailure(kSigInitialize);
  } catch (...) {
    cfTraceIfFlagged("CcfxCfgConfiguration::Initialize: the lockdown event cannot be opened", kCfTraceFailure);
  }
}

void CcfxCfgConfiguration::Uninitialize() {
  delete g_lockdownEvent;
  g_lockdownEvent = nullptr;
  delete g_singletonLock;
  g_singletonLock = nullptr;
}

HRESULT GetSingletonConfiguration(cfxStartupOptions* options, IcfxConfiguration** out) {
  if (options == nullptr || out == nullptr) return E_POINTER;
  *out = nullptr;
  return cfx::utils::Guarded(kSigGetSingleton, [&] {
    const TimedPhase timed("cfxin:Get singleton configuration");
    const wchar_t* name = (options->flags & CFX_STARTUP_NAME) != 0 ? options->storageName : nullptr;
    const uint32_t mode = (options->flags & CFX_STARTUP_MODE) != 0 ? options->mode : 0;
    BOOL offline = 0;
    IcfxRegistrar* found = nullptr;
    HRESULT result = GetSingletonRegistrar(name, &offline, &found);
    if (FAILED(result)) {
      cfTraceIfFlagged("failed to get registrar", kCfTraceFailure);
      return result;
    }
    const CZKComPtr<IcfxRegistrar> registrar(found);
    // The lock could not be made at load: no singleton can be guarded.
    if (g_singletonLock == nullptr) return E_OUTOFMEMORY;
    cfTraceIfFlagged("Wait on lock to get config", kCfTraceProgress);
    const zk::qal::osdep::RecursiveMutexLock hold(*g_singletonLock);
    if (g_singleton != nullptr) {
      cfTraceIfFlagged("Got lock, returning already-created CFX server configuration", kCfTraceProgress);
      return g_singleton->QueryInterface(IID_IcfxConfiguration, reinterpret_cast<void**>(out));
    }
    cfTraceIfFlagged("Got lock, opening CFX server configuration for the first time", kCfTraceProgress);
    CcfxCfgConfiguration* made = nullptr;
    result = CreateSingleton(options, mode, offline, registrar.get(), &made);
    if (FAILED(result)) return result;
    // Its count of 2 covers the caller's reference and the slot's.
    g_singleton = made;
    *out = made;
    return result;
  });
}
