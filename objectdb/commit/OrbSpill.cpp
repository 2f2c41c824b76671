// Spills: the recycler writes the open transaction's dirty objects under the
// journal when the object cache cannot free enough otherwise (SPILL.md).
#include <algorithm>
#include <vector>

#include "objectdb/OrbFlagScope.h"
#include "objectdb/commit/OrbTransaction.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbCollection.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbPersist.h"

bool COrbDatabaseBase::canSpill() const {
  if (fDirtyCount == 0 || fCommitting || fCommitsRefused || !isOpen() || isReadOnly()) return false;
  // A transaction whose list is being changed refuses the commit: nothing would
  // spill, and the spill would still name every listed object as written.
  if (fRootTransaction && fRootTransaction->isBusy()) return false;
  if (fMode == kOrbModeBulk || fMode == kOrbModeConvert) return true;
  // Only the journal can take a spilled transaction back, and a copy into another
  // file has nothing to take back.
  return fJournalling && fAltStream == nullptr;
}

void COrbDatabaseBase::spill(bool holdNodes) {
  // The copies callers may hold of what is about to reach the file are named, so
  // that an abort can let them go.
  // Keys reach an attribute index in any order, so most of its listed nodes change
  // again before the next spill, and a listed node stays loaded written or not:
  // writing it would free nothing. New IDs fill the ID index in order, so its leaves
  // are written once and let go. Held nodes pass the commit as busy ones do.
  std::vector<TOrbSwizzler<COrbPersistBase>> held;
  if (fRootTransaction) {
    fRootTransaction->forEachDirty([this, holdNodes, &held](COrbPersistBase* object) {
      if (fJournalling && object->getID() > 0 && fObjectTable.find(object->getID()) == object)
        fSpilledIDs.push_back(object->getID());
      if (!holdNodes || object->isBusy() || object->getClassID() == kOrbIDIndexClassID) return;
      auto* node = dynamic_cast<COrbCollection*>(object);
      if (node != nullptr && node->cacheLink().list != nullptr) held.emplace_back(object);
    });
  }
  struct Release {
    std::vector<TOrbSwizzler<COrbPersistBase>>& held;
    ~Release() {
      for (auto& object : held) object->setBusy(false);
    }
  } release{held};
  for (auto& object : held) object->setBusy(true);
  OrbFlagScope recycling(fRecyclingCommit, true);
  commit(0, false, nullptr);
}

void COrbDatabaseBase::revertSpilled() {
  std::vector<int32_t> spilled;
  spilled.swap(fSpilledIDs);
  std::sort(spilled.begin(), spilled.end());
  const auto wasSpilled = [&spilled](const COrbPersistBase* object) {
    return std::binary_search(spilled.begin(), spilled.end(), object->getID());
  };
  // The file goes back to the last full commit first; whatever is read again from
  // here on is committed bytes.
  while (COrbIOBlock* cached = fStream->getBlockList().getFirst()) fStream->forgetIOBlock(cached);
  recover();
  // A listed object may stand where the file now holds nothing of it (a spill
  // placed it, or a node a spill split): the revert lets every one go as it does a
  // new object, instead of reading it at a place it may no longer own.
  if (COrbTransaction* t = fRootTransaction.getObject())
    t->forEachDirty([](COrbPersistBase* object) { object->setDirtyBits(1); });
  // Clean copies of what the spills wrote no longer match the file either.
  for (COrbPersistBase* object : fObjectTable.getObjects())
    if (wasSpilled(object) && object->getDirtyLevel() == 0) object->setMark(0);
}
