/*
 * Carries out a postponed destruction once nesting allows, and lowers the shared chore count only
 * then.
 */
#include "objectdb/schema/OrbDestructChore.h"

COrbDestructObjectChore::COrbDestructObjectChore(COrbLaborer* laborer, COrbRefCntBase* object)
    : COrbChore(laborer), fObject(object) {}

bool COrbDestructObjectChore::perform(int32_t*) {
  if (COrbRefCntBase::FDestructRecurseCount > 4) return false;
  fObject.clear();
  --COrbRefCntBase::FDestructChoreCount;
  return true;
}
