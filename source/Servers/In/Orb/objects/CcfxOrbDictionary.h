#pragma once
// CcfxOrbDictionary: the database record (class 21) that the storage keeps for
// every data dictionary whose classes the database holds.
//
// Record, after the persistent base's members:
//   "Identifier"            GUID  0xE0C10001  the dictionary's GUID
//   "MetaDataSchemaVersion" ULong 0x58C00002  a schema version of the dictionary
//   "DataSchemaVersion"     ULong 0x58C00003  the schema version the database holds
//
// The class is registered with the object database when the library is
// loaded, once per process, and its metaclass stays until the process ends. A
// failed registration leaves the class unknown (its lookups then fail in the
// engine); no exception leaves the library's initialisation.
#include <cstdint>

#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbPersist.h"

inline constexpr int32_t kOrbDictionaryClassID = 21;
inline constexpr uint32_t kOrbMetaDataSchemaVersionTag = 0x58C00002u;
inline constexpr uint32_t kOrbDataSchemaVersionTag = 0x58C00003u;

class CcfxOrbDictionary final : public COrbPersist {
 public:
  static constexpr const char* kClassName = "CcfxOrbDictionary";

  CcfxOrbDictionary() = default;
  ~CcfxOrbDictionary() override = default;

  int32_t getClassID() const override { return kOrbDictionaryClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }

  // Registers the class; true once it is registered. Safe to call again.
  static bool Register() noexcept;

  static COrbRecordMember* FMembers;

  EOrbGuid fIdentifier;
  uint32_t fMetaDataSchemaVersion = 0;
  uint32_t fDataSchemaVersion = 0;
};
