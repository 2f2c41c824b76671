/*
 * Carries out adds and removes that were put off while a class directory was being changed.
 * Construction raises the database's pending count; perform makes the database call, lets go of
 * the object and lowers the count again, and the destructor lowers it for a chore that never
 * completed.
 */
#include "objectdb/commit/OrbAddRemoveChore.h"

#include "objectdb/database/OrbDatabaseBase.h"

COrbAddObjectChore::COrbAddObjectChore(COrbDatabaseBase* database, COrbPersistBase* object,
                                       bool addUse, uint32_t tag, COrbDatabase* destination)
    : COrbChore(database), fDatabase(database), fObject(object), fAddUse(addUse), fTag(tag),
      fDestination(destination) {
  fDatabase->countPendingAdds(1);
}

// A chore dropped before it ran (its database closing) gives its count back.
COrbAddObjectChore::~COrbAddObjectChore() {
  if (fCounted) fDatabase->countPendingAdds(-1);
}

bool COrbAddObjectChore::perform(int32_t*) {
  // The state is tested before anything is touched, so a chore that has to wait still holds its
  // object and its count for the next try.
  if (COrbDatabaseBase::FAddRemoveState == 2) return false;
  COrbPersistBase* object = fObject.getObject();
  if (fTag != kOrbWholeObjectTag)
    fDatabase->indexObject(object, fTag);
  else if (fAddUse)
    fDatabase->addUse(object);
  else
    fDatabase->addObject(object, false, static_cast<COrbDatabase*>(fDestination.getObject()));
  fObject.clear();
  // Cleared so that the destructor does not lower the count a second time. If the call above
  // throws, the flag is still set and the destructor does it.
  fCounted = false;
  fDatabase->countPendingAdds(-1);
  return true;
}

COrbRemoveObjectChore::COrbRemoveObjectChore(COrbDatabaseBase* database, COrbPersistBase* object,
                                             bool removeUse, uint32_t tag)
    : COrbChore(database), fDatabase(database), fObject(object), fRemoveUse(removeUse), fTag(tag) {
  fDatabase->countPendingRemoves(1);
}

COrbRemoveObjectChore::~COrbRemoveObjectChore() {
  if (fCounted) fDatabase->countPendingRemoves(-1);
}

bool COrbRemoveObjectChore::perform(int32_t*) {
  if (COrbDatabaseBase::FAddRemoveState == 2) return false;
  COrbPersistBase* object = fObject.getObject();
  if (fTag != kOrbWholeObjectTag)
    fDatabase->unindexObject(object, fTag);
  else
    fDatabase->removeObject(object, fRemoveUse);
  fObject.clear();
  fCounted = false;
  fDatabase->countPendingRemoves(-1);
  return true;
}
