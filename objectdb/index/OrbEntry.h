#pragma once
// Index entries: the fixed-size record a leaf keeps for one object. An indirect
// entry reaches its object by ID only; a swizzled entry also caches the loaded
// object.
#include <cstdint>
#include <cstring>

#include "objectdb/index/OrbCollection.h"
#include "objectdb/schema/OrbType.h"

struct EOrbEntryIndirect : EOrbEntry {
  int32_t ID = 0;
  // Only the ID tag answers: as is for ULong and Long, converted for other types.
  int32_t getValue(uint32_t tag, uint16_t dataType, void* out) const {
    if (tag != kOrbIdentityTag) return 0;
    if (dataType == kOrbLongType || dataType == kOrbULongType) {
      std::memcpy(out, &ID, sizeof ID);
      return 1;
    }
    return COrbType::Convert(kOrbLongType, &ID, uint8_t(dataType), out);
  }
};

struct EOrbEntrySwizzled : EOrbEntryIndirect {
  TOrbSwizzler<COrbPersistBase> pointer;
};
