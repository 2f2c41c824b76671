/*
 * Runs a selection over a database and keeps what it finds in up to four result lists, each an
 * indexed set with its own sort order. Lists are described first with addList(); execute() then
 * walks the selection and feeds each object to the lists in use, in bulk through sorted runs where
 * the lists allow it and one at a time otherwise; getIterator() reads a list back. The lists in
 * use are the first fListCount slots of fLists, and most methods touch only those. The query is
 * itself a persistent object, so its lists and target location follow it when it is committed,
 * added to a database or removed from one.
 */
#include "objectdb/index/OrbQuery.h"

#include <memory>
#include <optional>

#include "objectdb/file/OrbContainerLocation.h"
#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbIndexID.h"
#include "objectdb/index/OrbIndexIterator.h"
#include "objectdb/index/OrbKeyScan.h"
#include "objectdb/index/OrbRecordValues.h"
#include "objectdb/index/OrbSelectMember.h"
#include "objectdb/index/OrbSetContext.h"
#include "objectdb/index/OrbSetIterator.h"
#include "objectdb/index/OrbSetMember.h"
#include "objectdb/index/OrbSortedRun.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbDelegateMember.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbListMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbSwizzlerMembers.h"

namespace {

constexpr uint32_t kCountTag = 0x4E4E636E;
constexpr uint32_t kDeeplyTag = 0x50C06470;
constexpr uint32_t kTargetTag = 0x20C07467;
constexpr uint32_t kSelectTag = 0xECC00000;
constexpr uint32_t kSelectionKeyTag = 0x10C0716B;
constexpr uint32_t kAnyFormat = 0xFFFFFFFF;
constexpr uint32_t kTargetFormat = 0x501;
constexpr uint32_t kSelectFormat = 0x600;
constexpr int32_t kEnvironmentCase = 1;


}  // namespace

// Offsets of the private fields the stored record describes.
struct COrbQueryLayout {
  // Builds the chain of members that describes the stored record, in the order count, deep flag,
  // target, lists, selection. The list member is tied to the count member, so the number of lists
  // stored is fListCount and not the size of the array. The selection has two alternatives under
  // different format bounds: the whole selection, or its key alone.
  static COrbRecordMember* Members() {
    auto* count = new TOrbTypeMember<POrbShortType>(OrbOffsetOf(COrbQuery, fListCount), kCountTag, "Count");
    const int32_t select = OrbOffsetOf(COrbQuery, fSelect);
    auto* deeply = new TOrbTypeMember<POrbBooleanType>(select + COrbSelect::DeepOffset(), kDeeplyTag, "Deeply");
    auto* target = new COrbFormatMember(new COrbIDSwizzlerMember(OrbOffsetOf(COrbQuery, fTarget), kTargetTag,
                                                                 "Target Location", kOrbContainerLocationClassID),
                                        0, kAnyFormat, kTargetFormat, kAnyFormat);
    auto* lists = new TOrbListMember<EOrbSet>(OrbOffsetOf(COrbQuery, fLists), COrbQuery::kMaxLists,
                                              kOrbQueryListTag, "Results List",
                                              new COrbSetMember(0, kOrbQueryListTag, "Query List"));
    lists->setCountMember(count);
    auto* whole = new COrbFormatMember(new COrbSelectMember(select, kSelectTag, "Query Select"), 0, kAnyFormat,
                                       kSelectFormat, kAnyFormat);
    whole->setNextAlternative(new COrbFormatMember(
        new COrbSwizzlerMember(select + COrbSelect::KeyOffset(), kSelectionKeyTag, "Selection Key"), 0, kAnyFormat,
        0, kTargetFormat));
    count->setNext(deeply);
    deeply->setNext(target);
    target->setNext(lists);
    lists->setNext(whole);
    return COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(count, nullptr), kOrbQueryClassID);
  }
};

// Objects in one source file are initialized in the order they are defined, so this chain is built
// before gQueryMeta below is constructed with its address.
COrbRecordMember* COrbQuery::FMembers = COrbQueryLayout::Members();

namespace {

COrbMetaSwizzler gQueryMeta(new COrbMetaClass(kOrbQueryClassID, kOrbPersistClassID, COrbQuery::kClassName,
                                              &COrbQuery::FMembers, &COrbQuery::New, nullptr, false));

}  // namespace

