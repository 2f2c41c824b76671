// The member factory: which member kind describes a field of a data type.
#include <new>

#include "objectdb/index/OrbOrderMember.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbSimpleMembers.h"

namespace {

template <class M>
COrbMember* Make(int32_t offset, uint32_t tag, const char* name) {
  M* member = new (std::nothrow) M(offset, tag, name);
  if (member == nullptr) OrbFailure(kOrbErrNoMemory, "Memory allocation failed!");
  return member;
}

}  // namespace

COrbMember* COrbMember::GetByDataType(uint16_t dataType, int32_t offset, uint32_t tag,
                                      const char* name) {
  switch (dataType) {
    case kOrbCharDataType: return Make<COrbCharMember>(offset, tag, name);
    case kOrbClassIDDataType: return Make<COrbClassIDMember>(offset, tag, name);
    case 0x5AC3: return Make<COrbObjectIDMember>(offset, tag, name);
    case kOrbOrderDataType: return Make<COrbOrderMember>(offset, tag, name);
    case kOrbMarkDataType: return Make<COrbMarkMember>(offset, tag, name);
    default: OrbFailure(kOrbErrUnknownType, nullptr);
  }
}
