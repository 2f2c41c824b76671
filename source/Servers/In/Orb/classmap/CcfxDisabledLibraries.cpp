/*
 * Renames library files out of reach and back again, using the list of paths renamed so far as its
 * only state. Disable adds a path after its rename has succeeded, so Restore touches only files
 * that were really renamed. Restore runs on failure, on request and from the destructor.
 */
#include "source/Servers/In/Orb/classmap/CcfxDisabledLibraries.h"

#include <cstdio>
#include <new>

#include "source/Common/cfxTestPoint.h"
#include "support/Tracer.h"

namespace {

constexpr const char kSignature[] = "HRESULT CcfxOrbClassMap::LoadPreviousDictionaries(bool)";

bool RenameFile(const zk::qal::String& from, const zk::qal::String& to) {
  return std::rename(zk::qal::ANSIString(from).c_str(), zk::qal::ANSIString(to).c_str()) == 0;
}

zk::qal::String DisabledName(const zk::qal::String& path) { return path + zk::qal::String(CcfxDisabledLibraries::kSuffix); }

}  // namespace

CcfxDisabledLibraries::~CcfxDisabledLibraries() {
  try {
    Restore();
  } catch (...) {
    // Restore allocates the narrow names; a failure here leaves the disabled names,
    // which the next schema check repairs.
  }
}

HRESULT CcfxDisabledLibraries::Disable(const zk::qal::Vector<zk::qal::String>& libraryPaths) {
  try {
    // Room for all paths is reserved before the first rename, so the list need not grow between a
    // rename and its entry.
    disabled_.reserve(disabled_.size() + libraryPaths.size());
    for (const zk::qal::String& path : libraryPaths) {
      if (!RenameFile(path, DisabledName(path))) {
        Restore();
        return E_FAIL;
      }
      disabled_.push_back(path);
    }
  } catch (const std::bad_alloc&) {
    Restore();
    return cfxOutOfMemory(kSignature);
  }
  return S_OK;
}

HRESULT CcfxDisabledLibraries::Restore() {
  HRESULT hr = S_OK;
  for (const zk::qal::String& path : disabled_) {
    if (!RenameFile(DisabledName(path), path)) {
      cfTraceIfFlagged("CcfxOrbClassMap::LoadPreviousDictionaries() - failed to restore a dictionary library name",
                       kCfTraceFailure);
      hr = E_FAIL;
    }
  }
  // Cleared even after a failure, so a later call, such as the destructor's, finds nothing to do.
  disabled_.clear();
  return hr;
}
