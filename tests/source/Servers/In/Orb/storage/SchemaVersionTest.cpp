// The file's schema version and dictionary records: version arithmetic over the
// registered and recorded dictionaries, the records written for each kind of change,
// the upgrade records' buffer protocol and the engine's missing-class callback.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "objectdb/database/OrbEnvironment.h"
#include "objectdb/schema/OrbString.h"
#include "source/Servers/In/Orb/objects/CcfxOrbDictionary.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace cfxtest {
namespace {

using SchemaInfo = CcfxOrbStorage::SchemaInfo;

// The number goes into both the first field and the last byte, so different numbers give different
// GUIDs: Dictionary(2) starts with 0xd1c70002 and ends in the byte 2.
GUID Dictionary(uint8_t n) { return GUID{0xd1c70000u + n, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, n}}; }
// The file's first four bytes, big-endian: its schema version.
uint32_t FileVersion(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  // A missing or short file answers 0xFFFFFFFF, which no case expects as a version, so a failed
  // read shows up as a mismatch.
  if (file == nullptr) return 0xFFFFFFFF;
  uint8_t bytes[4] = {};
  const size_t got = std::fread(bytes, 1, 4, file);
  std::fclose(file);
  if (got != 4) return 0xFFFFFFFF;
  // Each byte is widened before its shift. A top byte of 0x80, as in the version 0x80000001, would
  // otherwise reach the sign bit of an int.
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

// The expected form of one _cfxStorageUpgrade, naming its dictionary by number. It serves both
// directions: in a downgrade such as {2, 5, 3} the new version is the lower one.
struct Upgrade {
  uint8_t dictionary;
  uint32_t oldVersion;
  uint32_t newVersion;
};

struct VersionCase {
  const char* name;
  std::vector<std::pair<uint8_t, uint32_t>> recorded;    // dictionary, version in the file
  std::vector<std::pair<uint8_t, uint32_t>> registered;  // dictionary, registered version
  // The version handed to the comparison as the file's current one. The fields below it are what
  // the comparison must answer.
  uint32_t fileVersion;
  uint32_t newVersion;
  std::vector<Upgrade> upgraded;
  std::vector<Upgrade> downgraded;
  std::vector<uint8_t> added;
  std::vector<uint8_t> removed;
};

// Builds a list in CfxGuidLess order whatever order the case names its dictionaries in, with the
// same number as first and second version of each entry.
CcfxOrbStorage::SchemaList List(const std::vector<std::pair<uint8_t, uint32_t>>& entries) {
  std::vector<SchemaInfo> sorted;
  for (auto [n, v] : entries) sorted.push_back(SchemaInfo{Dictionary(n), v, v});
  std::sort(sorted.begin(), sorted.end(),
            [](const SchemaInfo& a, const SchemaInfo& b) { return CfxGuidLess()(a.id, b.id); });
  CcfxOrbStorage::SchemaList list;
  for (const SchemaInfo& info : sorted) list.push_back(info);
  return list;
}

void ExpectChanges(const CcfxOrbStorage::UpgradeList& got, const std::vector<Upgrade>& want, const char* what) {
  // The size assertion returns from this helper on a mismatch, so the loop cannot index past the
  // shorter list. It does not end the calling test. Entries are compared position by position, so
  // their order counts.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(SameGuid(got[i].dictionaryID, Dictionary(want[i].dictionary))) << what << " " << i;
    EXPECT_EQ(got[i].oldSchemaVersion, want[i].oldVersion) << what << " " << i;
    EXPECT_EQ(got[i].newSchemaVersion, want[i].newVersion) << what << " " << i;
  }
}

// Checks which dictionaries are listed and in what order; their versions are not compared.
void ExpectIds(const CcfxOrbStorage::SchemaList& got, const std::vector<uint8_t>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(SameGuid(got[i].id, Dictionary(want[i]))) << what << " " << i;
}

