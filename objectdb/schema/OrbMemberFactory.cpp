// The member factory: which member kind describes a field of a data type.
#include <new>

#include "objectdb/blob/OrbBlobMember.h"
#include "objectdb/index/OrbOrderMember.h"
#include "objectdb/index/OrbStringMember.h"
#include "objectdb/index/OrbSelectMember.h"
#include "objectdb/index/OrbSetMember.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbSimpleMembers.h"
#include "objectdb/schema/OrbSwizzlerMembers.h"

namespace {

// Allocates without throwing, so running out of memory is reported through OrbFailure with
// kOrbErrNoMemory instead of as std::bad_alloc. An exception thrown by M's own constructor still
// passes through. M needs a constructor that takes offset, tag and name in this order.
template <class M>
COrbMember* Make(int32_t offset, uint32_t tag, const char* name) {
  M* member = new (std::nothrow) M(offset, tag, name);
  if (member == nullptr) OrbFailure(kOrbErrNoMemory, "Memory allocation failed!");
  return member;
}

}  // namespace

// Picks the member class from the data type alone; offset, tag and name are only handed on. The
// member is a fresh heap object on each call, and no pointer to it is kept here.
COrbMember* COrbMember::GetByDataType(uint16_t dataType, int32_t offset, uint32_t tag,
                                      const char* name) {
  switch (dataType) {
    case kOrbSwizzlerDataType: return Make<COrbSwizzlerMember>(offset, tag, name);
    case kOrbIDSwizzlerDataType: return Make<COrbIDSwizzlerMember>(offset, tag, name);
    case kOrbBooleanDataType: return Make<TOrbTypeMember<POrbBooleanType>>(offset, tag, name);
    case kOrbCharDataType: return Make<COrbCharMember>(offset, tag, name);
    // Both short data types get the same member class, so the member's class does not tell which
    // of the two the field was declared with.
    case kOrbUShortDataType:
    case kOrbShortDataType: return Make<TOrbTypeMember<POrbShortType>>(offset, tag, name);
    case kOrbULongDataType: return Make<TOrbTypeMember<POrbULongType>>(offset, tag, name);
    // IDs are handled as plain signed longs, while unsigned longs have a member type of their own.
    case kOrbLongDataType:
    case kOrbIDDataType: return Make<TOrbTypeMember<POrbLongType>>(offset, tag, name);
    case kOrbClassIDDataType: return Make<COrbClassIDMember>(offset, tag, name);
    case 0x5AC3: return Make<COrbObjectIDMember>(offset, tag, name);
    case kOrbLongLongDataType: return Make<TOrbTypeMember<POrbLongLongType>>(offset, tag, name);
    case kOrbFloatDataType: return Make<TOrbTypeMember<POrbFloatType>>(offset, tag, name);
    case kOrbDoubleDataType: return Make<TOrbTypeMember<POrbDoubleType>>(offset, tag, name);
    case kOrbLongDoubleDataType: return Make<TOrbTypeMember<POrbLongDoubleType>>(offset, tag, name);
    case kOrbGuidDataType: return Make<TOrbTypeMember<POrbGuidType>>(offset, tag, name);
    case kOrbOrderDataType: return Make<COrbOrderMember>(offset, tag, name);
    case kOrbSelectDataType: return Make<COrbSelectMember>(offset, tag, name);
    case kOrbMarkDataType: return Make<COrbMarkMember>(offset, tag, name);
    // File specifications share the member class of native strings.
    case kOrbNativeStringDataType:
    case kOrbFileSpecDataType: return Make<COrbNativeStringMember>(offset, tag, name);
    case kOrbStringDataType: return Make<COrbStringMember>(offset, tag, name);
    case kOrbUnicodeDataType: return Make<COrbUnicodeMember>(offset, tag, name);
    case kOrbSetDataType: return Make<COrbSetMember>(offset, tag, name);
    // The constructor of this kind takes no offset and needs further arguments, so Make cannot
    // build it and its memory check is repeated here.
    case kOrbPseudoSetDataType: {
      auto* member = new (std::nothrow)
          COrbPseudoSetMember(tag, name, kOrbSystemTag, kOrbSystemTag, kOrbPersistClassID, true);
      if (member == nullptr) OrbFailure(kOrbErrNoMemory, "Memory allocation failed!");
      return member;
    }
    case kOrbBlobDataType: return Make<COrbBlobMember>(offset, tag, name);
    case kOrbBlobStringDataType: return Make<COrbBlobStringMember>(offset, tag, name);
    case kOrbBlobUnicodeDataType: return Make<COrbBlobUnicodeMember>(offset, tag, name);
    // An unknown data type is an error, not a null answer, so a new data type needs a case above.
    // No return follows the switch: this branch relies on OrbFailure not coming back.
    default: OrbFailure(kOrbErrUnknownType, nullptr);
  }
}