// ---- Construction

COrbQuery::COrbQuery(int32_t classID, bool deep, COrbKey* key, const COrbOrder* order, bool useCounts)
    : fSelect(kOrbPersistClassID, true, nullptr, static_cast<const COrbOrder*>(nullptr)),
      fLists{{nullptr, kOrbPersistClassID, kOrbIDListClassID, kOrbSystemTag, false, false, useCounts},
             {nullptr, kOrbPersistClassID, kOrbIDListClassID, kOrbSystemTag, false, false, useCounts},
             {nullptr, kOrbPersistClassID, kOrbIDListClassID, kOrbSystemTag, false, false, useCounts},
             {nullptr, kOrbPersistClassID, kOrbIDListClassID, kOrbSystemTag, false, false, useCounts}} {
  // fSelect starts as a placeholder over all persistent objects; IOrbQuery() puts the real
  // selection in its place and binds the lists to it.
  fTarget.setOwner(this);
  const COrbSelect select(classID, deep, key, order);
  IOrbQuery(&select, useCounts);
}

COrbQuery::~COrbQuery() {
  // Goes through all the slots, beyond fListCount too.
  for (EOrbSet& list : fLists) list.revert();
}

void COrbQuery::New(COrbSwizzler& ref) {
  // An object that is already a query is kept as it is; anything else in the reference is replaced
  // by a blank query that selects every persistent object.
  if (ref.isSet() && ref.getObject()->getClassID() == kClassID) return;
  ref.assign(new COrbQuery(kOrbPersistClassID, true, nullptr, nullptr, true));
}

// The use-counting flag is given to the lists as they are made.
void COrbQuery::IOrbQuery(const COrbSelect* select, bool) {
  fSelect = *select;
  // All the slots are bound here, used or not, so addList() has only to set an order and a leaf
  // class on the next one.
  for (EOrbSet& list : fLists) list.bind(this, kOrbQueryListTag, fSelect.getClassID());
  fListCount = 0;
  // The lists carry the order: running the selection itself needs none.
  if (fSelect.getOrder().getCount() > 0 && fSelect.getOrder().getTag(0) != kOrbSystemTag) fSelect.getOrder().clear();
  setFlags(uint16_t((getFlags() | 0x0800) & ~0x1000));
}

// ---- Result lists

EOrbSet& COrbQuery::nextList() {
  // The test comes before any slot is touched, so a fifth addList() fails with the four lists and
  // the count unchanged.
  if (fListCount >= kMaxLists) OrbFailure(kOrbErrLimit, "A query holds at most four result lists");
  return fLists[fListCount];
}

// Answers the index of the new list, which is the count before it was raised: 0 for the first
// list, 3 for the fourth. No check is made for an equal list already present; the lookups below
// then find the one with the lower index.
int16_t COrbQuery::addList(const COrbOrder* order, int32_t leafClassID) {
  EOrbSet& list = nextList();
  list.setOrder(order);
  list.setLeafClassID(leafClassID);
  return fListCount++;
}

int16_t COrbQuery::addList(uint32_t sortTag, int32_t leafClassID) {
  EOrbSet& list = nextList();
  list.setSortTag(sortTag);
  list.setLeafClassID(leafClassID);
  return fListCount++;
}

// Derives the leaf class from the type of the order's first tag. No order, an empty one, one led
// by kOrbSystemTag, or a tag whose type comes back as 0 leaves the plain ID list. Without a
// database argument the tag is looked up in the query's own database.
int16_t COrbQuery::addList(const COrbOrder* order, COrbDatabase* database) {
  EOrbSet& list = nextList();
  int32_t leafClassID = kOrbIDListClassID;
  if (order != nullptr && order->getCount() > 0 && order->getTag(0) != kOrbSystemTag) {
    const uint8_t type = COrbDatabaseBase::GetTagType(database != nullptr ? database : getDatabase(),
                                                      fSelect.getClassID(), order->getTag(0));
    if (type != 0) {
      // Blob strings and every other string kind share the plain string indices.
      COrbIndexID id(COrbIndexID::GetIDByType(type));
      id.setCaseSensitivity(kEnvironmentCase);
      // The inverted bit is masked out of the class ID, so the list gets the same leaf class
      // whether or not the derived ID carries that bit.
      leafClassID = id.getID() & ~kOrbInvertedIndexBit;
    }
  }
  list.setOrder(order);
  list.setLeafClassID(leafClassID);
  return fListCount++;
}

