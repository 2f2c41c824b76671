// Schema-change detection: the dictionaries the registrar lists now against
// those kept in the "Last" folder at the last successful open, sorted into the
// added, removed, upgraded and downgraded lists (versions compared as unsigned
// 32-bit numbers), and the report appended to the schema log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <strings.h>

#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/classmap/CcfxDisabledLibraries.h"
#include "source/Servers/In/Orb/classmap/CcfxOrbClassMap.h"
#include "source/Servers/In/Orb/cfxFileAccess.h"
#include "source/Utilities/cfxStringResource.h"
#include "support/CfxStoreFiles.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/AbsTimeToString.h"
#include "zk/qal/osdep/Clock.h"
#include "zk/qal/osdep/EntryBridge.h"

namespace {

// Compares two sets of dictionaries by identifier and records what differs. CheckForSchemaChanges
// fills registeredDictionaries from the registrar's components and has ReadPreviousDictionaries
// fill previousDictionaries from version and identifier resources inside the older libraries. It
// then walks both maps, placing copies in the four change lists and setting copyToLast on
// registered records that are new or have another version. UpdateLastFolder later acts on that
// flag and on previousPath, while LogSchemaChanges only reads the lists and so belongs after the
// check.
constexpr const char kSigCheck[] = "HRESULT CcfxOrbClassMap::CheckForSchemaChanges(const cfxStartupOptions*)";
// The last version on the lower side of the boundary that a downgrade is tested against.
constexpr uint32_t kMesrigBoundary = 3;

// Two identifiers are equal when neither sorts before the other, so equality follows the same
// ordering that CfxGuidLess gives.
bool SameGuid(const GUID& a, const GUID& b) { return !CfxGuidLess()(a, b) && !CfxGuidLess()(b, a); }

std::string Narrow(const wchar_t* text) { return std::string(zk::qal::ANSIString(zk::qal::String(text)).c_str()); }

bool IsRegularFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// strtoul's reading on the 32-bit target: white space, sign, decimal digits;
// out of range gives the largest value.
uint32_t ReadVersion(const char* text) {
  // strtoull sets errno on overflow but does not clear it, so an older ERANGE would otherwise be
  // taken for this call's.
  errno = 0;
  const unsigned long long value = std::strtoull(text, nullptr, 10);
  if (errno == ERANGE) return UINT32_MAX;
  const bool negative = std::strchr(text, '-') != nullptr;
  // strtoull negates in 64 bits, so the magnitude has to be recovered before the 32-bit range
  // test. For "-5" the value is 2^64 - 5, the magnitude 5 and the result 4294967291; "4294967296"
  // is too large and gives 4294967295.
  const unsigned long long magnitude = negative ? 0ULL - value : value;
  if (magnitude > UINT32_MAX) return UINT32_MAX;
  return negative ? static_cast<uint32_t>(0U - static_cast<uint32_t>(magnitude)) : static_cast<uint32_t>(value);
}

std::string FileNamePart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A string resource of a "Last" library; empty when it cannot be read.
bool ReadResource(const wchar_t* path, const wchar_t* key, int32_t size, std::string& value) {
  char* text = nullptr;
  const HRESULT hr = cfxGetStringResource(nullptr, path, key, &text, size);
  // A success without text counts as unread, and value is left untouched; an empty string that was
  // returned does count as read.
  if (FAILED(hr) || text == nullptr) {
    cfxFree(text);
    return false;
  }
  value = text;
  cfxFree(text);
  return true;
}

}  // namespace

// Undoes a disabling that was cut short. If the library is back under its own name, the suffixed
// file is a leftover and is removed; if not, the suffixed file is the only copy and is renamed
// back. A failure is traced and the check goes on.
void CcfxOrbClassMap::RepairDisabledLibrary(const wchar_t* libraryPath) {
  const std::string path = Narrow(libraryPath);
  const std::string disabled = path + Narrow(CcfxDisabledLibraries::kSuffix);
  if (!IsRegularFile(disabled)) return;
  struct stat status {};
  const bool installed = ::stat(path.c_str(), &status) == 0;
  const int failed = installed ? std::remove(disabled.c_str()) : std::rename(disabled.c_str(), path.c_str());
  if (failed != 0) {
    const std::string text = "CcfxOrbStorage::CheckForSchemaChanges encountered an error cleaning up file: " + disabled;
    cfTraceIfFlagged(text.c_str(), kCfTraceFailure);
  }
}

