/*
 * Collects the changed objects of a transaction and later writes or reverts them, child
 * transactions before their parent. Changes arrive through objectChanged, and the laundry table
 * decides what becomes of the list. Storing takes two steps: commit writes the records but leaves
 * the list alone, and finishCommit then clears the marks and drops the entries. The database's
 * dirty count is lowered along with each entry dropped in finishCommit or by a revert.
 */
#include "objectdb/OrbTransaction.h"

#include <algorithm>

#include "objectdb/OrbDatabaseBase.h"
#include "objectdb/OrbIOState.h"
#include "objectdb/OrbLaundry.h"
#include "objectdb/schema/OrbPersist.h"
#include "source/Utilities/cfxTestHook.h"

int32_t COrbTransaction::FID = 0;

namespace {

// Marks a transaction busy for a scope.
class BusyScope {
 public:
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
  // ID 0 asks for the next number, the first being 1; an ID passed in leaves the counter alone.
  COrbParent::setID(id != 0 ? id : ++FID);
  if (parent == nullptr) return;
  if (!parent->fFirstChild) {
    parent->fFirstChild.assign(this);
    return;
  }
  // The parent refers to its first child only; each later child hangs on the sibling before it, so
  // children stay in order of creation.
  COrbTransaction* last = parent->fFirstChild;
  while (last->fNextSibling) last = last->fNextSibling;
  last->fNextSibling.assign(this);
}

COrbTransaction::~COrbTransaction() {
  clearDirtyList();
  // A child held elsewhere can outlive this transaction, so its link back is cut.
  for (COrbTransaction* child = fFirstChild; child != nullptr; child = child->fNextSibling)
    child->fParentTransaction = nullptr;
  if (fParentTransaction != nullptr) {
    // The parent's chain skips this transaction; the hold keeps the next one alive.
    TOrbSwizzler<COrbTransaction> next(fNextSibling);
    if (fParentTransaction->fFirstChild.getObject() == this) {
      fParentTransaction->fFirstChild.assign(next);
    } else {
      // With the chain A, B, C and B going away, A is linked to C.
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

void COrbTransaction::clearDirtyList() {
  // Clears flag bits 0-3, both fields that select the laundry table's row, and keeps the rest:
  // 0x0106 becomes 0x0100.
  for (auto& ref : fDirty) ref->setFlags(uint16_t(ref->getFlags() & ~0x000F));
  fDirty.clear();
}

void COrbTransaction::objectChanged(COrbPersistBase* object, uint8_t code) {
  BusyScope busy(this);
  COrbLaundry::AddObject(fDatabase, this, object, code);
}

void COrbTransaction::enterDirty(COrbPersistBase* object) { fDirty.emplace_back(object); }

void COrbTransaction::takeOutDirty(COrbPersistBase* object) {
  auto it = std::find_if(fDirty.begin(), fDirty.end(),
                         [object](const TOrbSwizzler<COrbPersistBase>& ref) { return ref.getObject() == object; });
  if (it != fDirty.end()) fDirty.erase(it);
}

bool COrbTransaction::commit(COrbContainerStream* stream, bool flag, bool force, bool compact, bool revert) {
  // A transaction that is already busy refuses to commit, which stops a nested call from walking
  // the same list.
  if (fBusy) return false;
  BusyScope busy(this);
  bool result = true;
  // The call stands before "&& result" so that the remaining children are still committed after
  // one has failed.
  for (COrbTransaction* child = fFirstChild; child != nullptr; child = child->fNextSibling)
    result = child->commit(stream, flag, force, compact, revert) && result;
  // Answers false when a child failed, and true when the children succeeded and nothing is listed
  // here.
  if (!result || fDirty.empty()) return result && fDirty.empty();
  if (revert) {
    // Runs over a copy, so that a revert that touches fDirty cannot upset the loop; the copied
    // references also hold the objects meanwhile.
    for (auto& ref : std::vector<TOrbSwizzler<COrbPersistBase>>(fDirty)) {
      ref->revert(fDatabase);
      ref->setDirtyBits(0);
      fDatabase->decrementDirtyCount();
    }
    fDirty.clear();
    return true;
  }
  // Every write first; the list changes only once all of them succeeded, so that a
  // failed write leaves every object listed for the rollback to revert.
  for (auto& ref : fDirty) {
    COrbPersistBase* object = ref.getObject();
    // An object without a mark has no place in the file: writeObject would position the stream at
    // 0. Busy objects are passed over too, and finishCommit keeps them listed.
    if (object->isBusy() || object->getMark() == 0) continue;
    stream->writeObject(object, kOrbObjectTag);
    cfxTestHook("PartialDBWrite");
  }
  return result;
}

// To be called once commit has succeeded, since it forgets which objects were changed.
void COrbTransaction::finishCommit() {
  for (COrbTransaction* child = fFirstChild; child != nullptr; child = child->fNextSibling) child->finishCommit();
  std::vector<TOrbSwizzler<COrbPersistBase>> kept;
  for (auto& ref : fDirty) {
    if (ref->isBusy()) {
      // Not written by commit, so the object keeps its dirty bits and its share of the count for a
      // later commit.
      kept.push_back(ref);
      continue;
    }
    ref->setDirtyBits(0);
    fDatabase->decrementDirtyCount();
  }
  fDirty.swap(kept);
}

bool COrbTransaction::isClean() const {
  for (COrbTransaction* child = fFirstChild; child != nullptr; child = child->fNextSibling)
    if (!child->isClean()) return false;
  return fDirty.empty();
}

// Visits the children's objects first. The visitor must not enter or take out objects, because the
// loop runs over the list itself.
void COrbTransaction::forEachDirty(const std::function<void(COrbPersistBase*)>& visit) const {
  for (COrbTransaction* child = fFirstChild; child != nullptr; child = child->fNextSibling) child->forEachDirty(visit);
  for (const auto& ref : fDirty) visit(ref.getObject());
}

void COrbTransaction::journalObject(const COrbPersistBase* object) {
  // The record is copied from the file: the in-memory object may already differ
  // from what was committed (flags kept only in memory, changes made before the
  // gate), and only the committed bytes undo a torn commit.
  auto* target = const_cast<COrbPersistBase*>(object);
  // The length is that of the record in the output format, counted from the object's mark.
  fDatabase->journalFileBytes(object->getMark(), uint32_t(target->getFileLength(fDatabase->getOutputFormat())));
}
