// Commit and revert. The fault-injection points name the places where a crash test
// ends the process in mid-commit.
#include <exception>

#include "objectdb/OrbDatabaseBase.h"
#include "objectdb/OrbTransaction.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbPersist.h"
#include "source/Utilities/cfxTestHook.h"

namespace {

// Sets a flag for a scope and restores it on every way out.
class FlagScope {
 public:
  FlagScope(bool& flag, bool value) : fFlag(flag), fSaved(flag) { flag = value; }
  ~FlagScope() { fFlag = fSaved; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& fFlag;
  bool fSaved;
};

}  // namespace

bool COrbDatabaseBase::commit(uint16_t, bool flag, COrbTransaction* transaction) {
  const bool force = fAltStream != nullptr;
  const bool compact = false;
  if (fCommitting || !isOpen() || isReadOnly()) return false;
  COrbTransaction* t = transaction != nullptr ? transaction : fRootTransaction.getObject();
  if (t != nullptr && t->isBusy()) return false;
  TOrbSwizzler<COrbTransaction> hold(t);
  const bool recycling = fRecyclingCommit;

  if (!recycling && fPendingFreeSpace > 0) {
    int32_t passes = fPendingFreeSpace;
    setFastAllocation(true);
    try {
      while (passes-- > 0 && fPendingFreeSpace > 0) doChores(-5);
    } catch (...) {
      setFastAllocation(false);
      throw;
    }
    setFastAllocation(false);
  }

  COrbContainerStream* s = outputStream();
  FlagScope committing(fCommitting, true);
  bool partial = false;
  try {
    if (fJournalling) {
      // The block holds the committed length and header even when no record changed
      // before this commit, and the old bytes of reused space that new objects take.
      getJournalStream(1);
      if (t != nullptr) {
        COrbFormat* format = getOutputFormat();
        t->forEachDirty([this, format](COrbPersistBase* object) {
          if (object->getDirtyLevel() == 1 && object->getMark() != 0)
            journalFileBytes(object->getMark(), uint32_t(object->getFileLength(format)));
        });
      }
      cfxTestHook("PreBeginCommit");
      beginCommit(recycling ? 1 : 0);
      cfxTestHook("PostBeginCommit");
    }
    s->setLength(getLength(), true);
    if (t != nullptr) {
      cfxTestHook("PreTransactionCommit");
      t->commit(s, flag, force, compact, false);
      cfxTestHook("PostTransactionCommit");
    }
    if (s != fStream.get()) {
      fHeaderDirty = true;
      fStream = std::move(fAltStream);
    }
    if (fHeaderDirty) updateHeader(fStream.get(), 0);
    cfxTestHook("PreDBSetLength");
    cfxTestHook("PreDBFlush");
    fStream->flush(true);
    if (fJournal) {
      cfxTestHook("PreJournalCleanse");
      fJournal->flush(true);
      if (!recycling) cleanseJournal();
    }
  } catch (...) {
    rollBackAfterFailure(t);
    throw;
  }
  // The file now holds this commit: the in-memory lists follow.
  if (t != nullptr) {
    t->finishCommit();
    partial = !t->isClean();
    if (!partial) {
      if (t == fRootTransaction.getObject()) {
        fCurrentTransaction.clear();
        fRootTransaction.clear();
      } else if (t == fCurrentTransaction.getObject()) {
        fCurrentTransaction.assign(t->getParentTransaction());
      }
    } else if (fJournalling) {
      // Busy objects were not written: their committed images go into a new block,
      // so that the commit that writes them can still be rolled back.
      COrbFormat* format = getOutputFormat();
      t->forEachDirty([this, format](COrbPersistBase* object) {
        if (object->getMark() != 0) journalFileBytes(object->getMark(), uint32_t(object->getFileLength(format)));
      });
    }
  }
  fHeaderDirty = false;
  return !partial;
}

void COrbDatabaseBase::rollBackAfterFailure(COrbTransaction* transaction) {
  // The journal puts the file back as last committed; when that fails too, it stays
  // complete for the next open. Either way the memory follows the file.
  try {
    if (fJournal) {
      recover();
    } else {
      while (COrbIOBlock* cached = fStream->getBlockList().getFirst()) fStream->forgetIOBlock(cached);
    }
  } catch (int32_t) {
  }
  try {
    revert(true, transaction);
  } catch (int32_t) {
  }
}

void COrbDatabaseBase::revert(bool flag, COrbTransaction* transaction) {
  COrbTransaction* t = transaction != nullptr ? transaction : fCurrentTransaction.getObject();
  if (t != nullptr && isOpen()) {
    TOrbSwizzler<COrbTransaction> hold(t);
    FlagScope committing(fCommitting, true);
    t->commit(fStream.get(), flag, false, false, true);
    removeAllChores();
    fPendingFreeSpace = 0;
    if (t == fRootTransaction.getObject()) {
      fCurrentTransaction.clear();
      fRootTransaction.clear();
    }
  } else if (!isOpen()) {
    reset();
    return;
  }
  while (COrbIOBlock* cached = fStream->getBlockList().getFirst()) fStream->forgetIOBlock(cached);
  fStream->setLength(getCurrentLength(), false);
  readHeader(true);
  // An unfinished block holds the images of changes that no longer exist. A
  // complete one (a rollback that failed) stays for the next open.
  if (fJournal && journalUnfinished()) {
    cleanseJournal();
    deleteMarker();
  }
}
