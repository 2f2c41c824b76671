// Commit and revert. The fault-injection points name the places where a crash test
// ends the process in mid-commit.
#include <exception>
#include <vector>

#include "objectdb/OrbFlagScope.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/commit/OrbFreeList.h"
#include "objectdb/commit/OrbTransaction.h"
#include "objectdb/index/OrbRecordDirectory.h"
#include "objectdb/schema/OrbChangeCount.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbPersist.h"
#include "source/Utilities/cfxTestHook.h"

bool COrbDatabaseBase::commit(uint16_t compactRequest, bool flag, COrbTransaction* transaction) {
  const bool force = fAltStream != nullptr;
  // Compacting moves the free list's nodes toward the front of the file and writes
  // the whole list; the objects of the transaction are written where they are.
  const bool compact = compactRequest != 0 && !force && getFreeListMark() != 0;
  if (fCommitting || !isOpen() || isReadOnly()) return false;
  if (fCommitsRefused) OrbFailure(kOrbErrJournal, "A commit failed after it wrote the file: reload or reopen the database");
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
  // Chosen after the queued frees ran: they change the free list, and a database
  // with nothing else unwritten gets its first transaction from them, which this
  // commit must write together with the header that names the list's new root.
  COrbTransaction* t = transaction != nullptr ? transaction : fRootTransaction.getObject();
  if (t != nullptr && t->isBusy()) return false;
  TOrbSwizzler<COrbTransaction> hold(t);

  // Moved nodes are read back from where the rolled-back file holds them.
  std::vector<COrbFreeList::Move> moves;
  auto rollBack = [this, t, &moves] {
    for (COrbFreeList::Move& move : moves) move.node->setMark(move.from);
    rollBackAfterFailure(t);
  };
  // Nodes move before the commit starts, as ordinary changes: the images of the nodes
  // and of the space they take are saved before the file is touched, and a length
  // the moves cut stays logical until the journal is complete.
  if (compact) {
    try {
      moveFreeListForward(moves);
    } catch (...) {
      rollBack();
      throw;
    }
  }

  // A transaction that leaves busy objects unwritten is followed by a pass over the
  // list as a compacting commit makes (with the options above), so that the list's
  // own changes still reach the file; its nodes are saved before the journal is
  // complete whenever that pass may run.
  bool writeFreeTree = compactRequest != 0;
  if (t != nullptr && !writeFreeTree) {
    t->forEachDirty([&writeFreeTree](COrbPersistBase* object) { writeFreeTree = writeFreeTree || object->isBusy(); });
  }

  COrbContainerStream* s = outputStream();
  OrbFlagScope committing(fCommitting, true);
  bool partial = false;
  // Once the file is written, objects and tree nodes in memory are marked clean one
  // by one; after a failure from then on no revert can find them all again.
  bool memoryTouched = fRecycledWrites;
  // The file holds this commit, synced: only the journal's end is left.
  bool fileSynced = false;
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
      // Blob bytes are written at extents that may hold committed data: rewritten in
      // place, or freed and taken again since the last commit.
      journalBlobExtents();
      // A node the list pass writes (a moved one at its new place) is saved whether
      // or not a dirty list holds it.
      if (writeFreeTree && s == fStream.get()) {
        COrbFormat* format = getOutputFormat();
        COrbFreeList::ForEachNode(fFreeHead.getLoadedRoot(), [this, format](COrbCollection* node) {
          if (node->getDirtyLevel() != 0 && node->getMark() != 0)
            journalFileBytes(node->getMark(), COrbFreeList::Round(uint32_t(node->getFileLength(format))));
        });
      }
      // A file that gets shorter loses its tail at the commit: the tail goes into the
      // block so that a rollback brings it back with the old length.
      if (getLength() < committedLength()) journalFileBytes(getLength(), committedLength() - getLength());
      cfxTestHook("PreBeginCommit");
      beginCommit(recycling ? 1 : 0);
      cfxTestHook("PostBeginCommit");
    }
    // A file that cannot grow fails here, before anything in memory follows it.
    s->setLength(getLength(), true);
    memoryTouched = true;
    if (t != nullptr) {
      cfxTestHook("PreTransactionCommit");
      if (!t->commit(s, flag, force, compact, false)) writeFreeTree = true;
      cfxTestHook("PostTransactionCommit");
    }
    if (writeFreeTree) {
      // The class directory goes before the list, whose space its writes may change.
      // Its nodes are written where they stand: moving them is left to the list pass.
      fClassHead.commit(s, kOrbClassClassID, this, 3, force, false, true);
      // Only loaded nodes can have changed; a new file gets the whole list.
      COrbCollection* root = s == fStream.get() ? fFreeHead.getLoadedRoot() : getFreeRoot();
      if (root != nullptr) {
        TOrbSwizzler<COrbCollection> hold(root);
        root->commit(s, force, false, true);
      }
    }
    if (s != fStream.get()) {
      fHeaderDirty = true;
      fStream = std::move(fAltStream);
    }
    if (fHeaderDirty) updateHeader(fStream.get(), 0);
    cfxTestHook("PreDBSetLength");
    cfxTestHook("PreDBFlush");
    // A journalled spill's bytes need no sync of their own: the journal undoes
    // them whatever of them reaches the disk, and the full commit's sync covers them.
    fStream->flush(!recycling || !fJournal);
    fileSynced = true;
    if (fJournal) {
      cfxTestHook("PreJournalCleanse");
      fJournal->flush(true);
      if (!recycling) releaseJournal();
    }
  } catch (...) {
    // The file holds the commit and the journal's end failed: what the journal
    // now names decides, as at the next open. Naming no block, the commit is done
    // and answered so; naming it, the commit is rolled back before the failure is.
    if (!fileSynced || recycling || !journalEndStands()) {
      rollBack();
      // The file is as last committed (or its journal complete for the next open),
      // but memory may not follow it: nothing more is changed or written until a
      // reload or a reopen reads it again.
      if (memoryTouched) fCommitsRefused = true;
      throw;
    }
  }
  // A recycling commit wrote part of a transaction that the journal still undoes.
  if (recycling && fJournal) fRecycledWrites = true;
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
      journalBlobExtents();
    }
  }
  // Extents stay remembered while any change of this database is unwritten.
  if (getDirtyCount() == 0) fBlobExtents.clear();
  fHeaderDirty = false;
  return !partial;
}

