/*
 * Puts class maps into chosen states by writing their containers and flags directly, so tests need
 * neither a cache file nor a full registrar. A dictionary record comes first, because each class
 * record points to its dictionary and is listed in it. The fill helpers build on those two steps,
 * from fixed classes or from a loaded dictionary. Mapped then asks the operating system whether a
 * library is really in the process, independently of what the map's records say.
 */
#pragma once
// Class maps filled the way the cache fills them, over the test dictionaries, and a
// registrar that knows only the core dictionary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "datadictionary/cfxDataDictionary.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/classmap/CcfxOrbClassMap.h"
#include "tests/source/Servers/In/Orb/classmap/RegistrarStubs.h"
#include "support/CcfIniMgr.h"

using Map = CcfxOrbClassMap;

// Enters records the way the cache fills the maps.
struct ClassMapTestAccess {
  static Map::DictionaryData* AddDictionary(Map& map, const GUID& id, const char* path) {
    auto* record = new Map::DictionaryData;
    record->dictionaryID = id;
    // Widens byte by byte, which is right for ASCII paths only.
    const std::wstring wide(path, path + std::strlen(path));
    EXPECT_TRUE(Map::CopyLibraryPath(record->libraryPath, wide.c_str()));
    // The ID must be new to this map: the assignment would replace an existing pointer without
    // deleting its record.
    map.dictionaries[id] = record;
    return record;
  }
  // Links the record in three places, by ID, by GUID and in its dictionary's list; lookups and
  // loading rely on all three agreeing. Both keys must be new to the map.
  static Map::ClassData* AddClass(Map& map, Map::DictionaryData* dictionary, const GUID& guid, int32_t id,
                                  int32_t parent) {
    auto* record = new Map::ClassData;
    record->classGuid = guid;
    record->orbClassID = id;
    record->parentOrbClassID = parent;
    // A value that can be told from the class ID: 5002 gets 50020.
    record->classObjectID = id * 10;
    record->dictionary = dictionary;
    map.classesById[id] = record;
    map.classesByGuid[guid] = record;
    dictionary->classes.push_back(record);
    return record;
  }
  // Enters the record in the downgraded map only, so lookups of registered dictionaries do not see
  // it.
  static void AddDowngrade(Map& map, const GUID& id, uint32_t previous, uint32_t current) {
    auto* record = new Map::DictionaryData;
    record->dictionaryID = id;
    record->previousSchemaVersion = previous;
    record->schemaVersion = current;
    map.downgradedDictionaries[id] = record;
  }
  static void SetMesrig(Map& map, bool boundary, bool changed) {
    map.mesrigBoundaryDowngrade = boundary;
    map.mesrigDictionaryChanged = changed;
  }
  static void ClearKnownNames(Map& map) { map.knownDictionaryNames.clear(); }
  // The downgrade class list: the map's classes with these IDs.
  static void SetDowngradeClasses(Map& map, const std::vector<int32_t>& ids) {
    map.downgradeClasses.clear();
    // at() throws for an ID the map lacks, so the classes have to be added first.
    for (int32_t id : ids) map.downgradeClasses.push_back(map.classesById.at(id));
  }
  static void OpenCache(Map& map, const std::string& path, bool offline = false) {
    // Replaces a cache opened earlier; deleting null is harmless on the first call.
    delete map.cacheIni;
    map.cacheIni = new CcfIniMgr(zk::qal::ANSIString(path.c_str()), false, nullptr, true, false);
    map.offlineMode = offline;
  }
  static std::wstring CachePath(const Map& map) { return map.cacheFilePath.c_str(); }
  // These accessors return references into the map, so they show later changes and must not
  // outlive it.
  static const Map::DictionaryMap& Registered(const Map& map) { return map.registeredDictionaries; }
  static const Map::DictionaryMap& Previous(const Map& map) { return map.previousDictionaries; }
  static const Map::DictionaryMap& Added(const Map& map) { return map.addedDictionaries; }
  static const Map::DictionaryMap& Removed(const Map& map) { return map.removedDictionaries; }
  static const Map::DictionaryMap& Upgraded(const Map& map) { return map.upgradedDictionaries; }
  static const Map::DictionaryMap& Downgraded(const Map& map) { return map.downgradedDictionaries; }
  static bool MesrigBoundary(const Map& map) { return map.mesrigBoundaryDowngrade; }
  static bool MesrigChanged(const Map& map) { return map.mesrigDictionaryChanged; }
  static CcfIniMgr* CacheIni(const Map& map) { return map.cacheIni; }
  static std::wstring DigestPath(const Map& map) { return map.checksumFilePath.c_str(); }
};

