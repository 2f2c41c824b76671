/*
 * Keeps a collection of persistent objects in an index tree whose head lies inside a containing
 * object. addToSet shows the usual path: open a context on the set, take the container's write
 * gate, get the root, find leaf and index by the object's key, insert, then mark the container
 * dirty, raise fObjectCount and give the member its use. Sorted runs skip the search and fill the
 * last leaf directly. Copying and removal walk the tree with an iterator and collect the members
 * first, since their uses or the tree change afterwards. COrbSet wraps one such set as a
 * persistent object of its own.
 */
#include "objectdb/index/OrbSet.h"

#include <algorithm>
#include <vector>

#include "objectdb/file/OrbContainerLocation.h"
#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/database/OrbFormat.h"
#include "objectdb/file/OrbStream.h"
#include "objectdb/index/OrbEntry.h"
#include "objectdb/index/OrbIndexID.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbNode.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/index/OrbSetContext.h"
#include "objectdb/index/OrbSetIterator.h"
#include "objectdb/index/OrbSetMember.h"
#include "objectdb/index/OrbSortedRun.h"
#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecyclable.h"

namespace {

constexpr uint32_t kOldLeafClassTag = 0x5AC27374;
constexpr uint32_t kCountTag = 0x58C07363;
constexpr uint32_t kOrderTag = 0xEAC00000;
constexpr uint32_t kObjClassTag = 0x5AC17374;
constexpr uint32_t kRandomTag = 0x50C07372;
constexpr uint32_t kDupsTag = 0x50C07364;
constexpr uint32_t kTargetTag = 0x20C07467;
constexpr uint32_t kMembersTag = 0xD0C07374;
// From this version on a record holds the random and dups flags; the target ID needs a version
// above it, so a 0x500 record has flags but no target.
constexpr uint32_t kFirstBooleansVersion = 0x500;
// Sets read from files before 0x600 with this leaf class are sorted again when copied.
constexpr int32_t kOldResortedLeafClassID = OrbClassID(0x8100009C);

uint32_t VersionOf(const std::shared_ptr<COrbFormat>& format) {
  return format != nullptr ? format->getVersion() : kOrbCurrentFormatVersion;
}

}  // namespace

// ---- Construction

EOrbSet::EOrbSet(COrbPersistBase* container, int32_t objClassID, int32_t leafClassID, uint32_t sortTag,
                 bool dups, bool random, bool useCounts)
    : fContainer(container) {
  tellHead(container);
  fOrder.addTag(sortTag);
  IOrbSet(objClassID, leafClassID, dups, random, useCounts);
}

EOrbSet::EOrbSet(COrbPersistBase* container, int32_t objClassID, int32_t leafClassID, const COrbOrder* order,
                 bool dups, bool random, bool useCounts)
    : fContainer(container) {
  tellHead(container);
  // A null order becomes the identity order. An empty order is kept as given when the caller names
  // a leaf class; otherwise IOrbSet adds the identity tag to it.
  if (order != nullptr) {
    fOrder = *order;
  } else {
    fOrder.addTag(kOrbIdentityTag);
  }
  IOrbSet(objClassID, leafClassID, dups, random, useCounts);
}

EOrbSet::~EOrbSet() { fTarget.clear(); }

// Picks the leaf class in this sequence: the one the caller names, the default for an order that
// is empty or begins with the no-tag, else the index class of the first sort tag.
void EOrbSet::IOrbSet(int32_t objClassID, int32_t leafClassID, bool dups, bool random, bool useCounts) {
  fTarget.setOwner(fContainer);
  if (leafClassID != 0) {
    setClassID(leafClassID);
  } else if (fOrder.getCount() == 0 || fOrder.getTag(0) == kOrbSystemTag) {
    setClassID(kOrbSetDefaultLeafClassID);
    fOrder.addTag(kOrbIdentityTag);
  } else {
    // leafClassFor looks the tag up in fObjClassID, so the member class must be in place before
    // the call.
    fObjClassID = objClassID;
    setClassID(leafClassFor(fOrder.getTag(0)));
  }
  fObjClassID = objClassID;
  fObjectCount = 0;
  fTag = kOrbSetTag;
  fFlags = 0;
  setFlag(kDups, dups);
  setFlag(kRandom, random);
  setFlag(kUseCounts, useCounts);
}

int32_t EOrbSet::leafClassFor(uint32_t tag) const {
  if (tag == kOrbSystemTag) return kOrbSetDefaultLeafClassID;
  const int32_t id = COrbIndexID::GetIDByDBNClassIDNTag(containerDatabase(), fObjClassID, tag, 0);
  // A tag the member class does not declare has no index class: the members stay in ID order.
  return id != 0 ? id : kOrbSetDefaultLeafClassID;
}

void EOrbSet::setContainer(COrbPersistBase* container) {
  fContainer = container;
  fTarget.setOwner(container);
  tellHead(container);
}

// ---- Description

template <class F>
void EOrbSet::change(F&& apply) {
  // The description setters go through here: the gate is held before the field changes, and the
  // container is marked dirty afterwards because the set's record is part of its own. A set
  // without a container only changes in memory.
  COrbPersistGate gate(fContainer, kOrbWriteGate);
  apply();
  if (fContainer != nullptr) fContainer->setDirty(2, nullptr);
}

void EOrbSet::setLeafClassID(int32_t leafClassID) {
  change([&] { setClassID(leafClassID); });
}

void EOrbSet::setObjClassID(int32_t objClassID) {
  change([&] { fObjClassID = objClassID; });
}

void EOrbSet::setRandom(bool random) {
  change([&] { setFlag(kRandom, random); });
}

void EOrbSet::allowDups(bool allow) {
  change([&] { setFlag(kDups, allow); });
}

