#pragma once
// A walk over the records of one class of a database, the shape every scan of the
// storage shares.
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/schema/OrbPersist.h"

// Visits the records of the class (and of its subclasses when `deep`) one at a time,
// in the engine's order, holding only the current one; `visit` (COrbPersistBase*)
// answers false to stop. It must not remove the record it is given. The engine's
// int32_t code passes through.
template <class Visit>
void cfxForEachRecord(COrbDatabaseBase* db, int32_t classID, bool deep, Visit visit) {
  const COrbSelect select(classID, deep, static_cast<COrbKey*>(nullptr), static_cast<const COrbOrder*>(nullptr));
  TOrbSwizzler<COrbIteratorBase> walk;
  db->getIterator(walk, select, true, -1, true);
  TOrbSwizzler<COrbPersistBase> record;
  walk->currentObject(record);
  while (record) {
    if (!visit(record.getObject())) return;
    walk->nextObject(record);
  }
}
