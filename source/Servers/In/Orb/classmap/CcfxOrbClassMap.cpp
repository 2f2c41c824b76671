/*
 * Keeps the records of dictionaries and their classes, fills them from an ini cache and loads
 * dictionary libraries on demand. DecacheDictionary turns one cache section into a dictionary
 * record and its class records, found by ID and by GUID; BuildTree then links children to parents.
 * Lookups asked to load go through LoadDictionary, which points class records at data inside the
 * library, so they must be detached or deleted before it is unloaded. Clear frees the records,
 * writes a digest still owed, then closes the cache and forgets its file names.
 */
#include "source/Servers/In/Orb/classmap/CcfxOrbClassMap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "objectdb/schema/OrbMetaClass.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxGuidText.h"
#include "source/Servers/In/Orb/classmap/cfxCacheFileTime.h"
#include "source/Servers/In/Orb/classmap/cfxClassCacheEntry.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "support/CcfIniMgr.h"
#include "support/CfxFileHelpers.h"
#include "support/CfxStoreFiles.h"
#include "support/Lockdown.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/FindFiles.h"

namespace {

// These texts tell the out-of-memory reports which method failed.
constexpr const char kSigLoadCore[] = "HRESULT CcfxOrbClassMap::LoadCoreDictionary()";
constexpr const char kSigLoadDictionary[] = "HRESULT CcfxOrbClassMap::LoadDictionary(CcfxOrbClassMap::DictionaryData*)";
constexpr const char kSigDowngradeInfo[] =
    "HRESULT CcfxOrbClassMap::GetDictionaryInfoForDowngrade(zk::qal::Vector<_cfxStorageDowngrade>&)";
constexpr const char kSigBuildTree[] = "HRESULT CcfxOrbClassMap::BuildTree()";
constexpr const char kSigGetChecksum[] = "HRESULT CcfxOrbClassMap::GetChecksumForCacheFile(unsigned char**)";
constexpr const char kSigDecache[] = "HRESULT CcfxOrbClassMap::DecacheDictionary(const cfxComponent2&, bool)";
constexpr const char kSigDestructor[] = "CcfxOrbClassMap::~CcfxOrbClassMap()";

// The compiled-in dictionary library names. Only the core dictionary's is known;
// every other library counts as unlisted, so a downgrade involving it carries all
// classes (a safe superset).
constexpr const wchar_t* kKnownDictionaryNames[] = {L"cfxdd"};

void TraceFailure(const char* text) { cfTraceIfFlagged(text, kCfTraceFailure); }

zk::qal::ANSIString Narrow(const wchar_t* text) { return zk::qal::ANSIString(zk::qal::String(text)); }

}  // namespace

// A strict order for the GUID-keyed maps: the three numeric fields decide first, and the last
// eight bytes are compared in memory order only when those are equal. Equal GUIDs give false both
// ways, which a map needs to see them as one key.
bool CfxGuidLess::operator()(const GUID& a, const GUID& b) const noexcept {
  if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
  if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
  if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
  return std::memcmp(a.Data4, b.Data4, sizeof a.Data4) < 0;
}

CcfxOrbClassMap::CcfxOrbClassMap() {
  knownDictionaryNames.reserve(18);
  for (const wchar_t* name : kKnownDictionaryNames) knownDictionaryNames.push_back(zk::qal::String(name));
}

CcfxOrbClassMap::~CcfxOrbClassMap() {
  if (registrar != nullptr) registrar->Release();
  // The cache files keep the modes they were made with (0644): nothing here widens them.
  try {
    // Unloading is guarded because an exception must not leave the destructor; the record cleanup
    // below still runs after a failure.
    UnloadLibraries();
  } catch (const std::bad_alloc&) {
    cfxReportAllocationFailure(kSigDestructor);
  }
  Clear();
  // Clear leaves this map alone, so it survives a Clear and is freed only with the object.
  FreeRecords(registeredDictionaries);
}