// Replaces the whole order by one tag and picks the matching leaf class. Only the description
// changes here: this method does not move entries that are already in the tree.
void EOrbSet::setSortTag(uint32_t sortTag) {
  change([&] {
    fOrder.clear();
    fOrder.addTag(sortTag == kOrbSystemTag ? kOrbIdentityTag : sortTag);
    // The caller's own tag is passed, not the identity tag put in its place, so the no-tag gives
    // the default leaf class without a lookup.
    setClassID(leafClassFor(sortTag));
  });
}

void EOrbSet::setOrder(const COrbOrder* order) {
  change([&] {
    // Without an order, or with an empty one, the leaf class stays what it was; only a first tag
    // picks a new one.
    if (order == nullptr) {
      fOrder.clear();
      return;
    }
    fOrder = *order;
    if (fOrder.getCount() > 0) setClassID(leafClassFor(fOrder.getTag(0)));
  });
}

// The lock takes no gate and sets no dirty mark because it is not part of the stored record. While
// it is on, add() leaves the tree alone and remove() does nothing.
bool EOrbSet::setLocked(bool locked) {
  const bool was = isLocked();
  setFlag(kLocked, locked);
  return was;
}

// ---- Tree access

void EOrbSet::fillVerb(COrbDoDBVerb& verb) {
  verb.database = containerDatabase();
  verb.head = &head();
  verb.owner.assign(fContainer);
  verb.objectClassID = fObjClassID;
  verb.indexClassID = getClassID();
}

// A member's use moves together with its entry only if the set counts uses, the node has a place
// in the file (a mark other than 0) and its entries do not own their objects. While the tree lives
// in memory only, no uses are given; add() gives them all at once when the set is stored.
bool EOrbSet::movesUses(const COrbCollection* node) const {
  return countsUses() && node != nullptr && node->getMark() != 0 && !node->ownsEntryObjects();
}

void EOrbSet::getSetRoot(TOrbSwizzler<COrbCollection>& result, bool create, COrbPersistGate* gate) {
  getRoot(result, fContainer, create, 0, gate);
}

void EOrbSet::getKey(TOrbSwizzler<COrbKey>& result, COrbPersistBase* object) {
  COrbSetContext context(*this);
  // Emptied first, so an object that yields no key leaves the result empty and not holding the
  // caller's former key.
  result.clear();
  COrbCollection::GetIndexKeyManager(getClassID())(&result, kOrbObjectKeyRequest, object, nullptr, nullptr);
}

void EOrbSet::getIterator(TOrbSwizzler<COrbIterator>& result, COrbKey* key, bool forward, int32_t lockMode) {
  result.assign(new COrbSetIterator(this, key, forward, lockMode, true));
}

int32_t EOrbSet::doUntilSet(COrbSwizzler& result, DoUntilFunction function, void* data) {
  TOrbSwizzler<COrbSetIterator> iterator(new COrbSetIterator(this, nullptr, true, -1, true));
  return iterator->doUntil(result, function, data);
}

// Asks without creating anything: a set that has no root yet has no match, and the index found is
// dropped.
bool EOrbSet::hasMatchingEntry(COrbKey* key) {
  COrbSetContext context(*this);
  TOrbSwizzler<COrbCollection> root;
  getSetRoot(root, false, nullptr);
  if (!root) return false;
  TOrbSwizzler<COrbCollection> leaf;
  int32_t index = 0;
  root->getExactEntry(leaf, key, index, nullptr);
  return leaf.isSet();
}

// ---- Membership

// Calls back per value of an inverted object: inserts or removes that value's entry.
class SetInverter {
 public:
  // The verb is filled once for the object and then serves every value that invert reports.
  SetInverter(EOrbSet& set, bool inserting) : fSet(set), fInserting(inserting) { set.fillVerb(fVerb); }

  static void Call(COrbPersistBase* object, const void* value, uint16_t dataType, void* data) {
    // invert takes a plain function and an untyped pointer; the pointer passed along is this
    // inverter.
    static_cast<SetInverter*>(data)->apply(object, value, dataType);
  }
  // How many entries went in or out.
  int32_t changed() const { return fChanged; }

 private:
  void apply(COrbPersistBase* object, const void* value, uint16_t dataType) {
    TOrbSwizzler<COrbCollection> root;
    // Fetched anew for each value, because the insertion for the value before may have put a new
    // root above the old one. A removal passes false and so never creates a tree.
    fSet.getSetRoot(root, fInserting, nullptr);
    if (!root) return;
    TOrbSwizzler<COrbKey> key;
    COrbCollection::GetIndexKeyManager(fSet.getClassID())(&key, kOrbObjectKeyRequest, object, value, &dataType);
    TOrbSwizzler<COrbCollection> leaf;
    int32_t index = 0;
    if (fInserting) {
      int32_t match = 0;
      root->findEntry(leaf, key, index, nullptr, &match, nullptr);
      // Match 2 says an equal entry is already there; it is neither entered twice nor counted as a
      // change.
      if (match == 2 && leaf) return;
      if (!leaf) leaf = root;
      COrbPersistGate gate(leaf, kOrbWriteGate);
      leaf->insertInvertedObject(fVerb, index, object, value, dataType);
    } else {
      root->getExactEntry(leaf, key, index, nullptr);
      if (!leaf) return;
      leaf->removeObject(fVerb, index, object);
    }
    // Lets deleteFromSet tell a member from an object that had no entry here.
    ++fChanged;
    if (fSet.fContainer != nullptr) fSet.fContainer->setDirty(2, nullptr);
  }

  EOrbSet& fSet;
  bool fInserting;
  int32_t fChanged = 0;
  COrbDoInvertVerb fVerb;
};