// Finds the first list with this leaf class whose order starts with sortTag, or -1. Only the first
// tag counts: a list ordered by tags A, B is found under A and not under B. kOrbSystemTag acts as
// a wildcard and accepts any order, while a list with an empty order is found under kOrbSystemTag
// alone.
int16_t COrbQuery::getListOffset(int32_t leafClassID, uint32_t sortTag) const {
  for (int16_t i = 0; i < fListCount; ++i) {
    const EOrbSet& list = fLists[i];
    if (list.getLeafClassID() != leafClassID) continue;
    const COrbOrder& order = list.getOrder();
    if (order.getCount() == 0 ? sortTag == kOrbSystemTag : (sortTag == kOrbSystemTag || order.getTag(0) == sortTag))
      return i;
  }
  return -1;
}

// Unlike the tag lookup, this one compares the whole order; a null order stands for an empty one
// and finds only a list without an order.
int16_t COrbQuery::getListOffset(int32_t leafClassID, const COrbOrder* order) const {
  const COrbOrder none;
  for (int16_t i = 0; i < fListCount; ++i)
    if (fLists[i].getLeafClassID() == leafClassID && fLists[i].getOrder() == (order != nullptr ? *order : none))
      return i;
  return -1;
}

// Closes the gap so that the lists in use stay the first fListCount slots. With three lists and
// index 0, list 1 moves to 0 and list 2 to 1, and the count becomes 2. Indices a caller got from
// addList() for the lists behind are therefore one too high afterwards.
void COrbQuery::removeListAt(int16_t index) {
  COrbPersistGate gate(this, kOrbWriteGate);
  fLists[index].removeSet(nullptr, true, false);
  // Each list behind takes the place in front of it, tree and description.
  for (int16_t i = index; i + 1 < fListCount; ++i) {
    // The target slot is already empty on every pass: the first was emptied above, and each later
    // one was the source of the pass before, emptied at its end. The duplicate and random settings
    // are copied separately, next to the update.
    EOrbSet& to = fLists[i];
    EOrbSet& from = fLists[i + 1];
    to.update(&from);
    to.allowDups(from.areDupsAllowed());
    to.setRandom(from.isRandom());
    from.removeSet(nullptr, true, false);
  }
  --fListCount;
  setDirty(2, nullptr);
}

bool COrbQuery::deleteList(int32_t leafClassID, uint32_t sortTag) {
  const int16_t index = getListOffset(leafClassID, sortTag);
  if (index < 0) return false;
  removeListAt(index);
  return true;
}

bool COrbQuery::deleteList(int32_t leafClassID, const COrbOrder* order) {
  const int16_t index = getListOffset(leafClassID, order);
  if (index < 0) return false;
  removeListAt(index);
  return true;
}

// A list that is not found answers 0 with an empty result, so the caller cannot tell it from a
// walk whose answer was 0.
int32_t COrbQuery::doUntilList(COrbSwizzler& result, int32_t leafClassID, uint32_t sortTag,
                               EOrbSet::DoUntilFunction function, void* data) {
  result.clear();
  const int16_t index = getListOffset(leafClassID, sortTag);
  return index < 0 ? 0 : fLists[index].doUntilSet(result, function, data);
}

int32_t COrbQuery::doUntilList(COrbSwizzler& result, int32_t leafClassID, const COrbOrder* order,
                               EOrbSet::DoUntilFunction function, void* data) {
  result.clear();
  const int16_t index = getListOffset(leafClassID, order);
  return index < 0 ? 0 : fLists[index].doUntilSet(result, function, data);
}

// ---- Contents

void COrbQuery::addObject(COrbPersistBase* object) {
  for (int16_t i = 0; i < fListCount; ++i) fLists[i].addToSet(object);
}

// Empties the lists but keeps their number, orders and leaf classes, so the query can be run again
// without new addList() calls.
void COrbQuery::reset() {
  for (int16_t i = 0; i < fListCount; ++i) fLists[i].removeSet(nullptr, true, false);
}

