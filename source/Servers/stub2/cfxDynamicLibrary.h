#pragma once
// CcfxDynamicLibrary: one implementation library of the runtime loader, loaded
// when the object is made, with its three optional entries resolved once. It
// stays mapped for the rest of the process (RTLD_NODELETE): what it made may be
// released after the object is destroyed.
//
// Invariants: the status is S_OK exactly when the library loaded, E_OUTOFMEMORY
// when its objects could not be made (the runtime keeps no such object, so the
// next request tries again), E_FAIL when it did not load. It never changes
// afterwards, so a library that failed answers its failure to every request
// without a new attempt. An entry the library lacks is never called:
// the request answers E_NOTIMPL and sets a given result to null.
#include <memory>

#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxStartupOptions.h"
#include "support/HResult.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/SharedLibrary.h"

class CcfxDynamicLibrary {
 public:
  using StorageEntry = HRESULT (*)(cfxStartupOptions*, IcfxStorage**);
  using ConfigurationEntry = HRESULT (*)(cfxStartupOptions*, IcfxConfiguration**);

  // Loads the library at the full path (at most kCfxMaxLibraryPath characters,
  // checked by the caller). Never throws: a load that fails leaves status
  // E_FAIL and "Failed to load %s with error %s" on standard output; objects
  // that cannot be allocated leave E_OUTOFMEMORY, reported as an allocation
  // failure.
  explicit CcfxDynamicLibrary(const zk::qal::String& path) noexcept;
  ~CcfxDynamicLibrary();
  CcfxDynamicLibrary(const CcfxDynamicLibrary&) = delete;
  CcfxDynamicLibrary& operator=(const CcfxDynamicLibrary&) = delete;

  HRESULT Status() const noexcept { return status_; }

  // The library's entry of the same name, called with the caller's arguments.
  HRESULT GetConfiguration(cfxStartupOptions* options, IcfxConfiguration** result) const;
  HRESULT CreateStorage(cfxStartupOptions* options, IcfxStorage** result) const;
  HRESULT OpenStorage(cfxStartupOptions* options, IcfxStorage** result) const;

 private:
  template <typename Entry, typename Result>
  HRESULT Call(Entry entry, cfxStartupOptions* options, Result** result) const;

  HRESULT status_ = E_FAIL;
  std::unique_ptr<zk::qal::osdep::SharedLibrary> library_;
  StorageEntry open_ = nullptr;
  StorageEntry create_ = nullptr;
  ConfigurationEntry getConfiguration_ = nullptr;
};