// Readies an object before it gets an entry. One without an ID takes one from the set's database,
// since entries can name their members by ID. The first object from another database makes that
// database the target, where lookups by ID then go; once a target is set, a further object from
// elsewhere does not change it.
void EOrbSet::admit(COrbPersistBase* object) {
  COrbDatabase* database = containerDatabase();
  if (object->getID() == 0 && database != nullptr) object->setID(database->getUniqueID(1));
  COrbDatabase* home = object->getDatabase();
  if (fTarget.isEmpty() && home != nullptr && home != database) {
    COrbContainerStream* stream = home->getContainerStream();
    if (stream != nullptr && stream->getLocation() != nullptr) setTargetLocation(stream->getLocation());
  }
}

// For an ordinary set the answer tells whether an entry went in; it is false for an object without
// a key or a duplicate that is not allowed. An inverted set gets its entries through SetInverter,
// one for each value, and answers false.
bool EOrbSet::addToSet(COrbPersistBase* object) {
  COrbDatabase* database = containerDatabase();
  COrbSetContext context(*this);
  COrbPersistGate gate(fContainer, kOrbWriteGate);
  admit(object);
  TOrbSwizzler<COrbCollection> root;
  getSetRoot(root, true, nullptr);
  TOrbSwizzler<COrbCollection> leaf;
  root->getLastLeaf(leaf);
  COrbDoDBVerb verb;
  fillVerb(verb);
  // The use is given only once the member is in: a refused or failed insertion
  // must not leave the object with a use nobody gives back.
  if (isInverted()) {
    const bool giveUse = movesUses(leaf);
    SetInverter inverter(*this, true);
    object->invert(&SetInverter::Call, fOrder, &inverter);
    // The count is of objects, not entries: one object with three values may add three entries but
    // adds 1 here.
    ++fObjectCount;
    if (giveUse) object->addUse(database);
    return false;
  }
  int32_t index = 0;
  if (isRandom()) {
    // A random set has no order to keep, so the entry goes to the end of the last leaf.
    index = leaf->getCount();
  } else {
    TOrbSwizzler<COrbKey> key;
    COrbCollection::GetIndexKeyManager(getClassID())(&key, kOrbObjectKeyRequest, object, nullptr, nullptr);
    // An object without a value under the sort tag has no place in the set.
    if (!key) return false;
    int32_t match = 0;
    // The search replaces the last leaf by the one where the key belongs. Match 2 means an equal
    // entry exists: the object is refused, or with dups allowed goes in at the index found.
    root->findEntry(leaf, key, index, nullptr, &match, nullptr);
    if (!leaf) {
      leaf = root;
      index = 0;
    } else if (match == 2 && !areDupsAllowed()) {
      return false;
    }
  }
  // Asked before the insertion, which may split the leaf and leave it in another state.
  const bool giveUse = movesUses(leaf);
  {
    COrbPersistGate leafGate(leaf, kOrbWriteGate);
    leaf->insertObject(verb, index, object);
  }
  if (fContainer != nullptr) fContainer->setDirty(2, nullptr);
  ++fObjectCount;
  if (giveUse) object->addUse(database);
  return true;
}

// Offers bulk filling only where it gives the same result as adding one by one: the set is empty,
// ordered, not inverted and without dups, and its root is an empty leaf that moves no uses,
// because appendSorted gives none. Null tells the caller to add the objects singly. Asking may
// already create the root.
std::unique_ptr<COrbSortedRun> EOrbSet::startSortedRun() {
  if (fObjectCount != 0 || isRandom() || isInverted() || areDupsAllowed()) return nullptr;
  COrbSetContext context(*this);
  TOrbSwizzler<COrbCollection> root;
  getSetRoot(root, true, nullptr);
  if (!root->isLeaf() || root->getCount() != 0 || movesUses(root)) return nullptr;
  return root->makeSortedRun();
}

// The run must already be in the set's order and free of duplicates: entries are appended at the
// right edge with no search and no comparison. An empty run changes nothing, not even the dirty
// mark.
void EOrbSet::appendSorted(COrbSortedRun& run) {
  if (run.count() == 0) return;
  COrbSetContext context(*this);
  COrbPersistGate gate(fContainer, kOrbWriteGate);
  TOrbSwizzler<COrbCollection> root;
  getSetRoot(root, true, nullptr);
  COrbDoDBVerb verb;
  fillVerb(verb);
  TOrbSwizzler<COrbCollection> leaf;
  root->getLastLeaf(leaf);
  // With leaves of 10 and a run of 25, the first pass appends 10; the 11th entry opens a new leaf,
  // 9 more fill it, the 21st opens another, and the last 4 go in together.
  for (int32_t i = 0; i < run.count();) {
    {
      auto* last = dynamic_cast<COrbNode*>(leaf.getObject());
      if (last == nullptr) OrbFailure(kOrbErrBadData, "a sorted set's last leaf is no node");
      COrbPersistGate leafGate(last, kOrbWriteGate);
      const int32_t room = last->getMaxCount() - last->getCount();
      if (room > 0) {
        const int32_t count = std::min(room, run.count() - i);
        last->appendRun(verb, run, i, count);
        i += count;
        fObjectCount += count;
        // Filling free room does not change the tree's shape, so the root and leaf held here are
        // still right.
        continue;
      }
      // Appending to a full last leaf starts an empty right sibling (the root grows
      // above a full root leaf), so every node but the right edge ends up full.
      last->insertEntry(verb, last->getCount(), run.entry(i), nullptr);
      ++i;
      ++fObjectCount;
    }
    // The single insertion may have raised a new root, and the last leaf is now a different one.
    getSetRoot(root, false, nullptr);
    root->getLastLeaf(leaf);
  }
  if (fContainer != nullptr) fContainer->setDirty(2, nullptr);
}

