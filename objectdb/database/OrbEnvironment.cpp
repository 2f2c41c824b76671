/*
 * Installs, replaces and tears down the process-wide environment. The constructor stores the new
 * object in FEnvironment itself, so callers may drop the pointer that new returns. A later
 * environment copies the settings of the current one, then either deletes it or keeps it as an
 * owned predecessor. Destroying the current environment runs the database cleanup and clears both
 * global pointers; destroying a replaced one only deletes its predecessor.
 */
#include "objectdb/database/OrbEnvironment.h"

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/file/OrbIOBlock.h"

COrbEnvironment* COrbEnvironment::FEnvironment = nullptr;
bool COrbEnvironment::FCompleteCleanup = false;

COrbEnvironment::COrbEnvironment(uint32_t creator, int32_t priority, bool, void*)
    : COrbFormatMgr(0, 0, Unregistered{}), fEnvironmentPriority(priority), fCreator(creator) {
  COrbEnvironment* old = FEnvironment;
  if (old == nullptr) {
    if (FFormatMgr == nullptr) FFormatMgr = this;
    else fSuccessor = FFormatMgr;
    FEnvironment = this;
    return;
  }
  // A format manager installed separately stays in charge; only the old environment's own role
  // passes on.
  if (FFormatMgr == old) FFormatMgr = this;
  fPriority = old->fPriority;
  fSuccessor = old->fSuccessor;
  fUserFormat = old->fUserFormat;
  takeChoresFrom(*old);
  fEnvironmentPriority = old->fEnvironmentPriority;
  fCreator = old->fCreator;
  fApplicationName = old->fApplicationName;
  fIOBlockCount = old->fIOBlockCount;
  fNotifyFunc = old->fNotifyFunc;
  fNotifyCookie = old->fNotifyCookie;
  fCaseSensitivity = old->fCaseSensitivity;
  fMaxFileLength = old->fMaxFileLength;
  // Has to precede the delete below: the destructor of an environment still in FEnvironment would
  // run the process-wide teardown.
  FEnvironment = this;
  if (priority > old->COrbFormatMgr::fPriority) {
    fPredecessor = old->fPredecessor;
    // The destructor deletes its predecessor, so the chain just adopted must be detached first.
    old->fPredecessor = nullptr;
    delete old;
  } else {
    fPredecessor = old;
  }
}

COrbEnvironment::~COrbEnvironment() {
  if (FEnvironment == this) {
    COrbDatabaseBase::Cleanup();
    if (FFormatMgr != nullptr && FFormatMgr != this && !FFormatMgr->isEnvironment())
      delete FFormatMgr;
    if (FCompleteCleanup) {
      delete gOrbIOBlockQueue;
      gOrbIOBlockQueue = nullptr;
    }
    FFormatMgr = nullptr;
    FEnvironment = nullptr;
  }
  delete fPredecessor;
}

int32_t COrbEnvironment::notify(uint32_t code, const COrbDatabase* database, void* data) {
  return fNotifyFunc != nullptr ? fNotifyFunc(code, database, data, fNotifyCookie) : 0;
}

void COrbEnvironment::setIOBlockCount(int32_t count) {
  // With a count of 16, a request for 20 and only 3 blocks granted, the count becomes 19.
  if (count > fIOBlockCount) fIOBlockCount += gOrbIOBlockQueue->allocateBlocks(count - fIOBlockCount);
  else if (count < fIOBlockCount)
    fIOBlockCount -= gOrbIOBlockQueue->deallocateBlocks(fIOBlockCount - count);
}

COrbEnvironment* COrbEnvironment::GetEnvironment() {
  if (FEnvironment == nullptr) new COrbEnvironment(0, 0, false, nullptr);
  return FEnvironment;
}

int32_t COrbEnvironment::GetCaseSensitivity() {
  return FEnvironment != nullptr ? FEnvironment->fCaseSensitivity : 3;
}

namespace {

// The engine has an environment from the moment the library is loaded.
struct EnvironmentAtLoad {
  EnvironmentAtLoad() {
    // An earlier static initializer may have called GetEnvironment already; the test keeps that
    // environment from being replaced.
    if (COrbEnvironment::FEnvironment == nullptr) new COrbEnvironment(0, 0, false, nullptr);
  }
} gEnvironmentAtLoad;

}  // namespace
