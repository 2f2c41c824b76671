/*
 * Walks the entries of a set's tree and changes the set at the point the walk has reached. Binding
 * records the set's head, classes, container and databases and takes the root node; most moves
 * then go to the base iterator while the set's order, member class and target database are in
 * force. Objects are loaded by one loop that passes over entries whose object cannot be found.
 * Insertions and removals go through the set, and an iterator that had no node is reset after an
 * insertion so that it picks up the new tree.
 */
#include "objectdb/index/OrbSetIterator.h"

#include <optional>

#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/index/OrbIDIndex.h"
#include "objectdb/index/OrbKeyCopy.h"
#include "objectdb/index/OrbKeyScan.h"
#include "objectdb/index/OrbRecordDirectory.h"
#include "objectdb/index/OrbSet.h"
#include "objectdb/index/OrbSetContext.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"

namespace {

// The set's context while the iterator works, when it is bound to one. A step the
// iterator takes inside one of its own calls (nextObject advancing) finds the
// context in force already and does not set it again.
class ContextScope {
 public:
  // fOuter keeps the flag as it was before this scope, so a nested scope restores true and only
  // the outermost one puts back false.
  ContextScope(EOrbSet* set, bool& held) : fHeld(held), fOuter(held) {
    if (set != nullptr && !fOuter) fContext.emplace(*set);
    held = true;
  }
  ~ContextScope() { fHeld = fOuter; }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  bool& fHeld;
  bool fOuter;
  std::optional<COrbSetContext> fContext;
};

// Returning 0 lets doUntil go on to the next entry, so the whole walk is counted.
int32_t CountEntry(COrbSwizzler&, COrbCollection*, int32_t, int32_t, void* data) {
  ++*static_cast<int32_t*>(data);
  return 0;
}

}  // namespace

COrbSetIterator::COrbSetIterator(EOrbSet* set, COrbKey* key, bool forward, int32_t lockMode, bool resetNow)
    : COrbIterator(set != nullptr ? &set->head() : nullptr, set != nullptr ? set->getLeafClassID() : 0, set != nullptr ? set->getContainer() : nullptr,
                   0, key, forward, lockMode, false) {
  setHead(set);
  // The reset waits until setHead has bound the set; a virtual call made from the base constructor
  // would not reach this class's reset.
  if (resetNow) reset();
}

// fInContext is not copied: a clone starts with false and sets the context itself, even when it is
// made during a call on the original.
COrbSetIterator::COrbSetIterator(const COrbSetIterator& other)
    : COrbIterator(other, true), fSet(other.fSet), fTargetDatabase(other.fTargetDatabase) {}

COrbSetIterator::~COrbSetIterator() { setHead(nullptr); }

int32_t COrbSetIterator::getObjClassID() const { return fSet != nullptr ? fSet->getObjClassID() : 0; }

void COrbSetIterator::setHead(EOrbSet* set) {
  fSet = set;
  if (set == nullptr) {
    setNode(nullptr, 0);
    verb().owner.clear();
    verb().head = nullptr;
    fTargetDatabase.clear();
    return;
  }
  verb().head = &set->head();
  verb().indexClassID = set->getLeafClassID();
  verb().owner.assign(set->getContainer());
  verb().database = set->getContainer() != nullptr ? set->getContainer()->getDatabase() : nullptr;
  verb().objectClassID = set->getObjClassID();
  standOnRoot();
  fTargetDatabase.assign(set->getTargetDatabase());
}

// Needs a bound set. The inner block ends the read gate before the node is taken. When the set has
// no root the node becomes null, which advance, addObject and addHere test for.
void COrbSetIterator::standOnRoot() {
  TOrbSwizzler<COrbCollection> root;
  {
    COrbPersistGate gate(nullptr, kOrbReadGate);
    fSet->getSetRoot(root, false, &gate);
  }
  setNode(root, 0);
}

void COrbSetIterator::reset() {
  if (fSet == nullptr) {
    COrbIterator::reset();
    return;
  }
  COrbSetContext context(*fSet);
  bool linear = true;
  // A walk is linear unless the key can steer a search. That needs a sorted set, a key manager
  // that reports it can search, and a key that can position on the first tag of the set's order;
  // if one of them fails, linear stays or becomes true.
  if (getKey() != nullptr && !fSet->isRandom()) {
    const OrbKeyManager manager = COrbCollection::GetIndexKeyManager(fSet->getLeafClassID());
    bool canSearch = false;
    manager(&canSearch, kOrbCanSearchRequest, getKey(), nullptr, nullptr);
    linear = !canSearch || !OrbKeyCanPosition(fSet->getLeafClassID(), fSet->getOrder().getTag(0), getKey());
  }
  setLinear(linear);
  // The root is fetched again because the set may have gained one since it was bound, as when
  // addObject fills an empty set.
  standOnRoot();
  COrbIterator::reset();
}

int32_t COrbSetIterator::advance(int32_t n) {
  if (getNode() == nullptr) {
    detach();
    return 0;
  }
  ContextScope context(fSet, fInContext);
  return COrbIterator::advance(n);
}

// With entries A, B and C where B's object is gone, nextObject from A lands on B, fails to load it
// and goes on to C; previousObject from C passes B the other way and returns A. Errors other than
// not found reach the caller. The result is empty when the entries run out.
void COrbSetIterator::loadCurrent(TOrbSwizzler<COrbPersistBase>& result, int32_t delta) {
  for (;;) {
    result.clear();
    if (currentEntry() == nullptr) return;
    try {
      getNode()->getObject(result, getIndex());
    } catch (int32_t code) {
      if (code != kOrbErrNotFound) throw;
      result.clear();
    }
    if (result) return;
    // A member whose object is gone is passed over, in the direction of the move.
    if ((delta > 0 ? nextEntry() : previousEntry()) == nullptr) return;
  }
}