bool EOrbSet::addToSetByID(int32_t id, bool load) {
  // ID 0 names no object (its key would match every entry).
  if (id == 0) return false;
  // The short way enters the bare ID without needing the object for its key. It is open only to a
  // use-counting set of the default leaf class, which is keyed by ID, and only when the caller
  // does not ask for loading. Otherwise the object is looked up in the target database and goes
  // through addToSet; an ID not found there answers false.
  if (!(countsUses() && getClassID() == kOrbSetDefaultLeafClassID && !load)) {
    TOrbSwizzler<COrbPersistBase> object;
    COrbPersistBase::FindByID(object, getTargetDatabase(), fObjClassID, id, true, -1);
    return object && addToSet(object);
  }
  COrbSetContext context(*this);
  COrbPersistGate gate(fContainer, kOrbWriteGate);
  TOrbSwizzler<COrbCollection> root;
  getSetRoot(root, true, nullptr);
  TOrbSwizzler<COrbCollection> leaf;
  root->getLastLeaf(leaf);
  TOrbSwizzler<COrbIDKey> key(new COrbIDKey(id));
  // The end of the last leaf is the place for a random set; an ordered one replaces it by the
  // search below.
  int32_t index = leaf->getCount();
  if (!isRandom()) {
    int32_t match = 0;
    root->findEntry(leaf, key, index, nullptr, &match, nullptr);
    if (!leaf) {
      leaf = root;
      index = 0;
    } else if (match == 2 && !areDupsAllowed()) {
      return false;
    }
  }
  const bool giveUse = movesUses(leaf);
  COrbDoDBVerb verb;
  fillVerb(verb);
  // The entry carries only the ID; no object is attached to it here.
  EOrbEntryIndirect entry;
  entry.ID = id;
  {
    COrbPersistGate leafGate(leaf, kOrbWriteGate);
    leaf->insertEntry(verb, index, &entry, nullptr);
  }
  ++fObjectCount;
  if (fContainer != nullptr) fContainer->setDirty(2, nullptr);
  // Removal takes a use from every member it finds, so a member entered by ID
  // gets its use here, when its object exists.
  if (giveUse) {
    TOrbSwizzler<COrbPersistBase> object;
    COrbPersistBase::FindByID(object, getTargetDatabase(), fObjClassID, id, true, -1);
    if (object) object->addUse(containerDatabase());
  }
  return true;
}

// Finds the entry by the key the object yields now, so a sort value must not change while the
// object is a member, or the search looks in the wrong place. The answer is about sets that are
// not inverted; for an inverted set it stays false.
bool EOrbSet::deleteFromSet(COrbPersistBase* object) {
  bool removed = false;
  {
    COrbSetContext context(*this);
    if (isInverted()) {
      COrbPersistGate gate(fContainer, kOrbWriteGate);
      TOrbSwizzler<COrbCollection> root;
      getSetRoot(root, false, nullptr);
      // Decided before the entries go: a tree emptied by them no longer answers.
      const bool takeUse = movesUses(root);
      SetInverter inverter(*this, false);
      object->invert(&SetInverter::Call, fOrder, &inverter);
      // A non-member loses nothing: the count would go below zero and the use was never given.
      if (inverter.changed() > 0) {
        --fObjectCount;
        if (takeUse) object->removeUse(containerDatabase());
      }
    } else {
      TOrbSwizzler<COrbKey> key;
      COrbCollection::GetIndexKeyManager(getClassID())(&key, kOrbObjectKeyRequest, object, nullptr, nullptr);
      if (!key) return false;
      if (isRandom()) {
        // A random set cannot be searched by order, so an iterator given the object's key looks
        // for the member.
        TOrbSwizzler<COrbSetIterator> iterator(new COrbSetIterator(this, key, true, -1, true));
        removed = iterator->removeCurrent();
      } else {
        COrbPersistGate gate(fContainer, kOrbWriteGate);
        TOrbSwizzler<COrbCollection> root;
        getSetRoot(root, false, nullptr);
        if (root) {
          TOrbSwizzler<COrbCollection> leaf;
          int32_t index = 0;
          root->getExactEntry(leaf, key, index, nullptr);
          if (leaf) {
            deleteEntry(leaf, index, object);
            removed = true;
          }
        }
      }
    }
  }
  // With no members left nothing ties the set to another database, and the next object admitted
  // may choose a target afresh.
  if (fObjectCount <= 0) clearTarget();
  return removed;
}

bool EOrbSet::deleteFromSetByID(int32_t id, bool load) {
  if (id == 0) return false;
  // The same condition as in addToSetByID, so whatever was entered by bare ID can also be taken
  // out by it, without making the caller supply the object.
  if (!(countsUses() && getClassID() == kOrbSetDefaultLeafClassID && !load)) {
    TOrbSwizzler<COrbPersistBase> object;
    COrbPersistBase::FindByID(object, getTargetDatabase(), fObjClassID, id, true, -1);
    return object && deleteFromSet(object);
  }
  bool removed = false;
  {
    TOrbSwizzler<COrbIDKey> key(new COrbIDKey(id));
    TOrbSwizzler<COrbSetIterator> iterator(new COrbSetIterator(this, key, true, -1, true));
    removed = iterator->removeCurrent();
  }
  if (fObjectCount <= 0) clearTarget();
  return removed;
}

void EOrbSet::insertEntry(COrbPersistBase* object, COrbCollection* node, int32_t index) {
  // A place chosen by the caller fits only a random set. In an ordered one it could break the
  // sequence that searches rely on, so the call does nothing.
  if (!isRandom()) return;
  COrbSetContext context(*this);
  COrbDoDBVerb verb;
  fillVerb(verb);
  node->insertObject(verb, index, object);
  ++fObjectCount;
  if (fContainer != nullptr) fContainer->setDirty(2, nullptr);
}