// Answers the previous state so that COrbQueryLock can put it back: a lock taken inside another
// leaves the query locked when it ends.
bool COrbQuery::setLocked(bool locked) {
  const bool was = fLocked != 0;
  fLocked = locked ? 1 : 0;
  return was;
}

// Restores the lock on every exit of a change of identity or key.
class COrbQueryLock {
 public:
  explicit COrbQueryLock(COrbQuery* query) : fQuery(query), fWas(query->setLocked(true)) {}
  ~COrbQueryLock() { fQuery->setLocked(fWas); }
  COrbQueryLock(const COrbQueryLock&) = delete;
  COrbQueryLock& operator=(const COrbQueryLock&) = delete;

 private:
  COrbQuery* fQuery;
  bool fWas;
};

// The results belong to the old key, so they are dropped first. A stored query that changes from
// one key to another is taken out of its database under the old key and added again under the new
// one; in the other cases the key is just replaced under the write gate.
void COrbQuery::setKey(COrbKey* key) {
  reset();
  if (key != nullptr && isStored() && fSelect.getKey() != nullptr) {
    COrbDatabase* database = getDatabase();
    // The reference keeps the query alive while the database lets go of it. The lock is declared
    // after it and so ends first, while the query is sure to exist.
    COrbSwizzler hold(this);
    COrbQueryLock lock(this);
    database->removeObject(this, true);
    fSelect.setKey(key);
    database->addObject(this, true, nullptr);
    return;
  }
  COrbPersistGate gate(this, kOrbWriteGate);
  fSelect.setKey(key);
}

void COrbQuery::setID(int32_t id) {
  if (!isStored()) {
    COrbPersist::setID(id);
    return;
  }
  // Any remove() or add() that reaches this query while the base class changes the ID finds it
  // locked and leaves the lists where they are.
  COrbQueryLock lock(this);
  COrbPersist::setID(id);
}

void COrbQuery::setObjClassID(int32_t classID) {
  COrbPersistGate gate(this, kOrbWriteGate);
  fSelect.setClassID(classID);
  for (EOrbSet& list : fLists) list.setObjClassID(classID);
}

// ---- Where the selection runs

void COrbQuery::setTargetLocation(COrbContainerLocation* location) {
  COrbDatabase* own = getDatabase();
  if (location == nullptr || (own != nullptr && location->getTargetDatabase(false) == own)) {
    fTarget.assignIDSwizzler(kOrbContainerLocationClassID, nullptr);
    return;
  }
  TOrbSwizzler<COrbLocation> equivalent;
  location->getLocalEquivalent(equivalent, own);
  OrbCheckKindOf(equivalent, kOrbContainerLocationClassID);
  fTarget.setOwner(this);
  fTarget.assignIDSwizzler(kOrbContainerLocationClassID, equivalent);
}

// A database without a container stream or a location cannot be referred to, so the target then
// falls back to empty, the query's own database.
void COrbQuery::setTargetDatabase(COrbDatabase* database) {
  COrbContainerStream* stream = database != nullptr ? database->getContainerStream() : nullptr;
  if (database == nullptr || database == getDatabase() || stream == nullptr || stream->getLocation() == nullptr) {
    fTarget.assignIDSwizzler(kOrbContainerLocationClassID, nullptr);
    return;
  }
  setTargetLocation(stream->getLocation());
}

// May open the target database. When the location gives no object or no database, the query's own
// database is answered, which can itself be null; execute() then uses the database it was passed.
COrbDatabase* COrbQuery::getTargetDatabase() {
  if (!fTarget.isEmpty()) {
    auto* location = static_cast<COrbContainerLocation*>(fTarget.getIDSwizzlerObject(kOrbContainerLocationClassID));
    if (location != nullptr)
      if (COrbDatabase* database = location->openTargetDatabase()) return database;
  }
  return getDatabase();
}

// ---- Execution

