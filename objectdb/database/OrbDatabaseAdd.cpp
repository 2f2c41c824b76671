// Adding and removing objects: the guard against re-entrant class-directory changes,
// the deferred chores and use counts. A failed change leaves the journal alone: its
// before-images belong to the whole open transaction, not to the change.
#include "objectdb/commit/OrbAddRemoveChore.h"
#include "objectdb/file/OrbContainerLocation.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/commit/OrbFocus.h"
#include "objectdb/schema/OrbClass.h"

int32_t COrbDatabaseBase::FAddRemoveState = 1;

namespace {

// One class-directory change of a database: marks the database busy and the state
// "change running", and puts both back on every path.
class CChangeScope {
 public:
  explicit CChangeScope(bool& busy)
      : fBusy(busy), fWasBusy(busy), fState(COrbDatabaseBase::FAddRemoveState) {
    fBusy = true;
    COrbDatabaseBase::FAddRemoveState = 2;
  }
  ~CChangeScope() {
    COrbDatabaseBase::FAddRemoveState = fState;
    fBusy = fWasBusy;
  }
  CChangeScope(const CChangeScope&) = delete;
  CChangeScope& operator=(const CChangeScope&) = delete;

 private:
  bool& fBusy;
  bool fWasBusy;
  int32_t fState;
};

// Sets the changed flag on every exit of an operation that reached the directory.
class CChangedMark {
 public:
  explicit CChangedMark(COrbDatabaseBase* database) : fDatabase(database) {}
  ~CChangedMark() { fDatabase->setChanged(true); }
  CChangedMark(const CChangedMark&) = delete;
  CChangedMark& operator=(const CChangedMark&) = delete;

 private:
  COrbDatabaseBase* fDatabase;
};

}  // namespace

void COrbDatabaseBase::addObject(COrbPersistBase* object, bool addUse, COrbDatabase* destination) {
  if (object->getMark() != 0) return;
  if (object->getID() == 0) object->setID(getUniqueID(1));
  if (FAddRemoveState == 2 && fAddRemoveBusy) {
    addChore(new COrbAddObjectChore(this, object, addUse, kOrbWholeObjectTag, destination));
    return;
  }
  CChangedMark changed(this);
  {
    CChangeScope scope(fAddRemoveBusy);
    COrbClass::AddObject(this, object, destination);
  }
  if (addUse) object->addUse(this);
  if (FAddRemoveState == 1) runDeferredChores();
}

void COrbDatabaseBase::removeObject(COrbPersistBase* object, bool removeUse) {
  if (object->getMark() == 0 || object->getMark() == 0xFFFFFFFFu) return;
  COrbDatabase* home = object->getDatabase();
  if (home == nullptr) return;
  if (home != this) {
    removeXDBLink(object, removeUse);
    home->removeObject(object, removeUse);
  } else {
    if (FAddRemoveState == 2 && fAddRemoveBusy) {
      addChore(new COrbRemoveObjectChore(this, object, removeUse, kOrbWholeObjectTag));
      return;
    }
    CChangedMark changed(this);
    CChangeScope scope(fAddRemoveBusy);
    COrbClass::RemoveObject(this, object);
    if (removeUse) object->removeUse(this);
  }
  if (FAddRemoveState == 1) runDeferredChores();
}

void COrbDatabaseBase::indexObject(COrbPersistBase* object, uint32_t tag) {
  if (FAddRemoveState == 2 && fAddRemoveBusy) {
    addChore(new COrbAddObjectChore(this, object, false, tag, nullptr));
    return;
  }
  {
    CChangedMark changed(this);
    CChangeScope scope(fAddRemoveBusy);
    COrbClass::IndexObject(this, object, tag);
  }
  if (FAddRemoveState == 1) runDeferredChores();
}

void COrbDatabaseBase::unindexObject(COrbPersistBase* object, uint32_t tag) {
  COrbDatabase* home = object->getDatabase();
  if (home != nullptr && home != this) {
    removeXDBLink(object, false);
    home->removeObject(object, false);
  } else {
    if (FAddRemoveState == 2 && fAddRemoveBusy) {
      addChore(new COrbRemoveObjectChore(this, object, false, tag));
      return;
    }
    CChangedMark changed(this);
    CChangeScope scope(fAddRemoveBusy);
    COrbClass::UnindexObject(this, object, tag);
  }
  if (FAddRemoveState == 1) runDeferredChores();
}

void COrbDatabaseBase::addUse(COrbPersistBase* object) {
  if (object->getUseCnt() <= 0) addObject(object, false, nullptr);
  object->addUse(nullptr);
}

void COrbDatabaseBase::removeUse(COrbPersistBase* object) {
  if (object->getUseCnt() == 1) removeObject(object, false);
  object->removeUse(nullptr);
}

void COrbDatabaseBase::addXDBLink(COrbPersistBase* object, bool addUse) {
  CChangedMark changed(this);
  // The location is held so that the directory finds it when it records where the
  // object lives.
  TOrbSwizzler<COrbContainerLocation> location;
  getLocalLocation(location, object->getDatabase());
  COrbClass::AddObject(this, object, nullptr);
  if (addUse) object->addUse(this);
}

void COrbDatabaseBase::removeXDBLink(COrbPersistBase* object, bool removeUse) {
  CChangedMark changed(this);
  COrbClass::RemoveObject(this, object);
  if (removeUse) object->removeUse(this);
}

void COrbDatabaseBase::drainChores(int32_t kind, const int32_t& pending) {
  TOrbFocus<int32_t> restore(&FAddRemoveState, FAddRemoveState);
  FAddRemoveState = 4;
  // A chore that fails on every attempt stays queued; stop once a pass gets
  // nothing done rather than spin on it.
  int32_t before = pending + 1;
  while (pending > 0 && pending < before) {
    before = pending;
    doChores(kind);
  }
}

void COrbDatabaseBase::runDeferredChores() {
  // A change may have queued both kinds; neither may wait for a later change of
  // its own kind, which might never come before the database closes.
  if (fPendingAdds > 0) doAddObjectChores();
  if (fPendingRemoves > 0) doRemoveObjectChores();
}

void COrbDatabaseBase::doAddObjectChores() { drainChores(kOrbAddObjectChoreClassID, fPendingAdds); }

void COrbDatabaseBase::doRemoveObjectChores() {
  drainChores(kOrbRemoveObjectChoreClassID, fPendingRemoves);
}
