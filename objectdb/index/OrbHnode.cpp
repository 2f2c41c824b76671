/*
 * Implements a tree node that spreads entries over a fixed set of slots by one digit of the key's
 * hash, with deeper nodes using higher digits. A slot holds a leaf of the index, a deeper hashed
 * node or a B-tree inode. A search that ends at an empty slot answers the hashed node itself, and
 * addObject then puts a new leaf there. addEntry deals with full leaves through spreadSlot or
 * growSlot, while deletions fold sparse nodes back through depopulate and replaceBy. A slot's
 * mark, node and class ID must change together, and a child's parent and ID must name its place.
 */
#include "objectdb/index/OrbHnode.h"

#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/OrbDatabase.h"
#include "objectdb/index/OrbHead.h"
#include "objectdb/index/OrbInode.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/schema/OrbDelegateMember.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbListMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "objectdb/schema/OrbSimpleMembers.h"
#include "objectdb/schema/OrbSwizzlerMembers.h"

namespace {

// The key the verb's index files an object under; empty when it has none.
void ObjectKey(TOrbSwizzler<COrbKey>& key, const COrbDoDBVerb& verb, const COrbPersistBase* object) {
  key.clear();
  if (object == nullptr) return;
  // The key manager belongs to the node class of the index, so the verb must carry the index class
  // ID. Without a manager the key stays empty, and HashOf turns that into 0.
  COrbMetaClass* meta = COrbMetaClassBase::FindByID(OrbNodeClassOfIndex(verb.indexClassID));
  OrbKeyManager manager = meta != nullptr ? meta->getKeyManager() : nullptr;
  if (manager != nullptr) manager(&key, kOrbObjectKeyRequest, object, nullptr, nullptr);
}

void EntryOrObjectKey(TOrbSwizzler<COrbKey>& key, const COrbDoDBVerb& verb, EOrbEntry* entry,
                      const COrbPersistBase* object) {
  // An existing entry takes precedence over the object, which is consulted only when there is no
  // entry yet.
  if (entry != nullptr) {
    COrbHnode::GetIndexKey(key, verb, entry);
  } else {
    ObjectKey(key, verb, object);
  }
}

// Puts entry `from` of source at index of target, shifting the entries from index up.
// Target has room.
void PlaceEntry(COrbNode* source, int32_t from, COrbNode* target, int32_t index) {
  const int32_t count = target->getCount();
  if (count >= target->getMaxCount()) OrbFailure(kOrbErrBadData, "slot leaf overfilled");
  target->setCount(count + 1);
  // With 5 entries and index 2, the three entries 2 to 4 move to 3 to 5 and the new one lands at
  // 2. At index 5 nothing needs to shift and the entry is appended.
  if (index < count) target->moveEntries(index, target, index + 1, count - index, -1);
  source->moveEntries(from, target, index, 1, +1);
}

}  // namespace

COrbRecordMember* COrbHnode::FMembers = nullptr;

COrbHnode::COrbHnode() {
  setFlags(uint16_t(getFlags() | kOrbHashedFlag));
  // The count field holds the number of slots, not of used ones; readObject rejects a record with
  // another count.
  setCountField(kOrbHnodeSlots);
}

COrbHnode::~COrbHnode() {
  // Children may be referenced elsewhere and outlive this node, so they must not keep it as their
  // parent.
  for (EOrbHnodeEntry& slot : fSlots) {
    if (slot.node) slot.node->setParent(nullptr);
    slot.node.clear();
  }
}

// With a database the node gets file space at once, with null it lives in memory only. Callers
// pass null while their own mark is 0, so an unstored tree does not acquire stored nodes.
void COrbHnode::GetOne(TOrbSwizzler<COrbHnode>& result, COrbDatabase* database) {
  result.assign(new COrbHnode());
  if (database != nullptr) result->add(database);
}

void COrbHnode::New(COrbSwizzler& ref) {
  if (ref.isSet() && ref.getObject()->getClassID() == kOrbHnodeClassID) return;
  ref.assign(new COrbHnode());
}

void COrbHnode::getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) {
  TOrbSwizzler<COrbHnode> node;
  GetOne(node, getMark() != 0 ? database : nullptr);
  result.assign(node.getObject());
}

COrbRecordMember* COrbHnode::Members() {
  // The static local builds the description once, on the first call. It chains the level to the
  // slot list, whose record describes mark, node and class ID of one slot. The level sits in a
  // transient member; child() sets it afresh on each hashed node it reads.
  static COrbRecordMember* const record = [] {
    auto* mark = new COrbMarkMember(OrbOffsetOf(EOrbHnodeEntry, mark), 0xF2C00000, "Mark");
    auto* node = new COrbSwizzlerMember(OrbOffsetOf(EOrbHnodeEntry, node), 0x01C10000, "Node");
    auto* classID = new COrbClassIDMember(OrbOffsetOf(EOrbHnodeEntry, classID), 0x5AC20000, "Class ID");
    mark->setNext(node);
    node->setNext(classID);
    auto* list = new TOrbListMember<EOrbHnodeEntry>(OrbOffsetOf(COrbHnode, fSlots), kOrbHnodeSlots,
                                                    kOrbEntryListTag, "Entry", new COrbRecordMember(mark, 0, ""));
    auto* level = new COrbTransientMember(
        new TOrbTypeMember<POrbLongType>(OrbOffsetOf(COrbHnode, fLevel), kOrbLevelTag, "Level"));
    level->setNext(list);
    FMembers = COrbTnode::CreateMetadata(level, kOrbHnodeClassID);
    return FMembers;
  }();
  return record;
}

