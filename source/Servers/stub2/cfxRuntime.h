#pragma once
// CcfxRuntime: the runtime loader's one object per process, reference-counted,
// that owns every implementation library it has met, keyed by full path.
//
// Invariants: a path once in the map stays there, with the library's status,
// until the runtime is destroyed; all libraries are unloaded together then and
// only then. An object whose allocation failed is never kept, so the next
// request for its path tries again.
//
// Locks: the reference count changes only under cfxRuntimeMutex (cfx3.cpp); the
// map is guarded by the runtime's own map lock, always taken after
// cfxRuntimeMutex when both are held.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "source/Servers/stub2/cfxDynamicLibrary.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/RecursiveMutex.h"

class CcfxRuntime {
 public:
  CcfxRuntime() = default;
  CcfxRuntime(const CcfxRuntime&) = delete;
  CcfxRuntime& operator=(const CcfxRuntime&) = delete;

  int32_t AddRef() noexcept { return references_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  // The new count; at 0 the runtime is destroyed and every library unloaded.
  int32_t Release() noexcept;

  // The library the record names, loaded on first use. E_FAIL when the
  // directory file yields no usable path (cfxLibraryPath.h); E_OUTOFMEMORY,
  // reported, when the library's object cannot be made. A library that failed
  // to load is handed out as well: its status answers every request.
  HRESULT LoadLibrary(const cfxStartupOptions* options, CcfxDynamicLibrary*& library) noexcept;

  // LoadLibrary, then the library's entry of the same name.
  HRESULT GetConfiguration(cfxStartupOptions* options, IcfxConfiguration** result) noexcept;
  HRESULT CreateStorage(cfxStartupOptions* options, IcfxStorage** result) noexcept;
  HRESULT OpenStorage(cfxStartupOptions* options, IcfxStorage** result) noexcept;

 private:
  ~CcfxRuntime() = default;

  std::atomic<int32_t> references_{0};
  zk::qal::osdep::RecursiveMutex mapLock_;
  // Paths compare as strings, unit by unit.
  struct PathLess {
    bool operator()(const zk::qal::String& a, const zk::qal::String& b) const { return a.compare(b) < 0; }
  };
  std::map<zk::qal::String, std::unique_ptr<CcfxDynamicLibrary>, PathLess> libraries_;
};