// Each case runs the comparison, makes its version the file's and checks the file's
// header word after a commit.
TEST_F(StorageTest, SchemaVersionFollowsRecordedRegisteredAndFileVersions) {
  // The expected version is the highest of the file's, the recorded and the registered versions,
  // plus one if any dictionary is upgraded. In "mixed" the highest is the file's 6 and dictionary
  // 1 goes from 2 to 4, giving 7; in "downgrade" the recorded 5 beats the file's 4 and nothing is
  // added.
  const VersionCase cases[] = {
      {"new file", {}, {{1, 4}, {2, 2}}, 3, 4, {}, {}, {1, 2}, {}},
      {"new file, default above every dictionary", {}, {{1, 2}}, 9, 9, {}, {}, {1}, {}},
      {"upgrade below the file version", {{1, 3}}, {{1, 5}}, 7, 8, {{1, 3, 5}}, {}, {}, {}},
      {"upgrade above the file version", {{1, 3}}, {{1, 9}}, 7, 10, {{1, 3, 9}}, {}, {}, {}},
      {"upgrade equal to the file version", {{1, 3}}, {{1, 7}}, 7, 8, {{1, 3, 7}}, {}, {}, {}},
      {"downgrade", {{1, 5}}, {{1, 3}}, 4, 5, {}, {{1, 5, 3}}, {}, {}},
      {"downgrade under a higher file version", {{1, 5}}, {{1, 3}}, 8, 8, {}, {{1, 5, 3}}, {}, {}},
      {"nothing changed", {{1, 6}, {2, 2}}, {{1, 6}, {2, 2}}, 4, 6, {}, {}, {}, {}},
      {"removed dictionary still counts", {{1, 6}, {2, 11}}, {{1, 6}}, 4, 11, {}, {}, {}, {2}},
      {"mixed", {{1, 2}, {2, 5}, {3, 1}}, {{1, 4}, {2, 3}, {4, 1}}, 6, 7, {{1, 2, 4}}, {{2, 5, 3}}, {4}, {3}},
      {"versions compared unsigned", {{1, 1}}, {{1, 0x80000000u}}, 2, 0x80000001u, {{1, 1, 0x80000000u}}, {}, {}, {}},
  };
  // Each case changes the default format, which outlives the database it opens, so the value found
  // here is put back at the end of each case.
  const uint32_t defaultFormat = COrbEnvironment::FEnvironment->getUserFormat(nullptr);
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.name);
    CcfxOrbStorage::SchemaList added, removed;
    CcfxOrbStorage::UpgradeList upgraded, downgraded;
    // A start value no case expects, so a comparison that leaves the version unwritten fails.
    uint32_t newVersion = 0xDEAD;
    ASSERT_EQ(CcfxOrbStorage::CollectSchemaChanges(List(c.recorded), List(c.registered), c.fileVersion, added,
                                                   removed, upgraded, downgraded, newVersion),
              S_OK);
    EXPECT_EQ(newVersion, c.newVersion);
    ExpectChanges(upgraded, c.upgraded, "upgraded");
    ExpectChanges(downgraded, c.downgraded, "downgraded");
    ExpectIds(added, c.added, "added");
    ExpectIds(removed, c.removed, "removed");

    // The storage opens its database under the new version; the next commit writes it.
    const std::string file = path + ".version";
    TOrbSwizzler<COrbDatabaseBase> db;
    COrbDatabaseBase::GetDBByType(db, kOrbDBTypeFile, 0, 0);
    // Both the default and this database's own format are set before the open that creates the
    // file.
    CcfxOrbStorage::SetDefaultUserFormat(newVersion);
    db->setUserFormat(newVersion);
    ASSERT_EQ(db->open(COrbString(file.c_str()), kOrbPermReadWrite, true), 0);
    CcfxOrbStorage::SchemaList records;
    // The registered dictionaries are all applied as added ones, which gives the new file records
    // to commit.
    for (const auto& [n, v] : c.registered) records.push_back(SchemaInfo{Dictionary(n), v, v});
    ASSERT_EQ(storage->ApplySchemaChanges(records, {}, {}, {}, db), S_OK);
    // The header is read with plain file calls, outside the engine, so the database is closed
    // first.
    db->close(false);
    EXPECT_EQ(FileVersion(file), c.newVersion);
    // The cases share one file name. A file left behind would give the next case a database that
    // already has a version.
    std::remove(file.c_str());
    CcfxOrbStorage::SetDefaultUserFormat(defaultFormat);
  }
}