// ---- Slots ----------------------------------------------------------------------

COrbCollection* COrbHnode::child(int32_t slot) {
  EOrbHnodeEntry& entry = fSlots[slot];
  // Class ID 0 marks an empty slot. A loaded child is answered directly, and the checks below
  // concern only a subtree that has to be read from its mark.
  if (entry.classID == 0) return nullptr;
  if (entry.node) return entry.node.getObject();
  if (entry.mark == 0) OrbFailure(kOrbErrBadData, "used slot without a stored subtree");
  const bool hashed = entry.classID == kOrbHnodeClassID;
  // Marks that lead back up would nest without end; a hash has only so many digits.
  if (hashed && fLevel >= kOrbMaxHashLevel) OrbFailure(kOrbErrBadData, "hashed nodes nested too deep");
  TOrbSwizzler<COrbHnode> hold(this);
  TOrbSwizzler<COrbCollection> root;
  getRoot(root);
  COrbDatabase* database = root->getDatabase();
  if (database == nullptr) OrbFailure(kOrbErrNotFound, "stored slot of a tree outside a database");
  const bool inner = hashed || entry.classID == kOrbInodeClassID;
  // A leaf slot holds the tree's own leaves: another class would be read as one.
  if (!inner && entry.classID != root->getID()) OrbFailure(kOrbErrBadData, "slot names a leaf of another index");
  TOrbSwizzler<COrbCollection> read;
  // Whatever the kind of child, the index class ID is passed: inner nodes take it from the root,
  // and a leaf slot was just checked to hold the same value.
  ReadCollection(read, database->getContainerStream(), inner ? root->getID() : entry.classID, entry.mark, this,
                 slot);
  const bool fits = inner ? !read->isLeaf() && read->getClassID() == entry.classID : read->isLeaf();
  if (!fits) OrbFailure(kOrbErrBadData, "slot names another kind of node than it holds");
  // With the root flag off, walks that climb from the child go on into this node. The level must
  // follow as well, because getHashOffset chooses the digit by it.
  read->setRootFlag(false);
  if (hashed) static_cast<COrbHnode*>(read.getObject())->setLevel(fLevel + 1);
  // The slot takes the node only after the checks, so a failed read leaves it unloaded with its
  // mark intact.
  entry.node = read;
  return entry.node.getObject();
}

void COrbHnode::getObject(TOrbSwizzler<COrbPersistBase>& result, int32_t slot) {
  result.clear();
  if (slot < 0 || slot >= kOrbHnodeSlots) return;
  result.assign(child(slot));
}

// Moves a slot's content here. The source gives up its node reference but keeps its mark and class
// ID, so the caller has to deal with those.
void COrbHnode::updateEntry(int32_t slot, EOrbEntry* source) {
  auto* from = static_cast<EOrbHnodeEntry*>(source);
  EOrbHnodeEntry& to = fSlots[slot];
  if (from == &to) return;
  to.node = from->node;
  from->node.clear();
  to.mark = from->mark;
  to.classID = from->classID;
  COrbCollection* node = to.node.getObject();
  // An unloaded subtree needs no more, since child() passes the parent and slot when it reads it.
  // A loaded one must be told its new slot, because climbing methods find their place in the
  // parent by getID().
  if (node == nullptr) return;
  node->setParent(this);
  COrbPersistGate gate(node, kOrbWriteGate);
  node->setID(slot);
  node->setDirty(2, nullptr);
}

// The mark and class ID stay, so the slot remains in use and child() can read the subtree again.
// clearSlot goes further and makes the slot empty.
bool COrbHnode::forgetChildren(int32_t slot) {
  EOrbHnodeEntry& entry = fSlots[slot];
  if (entry.node) entry.node->setParent(nullptr);
  entry.node.clear();
  return false;
}

void COrbHnode::clearSlot(int32_t slot) {
  forgetChildren(slot);
  fSlots[slot].mark = 0;
  fSlots[slot].classID = 0;
}

// ---- Search and walks -------------------------------------------------------------

int32_t COrbHnode::getHashOffset(uint32_t hash) const {
  // Drops one digit per level above the first, then takes the lowest digit left. If there were ten
  // slots, hash 4725 would go to slot 5 at level 1, slot 2 at level 2 and slot 7 at level 3.
  for (int32_t level = 1; level < fLevel; ++level) hash /= uint32_t(kOrbHnodeSlots);
  return int32_t(hash % uint32_t(kOrbHnodeSlots));
}

uint32_t COrbHnode::HashOf(COrbKey* key) {
  // The entry keys of typed indices pair the value with the ID; only the value is
  // known to a lookup, so the first term alone decides the slot.
  return key != nullptr ? key->getFirstLeafTerm()->getHashValue() : 0;
}

void COrbHnode::GetIndexKey(TOrbSwizzler<COrbKey>& key, const COrbDoDBVerb& verb, EOrbEntry* entry) {
  key.clear();
  if (entry == nullptr) return;
  COrbMetaClass* meta = COrbMetaClassBase::FindByID(OrbNodeClassOfIndex(verb.indexClassID));
  OrbKeyManager manager = meta != nullptr ? meta->getKeyManager() : nullptr;
  if (manager != nullptr) manager(&key, kOrbEntryKeyRequest, entry, nullptr, nullptr);
}

