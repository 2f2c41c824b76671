/*
 * Holds the class path as an array and a position counted back from its end. Moving up only raises
 * the position; the entries beyond it stay until truncate drops them. As push appends at the
 * count, truncate must come first after a move up.
 */
#include "objectdb/index/OrbTraversingInfo.h"

#include "objectdb/schema/OrbError.h"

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
      // With entries 5, 7, 9, a search for 7 stops at n = 2 and sets position 1.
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