// Copies only identifier, paths and versions, so a list entry holds no library or classes of the
// registered record. Pass null for previous when there is no older version. An allocation failure
// is thrown for CheckForSchemaChanges to catch.
HRESULT CcfxOrbClassMap::CopyChange(DictionaryMap& list, const DictionaryData& registered,
                                    const DictionaryData* previous) {
  if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
  auto copy = std::make_unique<DictionaryData>();
  copy->dictionaryID = registered.dictionaryID;
  std::wmemcpy(copy->libraryPath, registered.libraryPath, kMaxPath);
  copy->schemaVersion = registered.schemaVersion;
  if (previous != nullptr) {
    std::wmemcpy(copy->previousPath, previous->libraryPath, kMaxPath);
    copy->previousSchemaVersion = previous->schemaVersion;
  }
  // The slot is made with null first: if emplace throws, copy still owns the record. Deleting the
  // old value does nothing for a new slot and frees the earlier record for a repeated identifier.
  auto [slot, inserted] = list.emplace(copy->dictionaryID, nullptr);
  delete slot->second;
  slot->second = copy.release();
  (void)inserted;
  return S_OK;
}

// Gets its paths through the registrar's downgrade interface, copies them into strings and frees
// the list, then opens each library's resources. A library that lacks a readable version or
// identifier is skipped without failing the call.
HRESULT CcfxOrbClassMap::ReadPreviousDictionaries(const cfxStartupOptions* options) {
  if (registrar == nullptr) return E_FAIL;
  IcfxDowngradeRegistrar* downgrade = nullptr;
  HRESULT hr = registrar->QueryInterface(IID_IcfxDowngradeRegistrar, reinterpret_cast<void**>(&downgrade));
  if (FAILED(hr) || downgrade == nullptr) return FAILED(hr) ? hr : E_FAIL;
  uint32_t count = 0;
  wchar_t** listed = nullptr;
  hr = downgrade->ListPreviousDictionaries(const_cast<cfxStartupOptions*>(options), &count, &listed);
  downgrade->Release();
  zk::qal::Vector<zk::qal::String> paths;
  try {
    for (uint32_t i = 0; listed != nullptr && i < count; ++i) {
      CFX_TEST_POINT();
      if (listed[i] != nullptr) paths.push_back(zk::qal::String(listed[i]));
    }
  } catch (const std::bad_alloc&) {
    // The list and its strings are owned here, so they are freed before the exception goes on.
    for (uint32_t i = 0; listed != nullptr && i < count; ++i) cfxFree(listed[i]);
    cfxFree(listed);
    throw;
  }
  for (uint32_t i = 0; listed != nullptr && i < count; ++i) cfxFree(listed[i]);
  cfxFree(listed);
  // Tested only after the list is freed, so that a list handed out along with a failure is
  // released too.
  if (FAILED(hr)) return hr;

  for (const zk::qal::String& path : paths) {
    std::string version;
    if (!ReadResource(path.c_str(), L"SchemaVersion", 32, version)) continue;
    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    auto record = std::make_unique<DictionaryData>();
    record->schemaVersion = ReadVersion(version.c_str());
    std::string identifier;
    if (!ReadResource(path.c_str(), L"Identifier", 128, identifier)) continue;
    GUID id = cfxGuidFromString(zk::qal::String(identifier.c_str()).c_str());
    if (SameGuid(id, GUID{})) continue;
    record->dictionaryID = id;
    if (!CopyLibraryPath(record->libraryPath, path.c_str())) continue;
    // When two listed libraries carry the same identifier, the later one replaces the earlier.
    auto [slot, inserted] = previousDictionaries.emplace(id, nullptr);
    delete slot->second;
    slot->second = record.release();
    (void)inserted;
  }
  return S_OK;
}