void COrbHnode::getEntryByHashValue(TOrbSwizzler<COrbCollection>& result, COrbKey* key, int32_t& index,
                                    int32_t* position, int32_t* match, COrbPersistGate* gate) {
  const int32_t slot = getHashOffset(HashOf(key));
  if (isUsed(slot)) {
    TOrbSwizzler<COrbHnode> hold(this);
    COrbPersistGate reading(this, kOrbReadGate);
    // The child continues the search under a read gate on this node. If it is hashed too, it
    // repeats this step with its own level's digit.
    child(slot)->findEntry(result, key, index, position, match, gate);
    return;
  }
  // For an empty slot the result is this node and index is the slot, not an entry position.
  // Callers such as addObject and populate recognise the case by the node they get back.
  index = slot;
  result.assign(this);
  if (position != nullptr) *position = 0;
  if (match != nullptr) *match = 0;
  if (gate != nullptr) gate->lockObject(this);
}

void COrbHnode::findEntry(TOrbSwizzler<COrbCollection>& result, COrbKey* key, int32_t& index,
                          int32_t* position, int32_t* match, COrbPersistGate* gate) {
  index = 0;
  getEntryByHashValue(result, key, index, position, match, gate);
}

// Counts the entries before the slot, or after it when fromFront is false, then adds what lies
// beside this node in its parent. With 3, 4 and 2 entries in slots 0 to 2, slot 1 yields 3 from
// the front and 2 from the back. Used siblings are loaded for this.
int32_t COrbHnode::getEntryPosition(int32_t slot, bool fromFront) {
  int32_t position = 0;
  for (int32_t s = fromFront ? 0 : slot + 1; fromFront ? s < slot : s < kOrbHnodeSlots; ++s)
    if (isUsed(s)) position += child(s)->getFruitCount();
  if (!isRoot() && getParent() != nullptr) position += getParentNode()->getEntryPosition(getID(), fromFront);
  return position;
}

// The first used slot settles the answer, so leaves come in slot order, which follows the hash and
// not the key. A node without used slots leaves the result empty.
void COrbHnode::getFirstLeaf(TOrbSwizzler<COrbCollection>& result) {
  result.clear();
  for (int32_t s = 0; s < kOrbHnodeSlots; ++s) {
    if (!isUsed(s)) continue;
    COrbCollection* node = child(s);
    if (node->isLeaf()) {
      result.assign(node);
    } else {
      node->getFirstLeaf(result);
    }
    return;
  }
}

void COrbHnode::getLastLeaf(TOrbSwizzler<COrbCollection>& result) {
  result.clear();
  for (int32_t s = kOrbHnodeSlots - 1; s >= 0; --s) {
    if (!isUsed(s)) continue;
    COrbCollection* node = child(s);
    if (node->isLeaf()) {
      result.assign(node);
    } else {
      node->getLastLeaf(result);
    }
    return;
  }
}

// Answers the next used slot's child as it stands, leaf or inner node. A negative slot starts at
// slot 0.
void COrbHnode::getNextChild(TOrbSwizzler<COrbCollection>& result, int32_t slot) {
  result.clear();
  for (int32_t s = slot < 0 ? 0 : slot + 1; s < kOrbHnodeSlots; ++s) {
    if (isUsed(s)) {
      result.assign(child(s));
      return;
    }
  }
  // A root's parent is the tree's owner, so climbing ends there. Otherwise the search moves to the
  // parent, starting from this node's own slot.
  if (isRoot() || getParent() == nullptr) return;
  TOrbSwizzler<COrbCollection> uncle;
  getParentNode()->getNextChild(uncle, getID());
  if (!uncle) return;
  if (uncle->isLeaf()) {
    result = uncle;
  } else {
    // Passing -1 makes the uncle begin with its first child.
    uncle->getNextChild(result, -1);
  }
}

void COrbHnode::getPrevChild(TOrbSwizzler<COrbCollection>& result, int32_t slot) {
  result.clear();
  // The slot is clamped to the slot count and then lowered by one, so passing the full count
  // begins at the last slot. That is how the climb below enters an uncle from its far end.
  for (int32_t s = (slot > kOrbHnodeSlots ? kOrbHnodeSlots : slot) - 1; s >= 0; --s) {
    if (isUsed(s)) {
      result.assign(child(s));
      return;
    }
  }
  if (isRoot() || getParent() == nullptr) return;
  TOrbSwizzler<COrbCollection> uncle;
  getParentNode()->getPrevChild(uncle, getID());
  if (!uncle) return;
  if (uncle->isLeaf()) {
    result = uncle;
  } else {
    uncle->getPrevChild(result, uncle->getCount());
  }
}

// ---- Insertion ----------------------------------------------------------------------