void EOrbSet::deleteEntry(COrbCollection* node, int32_t index, COrbPersistBase* object) {
  COrbSetContext context(*this);
  COrbDoDBVerb verb;
  fillVerb(verb);
  // Node and object are held for the whole call, because removing the entry may drop the last
  // other hold on either of them.
  TOrbSwizzler<COrbCollection> hold(node);
  TOrbSwizzler<COrbPersistBase> member(object);
  if (object != nullptr) {
    const bool takeUse = movesUses(node);
    node->removeObject(verb, index, object);
    // The use goes once the entry is gone, as it came once the entry was in.
    if (takeUse) object->removeUse(verb.database);
  } else {
    // Without the object the entry goes by its index alone, and no use is taken back, there being
    // no object to take it from.
    COrbPersistGate gate(node, kOrbWriteGate);
    node->deleteEntry(verb, index);
  }
  --fObjectCount;
  if (fContainer != nullptr) fContainer->setDirty(2, nullptr);
}

// Collects the members of a set so that their uses can change after the walk.
namespace {

struct Members {
  std::vector<TOrbSwizzler<COrbPersistBase>> objects;
};

void CollectMembers(EOrbSet& set, Members& out) {
  TOrbSwizzler<COrbSetIterator> iterator(new COrbSetIterator(&set, nullptr, true, -1, true));
  TOrbSwizzler<COrbPersistBase> object;
  // Each member is loaded and stays held until the list goes, so memory grows with the size of the
  // set.
  for (iterator->currentObject(object); object; iterator->nextObject(object)) out.objects.push_back(object);
}

}  // namespace

// Unlike movesUses this does not ask for a mark, so it also answers for a tree that is not stored
// yet. The first leaf stands for the whole tree, and a set without a root or a member class has no
// uses to move.
bool EOrbSet::firstLeafMovesUses() {
  if (!countsUses() || fObjClassID == 0) return false;
  TOrbSwizzler<COrbCollection> root;
  getSetRoot(root, false, nullptr);
  if (!root) return false;
  TOrbSwizzler<COrbCollection> first;
  root->getFirstLeaf(first);
  return first && !first->ownsEntryObjects();
}

void EOrbSet::moveMemberUses(COrbDatabase* database, bool add) {
  Members members;
  CollectMembers(*this, members);
  for (auto& member : members.objects) {
    if (add) {
      member->addUse(database);
    } else {
      member->removeUse(database);
    }
  }
}

// Empties the set in up to three steps: the members' uses or the members themselves, the stored
// tree, then the loaded root. With removeTree false the tree is left in place, but the count still
// becomes 0 and the target is cleared.
void EOrbSet::removeSet(COrbDatabase* database, bool removeTree, bool removeMembers) {
  {
    COrbPersistGate gate(fContainer, kOrbWriteGate);
    // The gate starts on no object; getSetRoot is handed it along with the root. Write access is
    // needed only if the tree goes.
    COrbPersistGate rootGate(nullptr, removeTree ? kOrbWriteGate : kOrbReadGate);
    TOrbSwizzler<COrbCollection> root;
    getSetRoot(root, false, &rootGate);
    if (root && root->getMark() != 0) {
      COrbSetContext context(*this);
      if (database == nullptr) database = containerDatabase();
      // Done while the tree still stands, since the walk that collects the members reads it.
      // removeMembers decides between removing the objects and giving back only their uses.
      if (firstLeafMovesUses()) {
        Members members;
        CollectMembers(*this, members);
        for (auto& member : members.objects) {
          if (removeMembers) {
            member->removeObject(database);
          } else {
            member->removeUse(database);
          }
        }
      }
      if (removeTree && database != nullptr) {
        // The root's gate is let go before the tree is removed, as the root goes with it.
        rootGate.unlockObject();
        EOrbHeadHeavy::remove(database, fContainer, 0);
      }
    }
    // A root that is still loaded, such as one never stored, is dropped by putting an empty head
    // in its place.
    if (removeTree && getLoadedRoot() != nullptr) {
      rootGate.unlockObject();
      root.clear();
      EOrbHead empty;
      head().update(nullptr, empty);
    }
    fObjectCount = 0;
  }
  clearTarget();
}

// ---- Where the members live

COrbDatabase* EOrbSet::getTargetDatabase() {
  // The location is loaded and its database opened on demand; when either fails, the container's
  // own database is the answer.
  if (!fTarget.isEmpty()) {
    auto* location = static_cast<COrbContainerLocation*>(fTarget.getIDSwizzlerObject(kOrbContainerLocationClassID));
    if (location != nullptr)
      if (COrbDatabase* database = location->openTargetDatabase()) return database;
  }
  return containerDatabase();
}

void EOrbSet::clearTarget() {
  fTarget.setOwner(fContainer);
  if (fTarget.isEmpty()) return;
  if (fContainer != nullptr && fContainer->isPermanent()) {
    fTarget.assignIDSwizzler(kOrbContainerLocationClassID, nullptr);
  } else {
    fTarget.clear();
    fTarget.setOwner(fContainer);
  }
}

void EOrbSet::setTargetLocation(COrbContainerLocation* location) {
  COrbDatabase* own = containerDatabase();
  // An empty target already means the container's own database, so naming that database clears the
  // target and stores no location.
  if (location == nullptr || (own != nullptr && location->getTargetDatabase(false) == own)) {
    clearTarget();
    return;
  }
  TOrbSwizzler<COrbLocation> equivalent;
  // What is kept is an equivalent location made for the set's own database, not the caller's
  // object.
  location->getLocalEquivalent(equivalent, own);
  OrbCheckKindOf(equivalent, kOrbContainerLocationClassID);
  fTarget.setOwner(fContainer);
  fTarget.assignIDSwizzler(kOrbContainerLocationClassID, equivalent);
}

void EOrbSet::reloadTarget() {
  // Only a location known by nothing but its ID needs loading; an empty target has ID 0 and is
  // left alone.
  if (!fTarget.isLoaded() && fTarget.getID() != 0) fTarget.getIDSwizzlerObject(kOrbContainerLocationClassID);
}

// ---- Stored form