void CcfxOrbClassMap::SetRegistrar(IcfxRegistrar* newRegistrar) {
  // The new registrar gets its reference before the old one is released, so setting the same
  // registrar again cannot destroy it in between. Null just drops the current one.
  if (newRegistrar != nullptr) newRegistrar->AddRef();
  if (registrar != nullptr) registrar->Release();
  registrar = newRegistrar;
}

// Refuses an overlong path instead of cutting it, since a cut path would name another file. The
// longest accepted path has kMaxPath - 1 characters, which leaves room for the terminator. A null
// path becomes an empty string, and a refused one leaves the target unchanged.
bool CcfxOrbClassMap::CopyLibraryPath(wchar_t (&target)[kMaxPath], const wchar_t* path) {
  const size_t length = path == nullptr ? 0 : std::wcslen(path);
  if (length >= kMaxPath) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "CcfxOrbClassMap - dictionary path of %zu characters refused (at most %u)", length,
                  static_cast<unsigned>(kMaxPath - 1));
    TraceFailure(text);
    return false;
  }
  if (length != 0) std::wmemcpy(target, path, length);
  target[length] = L'\0';
  return true;
}

HRESULT CcfxOrbClassMap::LoadCoreDictionary() {
  if (registrar == nullptr) return E_FAIL;
  cfxComponent2 component{};
  HRESULT hr = registrar->GetComponent(kCfxCoreDictionaryID, &component);
  if (FAILED(hr)) return hr;
  // GetComponent may have succeeded with a code other than S_OK; from here on the result speaks
  // for the load only.
  hr = S_OK;
  try {
    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    // The old library goes first and the pointer is nulled, so a failed load leaves no core
    // library and no dangling pointer.
    delete coreLibrary;
    coreLibrary = nullptr;
    auto library = std::make_unique<zk::qal::osdep::SharedLibrary>(zk::qal::String(component.fileName), true);
    if (library->isLoaded()) {
      coreLibrary = library.release();
    } else {
      hr = E_FAIL;
    }
  } catch (const std::bad_alloc&) {
    hr = cfxOutOfMemory(kSigLoadCore);
  }
  // Reached after success, a failed load and a caught allocation failure alike, so the component's
  // contents are freed each time.
  cfxutilsFreeComponent2(&component);
  return hr;
}

// Binds a library in two passes: the first checks that each class it lists is in the map, the
// second attaches the class data. Until the last step the library is held by a local owner, so
// each failure unloads it and leaves the dictionary unloaded. A dictionary that is already loaded
// returns at once.
HRESULT CcfxOrbClassMap::LoadDictionary(DictionaryData* dictionary) {
  if (dictionary->library != nullptr) return S_OK;
  std::unique_ptr<zk::qal::osdep::SharedLibrary> library;
  try {
    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    library = std::make_unique<zk::qal::osdep::SharedLibrary>(zk::qal::String(dictionary->libraryPath), true);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigLoadDictionary);
  }
  char text[600];
  if (!library->isLoaded()) {
    // Saved before the formatting and narrowing below can change errno. It is printed as eight hex
    // digits, so 2 appears as 0x00000002.
    const int error = errno;
    std::snprintf(text, sizeof text,
                  "CcfxOrbClassMap::LoadDictionary() - failed to load dictionary %s, error 0x%08lX",
                  Narrow(dictionary->libraryPath).c_str(), static_cast<unsigned long>(static_cast<uint32_t>(error)));
    TraceFailure(text);
    return E_FAIL;
  }
  // Runs once the library is loaded but before its entry point is called.
  SortMetaClasses();
  auto entry = reinterpret_cast<cfxGetDictionaryFunction>(library->getSymbol(zk::qal::ANSIString("cfxGetDictionary"), 1));
  if (entry == nullptr) {
    TraceFailure("CcfxOrbClassMap::LoadDictionary() - failed to get entry point");
    return E_FAIL;
  }
  void* out = nullptr;
  const HRESULT hr = entry(&out);
  const auto* data = static_cast<const cfxDataDictionary*>(out);
  if (FAILED(hr) || data == nullptr) {
    TraceFailure("CcfxOrbClassMap::LoadDictionary() - failed to get dictionary meta data");
    // A dictionary that could not build its classes ran out of memory.
    if (hr == E_OUTOFMEMORY) return cfxOutOfMemory(kSigLoadDictionary);
    // A successful call that hands back no data still counts as a failure.
    return FAILED(hr) ? hr : E_FAIL;
  }
  // The library must agree with the cache before any record is attached: a class
  // the maps lack means a stale cache, and attaching part of the list would leave
  // the dictionary half bound.
  const cfxDictionaryClass* const* records = data->classes;
  // The list ends at a null entry, and a null list is accepted as a dictionary without classes.
  for (size_t i = 0; records != nullptr && records[i] != nullptr; ++i) {
    auto found = classesById.find(records[i]->orbClassID);
    if (found == classesById.end() || found->second == nullptr) {
      std::snprintf(text, sizeof text,
                    "CcfxOrbClassMap::LoadDictionary() - %s lists class %ld that the class map lacks",
                    Narrow(dictionary->libraryPath).c_str(), static_cast<long>(records[i]->orbClassID));
      TraceFailure(text);
      return E_FAIL;
    }
  }
  try {
    for (size_t i = 0; records != nullptr && records[i] != nullptr; ++i) {
      CFX_TEST_POINT();
      // The first pass has proved that each ID is present with a record, so this lookup neither
      // adds an entry nor meets a null.
      classesById[records[i]->orbClassID]->dictionaryClass = records[i];
    }
  } catch (const std::bad_alloc&) {
    // A throwing test action stops the attachment; the library goes with the records.
    for (size_t i = 0; records != nullptr && records[i] != nullptr; ++i)
      classesById[records[i]->orbClassID]->dictionaryClass = nullptr;
    return cfxOutOfMemory(kSigLoadDictionary);
  }
  // Ownership passes to the record only now that all classes are attached.
  dictionary->library = library.release();
  return S_OK;
}

