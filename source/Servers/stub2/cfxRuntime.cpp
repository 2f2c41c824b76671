/*
 * Finds or makes the implementation library for a set of startup options and passes configuration
 * and storage requests on to it. Each request goes through LoadLibrary, which turns the options
 * into a path and looks it up in the shared map under the map lock. The map owns the libraries, so
 * a pointer handed out is good only while the runtime lives.
 */
#include "source/Servers/stub2/cfxRuntime.h"

#include <new>

#include "source/Common/cfxTestPoint.h"
#include "source/Servers/stub2/cfxLibraryPath.h"

namespace {

constexpr char kLoadSignature[] = "HRESULT CcfxRuntime::LoadLibrary(cfxStartupOptions*, CcfxDynamicLibrary*&)";

}  // namespace

int32_t CcfxRuntime::Release() noexcept {
  const int32_t count = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return count;
}

HRESULT CcfxRuntime::LoadLibrary(const cfxStartupOptions* options, CcfxDynamicLibrary*& library) noexcept {
  library = nullptr;
  zk::qal::String path;
  const HRESULT located = cfxImplementationLibraryPath(options, path);
  // Only the out-of-memory case is reported here; the other failures pass through unchanged.
  if (FAILED(located)) return located == E_OUTOFMEMORY ? cfxOutOfMemory(kLoadSignature) : located;
  try {
    // Held across both the lookup and the insertion, so two threads asking for one path cannot
    // each make a library.
    const zk::qal::osdep::RecursiveMutexLock hold(mapLock_);
    if (const auto found = libraries_.find(path); found != libraries_.end()) {
      library = found->second.get();
      return S_OK;
    }
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kLoadSignature);
    auto made = std::make_unique<CcfxDynamicLibrary>(path);
    if (made->Status() == E_OUTOFMEMORY) return E_OUTOFMEMORY;  // reported by the library
    // Taken before the move below empties `made`; the object stays at the same address. If emplace
    // throws, the handler clears the pointer again.
    library = made.get();
    libraries_.emplace(std::move(path), std::move(made));
    return S_OK;
  } catch (const std::bad_alloc&) {
    library = nullptr;
    return cfxOutOfMemory(kLoadSignature);
  } catch (...) {
    // The map lock refused by the system.
    library = nullptr;
    return E_FAIL;
  }
}

HRESULT CcfxRuntime::GetConfiguration(cfxStartupOptions* options, IcfxConfiguration** result) noexcept {
  CcfxDynamicLibrary* library = nullptr;
  const HRESULT loaded = LoadLibrary(options, library);
  return FAILED(loaded) ? loaded : library->GetConfiguration(options, result);
}

HRESULT CcfxRuntime::CreateStorage(cfxStartupOptions* options, IcfxStorage** result) noexcept {
  CcfxDynamicLibrary* library = nullptr;
  const HRESULT loaded = LoadLibrary(options, library);
  return FAILED(loaded) ? loaded : library->CreateStorage(options, result);
}

HRESULT CcfxRuntime::OpenStorage(cfxStartupOptions* options, IcfxStorage** result) noexcept {
  CcfxDynamicLibrary* library = nullptr;
  const HRESULT loaded = LoadLibrary(options, library);
  return FAILED(loaded) ? loaded : library->OpenStorage(options, result);
}
