#pragma once
// Index entries: the fixed-size record a leaf keeps for one object. An indirect
// entry reaches its object by ID only; a swizzled entry also caches the loaded
// object; a ring-swizzled entry holds only the reference.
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

struct EOrbEntryRingSwizzled : EOrbEntry {
  TOrbSwizzler<COrbPersistBase> pointer;
  // Drops the reference to a clean, idle object that at most one other reference
  // holds; true when it was dropped, false when nothing was loaded or it stays.
  bool purge() {
    COrbPersistBase* object = pointer.getObject();
    if (object == nullptr || object->isBusy() || object->getDirtyLevel() != 0 || object->getUseCount() > 2)
      return false;
    pointer.clear();
    return true;
  }
};