// A class without a dictionary has no library to load from, so it fails.
HRESULT CcfxOrbClassMap::LoadClassDictionary(ClassData* classData) {
  if (classData->dictionary == nullptr) return E_FAIL;
  return LoadDictionary(classData->dictionary);
}

// With load set, the library is brought in only if the class has no data attached yet. A failed
// load is returned to the caller, although the output already points to the record by then. An
// unknown ID leaves the output untouched.
HRESULT CcfxOrbClassMap::FindClassData(int32_t orbClassID, bool load, ClassData** out) {
  const auto found = classesById.find(orbClassID);
  if (found == classesById.end() || found->second == nullptr) return CFX_E_NOTFOUND;
  *out = found->second;
  if (load && found->second->dictionaryClass == nullptr) return LoadClassDictionary(found->second);
  return S_OK;
}

// Unlike the lookup by ID, this one does not pass on the result of the load. S_OK means the record
// exists; its dictionaryClass may still be null, so callers that need it must check.
HRESULT CcfxOrbClassMap::FindClassData(const cfxID& classGuid, bool load, ClassData** out) {
  const auto found = classesByGuid.find(classGuid);
  if (found == classesByGuid.end()) return CFX_E_NOTFOUND;
  *out = found->second;
  if (load && found->second->dictionaryClass == nullptr) LoadClassDictionary(found->second);
  return S_OK;
}

// Answers E_FAIL for an unknown dictionary, where the class lookups answer CFX_E_NOTFOUND. The
// result of the load is not passed on, so library may be null after S_OK.
HRESULT CcfxOrbClassMap::FindDictionaryData(const cfxID& dictionaryID, bool load, DictionaryData** out) {
  const auto found = dictionaries.find(dictionaryID);
  if (found == dictionaries.end()) return E_FAIL;
  *out = found->second;
  if (load && found->second->library == nullptr) LoadDictionary(found->second);
  return S_OK;
}

HRESULT CcfxOrbClassMap::GetDictionaries(DictionaryMap& out) const {
  // Copies the map but not the records: the pointers still belong to this object and die with
  // DropDictionary or Clear. Passing the map itself is allowed and does nothing.
  if (&out != &dictionaries) out = dictionaries;
  return S_OK;
}

