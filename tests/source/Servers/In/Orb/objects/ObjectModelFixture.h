#pragma once
// The object model over the storage fixture: stored objects over records of the
// core classes, and what the storage's pending change list holds.
#include <cstdint>
#include <string>
#include <vector>

#include "source/Common/CcfxValue.h"
#include "source/Common/cfxTypeTables.h"
#include "source/Servers/In/Orb/objects/CcfxOrbClass.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace cfxtest {

// Attributes of the core classes beyond the storage fixture's.
constexpr int32_t kDataID = 64;             // "Current Value", a raw blob (code 0)
constexpr int32_t kResourceExpertID = 32;   // string and GUID arrays
constexpr uint32_t kDisplayNameTag = 0xB8C0000B;
constexpr uint32_t kCurrentValueTag = 0xE2C00011;
constexpr uint32_t kStyleTag = 0xE0C10015;
constexpr uint32_t kCascadeListTag = 0xE2C0400F;   // u32 array of class 24
constexpr uint32_t kPnPNamesTag = 0xE2C08011;      // string array of class 32
constexpr uint32_t kPnPGuidsTag = 0xE2C0A012;      // GUID array of class 32
constexpr uint32_t kIdentifierTag = 0xE0C10001;
constexpr uint32_t kClassIDTag = 0xE0C10003;
constexpr uint32_t kBaseClassTag = 0xE0C10004;
// "Dependencies" as callers name it (the Set form of the reference array's tag).
inline const cfxAttributeID kDependencies = cfxAttributeIDInternalToExternal(kDependenciesTag);
// A GUID for values and arguments that only have to be some GUID.
constexpr GUID kSomeGuid = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};

// One modify record of the pending list: attribute, old and new value.
struct ModifyRecord {
  cfxAttributeID id;
  CcfxValue oldValue;
  CcfxValue newValue;
};

class ObjectModelTest : public StorageTest {
 protected:
  void TearDown() override;
  // A stored object over a new record of the class (one reference, the test's).
  CcfxOrbObject* NewObject(int32_t classID, TOrbSwizzler<COrbPersistBase>* record = nullptr);
  // The storage's class object for a core class (one reference, the test's).
  CcfxOrbClass* ClassOf(int32_t classID);
  // Every modify record the pending list holds now, in list order.
  std::vector<ModifyRecord> Modifies();
  // Takes the pending list, so the next write starts a fresh one.
  void DropPending();
};

std::vector<unsigned char> BytesOf(const cfxValue& value);

}  // namespace cfxtest
