/*
 * Hands out the one registrar of the process and loads the registered data dictionaries through
 * it. The entry points check and clear the output, then take the creation lock and let
 * MakeRegistrar return the existing registrar or make it. Calls for the default storage end in
 * cfxGetRegistrar. Each successful call gives the caller a reference to release, while the process
 * keeps its own in g_registrar.
 */
#include "source/Utilities/cfxRegistrar.h"

#include <mutex>
#include <string>

#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Utilities/CcfxLinuxRegistrar.h"
#include "source/Utilities/cfxBoundary.h"
#include "source/Utilities/cfxRegistry.h"
#include "source/Utilities/cfxSettings.h"
#include "source/Utilities/cfxTraceFlags.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/SharedLibrary.h"

using zk::qal::String;

namespace {

// Shared by cfxGetRegistrar and cfxGetRegistrar2, so both are reported under the second one's
// signature.
constexpr char kSignature[] = "HRESULT cfxGetRegistrar2(const TCHAR*, const TCHAR*, IcfxRegistrar**)";

// Guards the making of the registrar; taken by every entry point that may make it.
std::recursive_mutex& CreationLock() {
  // A function-local static is built on first use, so the lock is ready even for a call made while
  // other globals are still being initialised.
  static std::recursive_mutex lock;
  return lock;
}

// The process's registrar; its own reference is never released.
IcfxRegistrar* g_registrar = nullptr;

// The caller must hold CreationLock, as g_registrar has no other guard. A failure leaves
// g_registrar null, so the next call tries again, possibly with other paths.
HRESULT MakeRegistrar(const wchar_t* registryPath, const wchar_t* installDirectory, IcfxRegistrar** out) {
  if (g_registrar != nullptr) {
    g_registrar->AddRef();
    *out = g_registrar;
    return S_OK;
  }
  // Ends the call as out of memory before Create has run, so there is nothing to undo.
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  CcfxLinuxRegistrar* made = nullptr;
  const HRESULT created = CcfxLinuxRegistrar::Create(registryPath, installDirectory, &made);
  if (created == E_OUTOFMEMORY) return cfxOutOfMemory(kSignature);
  if (FAILED(created)) return created;
  g_registrar = made;  // the reference Create gave
  // A second reference, for the caller. Without it the caller's Release would give up the one
  // g_registrar relies on.
  g_registrar->AddRef();
  *out = g_registrar;
  return S_OK;
}

}  // namespace

HRESULT cfxGetRegistrar(IcfxRegistrar** registrar) {
  if (registrar == nullptr) return E_POINTER;
  *registrar = nullptr;
  return cfx::utils::Guarded(kSignature, [&] {
    const std::lock_guard hold(CreationLock());
    // Asked for before MakeRegistrar looks for an existing registrar, so an unknown directory
    // fails the call even when there is one.
    const std::string install = cfx::utils::InstallDirectory();
    if (install.empty()) {
      cfTraceIfFlagged("Could not get the CFX install path in cfxGetRegistrar", kCfTraceFailure);
      return E_FAIL;
    }
    return MakeRegistrar(cfx::utils::kFixedRegistryPath, String(install.c_str()).c_str(), registrar);
  });
}

HRESULT cfxGetRegistrar2(const wchar_t* registryPath, const wchar_t* installDirectory, IcfxRegistrar** registrar) {
  // Delegates before taking the lock and ignores installDirectory too; the output check is then
  // made there.
  if (registryPath == nullptr) return cfxGetRegistrar(registrar);
  if (registrar == nullptr) return E_POINTER;
  *registrar = nullptr;
  return cfx::utils::Guarded(kSignature, [&] {
    const std::lock_guard hold(CreationLock());
    return MakeRegistrar(registryPath, installDirectory, registrar);
  });
}

HRESULT cfxGetNamedRegistrar2(const wchar_t* storageName, IcfxRegistrar** registrar, uint32_t) {
  if (registrar == nullptr) return E_POINTER;
  if (storageName == nullptr || cfxIsDefaultStorage(storageName)) return cfxGetRegistrar(registrar);
  // Here *registrar is not written.
  return E_FAIL;
}

HRESULT cfxGetNamedRegistrar(const wchar_t* storageName, IcfxRegistrar** registrar) {
  return cfxGetNamedRegistrar2(storageName, registrar, 0);
}

HRESULT cfxGetOldRegistrar(void** registrar) {
  if (registrar == nullptr) return E_POINTER;
  *registrar = nullptr;
  return E_NOTIMPL;
}

HRESULT cfxLoadDataDictionaries2(IcfxRegistrar* registrar) {
  if (registrar == nullptr) return E_POINTER;
  return cfx::utils::Guarded("HRESULT cfxLoadDataDictionaries2(IcfxRegistrar*)", [&] {
    IcfxEnumComponent* components = nullptr;
    const HRESULT result = registrar->EnumComponents(kCfxDataDictionaryComponent, &components);
    if (FAILED(result)) return result;
    for (;;) {
      cfxComponent2 record{};
      uint32_t fetched = 0;
      // Whatever is not S_OK ends the loop, a failure as well as the end of the list, and does not
      // change the result returned.
      if (components->Next(1, &record, &fetched) != S_OK) break;
      if (record.fileName == nullptr) {
        cfTraceIfFlagged("invalid dictionary registration, missing file path", kCfTraceFailure);
      } else {
        // Local to this branch, so the library is let go before the next record is fetched.
        const zk::qal::osdep::SharedLibrary library{String(record.fileName)};
        if (!library.isLoaded()) {
          const std::string text = "failed to load dictionary \"" + cfx::utils::Narrow(record.fileName) + "\"";
          cfTraceIfFlagged(text.c_str(), kCfTraceFailure);
        }
      }
      // Each record owns its strings and is freed in every round, whether its library loaded or
      // not.
      cfxutilsFreeComponent2(&record);
    }
    components->Release();
    return result;
  });
}

HRESULT cfxLoadDataDictionaries() {
  IcfxRegistrar* registrar = nullptr;
  const HRESULT got = cfxGetRegistrar(&registrar);
  if (FAILED(got)) {
    cfTraceIfFlagged("failed to get registrar", kCfTraceFailure);
    return got;
  }
  const HRESULT result = cfxLoadDataDictionaries2(registrar);
  // Drops only the reference taken above; the registrar itself stays.
  registrar->Release();
  return result;
}
