/*
 * Ends the life of counted objects and bounds how deep their destructions nest. A shallow destruct
 * deletes at once; a deeper one hands the object to a chore, which the outermost destruct runs
 * after its own delete.
 */
#include "objectdb/schema/OrbRefCnt.h"

#include "objectdb/database/OrbEnvironment.h"
#include "objectdb/schema/OrbDestructChore.h"
#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbSwizzler.h"

int32_t COrbRefCntBase::FDestructRecurseCount = 0;
int32_t COrbRefCntBase::FDestructChoreCount = 0;

namespace {

constexpr int32_t kMaxDestructDepth = 5;

COrbLaborer* EnvironmentLaborer() {
  if (COrbEnvironment::FEnvironment == nullptr) new COrbEnvironment(0, 0, false, nullptr);
  return COrbEnvironment::FEnvironment;
}

struct DepthScope {
  DepthScope() { ++COrbRefCntBase::FDestructRecurseCount; }
  ~DepthScope() { --COrbRefCntBase::FDestructRecurseCount; }
};

}  // namespace

void COrbRefCntBase::destruct() const {
  DepthScope depth;
  COrbRefCntBase* self = const_cast<COrbRefCntBase*>(this);
  // The depth already includes this call, so the sixth nested one is the first to queue.
  if (FDestructRecurseCount > kMaxDestructDepth) {
    COrbLaborer* laborer = EnvironmentLaborer();
    laborer->addChore(new COrbDestructObjectChore(laborer, self));
    ++FDestructChoreCount;
  } else {
    delete self;
  }
  if (FDestructChoreCount > 0 && FDestructRecurseCount == 1)
    EnvironmentLaborer()->doChores(kOrbDestructObjectChoreClassID);
}

bool COrbRefCntBase::purge(COrbSwizzler& ref, int32_t*) {
  if (getUseCount() != 1) return false;
  // The object may be gone after this, so no member may be touched.
  ref.clear();
  return true;
}

int32_t COrbRefCntID::IDOffset() { return OrbOffsetOf(COrbRefCntID, fID); }
