/*
 * Forwards database lookups and dirty marks to the owner, doing neither without one.
 */
#include "objectdb/realtime/OrbHeadVeryHeavy.h"

COrbDatabase* EOrbHeadVeryHeavy::getDatabase() const { return fParent != nullptr ? fParent->getDatabase() : nullptr; }

void EOrbHeadVeryHeavy::setDirty(uint8_t dirty) {
  if (fParent != nullptr) fParent->setDirty(dirty, fParent->getDatabase());
}