void COrbDatabaseBase::moveFreeListForward(std::vector<COrbFreeList::Move>& moves) {
  // Each pass moves nodes into space that the one before freed; the frees queued
  // meanwhile run between passes, while new space still comes from the end.
  for (int32_t pass = 0; pass < 2; ++pass) {
    const bool moved = COrbFreeList::MoveNodesForward(this, moves);
    setFastAllocation(true);
    try {
      runFreeSpaceChores();
    } catch (...) {
      setFastAllocation(false);
      throw;
    }
    setFastAllocation(false);
    if (!moved) break;
  }
}

bool COrbDatabaseBase::journalEndStands() noexcept {
  try {
    // The journal as the file holds it, not as its cache was told.
    while (COrbIOBlock* cached = fJournal->getBlockList().getFirst()) fJournal->forgetIOBlock(cached);
    fJournal->close();
    fJournal->open(kOrbPermReadWrite);
    fJournalState = {};  // the next block prepares the journal afresh
    if (journalHoldsRollback()) return false;
  } catch (...) {
    return false;
  }
  try {
    // Once more, so that the end is durable when the disk takes it now.
    fJournal->flush(true);
  } catch (...) {
  }
  return true;
}

void COrbDatabaseBase::rollBackAfterFailure(COrbTransaction* transaction) {
  // The journal puts the file back as last committed; when that fails too, it stays
  // complete for the next open. Either way the memory follows the file.
  // What the failed commit left in the cache is not written: the journal holds
  // the bytes the file must have.
  while (COrbIOBlock* cached = fStream->getBlockList().getFirst()) fStream->forgetIOBlock(cached);
  try {
    if (fJournal) recover();
  } catch (int32_t) {
  }
  try {
    revert(true, transaction);
  } catch (int32_t) {
  }
}