// This can move the iterator: if the current entry's object is gone, it ends on the next entry
// that loads.
void COrbSetIterator::currentObject(TOrbSwizzler<COrbPersistBase>& result) {
  ContextScope context(fSet, fInContext);
  loadCurrent(result, 1);
}

void COrbSetIterator::nextObject(TOrbSwizzler<COrbPersistBase>& result) {
  ContextScope context(fSet, fInContext);
  result.clear();
  if (nextEntry() == nullptr) return;
  // A backward iterator's next step goes down the leaf, so the index distance changes sign with
  // the direction.
  prefetchAhead(isForward() ? 1 : -1);
  loadCurrent(result, 1);
}

void COrbSetIterator::previousObject(TOrbSwizzler<COrbPersistBase>& result) {
  ContextScope context(fSet, fInContext);
  result.clear();
  if (previousEntry() == nullptr) return;
  prefetchAhead(isForward() ? -1 : 1);
  loadCurrent(result, -1);
}

// Needs a current node, which the callers have after a successful step. Going forward from index
// 10, the stages look at 22, 18 and 14. Stepping one by one, entry 22 gets stage 0 at index 10,
// stage 1 at 14 and stage 2 at 18, before the walk reaches it.
void COrbSetIterator::prefetchAhead(int32_t walk) {
  COrbCollection* node = getNode();
  COrbDatabase* database = COrbDatabaseBase::FTarget;
  if (database == nullptr) database = node->getDatabase();
  if (database == nullptr || database->getObjectTable() == nullptr) return;
  // Objects not in memory are made where the record directory says their records
  // lie: its mark first, then the record.
  const COrbRecordDirectory* directory = database->getRecordDirectory();
  const COrbContainerStream* stream = database->getContainerStream();
  if (stream == nullptr) directory = nullptr;
  COrbKeyCopy copy;
  for (int stage = 0; stage < kPrefetchStages; ++stage) {
    const int32_t at = getIndex() + walk * kPrefetchDistance[stage];
    if (at < 0 || at >= node->getCount() || !node->copyKey(at, copy)) continue;
    OrbPrefetchLoadedObject(database, copy.ID, stage);
    if (directory == nullptr) continue;
    if (stage == 0) directory->prefetch(copy.ID);
    if (stage == 1) directory->prefetchRecord(copy.ID, *stream);
  }
}

int32_t COrbSetIterator::doUntil(COrbSwizzler& result, DoUntilFunction function, void* userData) {
  ContextScope context(fSet, fInContext);
  return COrbIterator::doUntil(result, function, userData);
}

int32_t COrbSetIterator::leap(int32_t n) {
  // The answer for zero is given without looking at the position, so it does not show that a
  // current entry exists.
  if (n == 0) return 1;
  ContextScope context(fSet, fInContext);
  return COrbIterator::leap(n);
}

int32_t COrbSetIterator::getCount() {
  if (fSet == nullptr) return 0;
  if (getKey() == nullptr) return fSet->getObjectCount();
  // A second iterator does the counting, so this one keeps its position.
  TOrbSwizzler<COrbSetIterator> counter(new COrbSetIterator(fSet, getKey(), isForward(), -1, true));
  int32_t count = 0;
  COrbSwizzler unused;
  counter->doUntil(unused, &CountEntry, &count);
  return count;
}

void COrbSetIterator::addObject(COrbPersistBase* object) {
  if (fSet == nullptr) return;
  const bool hadNode = getNode() != nullptr;
  fSet->addToSet(object);
  if (!hadNode) reset();
}

void COrbSetIterator::addHere(COrbPersistBase* object, bool before) {
  // Only a random set keeps positions; a sorted one is left as it is.
  if (fSet == nullptr || !fSet->isRandom()) return;
  TOrbSwizzler<COrbCollection> node(getNode());
  // With the current entry at index 3, inserting before uses 3 and inserting after uses 4. An
  // empty set has no current entry, so its root is requested and the index becomes 0.
  int32_t index = before ? getIndex() : getIndex() + 1;
  const bool hadNode = node.isSet();
  if (!hadNode) {
    fSet->getSetRoot(node, true, nullptr);
    index = 0;
  }
  const bool giveUse = fSet->movesUses(node);
  {
    COrbPersistGate gate(node, kOrbWriteGate);
    fSet->insertEntry(object, node, index);
  }
  // Uses live in the container's database, where every removal takes them back.
  if (giveUse) object->addUse(fSet->containerDatabase());
  if (!hadNode) reset();
}

bool COrbSetIterator::removeCurrent() {
  if (fSet == nullptr || getNode() == nullptr || currentEntry() == nullptr) return false;
  TOrbSwizzler<COrbCollection> node(getNode());
  const int32_t index = getIndex();
  COrbPersistGate containerGate(fSet->getContainer(), kOrbWriteGate);
  COrbPersistGate nodeGate(node, kOrbWriteGate);
  TOrbSwizzler<COrbPersistBase> object;
  {
    COrbSetContext context(*fSet);
    // An entry can outlive its object. Not found is therefore tolerated here, and deleteEntry
    // below works from the node and index, with a null object.
    try {
      node->getObject(object, index);
    } catch (int32_t code) {
      if (code != kOrbErrNotFound) throw;
      object.clear();
    }
  }
  if (fSet->isInverted()) {
    if (object) fSet->deleteFromSet(object);
    return true;
  }
  fSet->deleteEntry(node, index, object);
  return true;
}
