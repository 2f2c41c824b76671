/*
 * Places a search key beside two entry copies, either by comparing the pre-read key directly or by
 * letting the key call back into getEntryValue and getObject, which note an unanswered request in
 * fMissed.
 */
#include "objectdb/index/OrbKeyCopy.h"

#include "objectdb/index/OrbEntryKey.h"
#include "objectdb/index/OrbKey.h"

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

bool COrbKeyCopyTarget::compare(COrbKey* key, int32_t index, int32_t& position) {
  if (fAimed != nullptr) {
    const COrbKeyCopy* copy = index == 0 || index == 1 ? fCopies[index] : nullptr;
    return copy != nullptr && fAimed->compareCopy(*fAimed, *copy, position);
  }
  // Cleared for each comparison, so a miss on one copy does not spoil the next.
  fMissed = false;
  key->compare(this, index, position);
  return !fMissed;
}