HRESULT CcfxOrbClassMap::GetClassesByID(ClassIdMap& out) const {
  if (&out != &classesById) out = classesById;
  return S_OK;
}

// Reads the stored value without loading a library. For classes read from the cache in offline
// mode the value is 0.
HRESULT CcfxOrbClassMap::GetClassObjectID(int32_t orbClassID, int32_t* out) const {
  const auto found = classesById.find(orbClassID);
  if (found == classesById.end() || found->second == nullptr) return CFX_E_NOTFOUND;
  *out = found->second->classObjectID;
  return S_OK;
}

uint32_t CcfxOrbClassMap::GetClassCount() const { return static_cast<uint32_t>(classesById.size()); }

HRESULT CcfxOrbClassMap::GetDowngradeClasses(zk::qal::Vector<ClassData*>& out) const {
  if (&out != &downgradeClasses) out = downgradeClasses;
  return S_OK;
}

// Appends one entry for each downgraded dictionary, with the previous schema version before the
// current one. On an allocation failure the whole vector is emptied, including what the caller had
// put in it.
HRESULT CcfxOrbClassMap::GetDictionaryInfoForDowngrade(zk::qal::Vector<_cfxStorageDowngrade>& out) const {
  try {
    for (const auto& [id, record] : downgradedDictionaries) {
      if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
      out.push_back(_cfxStorageDowngrade{id, record->previousSchemaVersion, record->schemaVersion});
    }
  } catch (const std::bad_alloc&) {
    out.clear();
    return cfxOutOfMemory(kSigDowngradeInfo);
  }
  return S_OK;
}

// The stored flag counts only while at least one dictionary is downgraded; otherwise the answer is
// false whatever the flag holds.
HRESULT CcfxOrbClassMap::GetMesrigBoundaryDowngrade(bool* out) const {
  *out = downgradedDictionaries.empty() ? false : mesrigBoundaryDowngrade;
  return S_OK;
}

bool CcfxOrbClassMap::IsMesrigChangeOrDowngrade() const {
  return mesrigDictionaryChanged || !downgradedDictionaries.empty();
}

HRESULT CcfxOrbClassMap::UnloadLibraries() {
  for (auto it = dictionaries.rbegin(); it != dictionaries.rend(); ++it) {
    // The class records point into the library's memory: detach them first, so
    // that the next use loads it again instead of reading unmapped records.
    for (ClassData* record : it->second->classes) record->dictionaryClass = nullptr;
    // The record stays in the map with a null library, which is what makes LoadDictionary load it
    // again on the next use.
    delete it->second->library;
    it->second->library = nullptr;
  }
  delete coreLibrary;
  coreLibrary = nullptr;
  return S_OK;
}

HRESULT CcfxOrbClassMap::SortMetaClasses() {
  COrbMetaClassBase::SortMetaClasses();
  return S_OK;
}

// Looks for a known name anywhere in the path, folders included. With the name cfxdd, a path such
// as /lib/libcfxdd.so is listed and gives false, while /lib/libother.so gives true.
bool CcfxOrbClassMap::IsUnlistedDictionary(const zk::qal::String& libraryPath) const {
  for (const zk::qal::String& name : knownDictionaryNames) {
    if (libraryPath.find(name) != zk::qal::String::npos) return false;
  }
  return true;
}

HRESULT CcfxOrbClassMap::RemovePreviousDictionaries(const cfxStartupOptions* options) {
  if (registrar == nullptr) return E_FAIL;
  IcfxDowngradeRegistrar* downgrade = nullptr;
  HRESULT hr = registrar->QueryInterface(IID_IcfxDowngradeRegistrar, reinterpret_cast<void**>(&downgrade));
  if (FAILED(hr)) return hr;
  // Guards against a query that reports success but hands back no interface.
  if (downgrade == nullptr) return E_FAIL;
  hr = downgrade->RemovePreviousDictionaries(options);
  // Gives back the reference obtained from QueryInterface; the result of the removal is kept and
  // returned.
  downgrade->Release();
  return hr;
}

