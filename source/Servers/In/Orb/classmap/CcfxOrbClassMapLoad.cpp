// Whole sets of dictionary libraries loaded into the class map for a data
// downgrade, and the first step of an open: the schema check and the cache ini.
#include <cstdio>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/classmap/CcfxDisabledLibraries.h"
#include "source/Servers/In/Orb/classmap/CcfxOrbClassMap.h"
#include "source/Utilities/cfxSettings.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/Directories.h"

namespace {

// Opens the cache ini and fills the class map from dictionary libraries.
// InitializeAndCheckForSchemaChanges has to come first, since the check it runs fills the
// registered, previous and downgraded maps that the loaders read. LoadDictionaries works through
// the registered set or a given map; LoadPreviousDictionaries works through the previous set while
// the installed libraries are disabled. Both open the core library ahead of the others, pass
// loaded libraries to CacheDictionaryEx, and reach UpdateCacheChecksum and BuildTree only if the
// kept result is a success.
constexpr const char kSigInitCheck[] =
    "HRESULT CcfxOrbClassMap::InitializeAndCheckForSchemaChanges(const cfxStartupOptions*)";
constexpr const char kSigLoadDictionaries[] =
    "HRESULT CcfxOrbClassMap::LoadDictionaries(std::map<_GUID, CcfxOrbClassMap::DictionaryData*, std::less<_GUID>, "
    "std::allocator<std::pair<const _GUID, CcfxOrbClassMap::DictionaryData*> > >&, bool)";
constexpr const char kSigLoadPrevious[] = "HRESULT CcfxOrbClassMap::LoadPreviousDictionaries(bool)";
constexpr int kPasses = 1000;

bool SameGuid(const GUID& a, const GUID& b) { return !CfxGuidLess()(a, b) && !CfxGuidLess()(b, a); }

// The pointer returned is never null; a library that did not open shows only through isLoaded(),
// so callers test that.
std::unique_ptr<zk::qal::osdep::SharedLibrary> OpenLibrary(const wchar_t* path) {
  return std::make_unique<zk::qal::osdep::SharedLibrary>(zk::qal::String(path), true);
}

// The first failure stays the result: a later success must not hide it.
void Keep(HRESULT& result, HRESULT hr) {
  if (SUCCEEDED(result)) result = hr;
}

}  // namespace

HRESULT CcfxOrbClassMap::InitializeAndCheckForSchemaChanges(const cfxStartupOptions* options) {
  const bool named = options != nullptr && (options->flags & CFX_STARTUP_NAME) != 0 &&
                     options->storageName != nullptr && options->storageName[0] != L'\0';
  // A named storage other than the default leaves here, with no check made and no cache ini
  // opened, unless CFX_STARTUP_CHECKSCHEMA is set.
  if (named && !cfxIsDefaultStorage(options->storageName) &&
      (options->flags & CFX_STARTUP_CHECKSCHEMA) == 0)
    return S_OK;
  const HRESULT checked = CheckForSchemaChanges(options);
  if (FAILED(checked)) return checked;
  try {
    if (named) {
      SetCacheFileNames(options->storageName);
    } else {
      std::wstring path(zk::qal::osdep::GetPublicAppDataDirectory().c_str());
      if (!path.empty() && path.back() != L'/') path += L'/';
      SetCacheFileNames((path + L"cfx/Data/config3.cfx").c_str());
    }
    CloseCache();
    // A file the store could not read is quarantined, and the second opening
    // makes a new one; a lock that cannot be had fails at once.
    HRESULT made = S_FALSE;
    // Only S_FALSE earns the second attempt; a second S_FALSE, or a failure on either attempt,
    // becomes E_FAIL below.
    for (int attempt = 0; attempt < 2 && made == S_FALSE; ++attempt) {
      if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
      made = OpenCacheIni(nullptr);
    }
    if (made != S_OK) return E_FAIL;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigInitCheck);
  }
  return checked;
}

HRESULT CcfxOrbClassMap::LoadDictionaries(bool writeCache) { return LoadDictionaries(registeredDictionaries, writeCache); }

