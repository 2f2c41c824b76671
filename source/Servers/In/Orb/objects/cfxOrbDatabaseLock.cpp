#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"

#include "source/Servers/In/Orb/objects/CcfxOrbDictionary.h"
#include "zk/qal/NeverDestroyed.h"

zk::qal::osdep::RecursiveMutex& cfxOrbDatabaseMutex() {
  // A function-local static is made on first use whatever order the library's
  // static objects are built in; it is never destroyed, so a thread still
  // running at exit cannot lock a dead mutex.
  static zk::qal::NeverDestroyed<zk::qal::osdep::RecursiveMutex> mutex;
  return mutex.get();
}

namespace {

// Library load: the mutex and the dictionary record class exist before the
// first object-model call. Nothing may leave a load-time initialiser; what
// fails here is made again (mutex) or answered by the engine (class 21) at
// first use.
__attribute__((constructor)) void cfxOrbLoadLibrary() noexcept {
  try {
    cfxOrbDatabaseMutex();
  } catch (...) {
  }
  CcfxOrbDictionary::Register();
}

}  // namespace