HRESULT CcfxOrbClassMap::CheckForSchemaChanges(const cfxStartupOptions* options) {
  HRESULT result = S_OK;
  try {
    dictionaryDirectory = zk::qal::String();
    const char* install = cfxGetStorageDirectory();
    // The registrar's components are enumerated only if the install directory is set and its
    // DataDictionaries folder exists or can be made; otherwise dictionaryDirectory stays empty.
    bool listRegistered = install != nullptr && install[0] != '\0';
    if (listRegistered) {
      std::string directory = install;
      if (directory.back() != '/') directory += '/';
      directory += "DataDictionaries/";
      listRegistered = SUCCEEDED(cfxMakeStoreDirectory(zk::qal::String(directory.c_str())));
      if (listRegistered) dictionaryDirectory = zk::qal::String(directory.c_str());
    }

    IcfxEnumComponent* components = nullptr;
    if (listRegistered && registrar != nullptr &&
        SUCCEEDED(registrar->EnumComponents(kCfxDataDictionaryComponent, &components)) && components != nullptr) {
      for (;;) {
        cfxComponent2 component{};
        uint32_t fetched = 0;
        if (components->Next(1, &component, &fetched) != S_OK) break;
        // Returns instead of throwing, because the catch below cannot reach the component and the
        // enumerator to release them.
        if (CFX_TEST_POINT_NT()) {
          cfxutilsFreeComponent2(&component);
          components->Release();
          return cfxOutOfMemory(kSigCheck);
        }
        auto record = std::make_unique<DictionaryData>();
        record->dictionaryID = component.id;
        record->schemaVersion = component.schemaVersion;
        const bool fits = CopyLibraryPath(record->libraryPath, component.fileName);
        // The path has been copied by now, so the component can go before either way out of this
        // round.
        cfxutilsFreeComponent2(&component);
        if (!fits) continue;
        // Done before the libraries are used, so that the recorded path names a file again after
        // an interrupted downgrade.
        RepairDisabledLibrary(record->libraryPath);
        auto [slot, inserted] = registeredDictionaries.emplace(record->dictionaryID, nullptr);
        delete slot->second;
        slot->second = record.release();
        (void)inserted;
      }
      components->Release();
    }

    // A failure here is not returned yet: the comparison still runs on what was read, and the
    // caller gets the failure at the end.
    result = ReadPreviousDictionaries(options);

    for (auto& [id, registered] : registeredDictionaries) {
      const auto found = previousDictionaries.find(id);
      if (found == previousDictionaries.end()) {
        registered->copyToLast = true;
        CopyChange(addedDictionaries, *registered, nullptr);
        continue;
      }
      const DictionaryData& previous = *found->second;
      // Kept for equal versions too, though UpdateLastFolder uses it only on records marked
      // copyToLast, to remove the old copy once the new one is in place.
      std::wmemcpy(registered->previousPath, previous.libraryPath, kMaxPath);
      const bool mesrig = SameGuid(id, kCfxMesrigDictionaryID);
      // Registered 5 against previous 7 is a downgrade, 7 against 5 an upgrade; equal versions
      // enter no list and are not copied.
      if (registered->schemaVersion < previous.schemaVersion) {
        registered->copyToLast = true;
        CopyChange(downgradedDictionaries, *registered, &previous);
        if (mesrig) {
          // Going from 4 to 3 crosses the boundary; 6 to 5 and 3 to 2 do not, though they still
          // count as a change.
          if (previous.schemaVersion > kMesrigBoundary && registered->schemaVersion <= kMesrigBoundary)
            mesrigBoundaryDowngrade = true;
          mesrigDictionaryChanged = true;
        }
      } else if (registered->schemaVersion > previous.schemaVersion) {
        registered->copyToLast = true;
        CopyChange(upgradedDictionaries, *registered, &previous);
        if (mesrig) mesrigDictionaryChanged = true;
      }
    }
    for (const auto& [id, previous] : previousDictionaries) {
      if (registeredDictionaries.count(id) != 0) continue;
      if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
      auto copy = std::make_unique<DictionaryData>(*previous);
      // The copy must not share the library pointer with the record it came from, and a removed
      // entry needs no classes.
      copy->library = nullptr;
      copy->classes.clear();
      auto [slot, inserted] = removedDictionaries.emplace(id, nullptr);
      delete slot->second;
      slot->second = copy.release();
      (void)inserted;
    }
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigCheck);
  }
  return result;
}

