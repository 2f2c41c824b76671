/*
 * Creates, opens and reads back real database files for tests of the storage's open. A registrar
 * supplies the dictionary version, the file's path and, if asked, a cache size; the storage gets
 * it by address, so it must stay alive while the storage uses it. A test usually makes a file,
 * opens it again and reduces its contents to maps that can be compared with an earlier state.
 * Storages are returned to the caller, who releases them, and a failed open gives null.
 */
#include "tests/source/Servers/In/Orb/storage/OpenFixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "objectdb/commit/OrbJournalState.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/schema/OrbGuid.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/objects/CcfxOrbDictionary.h"
#include "tests/common/TestDir.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace cfxtest {

namespace fs = std::filesystem;

namespace {

constexpr int32_t kDeviceClassID = 42;
constexpr int32_t kDictionaryClassID = 21;

using Record = TOrbSwizzler<COrbPersistBase>;

std::string Text(const GUID& id) { return GuidText(id); }

// Visits the records the iterator selects for one class number, or nothing if there are none. The
// visitor gets a bare pointer that the loop's swizzler holds only for that step, so it must copy
// what it wants to keep.
template <class Visit>
void ForEachRecord(COrbDatabaseBase* db, int32_t classID, Visit visit) {
  const COrbSelect select(classID, false, static_cast<COrbKey*>(nullptr), static_cast<const COrbOrder*>(nullptr));
  TOrbSwizzler<COrbIteratorBase> walk;
  db->getIterator(walk, select, true, -1, true);
  Record record;
  walk->currentObject(record);
  while (record) {
    visit(record.getObject());
    walk->nextObject(record);
  }
}

}  // namespace

// Replaces each file's bytes with the name of the known content they equal, so a failed comparison
// prints short labels instead of whole files. Unknown content shows its size; if several names
// have the same bytes, the last one visited wins.
Tree Labelled(const Tree& tree, const Tree& names) {
  Tree labelled;
  for (const auto& [file, bytes] : tree) {
    std::string label = std::to_string(bytes.size()) + " bytes";
    for (const auto& [name, known] : names)
      if (known == bytes) label = name;
    labelled[file] = label;
  }
  return labelled;
}

// The registrar's second interface, answering only the cache size.
class OpenRegistrar::Sized final : public RegistrarStubsOf<IcfxRegistrar2> {
 public:
  explicit Sized(uint32_t bytes) : bytes(bytes) {}
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are fixed because the owning OpenRegistrar deletes this object; a release never
  // does.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT GetCacheSize(uint32_t* out) override {
    *out = bytes;
    return S_OK;
  }
  HRESULT SetCacheSize(uint32_t) override { return E_FAIL; }
  HRESULT Reserved15() override { return E_FAIL; }
  HRESULT Reserved16() override { return E_FAIL; }
  HRESULT Reserved17() override { return E_FAIL; }
  HRESULT Reserved18() override { return E_FAIL; }
  HRESULT GetComponent(cfxID, cfxComponent2*) override { return E_FAIL; }
  HRESULT EnumComponents(uint32_t, IcfxEnumComponent**) override { return E_FAIL; }

 private:
  uint32_t bytes;
};

// A cache size of 0 means no second interface: the request for it then goes to the base class like
// any other.
OpenRegistrar::OpenRegistrar(uint32_t version, uint32_t cacheSize)
    : sized(cacheSize != 0 ? new Sized(cacheSize) : nullptr) {
  Add(kCfxCoreDictionaryID, CFX_DD_LIBRARY, version);
}

OpenRegistrar::~OpenRegistrar() { delete sized; }

HRESULT OpenRegistrar::QueryInterface(REFIID iid, void** out) {
  if (sized != nullptr && std::memcmp(&iid, &IID_IcfxRegistrar2, sizeof iid) == 0) {
    *out = static_cast<IcfxRegistrar2*>(sized);
    return S_OK;
  }
  return TestRegistrar::QueryInterface(iid, out);
}