void COrbHnode::addIndex(TOrbSwizzler<COrbCollection>& result, COrbDoDBVerb& verb, int32_t slot) {
  TOrbSwizzler<COrbHnode> hold(this);
  COrbPersistGate gate(this, kOrbWriteGate);
  COrbSwizzler made;
  COrbPersistBase::GetByClassID(made, OrbNodeClassOfIndex(verb.indexClassID), verb.database);
  // The cast to unsigned matters: an ID with 0x81 as its top byte is negative as int32_t, and a
  // signed shift would give 0xFFFFFF81 instead of 0x81.
  if (!made || (uint32_t(made.getObject()->getClassID()) >> 24) != 0x81)
    OrbFailure(kOrbErrNoMetaClass, "no node class for the hashed index");
  TOrbSwizzler<COrbCollection> leaf(static_cast<COrbCollection*>(made.getObject()));
  leaf->setLeafFlag(true);
  leaf->setRootFlag(false);
  // Adding first: an object added with identity 0 would be given a fresh one.
  if (getMark() != 0 && verb.database != nullptr) leaf->add(verb.database);
  leaf->setParent(this);
  leaf->setID(slot);
  leaf->setDirty(2, verb.database);
  EOrbHnodeEntry& entry = fSlots[slot];
  // A leaf slot records the index class ID rather than the node's own class, which is the value
  // child() compares with the root's ID.
  entry.classID = verb.indexClassID;
  entry.node = leaf;
  entry.mark = leaf->getMark();
  setDirty(2, verb.database);
  result = leaf;
}

// The given index is ignored, since the hash of the key alone decides the slot.
void COrbHnode::insertEntry(COrbDoDBVerb& verb, int32_t, EOrbEntry* entry, const COrbPersistBase* object) {
  addObject(verb, entry, object);
}

void COrbHnode::addObject(COrbDoDBVerb& verb, EOrbEntry* entry, const COrbPersistBase* object) {
  if (entry == nullptr && object == nullptr) return;
  TOrbSwizzler<COrbHnode> hold(this);
  TOrbSwizzler<COrbKey> key;
  EntryOrObjectKey(key, verb, entry, object);
  TOrbSwizzler<COrbCollection> target;
  int32_t index = 0;
  COrbPersistGate gate(nullptr, kOrbWriteGate);
  // The gate is passed empty and comes back locking the node that was found, so the insertion
  // below happens under a write gate on it.
  findEntry(target, key, index, nullptr, nullptr, &gate);
  auto* mutableObject = const_cast<COrbPersistBase*>(object);
  if (target->getClassID() == kOrbHnodeClassID) {
    // An empty slot, here or in a deeper hashed node.
    TOrbSwizzler<COrbCollection> leaf;
    // The target may lie several levels down; its own addIndex makes the leaf, with index as the
    // slot. The new leaf is empty, so the entry goes in at 0.
    static_cast<COrbHnode*>(target.getObject())->addIndex(leaf, verb, index);
    COrbPersistGate leafGate(leaf, kOrbWriteGate);
    if (entry != nullptr) {
      leaf->insertEntry(verb, 0, entry, object);
    } else {
      leaf->insertObject(verb, 0, mutableObject);
    }
    return;
  }
  if (entry != nullptr) {
    target->insertEntry(verb, index, entry, object);
  } else {
    target->insertObject(verb, index, mutableObject);
  }
}

void COrbHnode::insertObject(COrbDoDBVerb& verb, int32_t slot, COrbPersistBase* object) {
  TOrbSwizzler<COrbHnode> hold(this);
  // commit and purge turn back from a busy node, so neither touches this one halfway through.
  COrbBusyScope busy(this, true);
  // The method has two uses. An empty hashed node that is handed a leaf takes over that leaf's
  // entries; in other cases the object is a single item to be filed.
  const bool replacesLeaf = getFruitCount() == 0 && (uint32_t(object->getClassID()) >> 24) == 0x81 &&
                            static_cast<COrbCollection*>(object)->isLeaf();
  if (!replacesLeaf) {
    if (slot < 0 || slot >= kOrbHnodeSlots || isUsed(slot)) {
      addObject(verb, nullptr, object);
      return;
    }
    TOrbSwizzler<COrbCollection> leaf;
    // A free slot is used as given. It must be the one the object's key hashes to, or findEntry
    // would later look elsewhere.
    addIndex(leaf, verb, slot);
    COrbPersistGate leafGate(leaf, kOrbWriteGate);
    leaf->insertObject(verb, 0, object);
    return;
  }
  // This new node takes the place of the full root leaf.
  TOrbSwizzler<COrbNode> leaf(static_cast<COrbNode*>(object));
  {
    COrbPersistGate leafGate(leaf, kOrbWriteGate);
    COrbBusyScope leafBusy(leaf, true);
    // No node above keeps a count of the entries that leave it.
    leaf->setParent(nullptr);
    // Clearing the root flag also keeps setRoot below from disposing of this leaf as a whole
    // stored tree.
    leaf->setRootFlag(false);
    populate(verb, leaf);
  }
  if (verb.head != nullptr) verb.head->setRoot(this, verb.indexClassID, verb.owner.getObject(), slot);
  // The old leaf's record is freed only after the head has been given the new root.
  if (leaf->getMark() != 0 && verb.database != nullptr) {
    COrbBusyScope leafBusy(leaf, true);
    leaf->remove(verb.database);
  }
}