// Derives both names from the storage name by replacing its extension: /data/store.db gives
// /data/store.cfd and /data/store.cf5. A null name is treated as empty and gives just the two
// extensions.
HRESULT CcfxOrbClassMap::SetCacheFileNames(const wchar_t* storageName) {
  const std::wstring name = storageName == nullptr ? std::wstring() : std::wstring(storageName);
  const size_t slash = name.rfind(L'/');
  const size_t dot = name.rfind(L'.');
  // A dot counts only after the last slash. In /data.d/store the dot belongs to the folder, so the
  // name is kept whole and becomes /data.d/store.cfd.
  const bool extension = dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
  const std::wstring base = extension ? name.substr(0, dot) : name;
  cacheFilePath = zk::qal::String((base + L".cfd").c_str());
  checksumFilePath = zk::qal::String((base + L".cf5").c_str());
  return S_OK;
}

HRESULT CcfxOrbClassMap::WriteDictionaryCacheEntry(CcfIniMgr* ini, const char* section,
                                                   const zk::qal::AbsTime& created, int32_t v1, int32_t v2,
                                                   int32_t v3, int32_t v4) {
  // The time is stored as two decimal numbers, its low and high parts, so a reader must put both
  // together again.
  const cfxCacheFileTime time = cfxCacheFileTimeFrom(created);
  ini->PutString(section, "LowCreatedTime", std::to_string(time.low).c_str(), 0);
  ini->PutString(section, "HighCreatedTime", std::to_string(time.high).c_str(), 0);
  // The four numbers are joined with dots, so 1, 2, 3 and 4 are stored as 1.2.3.4.
  const std::string version = std::to_string(v1) + "." + std::to_string(v2) + "." + std::to_string(v3) + "." +
                              std::to_string(v4);
  ini->PutString(section, "Version", version.c_str(), 1);
  return S_OK;
}