int32_t EOrbSet::getFileLength(const COrbFormat* format) const {
  const int32_t mark = format != nullptr ? format->getMarkSize() : 4;
  const int32_t id = format != nullptr ? format->getIDSize() : 4;
  const int32_t tag = format != nullptr ? format->getTagSize() : 4;
  const uint32_t version = format != nullptr ? format->getVersion() : kOrbCurrentFormatVersion;
  // The record reserves what writeObject writes in that format, whatever its flags say.
  if (version >= kOrbCurrentFormatVersion) return EOrbHeadHeavy::GetFileLength(format) + 4 + (4 + tag * COrbOrder::kMaxTags) + id + 2 + id;
  // Older records hold the count and the root's mark, then whatever the format uses. For version
  // 0x501 with all three optional fields and 4-byte marks, IDs and tags this is 4 + 4 + 4 + 4 + 4
  // + 2 + 4 = 26 bytes. A null format counts as the current version and has returned above, so
  // format can be used here.
  int32_t length = 4 + mark;
  if (format->getUseSetClassID()) length += id;
  if (format->getUseSetTag()) length += tag;
  if (format->getUseSetObjClassID()) length += id;
  if (version >= kFirstBooleansVersion) length += 2;
  if (version > kFirstBooleansVersion) length += id;
  return length;
}

// Writes one of two layouts by format version; readObject must take the fields in exactly this
// sequence. A filter stream gets no order, flags or target but the member entries themselves at
// the end. A container stream needs no entries, because the tree has records of its own and the
// head leads to them.
void EOrbSet::writeObject(COrbStream* stream, uint32_t) {
  const bool filter = stream->isFilterStream();
  auto* container = stream->isContainerStream() ? static_cast<COrbContainerStream*>(stream) : nullptr;
  const auto& format = stream->getWriteFormat();
  const uint32_t version = VersionOf(format);
  if (version >= kOrbCurrentFormatVersion) {
    EOrbHeadHeavy::writeObject(stream, true);
    stream->writeULong(uint32_t(fObjectCount), kCountTag);
    if (!filter) fOrder.writeObject(stream, kOrderTag);
    stream->writeID(fObjClassID, kObjClassTag);
    if (!filter) {
      stream->writeBoolean(isRandom(), kRandomTag);
      stream->writeBoolean(areDupsAllowed(), kDupsTag);
      stream->writeID(fTarget.getTargetID(), kTargetTag);
    }
  } else {
    stream->writeULong(uint32_t(fObjectCount), kCountTag);
    if (!filter && container != nullptr) container->writeMark(getMark(), kOrbSystemTag);
    // Older formats number the classes differently, so IDs are mapped on the way out and mapped
    // back in readObject.
    if (format->getUseSetClassID()) stream->writeID(COrbClassIDMap::New2Old(getClassID()), kOldLeafClassTag);
    if (!filter && format->getUseSetTag()) fOrder.writeObject(stream, kOrderTag);
    if (format->getUseSetObjClassID()) stream->writeID(COrbClassIDMap::New2Old(fObjClassID), kObjClassTag);
    if (!filter && version >= kFirstBooleansVersion) {
      stream->writeBoolean(isRandom(), kRandomTag);
      stream->writeBoolean(areDupsAllowed(), kDupsTag);
    }
    if (!filter && version > kFirstBooleansVersion) stream->writeID(fTarget.getTargetID(), kTargetTag);
  }
  // readObject tests the count and the member class in the same way, so a list is looked for only
  // where one was written.
  if (filter && fObjectCount > 0 && fObjClassID != 0) writeMembers(stream);
}

void EOrbSet::readObject(COrbStream* stream, uint32_t) {
  const bool filter = stream->isFilterStream();
  auto* container = stream->isContainerStream() ? static_cast<COrbContainerStream*>(stream) : nullptr;
  const auto& format = stream->getReadFormat();
  const uint32_t version = VersionOf(format);
  int32_t count = 0;
  // Starts as the ID already held, so a stream that carries no target leaves it unchanged.
  int32_t targetID = fTarget.getTargetID();
  if (version >= kOrbCurrentFormatVersion) {
    EOrbHeadHeavy::readObject(stream, 0);
    count = int32_t(stream->readULong(kCountTag));
    if (!filter) fOrder.readObject(stream, kOrderTag);
    fObjClassID = stream->readID(kObjClassTag);
    if (!filter) {
      setFlag(kRandom, stream->readBoolean(kRandomTag));
      setFlag(kDups, stream->readBoolean(kDupsTag));
      targetID = stream->readID(kTargetTag);
    }
  } else {
    // An old record describes its own tree: a root loaded before does not belong to it.
    if (COrbCollection* loaded = getLoadedRoot()) {
      // The loaded root gives up its parent only if that is this container; a parent set elsewhere
      // is not touched.
      if (loaded->getParent() == fContainer) loaded->setParent(nullptr);
      EOrbHead empty;
      head().update(nullptr, empty);
    }
    count = int32_t(stream->readULong(kCountTag));
    if (!filter && container != nullptr) {
      uint32_t mark = 0;
      container->readMark(mark, kOrbSystemTag);
      setMark(mark);
    }
    setClassID(format->getUseSetClassID() ? COrbClassIDMap::Old2New(stream->readID(kOldLeafClassTag))
                                          : kOrbSetDefaultLeafClassID);
    // Checked before any node is made, because the rest of the code treats the root as a node of
    // this class.
    if (!OrbIsIndexClassID(getClassID())) OrbFailure(kOrbErrBadData, "set names another kind of tree");
    if (!filter && format->getUseSetTag()) {
      fOrder.readObject(stream, kOrderTag);
    } else {
      fOrder.clear();
    }
    fObjClassID = format->getUseSetObjClassID() ? COrbClassIDMap::Old2New(stream->readID(kObjClassTag))
                                                : kOrbPersistClassID;
    if (!filter && version >= kFirstBooleansVersion) {
      setFlag(kRandom, stream->readBoolean(kRandomTag));
      setFlag(kDups, stream->readBoolean(kDupsTag));
    }
    if (!filter && version > kFirstBooleansVersion) targetID = stream->readID(kTargetTag);
  }
  // The count is stored unsigned, so a value such as 0xFFFFFFFF arrives here as -1 and is refused
  // before it can steer a loop.
  if (count < 0) OrbFailure(kOrbErrBadData, "negative set count");
  fObjectCount = count;
  // After a filter read targetID is still the one held, and a loaded location stays. Any other
  // read drops the loaded location and keeps the bare ID, which getTargetDatabase resolves when
  // needed.
  if (targetID != fTarget.getTargetID() || !filter) {
    fTarget.clear();
    fTarget.setID(targetID);
  }
  fTarget.setOwner(fContainer);
  if (filter && count > 0 && fObjClassID != 0) readMembers(stream);
}