void COrbHnode::populate(COrbDoDBVerb& verb, COrbNode* leaf) {
  TOrbSwizzler<COrbHnode> hold(this);
  COrbPersistGate selfGate(this, kOrbWriteGate);
  // The leaf keeps its count until the end, so i goes on naming the same entries while they are
  // moved out one by one. The level of this node must already be set, as it selects the digit used
  // by findEntry.
  const int32_t count = leaf->getCount();
  for (int32_t i = 0; i < count; ++i) {
    // An entry without a key stays too: it goes where hash 0 goes.
    TOrbSwizzler<COrbKey> key;
    GetIndexKey(key, verb, leaf->getEntry(i));
    TOrbSwizzler<COrbCollection> target;
    int32_t index = 0;
    COrbPersistGate gate(nullptr, kOrbWriteGate);
    findEntry(target, key, index, nullptr, nullptr, &gate);
    if (target.getObject() == this) {
      addIndex(target, verb, index);
      index = 0;
      // findEntry locked this node on the miss; the gate moves on to the new leaf that is about to
      // receive the entry.
      gate.unlockObject();
      gate.lockObject(target);
    }
    PlaceEntry(leaf, i, static_cast<COrbNode*>(target.getObject()), index);
  }
  setFruitCountField(count);
  leaf->setCount(0);
}

// Compares whole hashes, not the current digit. With ten slots, hashes 15 and 25 share slot 5 at
// level 1 but part at level 2, so spreading can help; a leaf where each entry hashes to 15 gains
// nothing for another 15.
bool COrbHnode::canSpread(const COrbDoDBVerb& verb, COrbNode* leaf, uint32_t hash) {
  for (int32_t i = 0; i < leaf->getCount(); ++i) {
    TOrbSwizzler<COrbKey> key;
    GetIndexKey(key, verb, leaf->getEntry(i));
    if (HashOf(key) != hash) return true;
  }
  return false;
}

void COrbHnode::addEntry(COrbDoDBVerb& verb, int32_t slot, int32_t entryIndex, EOrbEntry* entry,
                         const COrbPersistBase* object) {
  TOrbSwizzler<COrbHnode> hold(this);
  if (slot < 0 || slot >= kOrbHnodeSlots || !isUsed(slot)) {
    addObject(verb, entry, object);
    return;
  }
  TOrbSwizzler<COrbCollection> full(child(slot));
  // A subtree that is already an inner node is not hashed again but gets a new inode on top.
  if (!full->isLeaf()) {
    growSlot(verb, slot, entryIndex, entry, object);
    return;
  }
  TOrbSwizzler<COrbKey> key;
  EntryOrObjectKey(key, verb, entry, object);
  const uint32_t hash = HashOf(key);
  // The caller's slot and index are positions in the leaf it split from; the key
  // alone says where the entry belongs.
  if (getHashOffset(hash) != slot || full->getCount() < full->getMaxCount()) {
    addObject(verb, entry, object);
    return;
  }
  auto* leaf = static_cast<COrbNode*>(full.getObject());
  if (fLevel < kOrbMaxHashLevel && canSpread(verb, leaf, hash)) {
    spreadSlot(verb, slot, leaf, entry, object);
    return;
  }
  // Equal hashes cannot be parted by any digit: the slot keeps them in a B-tree.
  int32_t index = 0;
  // Only the position is wanted from this search; found is discarded. Without a key the entry goes
  // to index 0.
  if (key) {
    TOrbSwizzler<COrbCollection> found;
    leaf->findEntry(found, key, index, nullptr, nullptr, nullptr);
  }
  growSlot(verb, slot, index, entry, object);
}

void COrbHnode::spreadSlot(COrbDoDBVerb& verb, int32_t slot, COrbNode* leaf, EOrbEntry* entry,
                           const COrbPersistBase* object) {
  // The slot's reference to the leaf is replaced below, so this hold keeps the leaf alive until
  // its entries are out and its record is freed.
  TOrbSwizzler<COrbNode> leafHold(leaf);
  TOrbSwizzler<COrbHnode> deeper;
  GetOne(deeper, getMark() != 0 ? verb.database : nullptr);
  {
    COrbPersistGate leafGate(leaf, kOrbWriteGate);
    COrbBusyScope leafBusy(leaf, true);
    COrbPersistGate deeperGate(deeper, kOrbWriteGate);
    COrbBusyScope deeperBusy(deeper, true);
    COrbPersistGate selfGate(this, kOrbWriteGate);
    deeper->setParent(this);
    deeper->setID(slot);
    deeper->setRootFlag(false);
    // The level has to be set before populate, or the entries would be spread by the wrong digit.
    deeper->setLevel(fLevel + 1);
    deeper->setDirty(2, verb.database);
    deeper->populate(verb, leaf);
    EOrbHnodeEntry& entrySlot = fSlots[slot];
    entrySlot.classID = kOrbHnodeClassID;
    entrySlot.node.assign(deeper);
    entrySlot.mark = deeper->getMark();
    setDirty(2, verb.database);
  }
  {
    COrbPersistGate deeperGate(deeper, kOrbWriteGate);
    // The new entry is added once the deeper node stands in its slot, so the path from the entry
    // up to this node is complete.
    deeper->addObject(verb, entry, object);
  }
  if (leaf->getMark() != 0 && verb.database != nullptr) {
    COrbBusyScope leafBusy(leaf, true);
    leaf->remove(verb.database);
  }
  leaf->setParent(nullptr);
}

