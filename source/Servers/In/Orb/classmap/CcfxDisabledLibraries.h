#pragma once
// The installed dictionary libraries put out of reach while a data downgrade loads
// the previous versions, so that those cannot bind to them: each library file is
// renamed to its path + "DisableLoadForDowngrade" and renamed back afterwards.
//
// Invariant: once Disable has returned, every library it renamed is renamed back
// by Restore or, on any other way out, by the destructor; a failed Disable has
// already put back the ones it renamed. A process killed in between leaves the
// disabled names behind; the next schema check repairs them.
#include <cstdint>

#include "support/HResult.h"
#include "zk/qal/String.h"
#include "zk/qal/Vector.h"

class CcfxDisabledLibraries {
 public:
  static constexpr const wchar_t* kSuffix = L"DisableLoadForDowngrade";

  CcfxDisabledLibraries() = default;
  ~CcfxDisabledLibraries();
  CcfxDisabledLibraries(const CcfxDisabledLibraries&) = delete;
  CcfxDisabledLibraries& operator=(const CcfxDisabledLibraries&) = delete;

  // Renames each path, in the order given. S_OK; E_FAIL when one cannot be renamed
  // (the ones done before it are back under their names); E_OUTOFMEMORY.
  HRESULT Disable(const zk::qal::Vector<zk::qal::String>& libraryPaths);
  // Renames every disabled library back, going on past a failure. S_OK, or E_FAIL
  // when one could not be renamed back.
  HRESULT Restore();

 private:
  zk::qal::Vector<zk::qal::String> disabled_;
};