void EOrbSet::writeMembers(COrbStream* stream) {
  COrbSetContext context(*this);
  stream->openList(kMembersTag);
  TOrbSwizzler<COrbSetIterator> iterator(new COrbSetIterator(this, nullptr, true, -1, true));
  // Walks entries, not objects: each node writes its own entry, so the form in the list follows
  // the leaf class.
  while (iterator->currentEntry() != nullptr) {
    iterator->getNode()->writeEntry(iterator->getIndex(), stream);
    stream->incrementListCount();
    iterator->nextEntry();
  }
  stream->closeList();
}

void EOrbSet::readMembers(COrbStream* stream) {
  COrbSetContext context(*this);
  COrbDoDBVerb verb;
  fillVerb(verb);
  TOrbSwizzler<COrbCollection> root;
  getSetRoot(root, true, nullptr);
  stream->openList(kMembersTag);
  // fObjectCount already holds the number taken from the record, so it bounds the loop and is not
  // raised by the entries going in. They are appended as they come, in the sequence writeMembers
  // walked them.
  for (int32_t i = 0; i < fObjectCount; ++i) {
    TOrbSwizzler<COrbCollection> leaf;
    root->getLastLeaf(leaf);
    {
      COrbPersistGate gate(leaf, kOrbWriteGate);
      leaf->insertEntry(verb, leaf->getCount(), nullptr, nullptr);
    }
    // A full leaf split: the blank entry ends the new last leaf, under a new root.
    getSetRoot(root, false, nullptr);
    root->getLastLeaf(leaf);
    // Mode 2: leaves that own their objects fill the blank entry instead of adding one.
    leaf->readEntry(verb, leaf->getCount() - 1, stream, 2);
  }
  stream->closeList();
}

// ---- Life with the container

bool EOrbSet::commit(COrbContainerStream* stream, bool force, bool compact, bool deep) {
  COrbSetContext context(*this);
  return EOrbHeadHeavy::commit(stream, fContainer, 0, force, compact, deep);
}

bool EOrbSet::convert(COrbFormat* from, COrbFormat* to) {
  COrbSetContext context(*this);
  return EOrbHeadHeavy::convert(from, to, fContainer, 0);
}

bool EOrbSet::purge(int32_t* budget) {
  // Without a budget a local one stands in, so that the comparison below can still tell whether
  // anything was given up.
  int32_t scratch = 1;
  int32_t& amount = budget != nullptr ? *budget : scratch;
  const int32_t before = amount;
  const bool empty = EOrbHeadHeavy::purge(amount);
  // The target location follows only when purging the tree changed the amount, and then only if
  // the root is gone or memory is very short. The answer speaks of the tree alone.
  if (amount != before && (getLoadedRoot() == nullptr || COrbRecyclable::GetDesperation() > 3)) fTarget.purge();
  return empty;
}

void EOrbSet::revert() {
  fTarget.clear();
  fTarget.setOwner(fContainer);
  // The loaded tree may hold changes that are to be forgotten, so it is detached and replaced by
  // an empty head without being written. The count is not touched here.
  if (COrbCollection* loaded = getLoadedRoot()) {
    if (loaded->getParent() == fContainer) loaded->setParent(nullptr);
    EOrbHead empty;
    head().update(nullptr, empty);
  }
}

void EOrbSet::add(COrbDatabase* database) {
  // A locked set, or one with no loaded tree, skips the tree and the uses, but its target is still
  // added below.
  if (!isLocked() && getLoadedRoot() != nullptr) {
    COrbSetContext context(*this);
    head().add(database);
    reloadTarget();
    // Members that came in while the tree had no mark were given no use then, so they all get
    // theirs now.
    if (firstLeafMovesUses()) moveMemberUses(database, true);
  }
  fTarget.add(database, fContainer);
}

void EOrbSet::remove(COrbDatabase* database) {
  if (isLocked()) return;
  // Loaded before anything goes, so the location object is at hand when the target is removed
  // further down.
  reloadTarget();
  COrbSetContext context(*this);
  // The members lose their uses while the tree still lists them.
  if (firstLeafMovesUses()) moveMemberUses(database, false);
  EOrbHeadHeavy::remove(database, fContainer, 0);
  // The location loses the use that add gave it.
  fTarget.remove(database);
  fTarget.setOwner(fContainer);
  // Members stay where they are, so a set that leaves their database must still
  // find them there. Not through setTargetLocation: that clears a location of the
  // container's own database, which this one still is.
  if (fTarget.isEmpty() && fObjectCount > 0 && database != nullptr) {
    COrbContainerStream* stream = database->getContainerStream();
    if (stream != nullptr && stream->getLocation() != nullptr) {
      TOrbSwizzler<COrbLocation> location;
      stream->getLocation()->getLocalEquivalent(location, nullptr);
      // ID 0 makes the location a new object that no database holds yet, free to be stored
      // wherever the set goes next.
      location->setID(0);
      fTarget.assignIDSwizzler(kOrbContainerLocationClassID, location);
    }
  }
}

