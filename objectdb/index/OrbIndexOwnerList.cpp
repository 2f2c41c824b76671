/*
 * Finds owners by a linear search and keeps the array dense, so an owner taken out pulls the later
 * ones down in their order.
 */
#include "objectdb/index/OrbIndexOwnerList.h"

#include "objectdb/schema/OrbError.h"

int32_t COrbIndexOwnerList::find(int32_t classID) const {
  for (int32_t i = 0; i < fCount; ++i)
    if (fOwners[i].classID == classID) return i;
  return -1;
}

// Does not look for a duplicate: callers ask isOnTheList first.
void COrbIndexOwnerList::append(int32_t classID) {
  if (fCount >= kCapacity) OrbFailure(kOrbErrLimit, "more than 32 shared index owners");
  fOwners[fCount++] = Owner{classID, 1};
}

bool COrbIndexOwnerList::updateTheList(int32_t classID, bool add) {
  const int32_t i = find(classID);
  if (i < 0) return true;
  if (add) {
    ++fOwners[i].useCount;
    return false;
  }
  if (--fOwners[i].useCount > 0) return false;
  for (int32_t k = i; k + 1 < fCount; ++k) fOwners[k] = fOwners[k + 1];
  --fCount;
  return true;
}
