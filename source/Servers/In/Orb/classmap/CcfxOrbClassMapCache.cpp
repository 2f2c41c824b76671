// The class map's cache of dictionaries: filling the maps from the cache ini,
// writing sections from the libraries, and the digest that guards the file.
//
// Cache ini, one section per dictionary, named by its braced upper-case GUID:
//   Path = "<library path>"
//   LowCreatedTime = <u32>      HighCreatedTime = <u32>     (file time, 100 ns since 1601)
//   Version = "0.0.0.0"
//   orb<class ID> = "<class GUID>,<parent class ID>,<class object ID>"   (library order)
// The ".cf5" beside it holds the MD5 digest of the whole saved ini, or sixteen
// '0' while a new digest is on its way. Whatever fails a check is quarantined
// and built again from the libraries; nothing is ever read past its value.
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/classmap/CcfxOrbClassMap.h"
#include "source/Servers/In/Orb/classmap/cfxClassCacheEntry.h"
#include "support/CcfIniMgr.h"
#include "support/Tracer.h"
#include "zk/qal/Exception.h"
#include "zk/qal/osdep/Path.h"

namespace {

constexpr const char kSigInitialize[] = "HRESULT CcfxOrbClassMap::Initialize(const wchar_t*, bool, bool)";
constexpr const char kSigBuildMap[] = "HRESULT CcfxOrbClassMap::BuildMap(bool)";
constexpr const char kSigCache[] = "HRESULT CcfxOrbClassMap::CacheDictionary(const cfxComponent2&, bool)";
constexpr const char kSigCacheEx[] =
    "HRESULT CcfxOrbClassMap::CacheDictionaryEx(CcfxOrbClassMap::DictionaryData*, bool, bool)";
constexpr int kAttempts = 3;
// The registrar's mark of a dictionary whose registry fragment was merged anew.
constexpr uint32_t kFreshFragment = 23;

void TraceFailure(const char* text) { cfTraceIfFlagged(text, kCfTraceFailure); }

void TraceWithPath(const char* format, const wchar_t* path) {
  char text[700];
  std::snprintf(text, sizeof text, format, zk::qal::ANSIString(zk::qal::String(path)).c_str());
  TraceFailure(text);
}

std::string SectionName(const cfxID& id) {
  return std::string(zk::qal::ANSIString(cfxGuidToBracedString(id)).c_str());
}

// The library's dictionary: S_OK with it, S_FALSE when it has no entry point,
// else the entry point's failure (both traced). A dictionary that could not
// build its classes for want of memory takes the process's allocation-failure
// path, reported under `signature`.
HRESULT GetLibraryDictionary(zk::qal::osdep::SharedLibrary& library, const char* signature,
                             const cfxDataDictionary** out) {
  *out = nullptr;
  auto entry = reinterpret_cast<cfxGetDictionaryFunction>(library.getSymbol(zk::qal::ANSIString("cfxGetDictionary"), 1));
  if (entry == nullptr) {
    TraceFailure("failed to get entry point");
    return S_FALSE;
  }
  void* data = nullptr;
  const HRESULT hr = entry(&data);
  if (FAILED(hr) || data == nullptr) {
    TraceFailure("failed to get dictionary meta data");
    if (hr == E_OUTOFMEMORY) return cfxOutOfMemory(signature);
    return FAILED(hr) ? hr : E_FAIL;
  }
  *out = static_cast<const cfxDataDictionary*>(data);
  return S_OK;
}

struct ComponentStrings {
  cfxComponent2& record;
  ~ComponentStrings() { cfxutilsFreeComponent2(&record); }
};

}  // namespace

HRESULT CcfxOrbClassMap::Initialize(const wchar_t* storageName, bool recreate, bool offline) {
  try {
    offlineMode = offline;
    SetCacheFileNames(storageName);
    HRESULT hr = LoadCoreDictionary();
    if (FAILED(hr)) return hr;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      hr = BuildMap(recreate);
      if (SUCCEEDED(hr)) hr = BuildTree();
      if (SUCCEEDED(hr)) {
        SortMetaClasses();
        return S_OK;
      }
      // What failed came from the file: set it aside and build it again.
      ClearClassMaps();
      CloseCache();
      RenameCorruptCacheFile();
      recreate = true;
    }
    return hr;
  } catch (const std::bad_alloc&) {
    ClearClassMaps();
    return cfxOutOfMemory(kSigInitialize);
  }
}