namespace cfxtest {

using Access = ClassMapTestAccess;

constexpr GUID kTestDictionary = {0x5e1d0001, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
// The last two bytes spell the class ID in hex digits: 0x50, 0x01 for class 5001.
constexpr GUID kClass1 = {0x5e1d0001, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x50, 0x01}};
constexpr GUID kClass2 = {0x5e1d0001, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x50, 0x02}};

// The whole number is kept in Data1, so different numbers give different GUIDs although the last
// byte repeats after 256: 5003 is 0x138B and ends in 0x8B.
inline GUID MakeGuid(uint32_t n) { return GUID{n, 0x7e57, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(n)}}; }

inline bool Mapped(const char* path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  // The kernel lists mapped files by resolved path, so symlinks are followed first. A missing file
  // makes realpath return null, and the path is then searched as given.
  char* resolved = realpath(path, nullptr);
  const std::string name = resolved != nullptr ? resolved : path;
  std::free(resolved);
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

// A map holding the test dictionary's two classes, its library at `path`.
inline Map::DictionaryData* FillTestDictionary(Map& map, const char* path) {
  Map::DictionaryData* dictionary = Access::AddDictionary(map, kTestDictionary, path);
  Access::AddClass(map, dictionary, kClass1, 5001, 0);
  // Class 5002 is a child of 5001, whose parent 0 marks it as a root.
  Access::AddClass(map, dictionary, kClass2, 5002, 5001);
  return dictionary;
}

// Enters a loaded dictionary's classes, its library at `path`, none with a class
// object yet.
inline Map::DictionaryData* FillLoadedDictionary(Map& map, const cfxDataDictionary* loaded, const char* path) {
  Map::DictionaryData* dictionary = Access::AddDictionary(map, *loaded->dictionaryID, path);
  // The library's class array ends with a null pointer.
  for (const cfxDictionaryClass* const* c = loaded->classes; *c != nullptr; ++c) {
    const int32_t parent = (*c)->parent != nullptr ? (*c)->parent->orbClassID : 0;
    // AddClass has filled in ten times the class ID, so the object ID is set back to 0.
    Access::AddClass(map, dictionary, *(*c)->classID, (*c)->orbClassID, parent)->classObjectID = 0;
  }
  return dictionary;
}

// Knows one component, under the core dictionary's GUID, with the given file.
class CoreRegistrar final : public RegistrarStubs {
   public:
    // Keeps the pointer without copying, so the string must outlive the registrar; null stands for
    // a component that is not registered.
    explicit CoreRegistrar(const wchar_t* file) : file_(file) {}
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    uint32_t AddRef() override { return ++refs; }
    // Only counts and never deletes, so the registrar can live on the stack and a test can read
    // refs afterwards.
    uint32_t Release() override { return --refs; }
    HRESULT GetComponent(cfxID id, cfxComponent2* record) override {
      if (std::memcmp(&id, &kCfxCoreDictionaryID, sizeof id) != 0 || file_ == nullptr) return CFX_E_NOTFOUND;
      *record = cfxComponent2{};
      record->id = id;
      // Hands out a duplicate of the name, and a failure to duplicate becomes the result of the
      // call.
      return cfxDuplicateString2(file_, &record->fileName);
    }
    HRESULT EnumComponents(uint32_t, IcfxEnumComponent**) override { return E_FAIL; }
    uint32_t refs = 1;

   private:
    const wchar_t* file_;
  };

}  // namespace cfxtest