TEST_F(StorageTest, DictionaryRecordsFollowAddUpgradeAndDowngrade) {
  CcfxOrbClassMap::ClassData* testClass = nullptr;
  ASSERT_EQ(StorageTestAccess::Map(*storage).FindClassData(kTestClass, false, &testClass), S_OK);
  // The upgraded dictionary is one the class map holds, taken from a test class; the other two are
  // made-up IDs.
  const GUID upgradedId = testClass->dictionary->dictionaryID;
  const GUID downgradedId = Dictionary(7), removedId = Dictionary(8);

  // Reads the records from the database at each call. The check inside is an EXPECT because a
  // fatal assertion cannot be used in a function that returns a value.
  auto records = [&] {
    CcfxOrbStorage::SchemaList active;
    EXPECT_EQ(storage->CollectActiveSchemas(database, active), S_OK);
    return active;
  };
  // The pointer leads into the list passed in, so it is good only until that list is assigned
  // again; null means there is no record for the dictionary.
  auto find = [&](const CcfxOrbStorage::SchemaList& list, const GUID& id) -> const SchemaInfo* {
    for (const SchemaInfo& info : list)
      if (SameGuid(info.id, id)) return &info;
    return nullptr;
  };

  CcfxOrbStorage::SchemaList added, none;
  added.push_back(SchemaInfo{upgradedId, 2, 2});
  added.push_back(SchemaInfo{downgradedId, 6, 6});
  added.push_back(SchemaInfo{removedId, 1, 1});
  ASSERT_EQ(storage->ApplySchemaChanges(added, none, {}, {}, database), S_OK);
  auto after = records();
  ASSERT_EQ(after.size(), 3u);
  ASSERT_NE(find(after, upgradedId), nullptr);
  EXPECT_EQ(find(after, upgradedId)->firstVersion, 2u);
  EXPECT_EQ(find(after, downgradedId)->secondVersion, 6u);

  CcfxOrbStorage::UpgradeList upgraded, downgraded;
  upgraded.push_back(_cfxStorageUpgrade{upgradedId, 2, 5});
  downgraded.push_back(_cfxStorageUpgrade{downgradedId, 6, 4});
  CcfxOrbStorage::SchemaList removed;
  removed.push_back(SchemaInfo{removedId, 1, 1});
  ASSERT_EQ(storage->ApplySchemaChanges(none, removed, upgraded, downgraded, database), S_OK);
  // No commit is made here before reopening, so the records read next are those ApplySchemaChanges
  // made durable itself.
  Reopen();
  after = records();
  ASSERT_EQ(after.size(), 3u) << "one record per dictionary, the removed one's kept";
  // Both versions of a changed record take the new number: 2 becomes 5 here, and the downgraded 6
  // becomes 4.
  EXPECT_EQ(find(after, upgradedId)->firstVersion, 5u);
  EXPECT_EQ(find(after, upgradedId)->secondVersion, 5u);
  EXPECT_EQ(find(after, downgradedId)->firstVersion, 4u);
  EXPECT_EQ(find(after, downgradedId)->secondVersion, 4u);
  EXPECT_EQ(find(after, removedId)->firstVersion, 1u);
}

