/*
 * Passes locking through to the recursive mutex; Lock's nonzero result means held.
 */
#include "support/SyncObject.h"

namespace Brimble {

int32_t CzkCS::Lock() {
  mutex_.lock();
  return 1;
}

void CzkCS::Unlock() { mutex_.unlock(); }

}  // namespace Brimble