// Adds one member during a copy, under the context and verb of the caller. Unkeyed, it appends to
// the last leaf and relies on the members coming in the set's order; keyed, it searches for the
// place. Equal entries are not refused, and in keyed mode an object without a key is left out.
void EOrbSet::appendEntry(COrbDoDBVerb& verb, COrbPersistBase* object, bool keyed) {
  TOrbSwizzler<COrbCollection> root;
  // Looked up for every member, because the one before may have split the last leaf or raised a
  // new root.
  getSetRoot(root, true, nullptr);
  TOrbSwizzler<COrbCollection> leaf;
  root->getLastLeaf(leaf);
  int32_t index = leaf->getCount();
  if (keyed) {
    TOrbSwizzler<COrbKey> key;
    COrbCollection::GetIndexKeyManager(getClassID())(&key, kOrbObjectKeyRequest, object, nullptr, nullptr);
    if (!key) return;
    TOrbSwizzler<COrbCollection> found;
    root->findEntry(found, key, index, nullptr, nullptr, nullptr);
    if (found) {
      leaf = found;
    } else {
      leaf = root;
      index = 0;
    }
  }
  const bool giveUse = movesUses(leaf);
  {
    COrbPersistGate gate(leaf, kOrbWriteGate);
    leaf->insertObject(verb, index, object);
  }
  ++fObjectCount;
  if (giveUse) object->addUse(verb.database);
}

// Takes over the description of source, then its members in one of two ways. A stored tree, or a
// request to copy, gives this set entries of its own; a tree that lives only in memory is handed
// over whole, leaving source empty. Updating a set from itself does nothing.
void EOrbSet::reallyUpdate(EOrbSet* source, bool copy) {
  if (source == this) return;
  setClassID(source->getClassID());
  fObjClassID = source->fObjClassID;
  fOrder = source->fOrder;
  fTarget.clear();
  // Only the ID of the target is taken; the location object is loaded again through this set's own
  // container.
  fTarget.setID(source->fTarget.getTargetID());
  fTarget.setOwner(fContainer);
  TOrbSwizzler<COrbCollection> sourceRoot;
  {
    COrbSetContext context(*source);
    source->getSetRoot(sourceRoot, false, nullptr);
  }
  if (!sourceRoot) {
    EOrbHead empty;
    head().update(fContainer, empty);
    fObjectCount = 0;
    return;
  }
  // A root with a mark belongs to the stored source and cannot change hands, so its members are
  // entered here one by one.
  if (sourceRoot->getMark() != 0 || copy) {
    COrbDatabase* database = containerDatabase();
    const COrbFormat* format = database != nullptr ? database->getOutputFormat() : nullptr;
    const bool keyed = format != nullptr && format->getVersion() < kOrbCurrentFormatVersion &&
                       getClassID() == kOldResortedLeafClassID;
    // Collected under the source's context, which closes before this set's opens; the two sets may
    // differ in container and database.
    Members members;
    {
      COrbSetContext context(*source);
      CollectMembers(*source, members);
    }
    COrbSetContext context(*this);
    COrbDoDBVerb verb;
    fillVerb(verb);
    for (auto& member : members.objects) appendEntry(verb, member, keyed);
    if (fContainer != nullptr) fContainer->setDirty(2, nullptr);
    return;
  }
  // The local hold on the root is let go before the heads change hands.
  sourceRoot.clear();
  EOrbHeadHeavy::update(fContainer, *source);
  fObjectCount = source->fObjectCount;
  // The tree now belongs to this set, so the source must count nothing, or it would claim members
  // that it can no longer reach.
  source->fObjectCount = 0;
}

// ---- COrbSet

COrbSet::COrbSet(int32_t objClassID, int32_t leafClassID, uint32_t sortTag)
    : fSet(this, objClassID, leafClassID, sortTag, false, false, true) {}

// Both constructors make a set that refuses duplicates, keeps its order and counts uses.
COrbSet::COrbSet(int32_t objClassID, int32_t leafClassID, const COrbOrder* order)
    : fSet(this, objClassID, leafClassID, order, false, false, true) {}

void COrbSet::New(COrbSwizzler& ref) {
  // An object of this class already in ref is kept as it is, contents included; anything else is
  // replaced by an empty set in identity order.
  if (ref.isSet() && ref.getObject()->getClassID() == kClassID) return;
  ref.assign(new COrbSet(kOrbPersistClassID, 0, static_cast<const COrbOrder*>(nullptr)));
}

// Defined ahead of gSetMeta: objects in one source file are initialized in sequence, so the member
// list is in place when the class is registered with it.
COrbRecordMember* COrbSet::FMembers = COrbPersistBase::CreateMetadata(
    COrbRecordMember::JoinMembers(new COrbSetMember(OrbOffsetOf(COrbSet, fSet), kOrbSetTag, "Set"), nullptr),
    kOrbSetClassID);

namespace {

COrbMetaSwizzler gSetMeta(new COrbMetaClass(kOrbSetClassID, kOrbPersistClassID, COrbSet::kClassName,
                                            &COrbSet::FMembers, &COrbSet::New, nullptr, false));

}  // namespace

void COrbSet::getIterator(TOrbSwizzler<COrbIterator>& result, uint32_t tag, COrbKey* key, COrbOrder* order,
                          bool forward, int32_t lockMode) {
  // Emptied first, so a tag that names no member leaves an empty result.
  result.clear();
  COrbPersistBase* holder = nullptr;
  COrbMember* member = getMemberInfoByTag(tag, holder);
  if (member == nullptr) return;
  // The selection is deep over the set's member class, so members of subclasses are visited as
  // well. A null order leaves its order empty.
  const COrbSelect selection(fSet.getObjClassID(), true, key, order);
  member->getIterator(result, holder, this, &selection, forward, lockMode);
}

void COrbSet::getIterator(TOrbSwizzler<COrbIterator>& result, uint32_t tag, bool forward, int32_t lockMode) {
  getIterator(result, tag, nullptr, nullptr, forward, lockMode);
}
