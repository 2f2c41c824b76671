// The exports of libcfx and the one-time binding of the in-process library
// that cfxCreateConfiguration calls directly.
#include "source/Servers/Stub/cfx.h"

#include <memory>
#include <new>
#include <string>

#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Stub/cfxInstallDirectory.h"
#include "source/Servers/stub2/cfx3.h"
#include "source/Servers/stub2/cfxLibraryPath.h"
#include "zk/qal/NeverDestroyed.h"
#include "zk/qal/osdep/RecursiveMutex.h"
#include "zk/qal/osdep/SharedLibrary.h"

namespace {

using CreateConfigurationEntry = HRESULT (*)(const wchar_t*);

// The entries the in-process library must have, in the order they are looked
// for; only cfxinCreateConfiguration is called.
constexpr const char* kInProcessEntries[] = {
    "cfxinGetConfiguration",  "cfxinCreateStorage", "cfxinOpenStorage",   "cfxinCreateConfiguration",
    "cfxinGetConfiguration2", "cfxinOpenStorage2",  "cfxinCreateStorage2",
};
constexpr int kCreateConfigurationEntry = 3;

// The in-process binding. Invariant: `createConfiguration` is set exactly when a
// binding succeeded; after a failed one `failure` holds its result and
// `failureText` what was traced, both answered to every later call. The library
// is kept loaded for the life of the process.
struct InProcessBinding {
  zk::qal::osdep::RecursiveMutex lock;  // held across the whole binding
  zk::qal::osdep::SharedLibrary* library = nullptr;
  CreateConfigurationEntry createConfiguration = nullptr;
  HRESULT failure = S_OK;
  std::string failureText;
};

InProcessBinding& Binding() {
  static zk::qal::NeverDestroyed<InProcessBinding> binding;
  return binding.get();
}

HRESULT Fail(InProcessBinding& binding, std::string text) {
  binding.failure = E_FAIL;
  binding.failureText = std::move(text);
  cfxTraceLoaderFailure("%s", binding.failureText.c_str());
  return E_FAIL;
}

// With the binding's lock held.
HRESULT Bind(InProcessBinding& binding) {
  if (cfxInstallDirectoryRefused())
    return Fail(binding, "failed to load in-process implementation: the installation directory was refused");
  zk::qal::String path;
  const HRESULT joined = cfxJoinLibraryPath(zk::qal::String(cfxInstallDirectory()), L"cfxin", path);
  if (joined == E_OUTOFMEMORY) return joined;
  if (FAILED(joined)) return Fail(binding, "failed to load in-process implementation: no usable path");
  auto made = std::make_unique<zk::qal::osdep::SharedLibrary>(path, true);
  if (!made->isLoaded())
    return Fail(binding, "failed to load in-process implementation \"" + std::string(zk::qal::ANSIString(path).c_str()) +
                             "\"");
  zk::qal::osdep::SharedLibrary* library = made.release();  // never unloaded
  binding.library = library;
  void* entries[std::size(kInProcessEntries)] = {};
  for (std::size_t i = 0; i < std::size(kInProcessEntries); ++i) {
    entries[i] = library->getSymbol(zk::qal::ANSIString(kInProcessEntries[i]), 1);
    if (entries[i] == nullptr)
      return Fail(binding, std::string("failed to find in-process entry \"") + kInProcessEntries[i] + "\"");
  }
  binding.createConfiguration = reinterpret_cast<CreateConfigurationEntry>(entries[kCreateConfigurationEntry]);
  return S_OK;
}

constexpr char kBindSignature[] = "HRESULT LoadInProcessImpls()";

// Binds once, however many threads come first; answers a remembered failure
// (traced again) without a new attempt.
HRESULT LoadInProcessImpls(CreateConfigurationEntry& createConfiguration) noexcept {
  InProcessBinding& binding = Binding();
  try {
    const zk::qal::osdep::RecursiveMutexLock hold(binding.lock);
    if (binding.createConfiguration != nullptr) {
      createConfiguration = binding.createConfiguration;
      return S_OK;
    }
    if (FAILED(binding.failure)) {
      cfxTraceLoaderFailure("%s", binding.failureText.c_str());
      return binding.failure;
    }
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kBindSignature);
    const HRESULT bound = Bind(binding);
    if (bound == E_OUTOFMEMORY) return cfxOutOfMemory(kBindSignature);
    createConfiguration = binding.createConfiguration;
    return bound;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kBindSignature);
  } catch (...) {
    // The lock refused by the system.
    return E_FAIL;
  }
}

}  // namespace

HRESULT cfxInitialize() { return cfx3Initialize(); }

HRESULT cfxFinalize() { return cfx3Finalize(); }

HRESULT cfxGetConfigurationEx(cfxStartupOptions* options, IcfxConfiguration** result) {
  return cfxGetConfiguration2(options, result);
}

HRESULT cfxGetConfiguration(const wchar_t* storageName, uint32_t mode, IcfxConfiguration** result) {
  cfxStartupOptions options = cfxShortStartupOptions(storageName, mode);
  return cfxGetConfiguration2(&options, result);
}

HRESULT cfxCreateStorage(const wchar_t* storageName, uint32_t mode, IcfxStorage** result) {
  cfxStartupOptions options = cfxShortStartupOptions(storageName, mode);
  return cfxCreateStorage2(&options, result);
}

HRESULT cfxOpenStorage(const wchar_t* storageName, uint32_t mode, IcfxStorage** result) {
  cfxStartupOptions options = cfxShortStartupOptions(storageName, mode);
  return cfxOpenStorage2(&options, result);
}

HRESULT cfxCreateConfiguration(const wchar_t* path) {
  CreateConfigurationEntry createConfiguration = nullptr;
  const HRESULT bound = LoadInProcessImpls(createConfiguration);
  return FAILED(bound) ? bound : createConfiguration(path);
}
