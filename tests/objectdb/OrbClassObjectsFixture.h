#pragma once
// A real database file with a small class hierarchy A > B > C whose objects carry
// two numbers. A's index on "Number" is shared with B and C (one tree, owned by A);
// B has its own index on "Size". Objects are added, searched and walked through the
// database, committed and read back after a reopen.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "tests/objectdb/OrbStoredLayout.h"

namespace orbtest {

constexpr int32_t kClassA = 0x7A01;
constexpr int32_t kClassB = 0x7A02;
constexpr int32_t kClassC = 0x7A03;
constexpr uint32_t kNumberTag = OrbMakeTag(kOrbLongDataType, 0x6E6D);
constexpr uint32_t kSizeTag = OrbMakeTag(kOrbLongDataType, 0x737A);

// CFX_LONG_TESTS=1 asks for the long runs of the random tests.
inline bool LongRun() {
  const char* flag = std::getenv("CFX_LONG_TESTS");
  return flag != nullptr && flag[0] == '1';
}

// The stored objects: a class ID of the hierarchy and two numbers.
class Item : public COrbPersist {
 public:
  explicit Item(int32_t classID = kClassA) : fClassID(classID) {}
  int32_t getClassID() const override { return fClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  static COrbRecordMember* FMembers;
  int32_t number = 0;
  int32_t size = 0;

 private:
  int32_t fClassID;
};

// The stored records of the hierarchy's objects, for the layout reader.
inline std::vector<StoredClassForm> ItemForms() {
  return {{kClassA, {kNumberTag, kSizeTag}}, {kClassB, {kNumberTag, kSizeTag}}, {kClassC, {kNumberTag, kSizeTag}}};
}

// The database of the tests: the engine's file database.
class ClassDatabase : public COrbDatabaseBase {};

// Opens (or creates) the test file and registers the hierarchy's indices once.
class ClassObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Closes (committing) and opens the file again.
  void reopen();
  void commit();
  // A new stored item of a class.
  TOrbSwizzler<Item> add(int32_t classID, int32_t number, int32_t size = 0);
  // The item found by ID (deep under A), loaded when needed; null when none.
  TOrbSwizzler<Item> byID(int32_t id);
  // The first item of the class whose tag equals value.
  TOrbSwizzler<Item> find(int32_t classID, bool deep, uint32_t tag, int32_t value);
  // The IDs a walk of an iterator yields, in order.
  std::vector<int32_t> walk(COrbIteratorBase* it);
  std::vector<int32_t> walk(int32_t classID, bool deep, COrbKey* key, uint32_t orderTag, bool forward = true);
  // The numbers of the items a walk yields, in order.
  std::vector<int32_t> numbers(int32_t classID, bool deep, COrbKey* key, uint32_t orderTag);
  static TOrbSwizzler<COrbKey> keyOn(uint32_t tag, int32_t value, int32_t op = 2);

  std::string path;
  TOrbSwizzler<COrbDatabaseBase> db;
};

// The fixture of tests that change the object cache's size: the size and reserve in
// force before the test are restored after it, so no later test runs with them.
class CacheSizeKeepingTest : public ClassObjectsTest {
 protected:
  void SetUp() override {
    fSize = COrbRecyclable::GetCacheSize();
    fReserve = COrbRecyclable::GetReserveSize();
    ClassObjectsTest::SetUp();
  }
  void TearDown() override {
    ClassObjectsTest::TearDown();
    COrbRecyclable::SetCacheSize(fSize, fReserve);
  }

 private:
  int32_t fSize = 0;
  int32_t fReserve = 0;
};

}  // namespace orbtest
