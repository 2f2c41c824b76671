#pragma once
// A real database file with a small configured-object schema, for the object model's
// record-level tests: class 20 (the root of configured objects), kDerived below it, and kWithSet
// below it with a set member as well. Every class carries one attribute of each kind
// a query or a copy looks at.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/blob/OrbBlobString.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbSet.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbIDSwizzler.h"
#include "objectdb/schema/OrbPersist.h"
#include "support/ComBase.h"
#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"

namespace orbrecord {

constexpr int32_t kConfigured = 20;
constexpr int32_t kDerived = 0x6001;
constexpr int32_t kWithSet = 0x6002;

// Engine data type << 16 | storage code << 13 | index.
constexpr uint32_t kIdentifierTag = 0xE0C10001;
constexpr uint32_t kNumberTag = 0x5AC00001;
constexpr uint32_t kUnsignedTag = 0x58C00002;
constexpr uint32_t kRealTag = 0x68C00003;
constexpr uint32_t kTextTag = 0xB8C00004;
constexpr uint32_t kGuidTag = 0xE0C00005;
constexpr uint32_t kFirstRefTag = 0x20C00006;
constexpr uint32_t kSecondRefTag = 0x20C00007;
constexpr uint32_t kIDsTag = 0xE2C0C008;    // storage code 6: object IDs
constexpr uint32_t kBytesTag = 0xE2C00009;  // storage code 0: plain bytes
constexpr uint32_t kSetTag = 0xEEC0000A;

constexpr uint16_t kClassRecordFlag = 0x0100;
constexpr uint16_t kNotTakenInFlag = 0x0080;

class Record : public COrbPersist {
 public:
  explicit Record(int32_t classID) : fClassID(classID) { ++live; }
  ~Record() override { --live; }
  int32_t getClassID() const override { return fClassID; }
  COrbRecordMember* getMembers() const override;
  static COrbRecordMember* FMembers;
  static int32_t live;

  EOrbGuid identifier;
  int32_t number = 0;
  uint32_t unsignedNumber = 0;
  double real = 0;
  EOrbUnicode text{this};
  EOrbGuid guid;
  COrbIDSwizzler first;
  COrbIDSwizzler second;
  EOrbBlob ids{this};
  EOrbBlob bytes{this};

 private:
  int32_t fClassID;
};

class SetRecord : public Record {
 public:
  static constexpr int32_t kClassID = kWithSet;
  SetRecord() : Record(kWithSet) {}
  COrbRecordMember* getMembers() const override { return FMembers; }
  static COrbRecordMember* FMembers;

  EOrbSet set{this, kConfigured, 0, kOrbSystemTag, false, false, true};
};

GUID GuidOf(uint32_t n);
EOrbGuid EngineGuid(const GUID& guid);
GUID IdentifierOf(const COrbPersistBase* record);

class RecordDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  void open();
  void commit();
  void commitAndReopen();

  // A new stored record of the class, its identifier GuidOf(next number).
  TOrbSwizzler<Record> add(int32_t classID = kConfigured);
  // The record with the ID among the configured ones, or null.
  TOrbSwizzler<Record> byID(int32_t id);
  // The IDs of every record of class 20 and below, in iterator order.
  std::vector<int32_t> allIDs();

  static void SetText(Record* record, const wchar_t* text);
  static void SetIDs(Record* record, const std::vector<int32_t>& ids);
  static std::vector<int32_t> IDsOf(Record* record);

  std::string path;
  TOrbSwizzler<COrbDatabaseBase> db;
  uint32_t nextGuid = 1;
};

}  // namespace orbrecord


namespace orbrecord {
using orbtestpoints::ArmPoint;
using orbtestpoints::PointsReached;
using orbtestpoints::TakeLockdown;
}  // namespace orbrecord