TEST_F(StorageTest, ApplyingAnUpgradeMarksTheDictionarysClassesChanged) {
  CcfxOrbClassMap::ClassData* testClass = nullptr;
  ASSERT_EQ(StorageTestAccess::Map(*storage).FindClassData(kTestClass, false, &testClass), S_OK);
  const GUID id = testClass->dictionary->dictionaryID;
  CcfxOrbStorage::SchemaList added, none;
  added.push_back(SchemaInfo{id, 1, 1});
  ASSERT_EQ(storage->ApplySchemaChanges(added, none, {}, {}, database), S_OK);
  EXPECT_FALSE(testClass->changed) << "an added dictionary has no old class objects";
  CcfxOrbStorage::UpgradeList upgraded;
  upgraded.push_back(_cfxStorageUpgrade{id, 1, 2});
  ASSERT_EQ(storage->ApplySchemaChanges(none, none, upgraded, {}, database), S_OK);
  // The mark covers the whole dictionary, not just the class used to find it. It is this flag that
  // makes a later GetClass replace the class object.
  for (CcfxOrbClassMap::ClassData* data : testClass->dictionary->classes) EXPECT_TRUE(data->changed);
}

TEST_F(StorageTest, UpgradeInfoFollowsTheBufferProtocol) {
  const _cfxStorageUpgrade records[2] = {{Dictionary(1), 1, 2}, {Dictionary(2), 3, 4}};
  ASSERT_EQ(storage->SetUpgradeInfo(2, records), S_OK);
  struct Row {
    uint32_t capacity;
    // Whether a real pointer is passed for the buffer and for the count; false passes null.
    bool buffer, count;
    HRESULT hr;
    // The count after the call. It starts at 99, so 99 means it was not written, while a buffer
    // that is too small still learns that 2 entries are needed.
    uint32_t written;
  } rows[] = {
      {0, true, true, S_FALSE, 2}, {1, true, true, S_FALSE, 2}, {2, true, true, S_OK, 2},
      {5, true, true, S_OK, 2},    {2, false, true, E_POINTER, 99}, {2, true, false, E_POINTER, 99},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.capacity);
    // Sized for the largest capacity in the table and zeroed, so that a partial copy would show in
    // the first entry.
    _cfxStorageUpgrade out[5] = {};
    uint32_t count = 99;
    EXPECT_EQ(storage->GetUpgradeInfo(row.capacity, row.buffer ? out : nullptr, row.count ? &count : nullptr),
              row.hr);
    EXPECT_EQ(count, row.written);
    if (row.hr == S_OK) {
      EXPECT_EQ(std::memcmp(out, records, sizeof records), 0);
    } else if (row.hr == S_FALSE) {
      EXPECT_EQ(out[0].newSchemaVersion, 0u) << "nothing copied";
    }
  }
  // Setting zero records drops the two from before. A capacity of 0, too small in the first row,
  // is now enough and answers S_OK.
  ASSERT_EQ(storage->SetUpgradeInfo(0, nullptr), S_OK);
  uint32_t count = 99;
  _cfxStorageUpgrade out[1];
  EXPECT_EQ(storage->GetUpgradeInfo(0, out, &count), S_OK);
  EXPECT_EQ(count, 0u);
}

TEST_F(StorageTest, EnvironmentNotifyAnswersZeroUnlessAMetaClassWasLoaded) {
  // The storage travels as the last argument because the callback is called without an object. An
  // answer of 0 means that no class was loaded.
  EXPECT_EQ(CcfxOrbStorage::OnEnvironmentNotify(0x1234, nullptr, kDeviceID, storage), 0) << "unhandled code";
  EXPECT_EQ(CcfxOrbStorage::OnEnvironmentNotify(CcfxOrbStorage::kNotifyMissingMetaClass, nullptr, 999999, storage), 0)
      << "class unknown to the class map";
  EXPECT_EQ(CcfxOrbStorage::OnEnvironmentNotify(CcfxOrbStorage::kNotifyMissingMetaClass, nullptr, kDeviceID, storage),
            1)
      << "a core class whose meta class is registered";
}

}  // namespace
}  // namespace cfxtest
