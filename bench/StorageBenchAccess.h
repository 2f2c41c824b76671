#pragma once
// The storage's and the class map's inner state, reached the way the tests reach it,
// for benches that build a storage without opening one.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "datadictionary/cfxDataDictionary.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "objectdb/schema/OrbString.h"
#include "bench/OrbBenchSupport.h"

struct StorageTestAccess {
  static void Attach(CcfxOrbStorage& storage, COrbDatabaseBase* database) { storage.database.assign(database); }
  static CcfxOrbClassMap& Map(CcfxOrbStorage& storage) { return storage.classMap; }
  static CcfxChangeList* Pending(const CcfxOrbStorage& storage) { return storage.pendingChanges; }
  // Reads the records made since the GUID index last caught up into it.
  static void CatchUpGuidIndex(CcfxOrbStorage& storage) { storage.UpdateGuidIndex(); }
};

struct ClassMapTestAccess {
  // Enters the dictionary's classes as the cache would, its library at `path`.
  static void Fill(CcfxOrbClassMap& map, const cfxDataDictionary* core, const char* path) {
    auto* dictionary = new CcfxOrbClassMap::DictionaryData;
    dictionary->dictionaryID = *core->dictionaryID;
    const std::wstring wide(path, path + std::strlen(path));
    CcfxOrbClassMap::CopyLibraryPath(dictionary->libraryPath, wide.c_str());
    map.dictionaries[dictionary->dictionaryID] = dictionary;
    for (const cfxDictionaryClass* const* c = core->classes; *c != nullptr; ++c) {
      auto* data = new CcfxOrbClassMap::ClassData;
      data->classGuid = *(*c)->classID;
      data->orbClassID = (*c)->orbClassID;
      data->parentOrbClassID = (*c)->parent != nullptr ? (*c)->parent->orbClassID : 0;
      data->dictionary = dictionary;
      map.classesById[data->orbClassID] = data;
      map.classesByGuid[data->classGuid] = data;
      dictionary->classes.push_back(data);
    }
    map.BuildTree();
  }
};

namespace cfxbench {

// The database at `path` (made when missing) with the journalled commit.
inline TOrbSwizzler<COrbDatabaseBase> OpenBenchDatabase(const std::string& path) {
  TOrbSwizzler<COrbDatabaseBase> database(new COrbDatabaseBase);
  if (database->open(COrbString(path.c_str()), kOrbPermReadWrite, true) != 0) std::abort();
  database->setJournalling(true);
  return database;
}

// A storage over the database at `path`, whose class map knows the core dictionary
// (its library at `library`); `database` receives the database.
inline CcfxOrbStorage* OpenBenchStorage(const std::string& path, const char* library,
                                        TOrbSwizzler<COrbDatabaseBase>& database) {
  HRESULT hr = E_FAIL;
  auto* storage = new CcfxOrbStorage(hr);
  if (hr != S_OK) std::abort();
  ClassMapTestAccess::Fill(StorageTestAccess::Map(*storage), CoreDictionary(), library);
  database = OpenBenchDatabase(path);
  StorageTestAccess::Attach(*storage, database);
  return storage;
}

// A storage over a database file `name` of its own under the temporary folder
// (the core dictionary's library at `library`), made fresh and removed at the end;
// its pending changes are dropped unsent.
struct BenchStorage {
  BenchStorage(const char* name, const char* library) : path(TempPath(name)) {
    ::unlink(path.c_str());
    storage = OpenBenchStorage(path, library, database);
  }
  ~BenchStorage() {
    StorageTestAccess::Pending(*storage)->Clear();
    storage->Release();
    database.clear();
    ::unlink(path.c_str());
  }
  BenchStorage(const BenchStorage&) = delete;
  BenchStorage& operator=(const BenchStorage&) = delete;

  std::string path;
  TOrbSwizzler<COrbDatabaseBase> database;
  CcfxOrbStorage* storage = nullptr;
};

// Makes `n` objects of the core class `classID` in `storage`, committing every
// `batch`; appends their GUIDs to `guids`.
inline void CreateCommitted(CcfxOrbStorage& storage, int32_t classID, int32_t n, int32_t batch,
                            std::vector<GUID>& guids) {
  const GUID kind = CoreClassGuid(classID);
  for (int32_t i = 0; i < n; ++i) {
    IcfxObject* object = nullptr;
    if (storage.CreateInstance(kind, 1, &object) != S_OK) std::abort();
    GUID guid{};
    object->GetID(&guid);
    guids.push_back(guid);
    object->Release();
    if ((i + 1) % batch == 0 || i + 1 == n) {
      if (storage.CommitDatabase() != S_OK) std::abort();
      StorageTestAccess::Pending(storage)->Clear();
    }
  }
}

}  // namespace cfxbench