// The sorted runs of every list in use, while each list can take one; once any
// cannot (an object whose entry would break the order), what the runs hold goes into
// the lists and the rest of the objects go in one by one.
class COrbQuery::SortedRuns {
 public:
  // It is all or nothing: one list without a run makes the whole set inactive, and the runs
  // already started for the lists before it are not used. With no lists it is inactive too.
  explicit SortedRuns(COrbQuery& query) : fQuery(query) {
    for (int16_t i = 0; i < query.fListCount; ++i) {
      fRuns[i] = query.fLists[i].startSortedRun();
      if (!fRuns[i]) {
        fActive = false;
        return;
      }
    }
    fActive = query.fListCount > 0;
  }
  bool isActive() const { return fActive; }
  // False when the object must go in one by one.
  bool take(COrbPersistBase* object) { return takeValues(object, 0); }
  // The values of the stored object with the ID, an object of the lists' own
  // database (nothing to admit), read from its record or the object itself.
  bool takeStored(COrbPersistBase* values, int32_t id) { return takeValues(values, id); }
  // What the runs hold reaches the lists only through here, so each use must end with this call.
  // Clearing fActive first makes a second call do nothing, which lets execute() call it even after
  // a refused object has already ended the runs.
  void finish() {
    if (!fActive) return;
    fActive = false;
    for (int16_t i = 0; i < fQuery.fListCount; ++i) {
      fRuns[i]->sort();
      fQuery.fLists[i].appendSorted(*fRuns[i]);
      fRuns[i].reset();
    }
  }

 private:
  // id 0: values is the object itself, admitted to each list first.
  bool takeValues(COrbPersistBase* values, int32_t id) {
    // Offers one object to the run of each list in turn. If list 0 takes it and list 1 refuses it,
    // list 0 gives it up again before finish() writes the runs out; the caller then adds the
    // object to both lists, and without that step list 0 would be given it twice.
    if (!fActive) return false;
    for (int16_t i = 0; i < fQuery.fListCount; ++i) {
      EOrbSet& list = fQuery.fLists[i];
      COrbSetContext context(list);
      if (id == 0) list.admit(values);
      const COrbSortedRun::Take taken = fRuns[i]->take(values, id != 0 ? id : values->getID());
      if (taken == COrbSortedRun::Take::kRefused) {
        for (int16_t j = 0; j < i; ++j)
          if (fTook[j]) fRuns[j]->dropLast();
        finish();
        return false;
      }
      // A run can also pass over an object without refusing it; dropLast() must not be called for
      // such a run, since its last entry belongs to an earlier object.
      fTook[i] = taken == COrbSortedRun::Take::kTaken;
    }
    return true;
  }

  COrbQuery& fQuery;
  bool fActive = false;
  std::unique_ptr<COrbSortedRun> fRuns[kMaxLists];
  bool fTook[kMaxLists] = {};
};

// Fills the lists from source, or from a new walk of the selection when source is empty, taking at
// most limit objects. The lists are emptied only for a new walk, so a call that continues an
// earlier one adds to its results. A query without lists returns at once and leaves source as it
// was.
void COrbQuery::execute(COrbDatabase* database, TOrbSwizzler<COrbIterator>& source, uint32_t limit) {
  if (!source) reset();
  if (fListCount == 0) return;
  COrbSwizzler hold(this);
  COrbDatabase* target = getTargetDatabase();
  if (target == nullptr) target = database;
  auto* own = dynamic_cast<COrbDatabaseBase*>(getDatabase());
  std::optional<COrbDBModeGate> mode;
  // The mode gate, when the query has a database of its own, stays in force until execute()
  // returns.
  if (own != nullptr) mode.emplace(own);

  TOrbSwizzler<COrbIterator> walk(source.getObject());
  if (!walk) {
    auto* from = dynamic_cast<COrbDatabaseBase*>(target);
    if (from == nullptr) OrbFailure(kOrbErrNotDatabase, "A query runs in a database");
    TOrbSwizzler<COrbIteratorBase> made;
    from->getIterator(made, fSelect, true, -1, true);
    walk.assign(dynamic_cast<COrbIterator*>(made.getObject()));
  }
  // Empty lists are filled in one go: their entries collected, sorted and appended.
  SortedRuns runs(*this);
  // The shortcut reads the index through to its end and hands no iterator back, so it is taken
  // only for a new walk without a limit; nor does its callback test a key, so the selection must
  // have none.
  if (!source && limit == kNoLimit && fSelect.getKey() == nullptr && runs.isActive() && walk &&
      walk->getClassID() == kOrbIndexIteratorClassID) {
    runFromRecords(static_cast<COrbIndexIterator&>(*walk), runs);
    return;
  }
  TOrbSwizzler<COrbPersistBase> object;
  if (walk) walk->currentObject(object);
  // The walk moves on after each object taken, so on leaving the loop it stands on the first one
  // not taken. With limit 2 and objects A, B, C, the first call takes A and B and leaves source
  // standing on C; the next call starts at C, reaches the end and clears source.
  for (uint32_t taken = 0; object && taken < limit; ++taken) {
    if (!runs.take(object)) addObject(object);
    walk->nextObject(object);
  }
  runs.finish();
  if (object) {
    source.assign(walk.getObject());
  } else {
    source.clear();
  }
}

