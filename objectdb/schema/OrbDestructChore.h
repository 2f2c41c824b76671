#pragma once
// COrbDestructObjectChore: a destruction deferred because destruct() was nested too
// deeply. It holds the object (one use) until it runs at a shallow depth.
#include "objectdb/commit/OrbLaborer.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbSwizzler.h"

class COrbDestructObjectChore : public COrbChore {
 public:
  COrbDestructObjectChore(COrbLaborer* laborer, COrbRefCntBase* object);

  int32_t getClassID() const override { return kOrbDestructObjectChoreClassID; }
  // Waits (false) while more than four destructions are nested; otherwise lets go
  // of the object, which is then destroyed, and answers true.
  bool perform(int32_t* budget) override;

 private:
  COrbSwizzler fObject;
};