void COrbDatabaseBase::reload() {
  if (!fCommitsRefused || !isOpen() || isReadOnly() || fCommitting) return;
  OrbTreesChanged();
  struct ChangedOnExit {
    COrbDatabase* database;
    ~ChangedOnExit() {
      OrbTreesChanged();
      OrbDropPositions(database);
    }
  } changedOnExit{this};
  // The file first: memory is read again only from a file that holds the last
  // commit, and a rollback that fails again leaves memory and the refusal as they are.
  while (COrbIOBlock* cached = fStream->getBlockList().getFirst()) fStream->forgetIOBlock(cached);
  if (fJournal) {
    // The journal as the disk holds it decides: a clearing or a cut that failed
    // may have left the block named there, whatever the stream was told since.
    while (COrbIOBlock* cached = fJournal->getBlockList().getFirst()) fJournal->forgetIOBlock(cached);
    fJournal->close();
    fJournal->open(kOrbPermReadWrite);
    // The next block prepares the journal afresh.
    fJournalState = {};
  }
  if (journalHoldsRollback()) recover();
  removeAllChores();
  fPendingFreeSpace = 0;
  releaseTransactions();
  // What callers still hold may hold what the rolled-back commit wrote: cut loose
  // from the file (mark 0), it reaches the file no more and must be found again.
  for (COrbPersistBase* object : fObjectTable.getObjects()) object->setMark(0);
  dropLoadedReferenceTargets();
  dropFreeTree();
  fClassHead.releaseRoot();
  fCacheList.clear();
  fObjectTable.clear();
  fBlobExtents.clear();
  fSpilledIDs.clear();
  fRecycledWrites = false;
  fJournalledLast = nullptr;
  fStream->setLength(getCurrentLength(), false);
  readHeader(false);
  abandonJournalBlock();
  fCommitsRefused = false;
}

void COrbDatabaseBase::revert(bool flag, COrbTransaction* transaction) {
  OrbTreesChanged();
  // Whatever the revert reads back replaces what copies of keys were taken from.
  struct ChangedOnExit {
    COrbDatabase* database;
    ~ChangedOnExit() {
      OrbTreesChanged();
      OrbDropPositions(database);
    }
  } changedOnExit{this};
  // Spills wrote part of the transaction: the journal takes all of it back, from
  // the root down.
  const bool spilled = fRecycledWrites && fJournal && isOpen();
  // An object held apart may have been read from a record the spills wrote.
  if (spilled) fObjectTable.cutLooseApart();
  if (spilled) revertSpilled();
  COrbTransaction* t = spilled                ? fRootTransaction.getObject()
                       : transaction != nullptr ? transaction
                                                : fCurrentTransaction.getObject();
  if (t != nullptr && isOpen()) {
    TOrbSwizzler<COrbTransaction> hold(t);
    OrbFlagScope committing(fCommitting, true);
    t->commit(fStream.get(), flag, false, false, true);
    if (getDirtyCount() == 0) fBlobExtents.clear();
    if (t == fRootTransaction.getObject()) {
      fCurrentTransaction.clear();
      fRootTransaction.clear();
    }
  } else if (!isOpen()) {
    reset();
    return;
  }
  // Frees queued since the last commit belong to what the revert takes back, also
  // when they are all that is unwritten: run later, they would free space that the
  // list read back holds as free already or hands out again.
  removeAllChores();
  fPendingFreeSpace = 0;
  while (COrbIOBlock* cached = fStream->getBlockList().getFirst()) fStream->forgetIOBlock(cached);
  fStream->setLength(getCurrentLength(), false);
  readHeader(true);
  abandonJournalBlock();
}