void COrbHnode::growSlot(COrbDoDBVerb& verb, int32_t slot, int32_t entryIndex, EOrbEntry* entry,
                         const COrbPersistBase* object) {
  TOrbSwizzler<COrbCollection> full(child(slot));
  TOrbSwizzler<COrbInode> inode;
  COrbInode::GetOne(inode, getMark() != 0 ? verb.database : nullptr);
  {
    COrbPersistGate selfGate(this, kOrbWriteGate);
    COrbPersistGate inodeGate(inode, kOrbWriteGate);
    COrbPersistGate fullGate(full, kOrbWriteGate);
    // Filled as a parentless root, so the entries it takes over are not counted
    // above a second time.
    inode->setParent(nullptr);
    inode->setRootFlag(true);
    // The old subtree becomes child 0 of the new inode, so its ID changes from the slot number to
    // 0.
    full->setID(0);
    inode->insertObject(verb, 0, full);
    inode->setRootFlag(false);
    inode->setParent(this);
    inode->setID(slot);
    inode->setDirty(2, verb.database);
    EOrbHnodeEntry& entrySlot = fSlots[slot];
    entrySlot.node.assign(inode.getObject());
    entrySlot.mark = inode->getMark();
    entrySlot.classID = kOrbInodeClassID;
    setDirty(2, verb.database);
  }
  COrbPersistGate gate(inode, kOrbWriteGate);
  // With the inode in place, the pending entry is passed to it for child 0, at the position the
  // caller worked out.
  inode->addEntry(verb, 0, entryIndex, entry, object);
}

// ---- Removal and folding -------------------------------------------------------------

void COrbHnode::reallyDeleteEntry(COrbDoDBVerb& verb, int32_t slot) {
  // Drops the whole subtree of the slot, then tries to fold what remains into a single leaf that
  // replaces this node.
  if (slot < 0 || slot >= kOrbHnodeSlots || !isUsed(slot)) OrbFailure(kOrbErrBadData, "no subtree in the slot");
  TOrbSwizzler<COrbHnode> hold(this);
  int32_t capacity = 0;
  {
    COrbPersistGate selfGate(this, kOrbWriteGate);
    TOrbSwizzler<COrbCollection> emptied(child(slot));
    COrbPersistGate gate(emptied, kOrbWriteGate);
    // Read before the slot is cleared, as the limit below depends on the node being removed.
    capacity = emptied->getMaxCount();
    if (emptied->getMark() != 0 && verb.database != nullptr) emptied->remove(verb.database);
    clearSlot(slot);
  }
  // With a capacity of 20, 18 or more remaining entries keep the node as it is, while 17 may be
  // folded. A merged leaf of that capacity therefore has at least three free places.
  if (getFruitCount() >= capacity - 2) {
    setDirty(2, verb.database);
    return;
  }
  TOrbSwizzler<COrbCollection> merged;
  // With no entries left, merged stays empty and replaceBy removes the node outright.
  if (getFruitCount() > 0 && !depopulate(merged, verb)) {
    setDirty(2, verb.database);
    return;
  }
  replaceBy(verb, merged);
}

// Merges the slots' leaves into the first of them. The first loop only checks, so a refusal leaves
// the slots' contents in place. With leaves of 3, 4 and 2 entries and room for 10, the total of 9
// fits and the first leaf takes the other six.
bool COrbHnode::depopulate(TOrbSwizzler<COrbCollection>& result, COrbDoDBVerb& verb) {
  result.clear();
  TOrbSwizzler<COrbHnode> hold(this);
  int32_t first = -1;
  int32_t total = 0;
  for (int32_t s = 0; s < kOrbHnodeSlots; ++s) {
    if (!isUsed(s)) continue;
    // The class ID is tested before child(), so a slot with an inner node ends the attempt without
    // loading it.
    if (fSlots[s].classID != verb.indexClassID) return false;
    COrbCollection* node = child(s);
    if (!node->isLeaf()) return false;
    if (first < 0) first = s;
    total += node->getCount();
  }
  if (first < 0) return false;
  TOrbSwizzler<COrbNode> target(static_cast<COrbNode*>(child(first)));
  if (total > target->getMaxCount()) return false;
  COrbPersistGate selfGate(this, kOrbWriteGate);
  // The target keeps this node as owner until its new place is settled.
  fSlots[first].node.clear();
  fSlots[first].mark = 0;
  fSlots[first].classID = 0;
  COrbPersistGate targetGate(target, kOrbWriteGate);
  COrbBusyScope targetBusy(target, true);
  for (int32_t s = first + 1; s < kOrbHnodeSlots; ++s) {
    if (!isUsed(s)) continue;
    TOrbSwizzler<COrbNode> leaf(static_cast<COrbNode*>(child(s)));
    COrbPersistGate leafGate(leaf, kOrbWriteGate);
    COrbBusyScope leafBusy(leaf, true);
    for (int32_t i = 0; i < leaf->getCount(); ++i) {
      TOrbSwizzler<COrbKey> key;
      GetIndexKey(key, verb, leaf->getEntry(i));
      TOrbSwizzler<COrbCollection> found;
      int32_t index = 0;
      // Slots follow the hash, so leaves cannot simply be joined end to end; a search for each key
      // finds its place in the target.
      target->findEntry(found, key, index, nullptr, nullptr, nullptr);
      PlaceEntry(leaf, i, target, index);
    }
    leaf->setCount(0);
    if (leaf->getMark() != 0 && verb.database != nullptr) leaf->remove(verb.database);
    clearSlot(s);
  }
  result.assign(target.getObject());
  return true;
}