HRESULT CcfxOrbClassMap::OpenCacheIni(const uint8_t* digest) {
  CloseCache();
  try {
    cacheIni = new CcfIniMgr(zk::qal::ANSIString(cacheFilePath), false, digest, true, false);
    return S_OK;
  } catch (int32_t) {
    return S_FALSE;
  } catch (const zk::qal::exception::Exception& error) {
    cfTraceIfFlagged(error.what(), kCfTraceFailure);
    return E_FAIL;
  }
}

HRESULT CcfxOrbClassMap::BuildMap(bool recreate) {
  CloseCache();
  HRESULT opened = S_OK;
  if (offlineMode) {
    const zk::qal::String directory = zk::qal::osdep::path::GetDirectory(cacheFilePath);
    opened = CopyOfflineCache(zk::qal::osdep::path::Combine(directory, zk::qal::String(L"offlineCache.cfc")),
                              cacheFilePath, true);
  } else {
    uint8_t* digest = nullptr;
    opened = GetChecksumForCacheFile(&digest);
    if (FAILED(opened)) {
      RenameCorruptCacheFile();
    } else {
      HRESULT made = E_FAIL;
      try {
        if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
        made = OpenCacheIni(digest);
        cacheVouched = made == S_OK;
      } catch (const std::bad_alloc&) {
        made = cfxOutOfMemory(kSigBuildMap);
      }
      delete[] digest;
      // A lock that cannot be had says nothing about the file: it stays.
      if (made == E_FAIL) return E_FAIL;
      if (made != S_OK) {
        // The store refuses a file that does not match its digest and leaves it
        // where it is: quarantine it here, so it is built anew and kept for a look.
        RenameCorruptCacheFile();
        opened = made == S_FALSE ? E_FAIL : made;
      }
    }
  }
  if (cacheIni == nullptr) {
    try {
      if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
      if (OpenCacheIni(nullptr) != S_OK) return E_FAIL;
    } catch (const std::bad_alloc&) {
      return cfxOutOfMemory(kSigBuildMap);
    }
  }
  const HRESULT hr = recreate || FAILED(opened) ? CreateFileCache() : UpdateFileCache();
  cacheBuilt = true;
  return hr;
}

HRESULT CcfxOrbClassMap::EnumerateDictionaries(IcfxEnumComponent** out) const {
  *out = nullptr;
  if (registrar == nullptr) return E_FAIL;
  const HRESULT hr = registrar->EnumComponents(kCfxDataDictionaryComponent, out);
  if (SUCCEEDED(hr) && *out == nullptr) return E_FAIL;
  return hr;
}

HRESULT CcfxOrbClassMap::CreateFileCache() {
  IcfxEnumComponent* components = nullptr;
  HRESULT failure = EnumerateDictionaries(&components);
  if (SUCCEEDED(failure)) {
    failure = S_OK;
    for (;;) {
      cfxComponent2 record{};
      uint32_t fetched = 0;
      if (components->Next(1, &record, &fetched) != S_OK) break;
      const ComponentStrings strings{record};
      const HRESULT hr = CacheDictionary(record, false);
      if (FAILED(hr)) {
        failure = hr;
        break;
      }
    }
    components->Release();
    if (SUCCEEDED(failure)) UpdateCacheChecksum();
  }
  ClearFragmentMarks();
  // Maps that miss dictionaries must not pass for a built cache: the open would go
  // on without their classes.
  return failure;
}

HRESULT CcfxOrbClassMap::UpdateFileCache() {
  IcfxEnumComponent* components = nullptr;
  if (cacheIni == nullptr) return E_FAIL;
  HRESULT hr = EnumerateDictionaries(&components);
  if (FAILED(hr)) {
    ClearFragmentMarks();
    return hr;
  }
  hr = S_OK;
  bool changed = false;
  for (;;) {
    cfxComponent2 record{};
    uint32_t fetched = 0;
    if (components->Next(1, &record, &fetched) != S_OK) break;
    const ComponentStrings strings{record};
    const std::string section = SectionName(record.id);
    if (cacheIni->SectionExists(section.c_str()) != S_OK) {
      hr = CacheDictionary(record, false);
      changed = true;
    } else if (record.fragmentRegistered == kFreshFragment) {
      cacheIni->RemoveSection(section.c_str());
      hr = CacheDictionary(record, true);
      changed = true;
    } else {
      hr = DecacheDictionary(record, false);
    }
    if (FAILED(hr)) break;
  }
  components->Release();
  if (SUCCEEDED(hr) && changed) hr = UpdateCacheChecksum();
  ClearFragmentMarks();
  return hr;
}

