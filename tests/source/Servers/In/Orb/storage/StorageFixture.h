#pragma once
// A storage over a real database file with a class map that knows the core
// dictionary (its library loaded for the whole program, as the storage loads it), the
// test dictionary's two classes (no engine classes behind them) and one class whose
// library does not exist. Opening a storage is not needed here: the fixture attaches
// the database and fills the class map through StorageTestAccess.
//
// Every test ends by checking that no object wrapper is still alive but those the
// storage itself holds: each handed-out object was released exactly once.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/schema/OrbPersist.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "tests/source/Servers/In/Orb/storage/SameGuid.h"

// The storage's inner state, for the tests only.
struct StorageTestAccess {
  static void Attach(CcfxOrbStorage& storage, COrbDatabaseBase* database) { storage.database.assign(database); }
  static CcfxOrbClassMap& Map(CcfxOrbStorage& storage) { return storage.classMap; }
  // Under the lock: an events thread may let go of delivered objects meanwhile.
  static size_t Outbound(const CcfxOrbStorage& storage) {
    CcfxOrbLock lock;
    return storage.outboundObjects.size();
  }
  static size_t Removed(const CcfxOrbStorage& storage) {
    CcfxOrbLock lock;
    return storage.removedObjects.size();
  }
  static size_t Cached(const CcfxOrbStorage& storage) { return storage.guidToId.size(); }
  static size_t Requested(const CcfxOrbStorage& storage) { return storage.requestedIds.size(); }
  static CcfxChangeList* Pending(const CcfxOrbStorage& storage) { return storage.pendingChanges; }
  static size_t ReservedBytes(const CcfxOrbStorage& storage) { return storage.blockReserve->KeptBytes(); }
  static uint32_t OpsSinceCommit(const CcfxOrbStorage& storage) { return storage.opsSinceCommit; }
  static void SetCommitBatchLimit(CcfxOrbStorage& storage, uint32_t limit) { storage.commitBatchLimit = limit; }
  static void SetValidateStructure(CcfxOrbStorage& storage, uint32_t on) { storage.validateStructure = on; }
  static HRESULT RestoreAbandonedRemovals(CcfxOrbStorage& storage) { return storage.RestoreAbandonedRemovals(); }
  static const std::map<cfxID, int32_t, CfxGuidLess>& GuidCache(const CcfxOrbStorage& storage) {
    return storage.guidToId;
  }
  static const std::map<cfxID, CcfxOrbClass*, CfxGuidLess>& ClassCache(const CcfxOrbStorage& storage) {
    return storage.classCache;
  }
  static void DropClassCache(CcfxOrbStorage& storage) { storage.ReleaseClassCache(); }
  static void ForgetIdCaches(CcfxOrbStorage& storage) {
    storage.idToGuid.clear();
    storage.guidToId.clear();
  }
  // What the downgrade's unload does to the ID caches, without unloading.
  static void ForgetObjectIDs(CcfxOrbStorage& storage) {
    storage.idToGuid.clear();
    storage.guidToId.clear();
  }
  static void SetDowngradeInfo(CcfxOrbStorage& storage, const std::vector<_cfxStorageDowngrade>& records) {
    storage.downgradeInfo.clear();
    for (const _cfxStorageDowngrade& record : records) storage.downgradeInfo.push_back(record);
  }
};

namespace cfxtest {

// Core classes the tests use.
constexpr int32_t kConfiguredID = 20;
constexpr int32_t kDisplayedID = 24;
constexpr int32_t kDeviceID = 42;
constexpr int32_t kPCIBusID = 56;
constexpr int32_t kMeasurementID = 66;  // Data, then Displayed: no expert bindings on its chain
// Attributes of the core classes.
constexpr uint32_t kGroupTag = 0x58C00002;        // u32 of class 20, default 1
constexpr uint32_t kIsVisibleTag = 0x5AC00009;    // i32 of class 24
constexpr uint32_t kDependenciesTag = 0xE2C0C005; // reference array of class 20
constexpr uint32_t kBusTag = 0x20C00012;          // reference of class 42
// A class of the test dictionary (no engine class), and one whose library is missing.
constexpr GUID kTestClass = {0x5e1d0001, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x50, 0x01}};
constexpr GUID kMissingLibraryClass = {0x5e1d0002, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x70, 0x01}};
constexpr GUID kUnknownClass = {0x0bad0bad, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x99}};

// The class GUID the core dictionary gives a class ID.
GUID CoreClassGuid(int32_t classID);

// The storage's own object behind an object it handed out.
inline CcfxOrbObject* Own(IcfxObject* object) {
  return static_cast<CcfxOrbObject*>(static_cast<IcfxObjectWithOrbID*>(object));
}
inline std::vector<char> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Closes the storage and opens the same file under a new one, keeping the class
  // objects' IDs that the class map had recorded (as its cache file would).
  void Reopen();

  // A record of a core class added directly through the engine, with a fresh GUID.
  TOrbSwizzler<COrbPersistBase> AddRecord(int32_t classID, GUID* guid = nullptr);
  // The reference array "Dependencies" of a record (IDs as given).
  static void SetDependencies(COrbPersistBase* record, const std::vector<int32_t>& ids);
  void Commit();
  // The record with the ID, of any class, whatever its flags; null when none.
  TOrbSwizzler<COrbPersistBase> RecordByID(int32_t id);
  // How many records of exactly the class are in the file.
  int32_t CountOf(int32_t classID);

  std::string path;
  CcfxOrbStorage* storage = nullptr;
  TOrbSwizzler<COrbDatabaseBase> database;

 protected:
  // A new storage over the file at `path`.
  void MakeStorage();
};

}  // namespace cfxtest