// The same path that MakeDatabase passes by name, so an open without a storage name finds the file
// made there.
HRESULT OpenRegistrar::GetConfigFile(wchar_t** path) {
  *path = cfxCopyString(WideText(DatabasePath()).c_str());
  return *path == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Runs the open only and leaves the initialisation unfinished, so a test can look at or be killed
// in that window. The result goes to hr, for tests that expect a failure.
CcfxOrbStorage* OpenStorage(OpenRegistrar& registrar, HRESULT& hr, uint32_t flags, uint32_t mode,
                            const wchar_t* name) {
  fs::create_directories(DataDirectory());
  HRESULT made = E_FAIL;
  auto* storage = new CcfxOrbStorage(made);
  EXPECT_EQ(made, S_OK);
  storage->SetRegistrar(&registrar);
  cfxStartupOptions options{};
  options.size = kCfxStartupOptionsSize;
  // The name flag is set only together with a name; without one the path is left to the registrar.
  options.flags = flags | (name != nullptr ? CFX_STARTUP_NAME : 0);
  options.storageName = const_cast<wchar_t*>(name);
  options.mode = mode;
  hr = storage->Open2(&options, 0);
  if (FAILED(hr)) {
    storage->Release();
    return nullptr;
  }
  return storage;
}

// Failures are recorded as test failures but do not stop the caller, who must check for null.
CcfxOrbStorage* OpenDefault(OpenRegistrar& registrar) {
  HRESULT hr = E_FAIL;
  CcfxOrbStorage* storage = OpenStorage(registrar, hr);
  EXPECT_EQ(hr, S_OK);
  if (storage != nullptr) {
    EXPECT_EQ(storage->EndInitialization(nullptr), S_OK);
  }
  return storage;
}

// A crash inside the initialisation can leave both the marker and a journal that is not idle. The
// first open must then fail, moving the journal to ".prev" and keeping the marker, and the second
// one succeeds. In any other state a single open is enough.
CcfxOrbStorage* OpenAfterCrash(OpenRegistrar& registrar) {
  const std::string journal = DatabasePath() + ".jnl";
  const std::string marker = DataDirectory() + "config3.cfx.init";
  // The order matters: file_size throws for a file that does not exist.
  if (fs::exists(marker) && fs::exists(journal) && fs::file_size(journal) > 0 &&
      !OrbJournalIsIdle(journal)) {
    HRESULT hr = S_OK;
    EXPECT_EQ(OpenStorage(registrar, hr), nullptr);
    EXPECT_EQ(hr, CFX_E_DATABASE);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE(fs::exists(journal + ".prev"));
    EXPECT_TRUE(fs::exists(marker));
  }
  return OpenDefault(registrar);
}

FileState ReadState(CcfxOrbStorage* storage) {
  FileState state;
  COrbDatabaseBase* db = storage->GetDatabase();
  // Collected during the walk and looked up after it, so no lookup runs while the iterator is in
  // use.
  std::vector<GUID> guids;
  ForEachRecord(db, kDeviceClassID, [&](COrbPersistBase* record) {
    // Class objects are found by the same walk but are not objects a test added.
    if ((record->getFlags() & CcfxOrbStorage::kClassObjectFlag) != 0) return;
    EOrbGuid id;
    uint32_t group = 0;
    EXPECT_TRUE(record->getValue(CcfxOrbStorage::kIdentifierTag, kOrbGuidType, &id));
    EXPECT_TRUE(record->getValue(kGroupTag, kOrbULongType, &group));
    GUID guid;
    std::memcpy(&guid, id.fBytes, sizeof guid);
    guids.push_back(guid);
    state.objects[Text(guid)] = group;
  });
  ForEachRecord(db, kDictionaryClassID, [&](COrbPersistBase* record) {
    EOrbGuid id;
    uint32_t first = 0, second = 0;
    record->getValue(CcfxOrbStorage::kIdentifierTag, kOrbGuidType, &id);
    record->getValue(kOrbMetaDataSchemaVersionTag, kOrbULongType, &first);
    record->getValue(kOrbDataSchemaVersionTag, kOrbULongType, &second);
    GUID guid;
    std::memcpy(&guid, id.fBytes, sizeof guid);
    state.dictionaries[Text(guid)] = {first, second};
  });
  // The walk and the lookup by GUID are two ways to the same records; one record the lookup misses
  // is enough to clear the flag.
  for (const GUID& guid : guids) {
    CcfxOrbStorage::Record found;
    if (storage->FindObjectRecordByGuid(guid, found) != S_OK || !found) state.lookupsAgree = false;
  }
  return state;
}

// Groups count up from first: six objects from 100 get 100 to 105. One commit at the end covers
// them all, along with changes still pending from before, and it happens even for a count of 0.
void AddObjects(CcfxOrbStorage* storage, int count, uint32_t first) {
  COrbDatabaseBase* db = storage->GetDatabase();
  for (int i = 0; i < count; ++i) {
    Record record;
    COrbPersistBase::GetByClassID(record, kDeviceClassID, nullptr);
    GUID guid{};
    ASSERT_EQ(cfxCreateGuid(&guid), S_OK);
    EOrbGuid value;
    std::memcpy(value.fBytes, &guid, sizeof value.fBytes);
    const uint32_t group = first + static_cast<uint32_t>(i);
    ASSERT_TRUE(record->setValue(CcfxOrbStorage::kIdentifierTag, kOrbGuidType, &value));
    ASSERT_TRUE(record->setValue(kGroupTag, kOrbULongType, &group));
    db->addObject(record, true, nullptr);
  }
  ASSERT_TRUE(db->commit(0, true));
}

// Without commit the new values stay pending. The crash test's child uses this to have the
// following AddObjects commit changed and added objects together.
void SetAllGroups(CcfxOrbStorage* storage, uint32_t value, bool commit) {
  COrbDatabaseBase* db = storage->GetDatabase();
  ForEachRecord(db, kDeviceClassID, [&](COrbPersistBase* record) {
    ASSERT_TRUE(record->setValue(kGroupTag, kOrbULongType, &value));
  });
  if (commit) {
    ASSERT_TRUE(db->commit(0, true));
  }
}

void ExpectDowngradeInfo(CcfxOrbStorage* storage, const GUID& dictionary, uint32_t from, uint32_t to) {
  // Room for two although one is expected, so an unexpected second downgrade can show in the
  // count.
  _cfxStorageDowngrade records[2]{};
  uint32_t count = 0;
  EXPECT_EQ(storage->GetDowngradeInfo(2, records, &count), S_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::memcmp(&records[0].dictionaryID, &dictionary, sizeof dictionary), 0);
  EXPECT_EQ(records[0].oldSchemaVersion, from);
  EXPECT_EQ(records[0].newSchemaVersion, to);
}

std::string MakeDatabase(int count) {
  fs::create_directories(DataDirectory());
  OpenRegistrar registrar(1);
  HRESULT hr = E_FAIL;
  auto* storage = new CcfxOrbStorage(hr);
  EXPECT_EQ(hr, S_OK);
  storage->SetRegistrar(&registrar);
  // Kept in a variable because the options hold only a pointer into it, which must be valid during
  // Create.
  const std::wstring path = WideText(DatabasePath());
  cfxStartupOptions options{};
  options.size = kCfxStartupOptionsSize;
  options.flags = CFX_STARTUP_NAME;
  options.storageName = const_cast<wchar_t*>(path.c_str());
  EXPECT_EQ(storage->Create(&options), S_OK);
  if (storage->GetDatabase() != nullptr) AddObjects(storage, count, 100);
  // Released before the file is read, so the returned bytes are those of a closed database.
  storage->Release();
  return ReadFile(DatabasePath());
}

}  // namespace cfxtest