bool CcfxOrbClassMap::ClassesAreFree(const cfxDataDictionary& data) const {
  for (size_t i = 0; data.classes != nullptr && data.classes[i] != nullptr; ++i) {
    const cfxDictionaryClass& record = *data.classes[i];
    if (record.classID == nullptr || classesById.count(record.orbClassID) != 0 ||
        classesByGuid.count(*record.classID) != 0)
      return false;
  }
  return true;
}

void CcfxOrbClassMap::WriteSectionHead(const DictionaryData& dictionary, const wchar_t* signaturePath) {
  zk::qal::AbsTime created = zk::qal::AbsTime::Smallest;
  int32_t v1 = 0, v2 = 0, v3 = 0, v4 = 0;
  GetFileSignature(signaturePath, &created, &v1, &v2, &v3, &v4);
  const std::string section = SectionName(dictionary.dictionaryID);
  cacheIni->RemoveSection(section.c_str());
  cacheIni->PutString(section.c_str(), "Path", zk::qal::ANSIString(zk::qal::String(dictionary.libraryPath)).c_str(), 1);
  WriteDictionaryCacheEntry(cacheIni, section.c_str(), created, v1, v2, v3, v4);
}

void CcfxOrbClassMap::WriteClassItem(const ClassData& classData) {
  if (cacheIni == nullptr || classData.dictionary == nullptr) return;
  const std::string section = SectionName(classData.dictionary->dictionaryID);
  const cfxClassCacheEntry entry{classData.classGuid, classData.parentOrbClassID, classData.classObjectID};
  cacheIni->PutString(section.c_str(), cfxClassItemName(classData.orbClassID).c_str(),
                      cfxClassItemValue(entry).c_str(), 1);
}

HRESULT CcfxOrbClassMap::AddLibraryClasses(DictionaryData* dictionary, const cfxDataDictionary& data, bool changed,
                                           bool downgrade, bool writeItems, const char* signature) {
  try {
    for (size_t i = 0; data.classes != nullptr && data.classes[i] != nullptr; ++i) {
      const cfxDictionaryClass& record = *data.classes[i];
      if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(signature);
      auto classData = std::make_unique<ClassData>();
      classData->classGuid = *record.classID;
      classData->orbClassID = record.orbClassID;
      classData->parentOrbClassID = record.parent != nullptr ? record.parent->orbClassID : 0;
      classData->dictionary = dictionary;
      classData->dictionaryClass = &record;
      classData->changed = changed;
      dictionary->classes.push_back(classData.get());
      ClassData* raw = classData.release();
      classesById[raw->orbClassID] = raw;
      classesByGuid[raw->classGuid] = raw;
      CFX_TEST_POINT();
      if (downgrade) downgradeClasses.push_back(raw);
      if (writeItems) WriteClassItem(*raw);
    }
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(signature);
  }
  return S_OK;
}

HRESULT CcfxOrbClassMap::CacheDictionary(const cfxComponent2& component, bool recache) {
  if (cacheIni == nullptr) return E_FAIL;
  zk::qal::AbsTime created = zk::qal::AbsTime::Smallest;
  int32_t v1 = 0, v2 = 0, v3 = 0, v4 = 0;
  HRESULT hr = GetFileSignature(component.fileName, &created, &v1, &v2, &v3, &v4);
  if (FAILED(hr)) {
    TraceWithPath("failed to load dictionary in getting file signature %s", component.fileName);
    return hr;
  }
  std::unique_ptr<zk::qal::osdep::SharedLibrary> library;
  try {
    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    library = std::make_unique<zk::qal::osdep::SharedLibrary>(zk::qal::String(component.fileName), true);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigCache);
  }
  if (!library->isLoaded()) {
    TraceWithPath("CcfxOrbClassMap::CacheDictionary() - failed to load dictionary %s", component.fileName);
    return S_OK;
  }
  const cfxDataDictionary* data = nullptr;
  hr = GetLibraryDictionary(*library, kSigCache, &data);
  if (hr != S_OK) return FAILED(hr) ? hr : S_OK;

  // The dictionary is entered anew whole; a class that another dictionary holds
  // would leave one of the two without its record, so such a library is skipped.
  DropDictionary(component.id);
  if (!ClassesAreFree(*data)) {
    TraceWithPath("CcfxOrbClassMap::CacheDictionary() - %s lists a class another dictionary holds",
                  component.fileName);
    return S_OK;
  }
  DictionaryData* dictionary = nullptr;
  try {
    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    auto record = std::make_unique<DictionaryData>();
    record->dictionaryID = component.id;
    if (!CopyLibraryPath(record->libraryPath, component.fileName)) return S_OK;
    record->recached = recache;
    dictionary = record.get();
    dictionaries[component.id] = record.release();
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigCache);
  }
  dictionary->library = library.release();
  try {
    WriteSectionHead(*dictionary, component.fileName);
  } catch (const std::bad_alloc&) {
    DropDictionary(component.id);
    return cfxOutOfMemory(kSigCache);
  }
  hr = AddLibraryClasses(dictionary, *data, recache, false, true, kSigCache);
  if (FAILED(hr)) DropDictionary(component.id);
  return hr;
}

