#include "objectdb/index/OrbKeyCopy.h"

bool COrbKeyCopyTarget::getEntryValue(int32_t index, uint32_t tag, uint16_t dataType, void* buffer) {
  const COrbKeyCopy* copy = index == 0 || index == 1 ? fCopies[index] : nullptr;
  if (copy != nullptr && copy->answer != nullptr && copy->answer(*copy, tag, dataType, buffer)) return true;
  fMissed = true;
  return false;
}

void COrbKeyCopyTarget::getObject(TOrbSwizzler<COrbPersistBase>& result, int32_t) {
  result.clear();
  fMissed = true;
}