void COrbHnode::detach(COrbDoDBVerb& verb) {
  // An ID of -1 marks a node that has left its tree; commit and purge return at once for it.
  setID(-1);
  setParent(nullptr);
  // Only this node's own record: its slots are empty or handed on.
  if (getMark() != 0 && verb.database != nullptr) COrbTnode::remove(verb.database);
}

// Puts the replacement, or nothing when it is null, where this node stands: in the head for a
// root, otherwise in the parent's slot. The holds are needed because the last tree reference to
// this node may go on the way.
void COrbHnode::replaceBy(COrbDoDBVerb& verb, COrbCollection* replacement) {
  TOrbSwizzler<COrbHnode> hold(this);
  TOrbSwizzler<COrbCollection> replacementHold(replacement);
  if (isRoot()) {
    if (replacement != nullptr) {
      COrbPersistGate gate(replacement, kOrbWriteGate);
      replacement->setRootFlag(true);
      replacement->setID(getID());
      replacement->setParent(getParent());
      replacement->setDirty(2, verb.database);
    }
    setID(-1);
    // This node still has its root flag here, so for a stored tree setRoot disposes of its record.
    if (verb.head != nullptr) verb.head->setRoot(replacement, verb.indexClassID, verb.owner.getObject(), -1);
    setParent(nullptr);
    return;
  }
  // Below the top, hashed nodes stand only in the slots of hashed nodes.
  if (getParent() == nullptr || getParentNode()->getClassID() != kOrbHnodeClassID)
    OrbFailure(kOrbErrBadData, "hashed node outside a hashed node's slot");
  auto* parent = static_cast<COrbHnode*>(getParentNode());
  TOrbSwizzler<COrbHnode> parentHold(parent);
  // Taken now because detach() sets the ID to -1, and the parent needs the slot number afterwards.
  const int32_t mySlot = getID();
  {
    COrbPersistGate parentGate(parent, kOrbWriteGate);
    COrbBusyScope parentBusy(parent, true);
    EOrbHnodeEntry& entry = parent->fSlots[mySlot];
    if (replacement != nullptr) {
      COrbPersistGate gate(replacement, kOrbWriteGate);
      COrbBusyScope busy(replacement, true);
      entry.node.assign(replacement);
      entry.mark = replacement->getMark();
      // The replacement comes from depopulate and is a leaf, so the slot takes the index class ID.
      entry.classID = verb.indexClassID;
      replacement->setParent(parent);
      replacement->setID(mySlot);
      replacement->setDirty(2, verb.database);
    } else {
      entry.node.clear();
      entry.mark = 0;
      entry.classID = 0;
    }
    parent->setDirty(2, verb.database);
    detach(verb);
  }
  // The parent may now be sparse enough to fold as well. It is called after its gate is released,
  // and the folding can repeat in this way up to the root.
  parent->nodeCollapsed(verb, mySlot);
}

void COrbHnode::nodeCollapsed(COrbDoDBVerb& verb, int32_t slot) {
  TOrbSwizzler<COrbHnode> hold(this);
  if (getFruitCount() == 0) {
    replaceBy(verb, nullptr);
    return;
  }
  TOrbSwizzler<COrbCollection> leaf;
  if (slot >= 0 && slot < kOrbHnodeSlots && isUsed(slot)) {
    leaf.assign(child(slot));
  } else {
    getFirstLeaf(leaf);
  }
  // The leaf serves only as a measure of capacity; depopulate itself checks that the slots hold
  // nothing but leaves.
  if (!leaf || getFruitCount() > leaf->getMaxCount()) return;
  TOrbSwizzler<COrbCollection> merged;
  if (!depopulate(merged, verb)) return;
  replaceBy(verb, merged);
}

void COrbHnode::replaceSlot(COrbDoDBVerb& verb, int32_t slot, COrbCollection* node) {
  TOrbSwizzler<COrbHnode> hold(this);
  COrbPersistGate gate(this, kOrbWriteGate);
  EOrbHnodeEntry& entry = fSlots[slot];
  entry.node.assign(node);
  entry.mark = node->getMark();
  // Leaf slots carry the index class ID and inner nodes their own class, the distinction child()
  // relies on when it reads them back.
  entry.classID = node->isLeaf() ? verb.indexClassID : node->getClassID();
  node->setParent(this);
  node->setID(slot);
  setDirty(2, verb.database);
}

// ---- Storage -----------------------------------------------------------------------

void COrbHnode::add(COrbDatabase* database) {
  // This node gets its space first, then the loaded children; each slot then copies the mark its
  // child received. Unloaded children are left alone.
  COrbTnode::add(database);
  for (EOrbHnodeEntry& entry : fSlots) {
    if (entry.classID == 0 || !entry.node) continue;
    entry.node->add(database);
    entry.mark = entry.node->getMark();
  }
}

void COrbHnode::remove(COrbDatabase* database) {
  for (int32_t s = 0; s < kOrbHnodeSlots; ++s) {
    if (!isUsed(s)) continue;
    // Unloaded children are read in as well, because their records and those below them have to be
    // freed too.
    COrbCollection* node = child(s);
    if (node->getMark() != 0) {
      COrbPersistGate gate(node, kOrbWriteGate);
      node->remove(database);
    }
    fSlots[s].mark = 0;
  }
  COrbTnode::remove(database);
}

