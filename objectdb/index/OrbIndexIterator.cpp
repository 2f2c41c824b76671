/*
 * Walks the objects of a class, and of its subclasses when deep, by reading one index tree after
 * another. Each step runs inside inContext, which sets the shared target database, class and order
 * before the base iterator works and puts them back afterwards. When a tree is used up, advance
 * and fastAdvance call cross, which hands this iterator to the class directory to be placed in the
 * next tree. The traversing info, the index owner and the owner list carry the walk's place from
 * one crossing to the next. A reset clears all three and finds the first match, so it comes before
 * any stepping.
 */
#include "objectdb/index/OrbIndexIterator.h"

#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbKeyScan.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"

// The walk's context: target database, current object class and system order, each
// put back as it was when the scope ends.
class COrbIndexIterator::Context {
 public:
  // The initializers read the three shared values before the body overwrites them, so the
  // destructor has the caller's values to put back.
  Context(COrbDatabaseBase* target, int32_t classID, const COrbOrder& order)
      : fTarget(COrbDatabaseBase::FTarget),
        fClassID(COrbMetaClassBase::GetObjClassID()),
        fOrder(COrbMetaClassBase::GetSysOrder()) {
    Apply(target, classID, order);
  }
  ~Context() {
    COrbDatabaseBase::FTarget = fTarget;
    COrbMetaClassBase::SetObjClassID(fClassID);
    COrbMetaClassBase::SetSysOrder(fOrder);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  static void Apply(COrbDatabaseBase* target, int32_t classID, const COrbOrder& order) {
    COrbDatabaseBase::FTarget = target;
    COrbMetaClassBase::SetObjClassID(classID);
    if (!(COrbMetaClassBase::GetSysOrder() == order)) COrbMetaClassBase::SetSysOrder(order);
  }

 private:
  COrbDatabaseBase* fTarget;
  int32_t fClassID;
  COrbOrder fOrder;
};

template <class Work>
auto COrbIndexIterator::inContext(Work&& work) {
  // A target set through setTarget goes before the iterator's own database; reset takes it away
  // again.
  COrbDatabaseBase* target = fTarget != nullptr ? fTarget : fDatabase.getObject();
  // A step inside another (an advance within a next, the object it then reads) runs
  // in the context the outer step saved; only the iterator's own values, which a
  // crossing may have changed, are brought up to date.
  if (fInContext) {
    Context::Apply(target, verb().objectClassID, fOrder);
    return work();
  }
  Context context(target, verb().objectClassID, fOrder);
  // Entered is declared after the context and so is destroyed first: the flag is down again before
  // the caller's values return, also when work throws.
  struct Entered {
    bool& flag;
    explicit Entered(bool& f) : flag(f) { flag = true; }
    ~Entered() { flag = false; }
  } entered(fInContext);
  return work();
}

// Without a selection the walk has no key and orders by the system tag. The order is kept twice:
// fOrder is the one steps use and setOrder may replace, fRequestedOrder is the one reset and cross
// go back to. The reset comes last because it reads the class, the depth and both orders.
COrbIndexIterator::COrbIndexIterator(COrbDatabaseBase* database, const COrbSelect* select, bool forward,
                                     int32_t lockMode, bool resetNow)
    : COrbIterator(nullptr, 0, database, 0, select != nullptr ? select->getKey() : nullptr, forward, lockMode,
                   false),
      fDatabase(database),
      fObjClassID(select != nullptr ? select->getClassID() : kOrbPersistClassID),
      fDeep(select != nullptr ? select->isDeep() : true),
      fResetForward(forward) {
  if (select != nullptr) {
    fOrder = select->getOrder();
  } else {
    fOrder.addTag(kOrbSystemTag);
  }
  fRequestedOrder = fOrder;
  fInfo.reset(fObjClassID);
  setCurrentClass(fObjClassID);
  verb().indexClassID = 0;
  // Nothing in a reset takes a counted reference to the iterator, so it may run
  // before the caller holds one.
  if (resetNow) reset();
}

// The crossing count, its direction and the two in-progress flags are not copied, so a copy starts
// them at their defaults even when it is made in the middle of a step.
COrbIndexIterator::COrbIndexIterator(const COrbIndexIterator& other)
    : COrbIterator(other, false),
      fDatabase(other.fDatabase),
      fTarget(other.fTarget),
      fObjClassID(other.fObjClassID),
      fDeep(other.fDeep),
      fResetForward(other.fResetForward),
      fInfo(other.fInfo),
      fIndexOwner(other.fIndexOwner),
      fIndexUseCount(other.fIndexUseCount),
      fClassKey(other.fClassKey),
      fRestricted(other.fRestricted),
      fOrder(other.fOrder),
      fRequestedOrder(other.fRequestedOrder) {
  // The base versions are named on purpose: they pass on the key in force, conjunction included.
  // The overriding setKey would see fRestricted already set and put that conjunction into itself
  // as a user key.
  COrbIteratorBase::setKey(other.COrbIteratorBase::getKey());
  if (other.fOwners) fOwners = std::make_unique<COrbIndexOwnerList>(*other.fOwners);
}

COrbIndexIterator::~COrbIndexIterator() = default;

COrbIteratorBase* COrbIndexIterator::clone() const { return new COrbIndexIterator(*this); }

// While restricted, the conjunction holds the user's key at offset 0, if there is one, and the
// class key last. A single term therefore means that the user gave no key.
COrbKey* COrbIndexIterator::getKey() const {
  if (!fRestricted) return COrbIteratorBase::getKey();
  return fClassKey->getTermCount() > 1 ? fClassKey->getTermAtOffset(0) : nullptr;
}

void COrbIndexIterator::setKey(COrbKey* key) {
  if (!fRestricted) {
    COrbIteratorBase::setKey(key);
    return;
  }
  // The old user key is taken out before the new one goes in, so the conjunction stays at two
  // terms at most; a null key leaves the class key alone.
  if (fClassKey->getTermCount() > 1) fClassKey->removeTermAtOffset(0);
  if (key != nullptr) fClassKey->addTerm(key, 0);
}

int32_t COrbIndexIterator::getCurrentClass() const {
  if (fRestricted) {
    const COrbKey* classKey = fClassKey->getTermAtOffset(fClassKey->getTermCount() - 1);
    return classKey->getClassID();
  }
  const int32_t walked = fInfo.current();
  return walked != 0 ? walked : fObjClassID;
}

void COrbIndexIterator::setClassKey(int32_t classID) {
  if (classID == 0) {
    if (!fRestricted) return;
    COrbKey* user = getKey();
    // Removing the term may give up the last reference to the user's key, so it is held until the
    // base has it again.
    TOrbSwizzler<COrbKey> keep(user);
    if (user != nullptr) fClassKey->removeTermAtOffset(0);
    fRestricted = false;
    COrbIteratorBase::setKey(user);
    return;
  }
  // A walk without a user key is restricted too: a shared index holds the objects
  // of other classes, which the walk must not yield.
  if (fRestricted) {
    // Only the class key's value changes here; the conjunction the base already holds stays the
    // same object, and the user key in it is untouched.
    static_cast<COrbClassKey*>(fClassKey->getTermAtOffset(fClassKey->getTermCount() - 1))->setValue(
        kOrbLongType, &classID);
    return;
  }
  TOrbSwizzler<COrbKey> user(COrbIteratorBase::getKey());
  // The conjunction is built once and kept when a restriction is lifted. By then it holds the
  // class key alone, so a later restriction sets the new class and puts the user's key back in
  // front.
  if (!fClassKey) {
    fClassKey.assign(new COrbAndKey());
    fClassKey->addTerm(new COrbClassKey(classID, fDeep), -1);
  } else {
    static_cast<COrbClassKey*>(fClassKey->getTermAtOffset(fClassKey->getTermCount() - 1))->setValue(
        kOrbLongType, &classID);
  }
  if (user) fClassKey->addTerm(user, 0);
  fRestricted = true;
  COrbIteratorBase::setKey(fClassKey);
}

// Without a key the class directory's object count is the answer. With one, a second iterator over
// the same class, depth and key is run to its end, and its callback returns 0 because any other
// answer would stop doUntil.
int32_t COrbIndexIterator::getCount() {
  COrbKey* key = getKey();
  if (key == nullptr) return COrbClass::GetObjectCount(fDatabase, fObjClassID, fDeep);
  TOrbSwizzler<COrbIteratorBase> counter;
  fDatabase->createIterator(counter, fObjClassID, fDeep, key, nullptr, true, 0);
  int32_t count = 0;
  COrbSwizzler ignored;
  counter->doUntil(
      ignored,
      [](COrbSwizzler&, COrbCollection*, int32_t, int32_t, void* data) -> int32_t {
        ++*static_cast<int32_t*>(data);
        return 0;
      },
      &count);
  return count;
}

void COrbIndexIterator::addObject(COrbPersistBase* object) { fDatabase->addObject(object, true, nullptr); }

// The side asked for is ignored, since the index order decides where an object stands. An iterator
// on no node is reset so that it can find the new object.
void COrbIndexIterator::addHere(COrbPersistBase* object, bool) {
  fDatabase->addObject(object, true, nullptr);
  if (getNode() == nullptr) reset();
}

bool COrbIndexIterator::removeCurrent() {
  TOrbSwizzler<COrbPersistBase> object;
  currentObject(object);
  if (!object) return false;
  fDatabase->removeObject(object, true);
  // When the removal leaves the position invalid, the iterator moves on to the next object, so
  // that a loop of removals keeps going.
  if (!isValid()) {
    TOrbSwizzler<COrbPersistBase> next;
    nextObject(next);
  }
  return true;
}

void COrbIndexIterator::currentObject(TOrbSwizzler<COrbPersistBase>& result) {
  inContext([&] { COrbIterator::currentObject(result); });
}

void COrbIndexIterator::nextObject(TOrbSwizzler<COrbPersistBase>& result) {
  inContext([&] {
    // Most steps stay in their leaf and cross nothing: the context set above holds.
    if (stepWithinNode()) {
      COrbIterator::currentObject(result);
      return;
    }
    COrbIterator::nextObject(result);
  });
}

void COrbIndexIterator::previousObject(TOrbSwizzler<COrbPersistBase>& result) {
  inContext([&] { COrbIterator::previousObject(result); });
}

int32_t COrbIndexIterator::leap(int32_t n) {
  return inContext([&] { return COrbIterator::leap(n); });
}

int32_t COrbIndexIterator::doUntil(COrbSwizzler& result, DoUntilFunction function, void* userData) {
  // Each entry in the context of the class being walked, which changes as the walk
  // crosses to the next class; only entries the key accepts.
  for (EOrbEntry* entry = currentEntry(); entry != nullptr; entry = nextEntry()) {
    // A non-zero answer ends the walk at once and is handed to the caller; 0 comes back when the
    // entries run out.
    const int32_t answer = inContext([&] { return function(result, getNode(), getIndex(), 0, userData); });
    if (answer != 0) return answer;
  }
  return 0;
}

// Answers 1 when the iterator stands on an accepted entry and 0 when the walk is over; the sign of
// n gives the direction of a crossing. A crossing may succeed without an accepted entry, so the
// loop then steps on in the new tree, or crosses again when there is no node.
int32_t COrbIndexIterator::advance(int32_t n) {
  if (fNoCross) return inContext([&] { return COrbIterator::advance(n); });
  return inContext([&]() -> int32_t {
    const bool forward = n > 0;
    if (getNode() == nullptr) {
      if (!fDeep || !cross(forward)) return 0;
      return isValid() && getState() == kOnEntry ? 1 : 0;
    }
    if (COrbIterator::advance(n) != 0) return 1;
    while (fDeep && getState() != kOnEntry) {
      if (!cross(forward)) return 0;
      if (isValid() && getState() == kOnEntry) return 1;
      if (getNode() != nullptr && COrbIterator::advance(n) != 0) return 1;
    }
    return isValid() && getState() == kOnEntry ? 1 : 0;
  });
}

int32_t COrbIndexIterator::fastAdvance(int32_t n) {
  return inContext([&]() -> int32_t {
    int32_t remaining = COrbIterator::fastAdvance(n);
    // The base counts leaving a class's last entry as one position: that is the
    // step onto the next class's first entry, so crossing uses up nothing more.
    while (fDeep && getState() != kOnEntry) {
      if (!cross(n > 0)) break;
      if (getNode() == nullptr) continue;  // a class with nothing in this index
      if (!isValid() || remaining == 0) break;
      // The remainder counts positions without a sign, so it is negated for a backward walk. With
      // n = 4 and two entries left after the current one, two steps and the leaving use 3, the
      // crossing lands on the next class's first entry, and the remaining 1 leads to its second.
      remaining = COrbIterator::fastAdvance(n > 0 ? remaining : -remaining);
    }
    return remaining;
  });
}

void COrbIndexIterator::setIndex(EOrbHead* head, COrbParent* owner, int32_t indexClassID, int32_t ownerID,
                                 int16_t useCount) {
  verb().head = head;
  verb().owner.assign(owner);
  verb().indexClassID = indexClassID;
  // An owner of 0 tells cross that no tree is being read, so a null head must clear it whatever
  // the caller passed.
  fIndexOwner = head != nullptr ? ownerID : 0;
  fIndexUseCount = head != nullptr ? useCount : 0;
}

bool COrbIndexIterator::positionByKey(COrbCollection* root, bool forward) {
  // The scan takes the base's key, which includes the class key while restricted, so entries of
  // other classes in a shared tree are passed over.
  COrbKeyScan scan(root, COrbIteratorBase::getKey(), forward);
  TOrbSwizzler<COrbCollection> node;
  int32_t index = 0;
  if (!scan.next(node, index)) {
    detach();
    setValid(false);
    return false;
  }
  setNode(node, index);
  setState(kOnEntry);
  setValid(true);
  return true;
}

COrbIndexOwnerList& COrbIndexIterator::owners() {
  if (!fOwners) fOwners = std::make_unique<COrbIndexOwnerList>();
  return *fOwners;
}

void COrbIndexIterator::reset() {
  const bool deep = fDeep;
  fCrossings = 0;
  fOrder = fRequestedOrder;
  fInfo.reset(fObjClassID);
  setCurrentClass(fObjClassID);
  fResetForward = isForward();
  // Forgetting the owners lets shared trees that the last walk has read be read again.
  fOwners.reset();
  // The user's key has to be the base's key again before the class directory looks for a tree; a
  // class key left from the last walk would restrict the new one.
  setClassKey(0);
  fTarget = nullptr;
  setIndex(nullptr, nullptr, 0, 0, 0);
  detach();
  {
    Context context(fDatabase, getCurrentClass(), fOrder);
    COrbClass::ResetIterator(this);
  }
  // The class directory has placed the iterator in the first class with objects;
  // the base must not cross on its own while it finds the first match there.
  fDeep = false;
  try {
    // A keyed read that is not linear searches from the root of the tree for its first match;
    // otherwise the base's own reset finds the start.
    if (getNode() != nullptr && !isLinear() && COrbIteratorBase::getKey() != nullptr) {
      TOrbSwizzler<COrbCollection> root;
      getNode()->getRoot(root);
      inContext([&] { positionByKey(root, isForward()); });
    } else {
      inContext([&] { COrbIterator::reset(); });
    }
  } catch (...) {
    fDeep = deep;
    throw;
  }
  fDeep = deep;
  // The first class read may hold nothing the key accepts; later classes may.
  while (fDeep && !(isValid() && getState() == kOnEntry) && cross(isForward())) {
  }
}

bool COrbIndexIterator::cross(bool forward) {
  if (!fDeep) return false;
  if (forward != fCrossForward) {
    fCrossForward = forward;
    fCrossings = 0;
  }
  // A stored class entry takes more than 64 bytes.
  const COrbContainerStream* stream = fDatabase ? fDatabase->getContainerStream() : nullptr;
  // For a file of 6400 bytes the limit is 6400 / 64 + 64 = 164, so the 165th crossing in one
  // direction fails.
  if (stream != nullptr && ++fCrossings > stream->getLength() / 64 + 64)
    OrbFailure(kOrbErrBadData, "a deep walk entered more classes than its file holds");
  const bool resetDirection = forward == fResetForward;
  // A tree with two or more users also holds the objects of other classes. Its owner is noted when
  // the walk leaves it in the reset direction, so that those classes do not lead to the same tree
  // again.
  if (resetDirection && getNode() != nullptr && fIndexOwner != 0 && fIndexUseCount >= 2 &&
      !owners().isOnTheList(fIndexOwner))
    owners().append(fIndexOwner);
  fOrder = fRequestedOrder;
  COrbFindIndexData data{forward, resetDirection, this};
  try {
    uint32_t found = 0;
    {
      Context context(fDatabase, getCurrentClass(), fOrder);
      // The owner is remembered because setIndex is about to clear it, and the next test needs to
      // know whether a tree was being read.
      const int32_t walked = fIndexOwner;
      setIndex(nullptr, nullptr, 0, 0, 0);
      detach();
      if (walked == 0 && fInfo.current() != 0)
        found = COrbClass::DoOnce(fDatabase, fInfo.current(), &COrbClass::FindIndexFunc, &data);
      // When the current class gave nothing, or was found without a node to stand on, the search
      // goes on through the class tree from the traversing info.
      if (found == 0 || getNode() == nullptr)
        found = COrbClass::TraverseSubtree(fDatabase, &fInfo, forward, 0, &COrbClass::FindIndexFunc, &data);
    }
    if (found == 0) {
      setIndex(nullptr, nullptr, 0, 0, 0);
      if (forward) fInfo.setPosition(0);
      detach();
      setValid(false);
      // The end is named by the reset direction: a walk that was reset backward and crosses
      // backward off its last class is past the end, not before the start.
      setState(resetDirection ? kPastEnd : kBeforeStart);
      return false;
    }
    // The class counts as entered although it has no node here; true tells the caller's loop to
    // cross again.
    if (getNode() == nullptr) {
      setValid(false);
      return true;
    }
    if (COrbMetaClassBase::FindByID(getCurrentClass()) == nullptr) {
      setValid(false);
      return true;
    }
    // A read by key stands on its first match already.
    if (!isLinear()) return true;
    fNoCross = true;
    try {
      inContext([&] { findFirstMatch(forward); });
    } catch (...) {
      fNoCross = false;
      throw;
    }
    fNoCross = false;
  } catch (int32_t code) {
    // Finding no match in this class is no failure of the walk: the position turns invalid and the
    // answer stays true, so the caller tries further. Other codes go on to the caller.
    if (code != kOrbErrNotFound) throw;
    setValid(false);
  }
  return true;
}

// Brings the traversing info back to classID and pushes the subclass on it before the reset,
// because getCurrentClass reads the walked class from there. Answers 1 when ResetIterator succeeds
// for the subclass, else 0.
uint32_t COrbIndexIterator::SubclassResetIterator(COrbClass* node, int32_t entryIndex, int32_t classID,
                                                 void* iterator) {
  auto* it = static_cast<COrbIndexIterator*>(iterator);
  COrbTraversingInfo& info = it->fInfo;
  info.upTo(classID);
  info.truncate();
  info.push(node->entryAt(entryIndex).ID);
  info.setPosition(0);
  return COrbClass::ResetIterator(it) ? 1 : 0;
}
