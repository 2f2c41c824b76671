#pragma once
// The chores of a class-directory change that had to wait: an add (or index) and a
// remove (or unindex) requested while the same database's directory was being
// changed. Each holds its object (and the destination) until it has run, and counts
// itself in its database's pending count from construction to completion.
#include <cstdint>

#include "objectdb/commit/OrbLaborer.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbSwizzler.h"

class COrbDatabaseBase;

// The tag of a whole-object chore; any other tag names one index tag.
constexpr uint32_t kOrbWholeObjectTag = kOrbSystemTag;

class COrbAddObjectChore : public COrbChore {
 public:
  COrbAddObjectChore(COrbDatabaseBase* database, COrbPersistBase* object, bool addUse, uint32_t tag,
                     COrbDatabase* destination);
  ~COrbAddObjectChore() override;
  int32_t getClassID() const override { return kOrbAddObjectChoreClassID; }
  // Waits (false) while a change is running; otherwise adds the whole object (as a
  // use when the use flag is set) or indexes it by the tag.
  bool perform(int32_t* budget) override;

 private:
  COrbDatabaseBase* fDatabase;
  TOrbSwizzler<COrbPersistBase> fObject;
  bool fAddUse;
  uint32_t fTag;
  TOrbSwizzler<COrbParent> fDestination;
  bool fCounted = true;
};

class COrbRemoveObjectChore : public COrbChore {
 public:
  COrbRemoveObjectChore(COrbDatabaseBase* database, COrbPersistBase* object, bool removeUse,
                        uint32_t tag);
  ~COrbRemoveObjectChore() override;
  int32_t getClassID() const override { return kOrbRemoveObjectChoreClassID; }
  bool perform(int32_t* budget) override;

 private:
  COrbDatabaseBase* fDatabase;
  TOrbSwizzler<COrbPersistBase> fObject;
  bool fRemoveUse;
  uint32_t fTag;
  bool fCounted = true;
};
