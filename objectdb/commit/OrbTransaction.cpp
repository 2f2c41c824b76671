/*
 * Carries changed objects from a dirty list to the file, or back to their stored state, through a
 * tree of transactions. Changes arrive through objectChanged and wait in the list under fLaundry.
 * A writing commit takes two calls in order: commit writes and leaves the list alone, then
 * finishCommit marks the objects clean and takes them out; a revert does both within commit.
 * fSequence, while it exists, must lose an object whenever the list does.
 */
#include "objectdb/commit/OrbTransaction.h"

#include <vector>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/file/OrbIOState.h"
#include "objectdb/commit/OrbLaundry.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/schema/OrbPersist.h"
#include "source/Utilities/cfxTestHook.h"

int32_t COrbTransaction::FID = 0;

namespace {

// Marks a transaction busy for a scope.
class BusyScope {
 public:
  // The destructor clears the flag rather than restoring it, so a scope nested in another on the
  // same transaction would end the outer one's busy state early.
  explicit BusyScope(COrbTransaction* transaction) : fTransaction(transaction) { transaction->setBusy(true); }
  ~BusyScope() { fTransaction->setBusy(false); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  COrbTransaction* fTransaction;
};

}  // namespace

COrbTransaction::COrbTransaction(COrbDatabaseBase* database, COrbPersistBase*, COrbTransaction* parent,
                                 int32_t id)
    : fDatabase(database), fParentTransaction(parent) {
  // FID is raised before use, so the first automatic ID is 1 and 0 stays free to mean "choose
  // one".
  COrbParent::setID(id != 0 ? id : ++FID);
  if (parent == nullptr) return;
  if (!parent->fFirstChild) {
    parent->fFirstChild.assign(this);
    return;
  }
  COrbTransaction* last = parent->fFirstChild;
  while (last->fNextSibling) last = last->fNextSibling;
  last->fNextSibling.assign(this);
}

COrbTransaction::~COrbTransaction() {
  clearDirtyList();
  // Children point back with a plain pointer, and one held elsewhere can outlive this transaction,
  // so the pointer is cleared before it dangles.
  for (COrbTransaction* child = fFirstChild; child != nullptr; child = child->fNextSibling)
    child->fParentTransaction = nullptr;
  if (fParentTransaction != nullptr) {
    // The parent's chain skips this transaction; the hold keeps the next one alive.
    TOrbSwizzler<COrbTransaction> next(fNextSibling);
    if (fParentTransaction->fFirstChild.getObject() == this) {
      fParentTransaction->fFirstChild.assign(next);
    } else {
      for (COrbTransaction* t = fParentTransaction->fFirstChild; t != nullptr; t = t->fNextSibling) {
        if (t->fNextSibling.getObject() == this) {
          t->fNextSibling.assign(next);
          break;
        }
      }
    }
  }
  fNextSibling.clear();
  fFirstChild.clear();
}

COrbDatabase* COrbTransaction::getDatabase() const { return fDatabase; }

// The database's dirty count is not lowered here: a revert lowers it object by object beforehand,
// and releaseTransactions sets it to zero.
void COrbTransaction::clearDirtyList() {
  fLaundry.setRoot(nullptr, kOrbLaundryClassID, this, -1);
  fSequence.reset();
}

// A new index starts empty, so a caller that creates it over a filled list has to enter the
// objects already listed.
COrbTransaction::SequenceIndex& COrbTransaction::keepLaundrySequence() {
  if (!fSequence) fSequence = std::make_unique<SequenceIndex>();
  return *fSequence;
}

int32_t COrbTransaction::getDirtyListCount() const { return COrbLaundry::Count(fLaundry); }

void COrbTransaction::objectChanged(COrbPersistBase* object, uint8_t code) {
  // While the flag is set, commit returns false and, for the root transaction, canSpill refuses,
  // so no commit walks a list that is halfway through a change.
  BusyScope busy(this);
  COrbLaundry::AddObject(fDatabase, &fLaundry, this, object, code);
}

bool COrbTransaction::commit(COrbContainerStream* stream, bool flag, bool force, bool compact, bool revert) {
  if (fBusy) return false;
  BusyScope busy(this);
  bool result = true;
  // The child's commit stands left of the && so that it runs even after an earlier sibling failed.
  for (COrbTransaction* child = fFirstChild; child != nullptr; child = child->fNextSibling)
    result = child->commit(stream, flag, force, compact, revert) && result;
  const bool empty = getDirtyListCount() == 0;
  // A failed child gives false even when this list is empty, and nothing of this transaction is
  // written; an empty list with all children done gives true.
  if (!result || empty) return result && empty;
  if (revert) {
    // The references are copied first, so reverting does not run inside a visit of the list and
    // each object stays alive until its count is given back.
    std::vector<TOrbSwizzler<COrbPersistBase>> listed;
    COrbLaundry::ForEach(fLaundry, [&listed](COrbPersistBase* object) { listed.emplace_back(object); });
    for (auto& ref : listed) {
      ref->revert(fDatabase);
      ref->setDirtyBits(0);
      fDatabase->decrementDirtyCount();
    }
    clearDirtyList();
    return true;
  }
  // Every write first; the list changes only once all of them succeeded, so that a
  // failed write leaves every object listed for the rollback to revert.
  COrbLaundry::ForEach(fLaundry, [stream, &result](COrbPersistBase* object) {
    // A busy object makes the answer false but does not stop the visit: with three listed and the
    // second busy, the first and third are still written.
    if (object->isBusy()) {
      result = false;
      return;
    }
    // Mark 0 means no place in the file to write to; the object is passed over without counting as
    // a failure.
    if (object->getMark() == 0) return;
    stream->writeObject(object, kOrbObjectTag);
    cfxTestHook("PartialDBWrite");
  });
  return result;
}

void COrbTransaction::finishCommit() {
  bool childrenClean = true;
  for (COrbTransaction* child = fFirstChild; child != nullptr; child = child->fNextSibling) {
    child->finishCommit();
    childrenClean = childrenClean && child->isClean();
  }
  // With a child still dirty, commit stopped before writing this list, so clearing it here would
  // lose those changes.
  if (!childrenClean || getDirtyListCount() == 0) return;
  const auto written = [this](COrbPersistBase* object) {
    object->setDirtyBits(0);
    fDatabase->decrementDirtyCount();
  };
  // A false answer has changed nothing and called written for no object, so the walk below starts
  // from the full list and lowers the count once per object.
  if (COrbLaundry::TakeOutIdle(&fLaundry, this, written)) return;
  TOrbSwizzler<COrbIterator> walk(new COrbIterator(&fLaundry, kOrbLaundryClassID, this, 0, nullptr, true, 0, true));
  while (walk->currentEntry() != nullptr) {
    // This reference keeps the object alive after removeCurrent drops the entry, as its address is
    // still needed to erase it from the index.
    TOrbSwizzler<COrbPersistBase> object;
    walk->currentObject(object);
    if (object->isBusy()) {
      walk->nextEntry();
      continue;
    }
    written(object);
    walk->removeCurrent();
    if (fSequence) fSequence->erase(object.getObject());
  }
}

bool COrbTransaction::isClean() const {
  for (COrbTransaction* child = fFirstChild; child != nullptr; child = child->fNextSibling)
    if (!child->isClean()) return false;
  return getDirtyListCount() == 0;
}

void COrbTransaction::forEachDirty(const std::function<void(COrbPersistBase*)>& visit) const {
  for (COrbTransaction* child = fFirstChild; child != nullptr; child = child->fNextSibling) child->forEachDirty(visit);
  COrbLaundry::ForEach(fLaundry, visit);
}

void COrbTransaction::journalObject(const COrbPersistBase* object) {
  // The record is copied from the file: the in-memory object may already differ
  // from what was committed (flags kept only in memory, changes made before the
  // gate), and only the committed bytes undo a torn commit.
  auto* target = const_cast<COrbPersistBase*>(object);
  // The mark serves as the file offset: a mark of 1024 and a stored length of 96 journal the 96
  // bytes from 1024 on.
  fDatabase->journalFileBytes(object->getMark(), uint32_t(target->getFileLength(fDatabase->getOutputFormat())));
}
