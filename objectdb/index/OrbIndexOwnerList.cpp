#include "objectdb/index/OrbIndexOwnerList.h"

#include "objectdb/schema/OrbError.h"

int32_t COrbIndexOwnerList::find(int32_t classID) const {
  for (int32_t i = 0; i < fCount; ++i)
    if (fEntries[i].classID == classID) return i;
  return -1;
}

bool COrbIndexOwnerList::isOnTheList(int32_t classID) const { return find(classID) >= 0; }

bool COrbIndexOwnerList::updateTheList(int32_t classID, bool add) {
  const int32_t i = find(classID);
  if (i < 0) return true;
  if (add) {
    ++fEntries[i].useCount;
    return false;
  }
  if (--fEntries[i].useCount != 0) return false;
  // The owner is finished with: its place goes to the last entry.
  fEntries[i] = fEntries[fCount - 1];
  --fCount;
  return true;
}

void COrbIndexOwnerList::append(int32_t classID) {
  if (fCount >= kMaxOwners) OrbFailure(kOrbErrLimit, "Too many shared index owners");
  fEntries[fCount].classID = classID;
  fEntries[fCount].useCount = 1;
  ++fCount;
}

COrbTraversingInfo& COrbTraversingInfo::operator=(const COrbTraversingInfo& other) {
  fCount = other.fCount;
  fPosition = other.fPosition;
  for (int32_t i = 0; i < fCount; ++i) fStack[i] = other.fStack[i];
  return *this;
}

void COrbTraversingInfo::reset(int32_t classID) {
  fPosition = 0;
  fCount = 0;
  if (classID != 0) push(classID);
}

int32_t COrbTraversingInfo::current() const {
  const int32_t n = fCount - fPosition;
  return n >= 1 ? fStack[n - 1] : 0;
}

bool COrbTraversingInfo::up() {
  if (atFirst()) return false;
  ++fPosition;
  return true;
}

bool COrbTraversingInfo::upTo(int32_t classID) {
  for (int32_t n = fCount - fPosition; n >= 1; --n) {
    if (fStack[n - 1] == classID) {
      fPosition = uint8_t(fCount - n);
      return true;
    }
  }
  return false;
}

void COrbTraversingInfo::truncate() {
  fCount = uint8_t(fCount - fPosition);
  fPosition = 0;
}

void COrbTraversingInfo::push(int32_t classID) {
  if (fCount >= kMaxDepth) OrbFailure(kOrbErrLimit, "Class tree too deep");
  fStack[fCount++] = classID;
}