HRESULT CcfxOrbClassMap::LoadDictionaries(DictionaryMap& toLoad, bool writeCache) {
  HRESULT result = S_OK;
  try {
    // The core dictionary's library goes first, so its meta classes are there
    // before any other dictionary's.
    std::unique_ptr<zk::qal::osdep::SharedLibrary> coreLibraryFirst;
    const auto core = toLoad.find(kCfxCoreDictionaryID);
    if (core != toLoad.end()) {
      if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
      coreLibraryFirst = OpenLibrary(core->second->libraryPath);
    }
    // One downgraded dictionary with an unlisted library turns the downgrade flag on for the whole
    // set, so this must be settled before the first record is cached.
    bool carryAll = false;
    for (const auto& [id, record] : toLoad) {
      if (downgradedDictionaries.count(id) != 0 && IsUnlistedDictionary(zk::qal::String(record->libraryPath)))
        carryAll = true;
    }
    for (auto& [id, record] : toLoad) {
      const bool downgrade = carryAll || downgradedDictionaries.count(id) != 0;
      if (SameGuid(id, kCfxCoreDictionaryID)) {
        // Ownership passes to the record, and the library opened above is not opened twice.
        record->library = coreLibraryFirst.release();
      } else {
        if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
        record->library = OpenLibrary(record->libraryPath).release();
      }
      if (record->library != nullptr && record->library->isLoaded()) {
        const HRESULT hr = CacheDictionaryEx(record, writeCache, downgrade);
        // Out of memory ends the load at once; other failures are kept while the remaining
        // dictionaries are still cached.
        if (hr == E_OUTOFMEMORY) return hr;
        Keep(result, hr);
      } else {
        // A library that does not open is traced and its pointer cleared, but the result stays as
        // it was, so the others can still reach BuildTree.
        delete record->library;
        record->library = nullptr;
        char text[700];
        std::snprintf(text, sizeof text, "CcfxOrbClassMap::LoadDictionaries() - Failed to LoadLibrary on %s",
                      zk::qal::ANSIString(zk::qal::String(record->libraryPath)).c_str());
        cfTraceIfFlagged(text, kCfTraceFailure);
      }
    }
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigLoadDictionaries);
  }
  if (FAILED(result)) return result;
  UpdateCacheChecksum();
  return BuildTree();
}

HRESULT CcfxOrbClassMap::LoadPreviousDictionaries(bool writeCache) {
  HRESULT result = S_OK;
  CcfxDisabledLibraries disabled;
  try {
    zk::qal::Vector<zk::qal::String> installed;
    for (const auto& [id, record] : registeredDictionaries) installed.push_back(zk::qal::String(record->libraryPath));
    if (FAILED(disabled.Disable(installed))) return E_FAIL;
    // Earlier loads' markers name libraries that are gone.
    for (auto& [id, record] : previousDictionaries) record->library = nullptr;

    const auto core = previousDictionaries.find(kCfxCoreDictionaryID);
    if (core != previousDictionaries.end()) {
      if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
      auto library = OpenLibrary(core->second->libraryPath);
      // A missing core library ends the downgrade here; it gets none of the retries the others get
      // below.
      if (!library->isLoaded()) {
        cfTraceIfFlagged("LoadPreviousDictionaries() - Failed to load core dictionary when downgrading--fatal error.",
                         kCfTraceUnexpected);
        return E_FAIL;
      }
      core->second->library = library.release();
      result = CacheDictionaryEx(core->second, writeCache, false);
      if (result == E_OUTOFMEMORY) return result;
    }
    // A library that loaded is not loaded again, also when it entered nothing.
    std::set<cfxID, CfxGuidLess> loaded;
    if (core != previousDictionaries.end()) loaded.insert(core->first);
    bool failedPass = true;
    // Each pass retries what did not open in the one before, since libraries loaded meanwhile may
    // make the difference. If A opens only after B, pass 1 loads B, pass 2 loads A, and the loop
    // ends with no failure; a library that never opens is tried 1000 times.
    for (int pass = 1; pass <= kPasses && failedPass; ++pass) {
      failedPass = false;
      for (auto& [id, record] : previousDictionaries) {
        if (loaded.count(id) != 0) continue;
        if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
        auto library = OpenLibrary(record->libraryPath);
        if (!library->isLoaded()) {
          char text[700];
          std::snprintf(text, sizeof text, "CcfxOrbClassMap::LoadPrevDictionaries() - Failed to load %s at iteration %d",
                        zk::qal::ANSIString(zk::qal::String(record->libraryPath)).c_str(), pass);
          cfTraceIfFlagged(text, kCfTraceFailure);
          failedPass = true;
          continue;
        }
        record->library = library.release();
        const HRESULT hr = CacheDictionaryEx(record, writeCache, downgradedDictionaries.count(id) != 0);
        if (hr == E_OUTOFMEMORY) return hr;
        Keep(result, hr);
        // Entered even if caching failed: that error is kept in the result, and only opening is
        // retried.
        loaded.insert(id);
      }
    }
    if (failedPass) result = E_FAIL;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigLoadPrevious);
  }
  // Restoring comes before the result is tested, so a failed load that gets this far still gives
  // the installed libraries back.
  if (FAILED(disabled.Restore())) return E_FAIL;
  if (FAILED(result)) return result;
  UpdateCacheChecksum();
  return BuildTree();
}
