/*
 * Describes the stored layout of a dictionary record to the object database. Register creates the
 * metaclass, chains one member for each stored field, and publishes the finished metadata through
 * FMembers. The metaclass is given the address of FMembers, so it can be built while that pointer
 * is still null. The registered flag is set last, so a failed attempt can be repeated and reuses
 * the metaclass already held in g_meta.
 */
#include "source/Servers/In/Orb/CcfxOrbDictionary.h"

#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "source/Servers/In/Orb/cfxOrbAccess.h"

constinit COrbRecordMember* CcfxOrbDictionary::FMembers = nullptr;

namespace {

// Constant-initialised, so registration at load never finds them unbuilt; the
// metaclass reference is released when the library is unloaded.
constinit COrbMetaSwizzler g_meta;
constinit bool g_registered = false;

void NewDictionary(COrbSwizzler& ref) { ref.assign(new CcfxOrbDictionary); }

void NoKeys(void*, uint32_t, const void*, const void*, const void*) {}

// Reads the next link before deleting and unlinks each member first, so it is destroyed alone. A
// null chain is fine.
void DeleteChain(COrbMember* member) {
  while (member != nullptr) {
    COrbMember* next = member->getNext();
    member->setNext(nullptr);
    delete member;
    member = next;
  }
}

COrbMember* MakeMembers() {
  struct Field {
    uint16_t dataType;
    int32_t offset;
    uint32_t tag;
    const char* name;
  };
  const Field fields[] = {
      {kOrbGuidDataType, OrbOffsetOf(CcfxOrbDictionary, fIdentifier), kOrbIdentifierTag, "Identifier"},
      {0x58C0, OrbOffsetOf(CcfxOrbDictionary, fMetaDataSchemaVersion), kOrbMetaDataSchemaVersionTag,
       "MetaDataSchemaVersion"},
      {0x58C0, OrbOffsetOf(CcfxOrbDictionary, fDataSchemaVersion), kOrbDataSchemaVersionTag, "DataSchemaVersion"},
  };
  COrbMember* first = nullptr;
  COrbMember* last = nullptr;
  try {
    // The chain keeps the order of the table, with Identifier at its head.
    for (const Field& field : fields) {
      COrbMember* member = COrbMember::GetByDataType(field.dataType, field.offset, field.tag, field.name);
      if (last == nullptr)
        first = member;
      else
        last->setNext(member);
      last = member;
    }
  } catch (...) {
    DeleteChain(first);
    throw;
  }
  return first;
}

}  // namespace

// No exception leaves this function; a failure shows only as false.
bool CcfxOrbDictionary::Register() noexcept {
  if (g_registered) return true;
  try {
    if (g_meta.getObject() == nullptr) {
      g_meta.setObject2(new COrbMetaClass(kOrbDictionaryClassID, kOrbPersistClassID, kClassName, &FMembers,
                                          &NewDictionary, &NoKeys, false));
    }
    COrbMember* own = MakeMembers();
    COrbRecordMember* joined = nullptr;
    try {
      joined = COrbRecordMember::JoinMembers(own, nullptr);
    } catch (...) {
      // The chain still belongs to this function until JoinMembers has returned.
      DeleteChain(own);
      throw;
    }
    FMembers = COrbPersistBase::CreateMetadata(joined, kOrbDictionaryClassID);
    g_registered = true;
  } catch (...) {
  }
  return g_registered;
}
