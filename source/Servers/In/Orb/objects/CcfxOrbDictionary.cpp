/*
 * Describes the dictionary record to the object database by building its metaclass and a list of
 * three tagged members. Register drives both steps and remembers success; the metaclass receives
 * the address of FMembers while that pointer is still null, and the list is stored there
 * afterwards.
 */
#include "source/Servers/In/Orb/objects/CcfxOrbDictionary.h"

#include <iterator>

#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "source/Servers/In/Orb/objects/cfxOrbAccess.h"

// Constant initialisation means no later start-up initialiser can reset the list to null after
// Register has filled it.
constinit COrbRecordMember* CcfxOrbDictionary::FMembers = nullptr;

namespace {

// Constant-initialised, so registration at load never finds them unbuilt; the
// metaclass reference is released when the library is unloaded.
constinit COrbMetaSwizzler g_meta;
constinit bool g_registered = false;

void NewDictionary(COrbSwizzler& ref) { ref.assign(new CcfxOrbDictionary); }

void NoKeys(void*, uint32_t, const void*, const void*, const void*) {}

// The record's own members: the identifier and the two schema versions.
COrbRecordMember* MakeMembers() {
  struct Field {
    uint16_t dataType;
    int32_t offset;
    uint32_t tag;
    const char* name;
  };
  static constexpr Field kFields[] = {
      {kOrbGuidDataType, OrbOffsetOf(CcfxOrbDictionary, fIdentifier), kOrbIdentifierTag, "Identifier"},
      {0x58C0, OrbOffsetOf(CcfxOrbDictionary, fMetaDataSchemaVersion), kOrbMetaDataSchemaVersionTag,
       "MetaDataSchemaVersion"},
      {0x58C0, OrbOffsetOf(CcfxOrbDictionary, fDataSchemaVersion), kOrbDataSchemaVersionTag, "DataSchemaVersion"},
  };
  // The count comes from the table, so the callback's index stays within kFields when a row is
  // added.
  return OrbJoinNewMembers(
      int32_t(std::size(kFields)),
      [](int32_t i) {
        const Field& field = kFields[i];
        return COrbMember::GetByDataType(field.dataType, field.offset, field.tag, field.name);
      },
      nullptr);
}

}  // namespace

bool CcfxOrbDictionary::Register() noexcept {
  if (g_registered) return true;
  try {
    // If an earlier attempt threw after this step, the retry keeps that metaclass and builds only
    // the members.
    if (g_meta.getObject() == nullptr) {
      g_meta.setObject2(new COrbMetaClass(kOrbDictionaryClassID, kOrbPersistClassID, kClassName, &FMembers,
                                          &NewDictionary, &NoKeys, false));
    }
    FMembers = COrbPersistBase::CreateMetadata(MakeMembers(), kOrbDictionaryClassID);
    g_registered = true;
  } catch (...) {
  }
  return g_registered;
}
