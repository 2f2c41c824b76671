// Spills: the recycler writes the open transaction's dirty objects under the
// journal when the object cache cannot free enough otherwise (SPILL.md).
#include <algorithm>

#include "objectdb/commit/OrbTransaction.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/schema/OrbPersist.h"

namespace {

bool ListBusy(const TOrbSwizzler<COrbTransaction>& transaction) { return transaction && transaction->isBusy(); }

}  // namespace

bool COrbDatabaseBase::canSpill() const {
  // A transaction whose list is being changed refuses the commit: nothing would
  // spill, and the spill would still name every listed object as written.
  return !ListBusy(fRootTransaction) && mayEverSpill();
}

bool COrbDatabaseBase::spillPutOff() const { return ListBusy(fRootTransaction) && mayEverSpill(); }

bool COrbDatabaseBase::mayEverSpill() const {
  if (fDirtyCount == 0 || fCommitting || fCommitsRefused || !isOpen() || isReadOnly()) return false;
  if (fMode == kOrbModeBulk || fMode == kOrbModeConvert) return true;
  // Only the journal can take a spilled transaction back, and a copy into another
  // file has nothing to take back.
  return fJournalling && fAltStream == nullptr;
}

void COrbDatabaseBase::spill() {
  // The copies callers may hold of what is about to reach the file are named, so
  // that an abort can let them go.
  if (fJournalling && fRootTransaction) {
    fRootTransaction->forEachDirty([this](COrbPersistBase* object) {
      if (object->getID() > 0 && fObjectTable.find(object->getID()) == object) fSpilledIDs.push_back(object->getID());
    });
  }
  fRecyclingCommit = true;
  try {
    commit(0, false, nullptr);
  } catch (...) {
    fRecyclingCommit = false;
    throw;
  }
  fRecyclingCommit = false;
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