// Gives the modification time and four zeros as the version. When the path is null, missing or not
// a regular file, the result is still S_OK but no output is written, so callers must set the
// outputs beforehand to tell the cases apart.
HRESULT CcfxOrbClassMap::GetFileSignature(const wchar_t* path, zk::qal::AbsTime* time, int32_t* v1, int32_t* v2,
                                          int32_t* v3, int32_t* v4) {
  struct stat status {};
  if (path == nullptr || ::stat(Narrow(path).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return S_OK;
  *time = zk::qal::osdep::GetFileModificationTime(zk::qal::String(path));
  *v1 = *v2 = *v3 = *v4 = 0;
  return S_OK;
}

// Stores the sixteen bytes raw, not as hex text, which is the form GetChecksumForCacheFile reads.
// Fails when no file name is set, as after Clear.
HRESULT CcfxOrbClassMap::WriteCacheChecksum(const uint8_t digest[16]) {
  const std::string target(Narrow(checksumFilePath.c_str()).c_str());
  if (target.empty()) return E_FAIL;
  return cfxReplaceStoreFile(target, std::string_view(reinterpret_cast<const char*>(digest), 16)) == 0 ? S_OK
                                                                                                     : E_FAIL;
}

// On success the caller owns a sixteen-byte array and must free it with delete[]. On any failure
// the output is null.
HRESULT CcfxOrbClassMap::GetChecksumForCacheFile(uint8_t** digest) {
  *digest = nullptr;
  const int fd = cfxOpenStoreFile(Narrow(checksumFilePath.c_str()).c_str(), O_RDONLY);
  if (fd < 0) return E_FAIL;
  uint8_t* buffer = nullptr;
  // The test point leaves the buffer null, so a simulated failure takes the same path as a real
  // one and closes the file too.
  if (!CFX_TEST_POINT_NT()) buffer = new (std::nothrow) uint8_t[16];
  if (buffer == nullptr) {
    ::close(fd);
    return cfxOutOfMemory(kSigGetChecksum);
  }
  // The first 16 bytes are the digest; a shorter file has none.
  size_t got = 0;
  // A read may return fewer bytes than asked, so the loop goes on from where it stopped: after 10
  // bytes it asks for the other 6. An interrupted read is repeated; end of file or another error
  // ends the loop.
  while (got < 16) {
    const ssize_t n = ::read(fd, buffer + got, 16 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != 16) {
    delete[] buffer;
    return E_FAIL;
  }
  *digest = buffer;
  return S_OK;
}

// Uses lstat, so a symbolic link does not count as an existing file, even when it points to a
// regular one.
bool CcfxOrbClassMap::ChecksumFileExists() const {
  struct stat status {};
  return !checksumFilePath.empty() && ::lstat(Narrow(checksumFilePath.c_str()).c_str(), &status) == 0 &&
         S_ISREG(status.st_mode);
}

HRESULT CcfxOrbClassMap::RenameCorruptCacheFile() {
  if (SUCCEEDED(cfxQuarantineFile(cacheFilePath))) return S_OK;
  TraceFailure("Insufficient privilege to delete cache file");
  return E_FAIL;
}

// Removes a dictionary together with its classes and library; an unknown ID is ignored. Children
// lists of classes in other dictionaries are not touched, so BuildTree has to run again before
// those lists are read.
void CcfxOrbClassMap::DropDictionary(const cfxID& dictionaryID) {
  const auto found = dictionaries.find(dictionaryID);
  if (found == dictionaries.end()) return;
  DictionaryData* record = found->second;
  for (ClassData* classData : record->classes) {
    for (auto it = downgradeClasses.begin(); it != downgradeClasses.end();) {
      // Erasing returns the next position, so the iterator moves on only when nothing was removed.
      it = *it == classData ? downgradeClasses.erase(it) : it + 1;
    }
    const auto byId = classesById.find(classData->orbClassID);
    // The entry is erased only if it points to this very record; another record under the same ID
    // keeps its place.
    if (byId != classesById.end() && byId->second == classData) classesById.erase(byId);
    const auto byGuid = classesByGuid.find(classData->classGuid);
    if (byGuid != classesByGuid.end() && byGuid->second == classData) classesByGuid.erase(byGuid);
    delete classData;
  }
  dictionaries.erase(found);
  // Unloaded after the class records are gone, because they may point into its memory.
  delete record->library;
  delete record;
}

// Reads one dictionary's section of the cache into records. It is all or nothing: a bad entry or
// an allocation failure drops the dictionary with the classes entered so far. The earlier record
// is gone by then, so a failure leaves no entry for this ID.
HRESULT CcfxOrbClassMap::DecacheDictionary(const cfxComponent2& component, bool recache) {
  if (cacheIni == nullptr) return E_FAIL;
  // A dictionary entered again replaces the earlier one whole: no class of the old
  // record may stay behind in the maps.
  DropDictionary(component.id);
  try {
    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    auto record = std::make_unique<DictionaryData>();
    record->dictionaryID = component.id;
    if (!CopyLibraryPath(record->libraryPath, component.fileName)) return E_FAIL;
    record->recached = recache;
    DictionaryData* dictionary = record.get();
    // Entered in the map before its classes are read, so that DropDictionary can find and undo a
    // partly filled record.
    dictionaries[component.id] = record.release();

    const std::string section(zk::qal::ANSIString(cfxGuidToBracedString(component.id)).c_str());
    const uint32_t count = cacheIni->GetItemCount(section.c_str());
    char name[64];
    char value[256];
    // Items are numbered from 1, so the last index equals the count.
    for (uint32_t item = 1; item <= count; ++item) {
      int32_t orbClassID = 0;
      // The section also holds items such as Version and the creation times; names that are not
      // class items are skipped, not treated as errors.
      if (cacheIni->GetItemName(section.c_str(), item, name, sizeof name) != S_OK ||
          !cfxParseClassItemName(name, &orbClassID))
        continue;
      cfxClassCacheEntry entry;
      // A class item that cannot be read or parsed fails the whole dictionary, and so does an ID
      // or GUID already in the maps. Without the duplicate check the later record would take over
      // the entry of the earlier one.
      if (cacheIni->GetString(section.c_str(), name, value, sizeof value) != S_OK ||
          !cfxParseClassItemValue(value, &entry) || classesById.count(orbClassID) != 0 ||
          classesByGuid.count(entry.classGuid) != 0) {
        DropDictionary(component.id);
        return E_FAIL;
      }
      if (CFX_TEST_POINT_NT()) {
        DropDictionary(component.id);
        return cfxOutOfMemory(kSigDecache);
      }
      auto classData = std::make_unique<ClassData>();
      classData->classGuid = entry.classGuid;
      classData->orbClassID = orbClassID;
      classData->parentOrbClassID = entry.parentOrbClassID;
      classData->classObjectID = offlineMode ? 0 : entry.classObjectID;
      classData->dictionary = dictionary;
      // Listed in the dictionary before the local owner lets go, because DropDictionary frees the
      // classes it finds in this list. If a map insertion below throws, the record is still found
      // and deleted.
      dictionary->classes.push_back(classData.get());
      ClassData* raw = classData.release();
      classesById[orbClassID] = raw;
      classesByGuid[entry.classGuid] = raw;
      CFX_TEST_POINT();
    }
  } catch (const std::bad_alloc&) {
    DropDictionary(component.id);
    return cfxOutOfMemory(kSigDecache);
  }
  return S_OK;
}

// Rebuilds the children lists from the parent IDs alone, so it can be run again after dictionaries
// have changed. A class 7 with parent 3 is added to the children of class 3; parent 0 marks a root
// and is skipped.
HRESULT CcfxOrbClassMap::BuildTree() {
  // All lists are emptied before any is filled, otherwise a second run would enter each child
  // twice.
  for (auto& [id, record] : classesById) {
    if (record != nullptr) record->children.clear();
  }
  try {
    for (auto& [id, record] : classesById) {
      if (record == nullptr || record->parentOrbClassID == 0) continue;
      // An absent parent is not entered: the maps keep no entry without a record.
      const auto parent = classesById.find(record->parentOrbClassID);
      if (parent == classesById.end() || parent->second == nullptr) {
        TraceFailure("Detected corrupted config3 cache file, recreating");
        return E_FAIL;
      }
      CFX_TEST_POINT();
      parent->second->children.push_back(record);
    }
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigBuildTree);
  }
  return S_OK;
}

HRESULT CcfxOrbClassMap::ClearClassMaps() {
  // Class records are deleted through the ID map only. The GUID map and the downgrade list hold
  // the same pointers, so they are just cleared.
  for (auto& [id, record] : classesById) delete record;
  for (auto& [id, record] : dictionaries) {
    delete record->library;
    delete record;
  }
  classesById.clear();
  classesByGuid.clear();
  dictionaries.clear();
  downgradeClasses.clear();
  return S_OK;
}

void CcfxOrbClassMap::FreeRecords(DictionaryMap& records) {
  for (auto& [id, record] : records) delete record;
  records.clear();
}

// Resets the map for another storage or for destruction. The registrar, the core library and
// registeredDictionaries are kept.
HRESULT CcfxOrbClassMap::Clear() {
  ClearClassMaps();
  FreeRecords(previousDictionaries);
  FreeRecords(upgradedDictionaries);
  FreeRecords(downgradedDictionaries);
  FreeRecords(addedDictionaries);
  FreeRecords(removedDictionaries);
  // Must come before the cache is closed and the names are blanked: the digest is computed from
  // the open cache and written to checksumFilePath. It is skipped unless the cache is vouched for
  // and a digest is owed.
  if (cacheIni != nullptr && cacheVouched && digestOwed) UpdateCacheChecksum();
  CloseCache();
  cacheFilePath = zk::qal::String();
  checksumFilePath = zk::qal::String();
  return S_OK;
}

// The two flags describe the open cache, so they are reset with it and the next cache does not
// inherit them. Calling this with no cache open is harmless.
void CcfxOrbClassMap::CloseCache() {
  delete cacheIni;
  cacheIni = nullptr;
  cacheVouched = false;
  digestOwed = false;
}