// Unlike remove, this also empties the slots and resets the fruit count. The node's own record
// goes last, after the marks in its slots have served to reach the subtrees.
void COrbHnode::disposeStored(COrbDatabase* database) {
  TOrbSwizzler<COrbHnode> hold(this);
  for (int32_t s = 0; s < kOrbHnodeSlots; ++s) {
    if (!isUsed(s)) continue;
    TOrbSwizzler<COrbCollection> node(child(s));
    node->disposeStored(database);
    clearSlot(s);
  }
  setFruitCountField(0);
  if (getMark() != 0) {
    COrbBusyScope busy(this, true);
    COrbTnode::remove(database);
  }
}

bool COrbHnode::commit(COrbContainerStream* stream, bool force, bool compact, bool deep) {
  if (isBusy() || getID() == -1) return false;
  TOrbSwizzler<COrbHnode> hold(this);
  bool wrote = false;
  if (deep) {
    for (int32_t s = 0; s < kOrbHnodeSlots; ++s) {
      EOrbHnodeEntry& entry = fSlots[s];
      // An unloaded child takes part only when forced, and only if it has a mark to be read from.
      if (entry.classID == 0 || (!entry.node && (!force || entry.mark == 0))) continue;
      TOrbSwizzler<COrbCollection> node(child(s));
      if (node->commit(stream, force, compact, true)) wrote = true;
      // Children are committed before this node so that a moved child's new mark is in the slot
      // when the node's own record is written.
      if (node->getMark() != entry.mark && node->getMark() != 0) {
        COrbPersistGate gate(this, kOrbWriteGate);
        entry.mark = node->getMark();
      }
    }
  }
  // The base commit stands first in the expression so that it runs even when a child has already
  // been written.
  return COrbTnode::commit(stream, force, compact, deep) || wrote;
}

uint32_t COrbHnode::convert(COrbFormat* from, COrbFormat* to) {
  TOrbSwizzler<COrbHnode> hold(this);
  bool changed = false;
  for (int32_t s = 0; s < kOrbHnodeSlots; ++s) {
    if (!isUsed(s)) continue;
    TOrbSwizzler<COrbCollection> node(child(s));
    const uint32_t moved = node->convert(from, to);
    // An answer of 0 means no new mark, and the slot keeps the one it has.
    if (moved != 0 && moved != fSlots[s].mark) {
      COrbPersistGate gate(this, kOrbWriteGate);
      fSlots[s].mark = moved;
      changed = true;
    }
  }
  const uint32_t answer = COrbTnode::convert(from, to);
  if (changed) setDirty(2, nullptr);
  return answer;
}

bool COrbHnode::purge(COrbSwizzler& ref, int32_t* amount) {
  if (isBusy() || getID() == -1) return false;
  TOrbSwizzler<COrbHnode> hold(this);
  bool all = true;
  for (int32_t s = 0; s < kOrbHnodeSlots; ++s) {
    EOrbHnodeEntry& entry = fSlots[s];
    if (!entry.node) continue;
    if (entry.mark == 0) {
      // A subtree that was never stored cannot be read back: it stays.
      all = false;
      continue;
    }
    // The child receives the slot's own reference and can clear it when it goes. A reference still
    // set afterwards means that the child stayed.
    if (!entry.node->purge(entry.node, amount) || entry.node) {
      all = false;
      continue;
    }
    if (amount != nullptr && *amount <= 0) {
      setPurgeCursor(uint16_t(s));
      return false;
    }
  }
  // The node itself is offered only when no child remains loaded and the recycler's desperation is
  // above zero.
  if (!all || COrbRecyclable::GetDesperation() <= 0) return false;
  setPurgeCursor(0);
  // The hold would count as a second use and keep this node loaded for ever.
  hold.clear();
  return COrbTnode::purge(ref, amount);
}

void COrbHnode::readObject(COrbStream* stream, uint32_t tag) {
  // Reading may reuse a node that already has children, so these are detached before their slots
  // are overwritten.
  for (int32_t s = 0; s < kOrbHnodeSlots; ++s) clearSlot(s);
  try {
    COrbTnode::readObject(stream, tag);
    if (COrbNode::getCount() != kOrbHnodeSlots) OrbFailure(kOrbErrBadData, "hashed node without all its slots");
    if (getFruitCount() < 0) OrbFailure(kOrbErrBadData, "negative fruit count");
    for (const EOrbHnodeEntry& entry : fSlots)
      if (entry.classID != 0 && entry.mark == 0) OrbFailure(kOrbErrBadData, "used slot without a mark");
  } catch (...) {
    // After an error the node is left empty with a valid count, so no half-read slot can be
    // followed later; the error then goes on to the caller.
    for (int32_t s = 0; s < kOrbHnodeSlots; ++s) clearSlot(s);
    setCountField(kOrbHnodeSlots);
    throw;
  }
  // The flags may have been replaced while reading, so the hashed flag is set again.
  setFlags(uint16_t(getFlags() | kOrbHashedFlag));
}

void COrbHnode::writeObject(COrbStream* stream, uint32_t tag) {
  // Every slot is written, used or not, so that every slot reads back.
  setCountField(kOrbHnodeSlots);
  COrbTnode::writeObject(stream, tag);
}