HRESULT CcfxOrbClassMap::CacheDictionaryEx(DictionaryData* source, bool writeCache, bool downgrade) {
  if (source == nullptr || source->library == nullptr) return E_FAIL;
  if (writeCache && cacheIni == nullptr) return E_FAIL;
  // The library passes to the new record; on every way that enters none it is
  // unloaded, and the source no longer marks it as loaded.
  std::unique_ptr<zk::qal::osdep::SharedLibrary> library(source->library);
  source->library = nullptr;
  const cfxDataDictionary* data = nullptr;
  HRESULT hr = GetLibraryDictionary(*library, kSigCacheEx, &data);
  if (hr != S_OK) return FAILED(hr) ? hr : S_OK;
  DropDictionary(source->dictionaryID);
  if (!ClassesAreFree(*data)) {
    TraceWithPath("CcfxOrbClassMap::CacheDictionaryEx() - %s lists a class another dictionary holds",
                  source->libraryPath);
    return S_OK;
  }
  DictionaryData* dictionary = nullptr;
  try {
    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    auto record = std::make_unique<DictionaryData>();
    record->dictionaryID = source->dictionaryID;
    std::wmemcpy(record->libraryPath, source->libraryPath, kMaxPath);
    dictionary = record.get();
    dictionaries[source->dictionaryID] = record.release();
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigCacheEx);
  }
  dictionary->library = library.release();
  source->library = dictionary->library;
  try {
    if (writeCache) WriteSectionHead(*dictionary, source->libraryPath);
  } catch (const std::bad_alloc&) {
    source->library = nullptr;
    DropDictionary(source->dictionaryID);
    return cfxOutOfMemory(kSigCacheEx);
  }
  hr = AddLibraryClasses(dictionary, *data, false, downgrade, writeCache, kSigCacheEx);
  if (FAILED(hr)) {
    source->library = nullptr;
    DropDictionary(source->dictionaryID);
  }
  return hr;
}

HRESULT CcfxOrbClassMap::UpdateClassEntry(int32_t orbClassID, int32_t classObjectID) {
  ClassData* classData = nullptr;
  const HRESULT hr = FindClassData(orbClassID, false, &classData);
  if (FAILED(hr)) return hr;
  classData->classObjectID = classObjectID;
  try {
    WriteClassItem(*classData);
    digestOwed = digestOwed || cacheIni != nullptr;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("HRESULT CcfxOrbClassMap::UpdateClassEntry(long int, long int)");
  }
  return S_OK;
}

HRESULT CcfxOrbClassMap::UpdateCacheChecksum() {
  if (offlineMode) return S_OK;
  if (cacheIni == nullptr) return E_FAIL;
  if (!ChecksumFileExists()) {
    uint8_t placeholder[16];
    std::memset(placeholder, '0', sizeof placeholder);
    WriteCacheChecksum(placeholder);
  }
  uint8_t* digest = nullptr;
  HRESULT hr = cacheIni->GetChecksum(&digest);
  cfxTestHook("config3InvalidChecksumSet");
  if (SUCCEEDED(hr) && digest != nullptr) {
    hr = WriteCacheChecksum(digest);
    if (SUCCEEDED(hr)) {
      cacheVouched = true;
      digestOwed = false;
    }
    cfxTestHook("config3ValidChecksumSet");
  } else if (SUCCEEDED(hr)) {
    hr = E_FAIL;
  }
  delete[] digest;
  return hr;
}

void CcfxOrbClassMap::ClearFragmentMarks() {
  // The storage's registrar is the process registrar for every storage that has one.
  if (registrar == nullptr) return;
  IcfxPharlapRegistrarEx* extension = nullptr;
  if (FAILED(registrar->QueryInterface(IID_IcfxPharlapRegistrarEx, reinterpret_cast<void**>(&extension))) ||
      extension == nullptr)
    return;
  extension->ResetFragmentFlags();
  extension->Release();
}
