#pragma once
// COrbRecordValues: the values of the stored objects that a walk of a class's ID
// index passes, read from their records into one scratch object of the class
// instead of making each object: what a sort's run needs of objects it only orders.
//
// An entry whose object is in its leaf answers with that object. A record is read
// only while the database has no changed object, so that every record holds what
// its object would (an object changed in memory is in its leaf and answers itself;
// one held apart from its leaf is clean, and its record is read rather than the
// table asked), and while no file is being converted; only for classes whose
// records read in one plain layout (OrbPlainLayout.h), where reading one record
// over another leaves nothing of the first behind. Anything else answers null,
// and the caller makes the object.
//
// What stays true: the scratch is no stored object (ID 0, no parent, in no table),
// and what it answers for an entry is valid until the next call. The leaves read
// teach the record directory their positions, as a lookup's leaves do. With the
// lookup check on (OrbLookupCheck.h), every record read is compared with the object
// its leaf makes from it.
#include <cstdint>

#include "objectdb/schema/OrbSwizzler.h"

class COrbCollection;
class COrbDatabaseBase;
class COrbPersistBase;

class COrbRecordValues {
 public:
  explicit COrbRecordValues(COrbDatabaseBase* database) : fDatabase(database) {}

  // Whether records may be read now: the database is open and clean, and no file
  // is being converted.
  bool canRead() const;
  // The values of the node's entry at index, an object of the class, and its ID:
  // the object itself when its leaf holds it, else the scratch holding its record;
  // null when neither can answer.
  COrbPersistBase* valuesOf(COrbCollection* node, int32_t index, int32_t classID, int32_t& id);

 private:
  // The scratch of the class, made on a change of class; false when its records do
  // not read plain.
  bool scratchFor(int32_t classID);

  COrbDatabaseBase* fDatabase;
  const COrbCollection* fLearned = nullptr;  // the last leaf that taught the directory
  int32_t fClassID = 0;
  TOrbSwizzler<COrbPersistBase> fScratch;  // empty: the class does not read plain
};
