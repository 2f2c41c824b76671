#include "objectdb/index/OrbIndexID.h"

#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbTypes.h"

namespace {

constexpr uint8_t kStringBase = OrbDataTypeBase(kOrbStringDataType);
constexpr uint8_t kUnicodeBase = OrbDataTypeBase(kOrbUnicodeDataType);

// The base type of the member that declares tag in the class; false when none does.
bool DeclaredBase(int32_t classID, uint32_t tag, uint8_t& base) {
  if (classID == 0) return false;
  COrbMetaClass* meta = COrbMetaClassBase::FindByID(classID);
  COrbMember* member = meta != nullptr ? meta->getMember(tag) : nullptr;
  if (member == nullptr) return false;
  base = OrbDataTypeBase(member->getDataType());
  return true;
}

}  // namespace

int32_t COrbIndexID::GetIDByType(uint8_t base) {
  if (base >= 0x80 && base <= 0xBF) {
    base = uint8_t(base & ~0x01);  // a pointer to a string is indexed as the string
    const bool wide = (base & 0x30) == 0x30;
    // Strings held in blobs and native strings share the plain string indices.
    if ((base & 0x08) != 0) return OrbTypedIndexID(wide ? kUnicodeBase : kStringBase);
    return OrbTypedIndexID(base);
  }
  if (base == OrbDataTypeBase(kOrbUShortDataType)) return OrbTypedIndexID(OrbDataTypeBase(kOrbULongDataType));
  if (base == OrbDataTypeBase(kOrbCharDataType)) return OrbTypedIndexID(OrbDataTypeBase(kOrbShortDataType));
  return OrbTypedIndexID(base);
}

int32_t COrbIndexID::GetIDByDBNClassIDNTag(const COrbDatabase*, int32_t classID, uint32_t tag,
                                           int32_t otherClassID) {
  uint8_t base = 0;
  if (OrbIsTypedTag(tag)) {
    base = uint8_t(tag >> 24);
  } else {
    if (!DeclaredBase(classID, tag, base) && !DeclaredBase(otherClassID, tag, base)) return 0;
  }
  return GetIDByType(base);
}
