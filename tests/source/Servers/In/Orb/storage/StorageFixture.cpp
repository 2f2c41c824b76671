/*
 * Builds a fresh storage, class map and database file handle for a test, and takes them down with
 * a check for leaked object wrappers. SetUp loads the core dictionary once per program and then
 * hands over to MakeStorage, which fills the class map before it opens the file and attaches it.
 * Reopen runs the same teardown and build again over the same path. The record helpers go straight
 * to the engine's database, so the storage does not take part in what they add or read.
 */
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

#include <dlfcn.h>

#include <cstring>
#include <map>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbString.h"
#include "source/Common/cfxGuidText.h"
#include "tests/common/TestDir.h"
#include "tests/source/Servers/In/Orb/classmap/ClassMapFixture.h"

namespace cfxtest {
namespace {

// The core dictionary stays loaded for the whole program, so its engine classes are
// registered before any database opens.
const cfxDataDictionary* CoreDictionary() {
  // The initializer runs once and its result is kept, a null from a failed load included. The
  // handle is never closed, so pointers into the dictionary stay valid.
  static const cfxDataDictionary* dictionary = [] {
    void* handle = ::dlopen(CFX_DD_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return static_cast<const cfxDataDictionary*>(nullptr);
    auto entry = reinterpret_cast<cfxGetDictionaryFunction>(::dlsym(handle, "cfxGetDictionary"));
    void* out = nullptr;
    if (entry == nullptr || entry(&out) != S_OK) return static_cast<const cfxDataDictionary*>(nullptr);
    return static_cast<const cfxDataDictionary*>(out);
  }();
  return dictionary;
}

}  // namespace

// Walks the class array up to its null end. The dictionary must have loaded; an unknown ID fails
// the test and yields a zero GUID.
GUID CoreClassGuid(int32_t classID) {
  for (const cfxDictionaryClass* const* c = CoreDictionary()->classes; *c != nullptr; ++c)
    if ((*c)->orbClassID == classID) return *(*c)->classID;
  ADD_FAILURE() << "no core class " << classID;
  return GUID{};
}

void StorageTest::SetUp() {
  ASSERT_NE(CoreDictionary(), nullptr) << "the core dictionary does not load from " << CFX_DD_LIBRARY;
  path = TestDir() + "/storage.cfx";
  MakeStorage();
}

void StorageTest::MakeStorage() {
  HRESULT hr = E_FAIL;
  storage = new CcfxOrbStorage(hr);
  ASSERT_EQ(hr, S_OK);
  CcfxOrbClassMap& map = StorageTestAccess::Map(*storage);
  FillLoadedDictionary(map, CoreDictionary(), CFX_DD_LIBRARY);
  // A new map starts with no class objects recorded; Reopen puts back the IDs the earlier map had.
  for (CcfxOrbClassMap::ClassData* data : FillTestDictionary(map, CFX_TEST_DICTIONARY1)->classes)
    data->classObjectID = 0;
  const GUID missingDictionary = {0x5e1d0002, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
  auto* missing = ClassMapTestAccess::AddDictionary(map, missingDictionary, "/nonexistent/libmissing.so");
  ClassMapTestAccess::AddClass(map, missing, kMissingLibraryClass, 7001, 0)->classObjectID = 0;
  ASSERT_EQ(map.BuildTree(), S_OK);

  database.assign(new COrbDatabaseBase);
  ASSERT_EQ(database->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
  database->setJournalling(true);
  StorageTestAccess::Attach(*storage, database);
}

void StorageTest::TearDown() {
  // SetUp stops before MakeStorage when the dictionary does not load, which leaves nothing to take
  // down.
  if (storage == nullptr) return;
  // The pending list holds the objects it records, and the storage those whose removal
  // is pending; besides them no wrapper may be alive.
  StorageTestAccess::Pending(*storage)->Clear();
  EXPECT_EQ(StorageTestAccess::Outbound(*storage), StorageTestAccess::Removed(*storage))
      << "object wrappers still alive";
  // The storage goes first, while the fixture's own reference still keeps the database object
  // alive.
  storage->Release();
  storage = nullptr;
  database.clear();
}

void StorageTest::Reopen() {
  // The IDs are copied out as plain numbers because the class data belongs to the map that goes
  // away with the old storage. Nothing is committed here.
  std::map<int32_t, int32_t> classObjects;
  CcfxOrbClassMap::ClassIdMap classes;
  StorageTestAccess::Map(*storage).GetClassesByID(classes);
  for (auto& [id, data] : classes) classObjects[id] = data->classObjectID;
  TearDown();
  MakeStorage();
  StorageTestAccess::Map(*storage).GetClassesByID(classes);
  for (auto& [id, data] : classes) data->classObjectID = classObjects[id];
}

TOrbSwizzler<COrbPersistBase> StorageTest::AddRecord(int32_t classID, GUID* guid) {
  TOrbSwizzler<COrbPersistBase> record;
  COrbPersistBase::GetByClassID(record, classID, nullptr);
  GUID identifier{};
  EXPECT_EQ(cfxCreateGuid(&identifier), S_OK);
  EOrbGuid value;
  std::memcpy(value.fBytes, &identifier, sizeof value.fBytes);
  record->setValue(CcfxOrbStorage::kIdentifierTag, kOrbGuidType, &value);
  database->addObject(record, true, nullptr);
  if (guid != nullptr) *guid = identifier;
  return record;
}

void StorageTest::SetDependencies(COrbPersistBase* record, const std::vector<int32_t>& ids) {
  EOrbBlob blob;
  blob.createBlob(ids.data(), static_cast<int32_t>(ids.size() * sizeof(int32_t)));
  // For a blob the engine takes the address of a pointer to it, hence the extra variable. Three
  // IDs make a blob of 12 bytes.
  const EOrbBlob* slot = &blob;
  ASSERT_TRUE(record->setValue(kDependenciesTag, kOrbBlobType, &slot));
}

void StorageTest::Commit() { ASSERT_TRUE(database->commit(0, true)); }

TOrbSwizzler<COrbPersistBase> StorageTest::RecordByID(int32_t id) {
  COrbSwizzler found;
  COrbPersistBase::FindByID(found, database, kConfiguredID, id, true, 0);
  // The typed reference is made before the local one lets go, so the record stays held throughout.
  return TOrbSwizzler<COrbPersistBase>(static_cast<COrbPersistBase*>(found.getObject()));
}

int32_t StorageTest::CountOf(int32_t classID) { return database->getObjectCount(classID, false); }

}  // namespace cfxtest