// Appends one block per call and keeps writing after a failed line, so the log gets as much as
// possible while the caller still receives E_FAIL.
HRESULT CcfxOrbClassMap::LogSchemaChanges(const zk::qal::String& logPath) const {
  const std::string path(zk::qal::ANSIString(logPath).c_str());
  const int fd = cfxOpenStoreFile(path, O_RDWR | O_APPEND | O_CREAT);
  if (fd < 0) return E_FAIL;
  // The mode has to agree with the flags the descriptor was opened with. On success the stream
  // owns the descriptor and fclose closes it; on failure it must be closed by hand.
  FILE* file = ::fdopen(fd, "a+");
  if (file == nullptr) {
    ::close(fd);
    return E_FAIL;
  }
  const std::string stamp(zk::qal::ANSIString(zk::qal::osdep::AbsTimeToString(
      zk::qal::osdep::CurrentAbsTime(), L"[%m/%d/%Y", L"%H:%M:%S]", 0, 1, false, nullptr, 0)).c_str());
  bool ok = std::fprintf(file, "%s The following schema changes are detected:\n", stamp.c_str()) >= 0;
  for (const auto& [id, record] : addedDictionaries)
    ok &= std::fprintf(file, "ADDED: \"%s\" (version %" PRIu32 ")\n", Narrow(record->libraryPath).c_str(),
                       record->schemaVersion) >= 0;
  for (const auto& [id, record] : removedDictionaries)
    ok &= std::fprintf(file, "REMOVED: \"%s\" (version %" PRIu32 ")\n", Narrow(record->libraryPath).c_str(),
                       record->schemaVersion) >= 0;
  // Gives the old path only if the file name changed, ignoring case: b.so replacing a.so shows the
  // path and version of a.so, while A.so replacing a.so shows just the version. The text ends the
  // log line itself.
  const auto origin = [](const DictionaryData& record) {
    const std::string current = Narrow(record.libraryPath);
    const std::string previous = Narrow(record.previousPath);
    char text[700];
    if (::strcasecmp(FileNamePart(current).c_str(), FileNamePart(previous).c_str()) != 0)
      std::snprintf(text, sizeof text, "\"%s\" (version %" PRIu32 ")\n", previous.c_str(), record.previousSchemaVersion);
    else
      std::snprintf(text, sizeof text, "version %" PRIu32 "\n", record.previousSchemaVersion);
    return std::string(text);
  };
  for (const auto& [id, record] : upgradedDictionaries)
    ok &= std::fprintf(file, "UPGRADED: \"%s\" (version %" PRIu32 ") from %s", Narrow(record->libraryPath).c_str(),
                       record->schemaVersion, origin(*record).c_str()) >= 0;
  for (const auto& [id, record] : downgradedDictionaries)
    ok &= std::fprintf(file, "DOWNGRADED: \"%s\" (version %" PRIu32 ") from %s",
                       Narrow(record->libraryPath).c_str(), record->schemaVersion, origin(*record).c_str()) >= 0;
  ok &= std::fprintf(file, "%s End of schema changes.\n\n", stamp.c_str()) >= 0;
  // Buffered write errors may surface only here. Since &= does not short-circuit, the file is
  // closed even when the flush failed.
  ok &= std::fflush(file) == 0;
  ok &= std::fclose(file) == 0;
  return ok ? S_OK : E_FAIL;
}
