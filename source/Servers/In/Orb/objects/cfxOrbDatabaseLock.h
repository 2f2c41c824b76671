#pragma once
// The process-wide database mutex. The object database takes no locks of its
// own, so every part of this library that reads or writes a record, a
// metaclass, an engine iterator or the storage's bookkeeping holds this one
// recursive mutex while it does. It is innermost: code holding it never waits
// for another lock of the configuration.
//
// The mutex is made when the library is loaded (before any object-model call,
// whatever order static objects are built in) and lives until the process
// ends, so nothing can reach it destroyed.
#include "zk/qal/osdep/RecursiveMutex.h"

// Made on first call when the load-time creation failed; may then throw the
// base library's error.
zk::qal::osdep::RecursiveMutex& cfxOrbDatabaseMutex();

// Holds the database mutex for one scope, on every way out.
class CcfxOrbLock {
 public:
  CcfxOrbLock() { cfxOrbDatabaseMutex().lock(); }
  ~CcfxOrbLock() { cfxOrbDatabaseMutex().unlock(); }
  CcfxOrbLock(const CcfxOrbLock&) = delete;
  CcfxOrbLock& operator=(const CcfxOrbLock&) = delete;
};