// Each object's values come from its record where they can (OrbRecordValues.h): only
// objects that go in one by one, or that live in another database (the lists learn
// where their members live from them), are made.
void COrbQuery::runFromRecords(COrbIndexIterator& walk, SortedRuns& runs) {
  // Three ways lead an entry into the lists: its values from the record into the runs, the object
  // itself into the runs, or the object straight into the lists. Once a run has refused an entry
  // the runs are inactive, and that entry and the rest go the last way.
  COrbRecordValues records(dynamic_cast<COrbDatabaseBase*>(getDatabase()));
  struct Pass {
    COrbQuery& query;
    SortedRuns& runs;
    COrbRecordValues& records;
  } pass{*this, runs, records};
  COrbSwizzler unused;
  walk.doUntil(
      unused,
      [](COrbSwizzler&, COrbCollection* node, int32_t index, int32_t, void* data) -> int32_t {
        auto& pass = *static_cast<Pass*>(data);
        if (pass.runs.isActive()) {
          int32_t id = 0;
          COrbPersistBase* values = pass.records.valuesOf(node, index, COrbMetaClassBase::GetObjClassID(), id);
          if (values != nullptr && pass.runs.takeStored(values, id)) return 0;
        }
        // An entry whose object is gone is passed over, as a walk passes it.
        TOrbSwizzler<COrbPersistBase> object;
        try {
          node->getObject(object, index);
        } catch (int32_t code) {
          // Only a missing object is passed over; any other error leaves the walk, and finish() is
          // then not reached.
          if (code != kOrbErrNotFound) throw;
          return 0;
        }
        if (object && !pass.runs.take(object)) pass.query.addObject(object);
        return 0;
      },
      &pass);
  runs.finish();
}

void COrbQuery::getIterator(TOrbSwizzler<COrbIterator>& result, int16_t listIndex, COrbKey* key, bool forward,
                            int32_t lockMode) {
  // Lists beyond the count are no part of the query: they are never stored.
  if (listIndex < 0 || listIndex >= fListCount) OrbFailure(kOrbErrLimit, "No such result list");
  listIterator(result, listIndex, key, forward, lockMode);
}

// Does not check the index against the count, because the overload that chooses a list by key may
// ask for list 0 of a query without lists.
void COrbQuery::listIterator(TOrbSwizzler<COrbIterator>& result, int16_t listIndex, COrbKey* key, bool forward,
                             int32_t lockMode) {
  fLists[listIndex].getIterator(result, key, forward, lockMode);
  // An empty list has no members to tell where they live: objects added through
  // the iterator belong where the query runs.
  if (fLists[listIndex].getObjectCount() == 0 && result)
    static_cast<COrbSetIterator*>(result.getObject())->setTargetDatabase(getTargetDatabase());
}

// Chooses the first list whose index can both search for the key and position by it under the
// list's order. When no list can, or there is no key, list 0 is used, and the key is still passed
// to its iterator.
void COrbQuery::getIterator(TOrbSwizzler<COrbIterator>& result, COrbKey* key, bool forward, int32_t lockMode) {
  int16_t chosen = 0;
  if (key != nullptr) {
    for (int16_t i = 0; i < fListCount; ++i) {
      const OrbKeyManager manager = COrbCollection::GetIndexKeyManager(fLists[i].getLeafClassID());
      COrbSetContext context(fLists[i]);
      bool canSearch = false;
      manager(&canSearch, kOrbCanSearchRequest, key, nullptr, nullptr);
      if (canSearch && OrbKeyCanPosition(fLists[i].getLeafClassID(), fLists[i].getOrder().getTag(0), key)) {
        chosen = i;
        break;
      }
    }
  }
  // Without lists, list 0 is empty: its iterator yields nothing.
  listIterator(result, chosen, key, forward, lockMode);
}

// ---- Life as a persistent object

bool COrbQuery::purge(COrbSwizzler& ref, int32_t* amount) {
  // Stops at the first list that does not purge. The target is purged only if at least one list
  // was, while the base class decides the answer.
  bool purged = false;
  for (int16_t i = 0; i < fListCount; ++i) {
    if (!fLists[i].purge(amount)) break;
    purged = true;
  }
  if (purged) fTarget.purge();
  return COrbPersist::purge(ref, amount);
}

bool COrbQuery::commit(COrbContainerStream* stream, bool force, bool compact, bool third) {
  // The commit calls stand to the left of ||, here and in the return, so each list and the query's
  // own record are committed even after an earlier one reported a change.
  bool changed = false;
  // A list whose root moved marks the query changed itself, so its record follows.
  for (int16_t i = 0; i < fListCount; ++i) changed = fLists[i].commit(stream, force, compact, third) || changed;
  return COrbPersist::commit(stream, force, compact, third) || changed;
}

// While locked the query only moves within its database (a new ID or key): the
// lists keep their trees.
void COrbQuery::add(COrbDatabase* database) {
  // The base class goes first here and last in remove(), so the lists join a database after the
  // query and leave it before the query does.
  COrbPersist::add(database);
  if (fLocked != 0) return;
  // Works the target out again for the database the query is now in: a target that turns out to be
  // that database itself becomes empty.
  if (!fTarget.isEmpty()) setTargetDatabase(getTargetDatabase());
  for (int16_t i = 0; i < fListCount; ++i) fLists[i].add(database);
}

void COrbQuery::remove(COrbDatabase* database) {
  if (fLocked == 0) {
    if (!fTarget.isEmpty()) setTargetDatabase(getTargetDatabase());
    for (int16_t i = 0; i < fListCount; ++i) fLists[i].remove(database);
  }
  COrbPersist::remove(database);
}

bool COrbQuery::revert(COrbDatabase* database) {
  // The target needs its owner set again after it is cleared, as in the constructor.
  fTarget.clear();
  fTarget.setOwner(this);
  for (int16_t i = 0; i < fListCount; ++i) fLists[i].revert();
  return COrbPersist::revert(database);
}

void COrbQuery::update(const COrbPersistBase* source) {
  // The check comes first because the cast below takes the source for a query without testing it.
  OrbCheckKindOf(source, kClassID);
  COrbPersist::update(source);
  auto* other = const_cast<COrbQuery*>(static_cast<const COrbQuery*>(source));
  fSelect = other->fSelect;
  fListCount = other->fListCount;
  for (int16_t i = 0; i < fListCount; ++i) fLists[i].update(&other->fLists[i]);
}

// ---- Sorting through a temporary query

void OrbSortByQuery(TOrbSwizzler<COrbIterator>& result, COrbDatabase* database, const COrbSelect& select,
                    TOrbSwizzler<COrbIterator>& source, bool useCounts, bool forward, int32_t lockMode) {
  // Sorts by filling a temporary query with a single list that has the wanted order, then answers
  // an iterator over that list. Objects come from source when it is set, otherwise from running
  // the selection; with no limit on the run, source is empty afterwards.
  result.clear();
  const COrbSelect copy(select, true);
  TOrbSwizzler<COrbQuery> query(new COrbQuery(copy.getClassID(), copy.isDeep(), copy.getKey(), &copy.getOrder(),
                                              useCounts));
  // In memory beside the database, never stored: nothing would remove it from the
  // file once its iterator is gone.
  query->setParent(database);
  query->setTemporary(true);
  // The first list gets index 0, the one the keyless getIterator() below reads.
  query->addList(&copy.getOrder(), database);
  query->execute(database, source, COrbQuery::kNoLimit);
  query->getIterator(result, nullptr, forward, lockMode);
}
