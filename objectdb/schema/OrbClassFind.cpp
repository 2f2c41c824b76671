// Finding and walking the objects of a class: the optimizer that picks the index a
// search reads, the search through a find verb, the walk of one slot's objects, and
// the class-tree side of the index iterator (positioning in a class, moving on to
// the next class of the tree).
#include <algorithm>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbIndexArgs.h"
#include "objectdb/index/OrbIndexID.h"
#include "objectdb/index/OrbIndexIterator.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbKeyScan.h"
#include "objectdb/index/OrbNode.h"
#include "objectdb/index/OrbPointLookup.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/index/OrbSubclassList.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"

namespace {

// Whether a key can position in an index of this order.
bool canSearch(int32_t indexID, const COrbOrder& order, COrbKey* key) {
  COrbIndexArgsScope args(order, COrbMetaClassBase::GetObjClassID());
  uint32_t tags[COrbOrder::kMaxTags + 1];
  for (int32_t t = 0; t < order.getCount(); ++t) tags[t] = order.getTag(t);
  tags[order.getCount()] = kOrbSystemTag;
  bool answer = false;
  COrbCollection::GetIndexKeyManager(indexID)(&answer, kOrbCanSearchRequest, key, tags, nullptr);
  // The node class knows neither the index's case nor whether its tree is hashed.
  return answer && OrbKeyCanPosition(indexID, order.getCount() > 0 ? order.getTag(0) : kOrbSystemTag, key);
}

// The directory entry of a class, read under a gate that ends with the read (the
// node stays empty when the class has none).
void ReadEntry(TOrbSwizzler<COrbClass>& node, COrbDatabaseBase* db, int32_t classID, int32_t& i) {
  COrbPersistGate gate(nullptr, kOrbReadGate);
  COrbClass::GetEntry(node, db, classID, i, false, &gate);
}

// The root of an index of a class directory entry, read under a gate of its own.
void ReadRoot(TOrbSwizzler<COrbCollection>& root, EOrbClassIndex& index, TOrbSwizzler<COrbClass>& node, int32_t i) {
  COrbPersistGate gate(nullptr, kOrbReadGate);
  index.head.getRoot(root, node, false, i, &gate);
}

// Sets the implicit arguments of a read for a scope, restoring them on every exit.
class CReadScope {
 public:
  CReadScope(int32_t classID, const COrbOrder& order, COrbDatabaseBase* target)
      : fArgs(order, classID), fTarget(target) {}

 private:
  COrbIndexArgsScope fArgs;
  COrbTargetScope fTarget;
};

}  // namespace

// ---- The optimizer

bool EOrbClassEntry::optimizeOnOrder(COrbIndexOwnerList* list, const COrbOrder* order, int16_t& slot,
                                     int32_t& owner) {
  owner = 0;
  int16_t bestMatch = 0;
  int16_t bestSlot = -1;
  int32_t bestOwner = 0;
  bool found = false;
  for (int16_t k = 0; k < indexCount; ++k) {
    const EOrbClassIndex& candidate = indices[k];
    if (list != nullptr) {
      owner = candidate.ownerID;
      if (owner == 0) continue;
    }
    // A hashed tree is ordered only within each slot: it gives no order.
    if ((candidate.head.getClassID() & kOrbHashedIndexBit) != 0) continue;
    if (!candidate.order.isSuperSet(*order)) continue;
    const int16_t match = candidate.order.getMatchCount(*order);
    if (match <= bestMatch) continue;
    bestMatch = match;
    bestSlot = k;
    bestOwner = candidate.ownerID;
    found = list != nullptr || candidate.ownerID != 0;
  }
  if (!found) return false;
  slot = bestSlot;
  owner = bestOwner;
  return list == nullptr || !list->isOnTheList(bestOwner);
}

bool EOrbClassEntry::optimize(COrbClass*, COrbIndexOwnerList* list, COrbKey* key, int16_t& slot,
                              int32_t& owner) {
  COrbAndKey* andKey = key->getClassID() == kOrbAndKeyClassID ? static_cast<COrbAndKey*>(key) : nullptr;
  const int16_t concat = andKey != nullptr ? andKey->getConcatCount() : 0;
  const bool mayReorder = andKey != nullptr && andKey->canOptimize();
  owner = 0;
  bool taken = false;
  bool result = false;
  int16_t bestSlot = -1;
  int32_t bestOwner = 0;
  auto pass = [&](bool reorder) {
    if (andKey != nullptr) andKey->setOptimize(reorder);
    for (int16_t k = 0; k < indexCount; ++k) {
      const EOrbClassIndex& candidate = indices[k];
      if (list != nullptr) {
        owner = candidate.ownerID;
        if (owner == 0) continue;
      }
      if (!canSearch(candidate.head.getClassID(), candidate.order, key)) continue;
      if (!taken) {
        taken = true;
        bestSlot = k;
        bestOwner = candidate.ownerID;
        result = list != nullptr || candidate.ownerID != 0;
      }
      if (concat <= 1) return;
    }
  };
  try {
    pass(false);
    if (mayReorder && ((!taken && concat > 0) || concat > 1 || (!result && concat == 0))) pass(true);
  } catch (...) {
    if (andKey != nullptr) andKey->setOptimize(mayReorder);
    throw;
  }
  if (andKey != nullptr) andKey->setOptimize(mayReorder);
  if (!result) return false;
  if (mayReorder) andKey->setConcatCount(1);
  slot = bestSlot;
  owner = bestOwner;
  return list == nullptr || !list->isOnTheList(bestOwner);
}

int32_t COrbClass::GetOptimizerInfo(COrbDatabaseBase* db, int32_t classID, COrbKey* key, COrbOrder* order,
                                    int16_t& slot, bool& scan) {
  const COrbOrder requested = order != nullptr ? *order : COrbOrder();
  if (order != nullptr) order->clear();
  slot = 0;
  scan = true;
  if (key == nullptr && requested.getCount() == 0) return 0;
  TOrbSwizzler<COrbClass> node;
  int32_t i = 0;
  COrbPersistGate gate(nullptr, kOrbReadGate);
  GetEntry(node, db, classID, i, false, &gate);
  if (!node) return 0;
  EOrbClassEntry& entry = node->entryAt(i);
  int32_t owner = 0;
  if (requested.getCount() > 0) {
    if (!entry.optimizeOnOrder(nullptr, &requested, slot, owner)) return 0;
    if (order != nullptr) *order = requested;
    const EOrbClassIndex& chosen = entry.indices[slot];
    // The index gives the order; the key positions in it only where it can (a key
    // on another attribute, for one, cannot).
    scan = key == nullptr || !canSearch(chosen.head.getClassID(), chosen.order, key);
    return owner;
  }
  if (key == nullptr || !entry.optimize(node, nullptr, key, slot, owner)) return 0;
  if (order != nullptr) *order = entry.indices[slot].order;
  scan = false;
  return owner;
}

int32_t COrbClass::GetDenominatorID(COrbDatabaseBase* db, int32_t classID, int32_t ownerID, int32_t indexID,
                                    const COrbOrder*, int16_t) {
  TOrbSwizzler<COrbClass> node;
  int32_t i = 0;
  COrbPersistGate gate(nullptr, kOrbReadGate);
  GetEntry(node, db, classID, i, false, &gate);
  if (!node) return 0;
  const EOrbClassEntry& entry = node->entryAt(i);
  for (int16_t k = 0; k < entry.indexCount; ++k) {
    const EOrbClassIndex& slot = entry.indices[k];
    const bool sameIndex = slot.head.getClassID() == indexID ||
                           OrbNodeClassOfIndex(slot.head.getClassID()) == OrbNodeClassOfIndex(indexID);
    if (sameIndex && slot.ownerID == ownerID) return classID;
  }
  return 0;
}

// ---- Searches

namespace {

// One class's read: the slot chosen and the key to read it with.
struct CChoice {
  TOrbSwizzler<COrbClass> node;  // the owner's node
  int32_t index = 0;             // the owner's entry
  int16_t slot = 0;              // the owner's slot
  bool positioned = false;       // read by key from the first match, else whole
};

// How many classes read the chosen index; the extent serves its class alone.
int16_t UseCountOf(const CChoice& choice) {
  return choice.slot == 0 ? 1 : choice.node->entryAt(choice.index).getIndexUseCnt(choice.node, choice.slot);
}

// Points the choice at slot k of the class's own entry, or at the owner's slot for
// it; false when the owner has no such slot or it is being rebuilt.
bool chooseSlot(COrbDatabaseBase* db, COrbClass* node, int32_t i, int16_t k, int32_t owner, CChoice& choice) {
  const EOrbClassEntry& entry = node->entryAt(i);
  if (owner == entry.ID) {
    choice.node.assign(node);
    choice.index = i;
    choice.slot = k;
    return !entry.indices[k].rebuild;
  }
  COrbPersistGate gate(nullptr, kOrbReadGate);
  COrbClass::GetEntry(choice.node, db, owner, choice.index, false, &gate);
  if (!choice.node) return false;
  const EOrbClassIndex& wanted = entry.indices[k];
  const int32_t found = choice.node->getIndexNum(choice.index, wanted.head.getClassID(), &wanted.order);
  if (found < 0) return false;
  choice.slot = int16_t(found);
  return !choice.node->entryAt(choice.index).indices[found].rebuild;
}

void chooseExtent(COrbClass* node, int32_t i, CChoice& choice) {
  choice.node.assign(node);
  choice.index = i;
  choice.slot = 0;
  choice.positioned = false;
}

// The slot the optimizer picks for entry i's read with the key, or its extent;
// false when the class is to be skipped: its objects were read with a shared index
// already (the owner's count on the list rises).
bool chooseRead(COrbDatabaseBase* db, COrbClass* node, int32_t i, COrbKey* key, COrbIndexOwnerList& owners,
                CChoice& choice) {
  chooseExtent(node, i, choice);
  if (key == nullptr) return true;
  int16_t slot = 0;
  int32_t owner = 0;
  if (node->entryAt(i).optimize(node, &owners, key, slot, owner)) {
    if (chooseSlot(db, node, i, slot, owner, choice))
      choice.positioned = true;
    else
      chooseExtent(node, i, choice);
  } else if (owner != 0 && owners.isOnTheList(owner)) {
    owners.updateTheList(owner, true);
    return false;
  }
  return true;
}

// The per-entry step of a search: the verb's per-object callback decides, or the
// first accepted object is the result.
struct CReadState {
  COrbDoFindVerb* verb;
};

int32_t readFoundEntry(COrbSwizzler& result, COrbCollection* node, int32_t index, int32_t, void* data) {
  COrbDoFindVerb* verb = static_cast<CReadState*>(data)->verb;
  if (verb->objectFunction != nullptr)
    return verb->objectFunction(result, node, index, verb->extra, verb->data);
  TOrbSwizzler<COrbPersistBase> object;
  node->getObject(object, index);
  if (!object) return 0;
  verb->result.assign(object.getObject());
  return 1;
}

}  // namespace

uint32_t COrbClass::FindObjectFunc(COrbClass* node, int32_t i, int32_t, void* data) {
  auto* verb = static_cast<COrbDoFindVerb*>(data);
  auto* db = static_cast<COrbDatabaseBase*>(node->getDatabase());
  const EOrbClassEntry& entry = node->entryAt(i);
  const int32_t classID = entry.ID;
  try {
    if (COrbMetaClassBase::FindByID(classID) == nullptr) return 0;
    COrbKey* key = verb->selection.getKey();
    const bool deep = verb->selection.isDeep();
    CChoice choice;
    if (!chooseRead(db, node, i, key, verb->ownerList, choice)) return 0;
    EOrbClassEntry& ownerEntry = choice.node->entryAt(choice.index);
    EOrbClassIndex& slot = ownerEntry.indices[choice.slot];
    TOrbSwizzler<COrbCollection> root;
    ReadRoot(root, slot, choice.node, choice.index);
    if (!root) return 0;

    // The key to read with: a shared index holds objects of other classes too.
    TOrbSwizzler<COrbKey> searchKey(key);
    int32_t restriction = 0;
    const int16_t useCount = UseCountOf(choice);
    if (choice.slot != 0 && useCount >= 2) {
      if (deep) {
        verb->ownerList.append(ownerEntry.ID);
        if (ownerEntry.ID != classID)
          restriction = GetDenominatorID(db, verb->selection.getClassID(), ownerEntry.ID, slot.head.getClassID(),
                                         &slot.order, useCount);
      } else {
        restriction = ownerEntry.ID == classID
                          ? classID
                          : GetDenominatorID(db, verb->selection.getClassID(), ownerEntry.ID,
                                             slot.head.getClassID(), &slot.order, useCount);
      }
    }
    if (restriction != 0) {
      if (!verb->compositeKey || verb->compositeKey->isMatchingAll()) {
        TOrbSwizzler<COrbComplexKeyBase> composite(new COrbAndKey());
        if (key != nullptr) composite->addTerm(key, -1);
        composite->addTerm(new COrbClassKey(restriction, deep), -1);
        verb->compositeKey = composite;
      } else {
        COrbKey* last = verb->compositeKey->getTermAtOffset(verb->compositeKey->getTermCount() - 1);
        last->setValue(kOrbLongType, &restriction);
      }
      searchKey.assign(verb->compositeKey.getObject());
    }

    CReadScope scope(ownerEntry.ID, slot.order, choice.slot == 0 ? ownerEntry.getTargetDatabase() : nullptr);
    CReadState state{verb};
    COrbSwizzler ignored;
    int32_t answer = 0;
    if (choice.positioned && searchKey) {
      // One object wanted: a single descent finds the first entry the key accepts.
      OrbLookup lookup = OrbLookup::kUnknown;
      if (verb->objectFunction == nullptr && restriction == 0) {
        TOrbSwizzler<COrbPersistBase> hit;
        lookup = OrbFindFirstMatch(hit, root, searchKey);
        if (lookup == OrbLookup::kFound) {
          verb->result.assign(hit.getObject());
          answer = 1;
        }
      }
      if (lookup == OrbLookup::kUnknown) {
        COrbKeyScan scan(root, searchKey);
        TOrbSwizzler<COrbCollection> node;
        int32_t index = 0;
        while (answer == 0 && scan.next(node, index)) answer = readFoundEntry(ignored, node, index, 0, &state);
      }
    } else {
      COrbIterator reader(&slot.head.head(), slot.head.getClassID(), choice.node, choice.index, searchKey, true, 0,
                          false);
      reader.setLinear(true);
      reader.reset();
      // Only entries the key accepts: the iterator may stand on one it rejected.
      for (EOrbEntry* entry = reader.currentEntry(); entry != nullptr && answer == 0; entry = reader.nextEntry())
        answer = readFoundEntry(ignored, reader.getNode(), reader.getIndex(), 0, &state);
    }
    if (verb->data != nullptr && verb->objectFunction == nullptr && deep) return 0;
    if (verb->result) return 1;
    return uint32_t(answer);
  } catch (int32_t code) {
    if (code == kOrbErrNotFound) return 0;
    throw;
  }
}

bool COrbClass::FindInExtent(TOrbSwizzler<COrbPersistBase>& ref, COrbDatabaseBase* db, int32_t classID,
                             COrbKey* key) {
  ref.clear();
  if (COrbMetaClassBase::FindByID(classID) == nullptr) return false;
  try {
    TOrbSwizzler<COrbClass> node;
    int32_t i = 0;
    ReadEntry(node, db, classID, i);
    if (!node) return false;
    EOrbClassEntry& entry = node->entryAt(i);
    if (entry.indexCount == 0) return false;
    EOrbClassIndex& extent = entry.indices[0];
    if (extent.rebuild || OrbNodeClassOfIndex(extent.head.getClassID()) != kOrbIDIndexClassID) return false;
    TOrbSwizzler<COrbCollection> root;
    ReadRoot(root, extent, node, i);
    if (!root) return false;
    CReadScope scope(entry.ID, extent.order, entry.getTargetDatabase());
    return OrbFindFirstMatch(ref, root, key) == OrbLookup::kFound;
  } catch (int32_t code) {
    if (code != kOrbErrNotFound) throw;
  }
  ref.clear();
  return false;
}

bool COrbClass::FindFirst(TOrbSwizzler<COrbPersistBase>& ref, COrbDatabaseBase* db, int32_t classID, bool deep,
                          COrbKey* key) {
  ref.clear();
  if (!OrbIsPointKey(key) || COrbMetaClassBase::FindByID(classID) == nullptr) return false;
  try {
    TOrbSwizzler<COrbClass> node;
    int32_t i = 0;
    ReadEntry(node, db, classID, i);
    if (!node) return false;
    // Subclasses would be searched after the class when it holds no match.
    const EOrbClassEntry& entry = node->entryAt(i);
    const bool alone = !deep || (entry.subclasses.head.getMark() == 0 && entry.subclasses.head.getLoadedRoot() == nullptr);
    COrbObjClassScope classScope(classID);
    COrbIndexOwnerList owners;
    CChoice choice;
    // A shared index needs the class restriction the general search adds to the key.
    if (!chooseRead(db, node, i, key, owners, choice) || !choice.positioned || UseCountOf(choice) >= 2)
      return false;
    EOrbClassEntry& ownerEntry = choice.node->entryAt(choice.index);
    EOrbClassIndex& slot = ownerEntry.indices[choice.slot];
    TOrbSwizzler<COrbCollection> root;
    ReadRoot(root, slot, choice.node, choice.index);
    if (!root) return false;
    CReadScope scope(ownerEntry.ID, slot.order, choice.slot == 0 ? ownerEntry.getTargetDatabase() : nullptr);
    switch (OrbFindFirstMatch(ref, root, key)) {
      case OrbLookup::kFound:
        return true;
      case OrbLookup::kNone:
        return alone;
      case OrbLookup::kUnknown:
        return false;
    }
  } catch (int32_t code) {
    if (code != kOrbErrNotFound) throw;
  }
  ref.clear();
  return false;
}

namespace {

uint32_t searchClasses(COrbDoFindVerb& verb) {
  COrbDoFindVerb walk;
  walk.database = verb.database;
  walk.head = verb.head;
  walk.owner = verb.owner;
  walk.objectClassID = verb.objectClassID;
  walk.indexClassID = verb.indexClassID;
  walk.forward = verb.forward;
  walk.userData = verb.userData;
  walk.extra = verb.extra;
  walk.selection = verb.selection;
  walk.classFunction = &COrbClass::FindObjectFunc;
  walk.data = &verb;
  uint32_t result = 0;
  try {
    result = COrbClass::DoUntilClass(walk);
  } catch (int32_t) {
    if (verb.compositeKey && verb.compositeKey->getTermCount() > 1 &&
        verb.compositeKey->getTermAtOffset(0) == verb.selection.getKey())
      verb.compositeKey->removeTermAtOffset(0);
    throw;
  }
  if (verb.compositeKey && verb.compositeKey->getTermCount() > 1 &&
      verb.compositeKey->getTermAtOffset(0) == verb.selection.getKey())
    verb.compositeKey->removeTermAtOffset(0);
  return result;
}

}  // namespace

uint32_t COrbClass::FindObject(TOrbSwizzler<COrbPersistBase>& ref, COrbDoFindVerb& verb) {
  const uint32_t result = searchClasses(verb);
  if (result != 0 && verb.result)
    ref.assign(verb.result.getObject());
  else
    ref.clear();
  return result;
}

uint32_t COrbClass::DoUntilKey(COrbDoFindVerb& verb) { return searchClasses(verb); }

// ---- Walking one slot

COrbRefCntBase* COrbClass::DoUntilObject(COrbSwizzler& ref, COrbPersistBase* start, COrbDatabaseBase* db,
                                         int32_t classID, int16_t slot, bool deep,
                                         COrbIteratorBase::DoUntilFunction fn, void* data) {
  if (start != nullptr) classID = start->getClassID();
  TOrbSwizzler<COrbClass> node;
  int32_t i = 0;
  ReadEntry(node, db, classID, i);
  if (!node) return 0;
  EOrbClassEntry& entry = node->entryAt(i);
  if (slot >= 0 && slot < entry.indexCount) {
    EOrbClassIndex& index = entry.indices[slot];
    TOrbSwizzler<COrbCollection> root;
    ReadRoot(root, index, node, i);
    if (root) {
      CReadScope scope(classID, index.order, slot == 0 ? entry.getTargetDatabase() : nullptr);
      COrbIterator walker(&index.head.head(), index.head.getClassID(), node, i, nullptr, true, 0, false);
      if (start != nullptr) {
        TOrbSwizzler<COrbKey> at;
        COrbCollection::ObjectKey(at, index.getIndexID(), root.getObject(), start);
        TOrbSwizzler<COrbCollection> leaf;
        int32_t position = 0;
        if (at) root->getExactEntry(leaf, at, position, nullptr);
        if (!leaf) return 0;
        walker.setNode(leaf, position);
      } else {
        walker.reset();
      }
      for (EOrbEntry* at = walker.currentEntry(); at != nullptr; at = walker.nextEntry())
        if (fn(ref, walker.getNode(), walker.getIndex(), 0, data) != 0) break;
    }
  }
  if (!deep || ref.isSet() || entry.subclasses.head.getMark() == 0) return ref.getObject();
  TOrbSwizzler<COrbCollection> list;
  {
    COrbPersistGate gate(nullptr, kOrbReadGate);
    entry.subclasses.head.getRoot(list, kOrbSubclassClassID, node, false, i, &gate);
  }
  if (!list) return 0;
  return COrbSubclass::DoUntilObject(ref, db, list, slot, fn, data);
}

// ---- The index iterator's walk from class to class

namespace {

// Puts the iterator on the first (or last) entry of a root, or by its key.
void placeIterator(COrbIndexIterator* it, COrbCollection* root, bool scan, bool forward) {
  if (scan) {
    TOrbSwizzler<COrbCollection> leaf;
    if (forward)
      root->getFirstLeaf(leaf);
    else
      root->getLastLeaf(leaf);
    if (!leaf || leaf->getCount() == 0) {
      it->standAt(nullptr, 0);
      return;
    }
    it->standAt(leaf, forward ? 0 : leaf->getCount() - 1);
    return;
  }
  it->positionByKey(root, forward);
}

}  // namespace

uint32_t COrbClass::FindIndexFunc(COrbClass* node, int32_t i, int32_t previous, void* data) {
  auto* find = static_cast<COrbFindIndexData*>(data);
  COrbIndexIterator* it = find->iterator;
  auto* db = static_cast<COrbDatabaseBase*>(node->getDatabase());
  const int32_t classID = node->entryAt(i).ID;
  if (COrbMetaClassBase::FindByID(classID) == nullptr) return 0;

  COrbTraversingInfo& info = it->traversingInfo();
  if (info.current() != classID) {
    if (previous != 0) info.upTo(previous);
    info.truncate();
    info.push(classID);
  }

  COrbKey* key = it->getKey();
  CChoice choice;
  chooseExtent(node, i, choice);
  bool scan = true;
  if (key != nullptr || it->getOrder().getCount() > 0) {
    COrbOrder order = it->getOrder();
    int16_t slot = 0;
    const int32_t owner = GetOptimizerInfo(db, classID, key, &order, slot, scan);
    if (owner != 0) {
      if (it->ownerList() != nullptr && !it->ownerList()->updateTheList(owner, find->resetDirection))
        return 0;
      if (!chooseSlot(db, node, i, slot, owner, choice)) {
        chooseExtent(node, i, choice);
        scan = true;
      }
    } else {
      scan = true;
    }
  }
  // Without a key nothing positions: the index is read from its end.
  if (key == nullptr) scan = true;

  EOrbClassEntry& ownerEntry = choice.node->entryAt(choice.index);
  EOrbClassIndex& slot = ownerEntry.indices[choice.slot];
  it->setOrder(slot.order);
  TOrbSwizzler<COrbCollection> root;
  {
    COrbIndexArgsScope args(slot.order, ownerEntry.ID);
    COrbPersistGate gate(nullptr, kOrbReadGate);
    slot.head.getRoot(root, choice.node, false, choice.index, &gate);
  }
  if (!root) {
    it->standAt(nullptr, 0);
    return 0;
  }
  it->setCurrentClass(ownerEntry.ID);
  const int16_t useCount = UseCountOf(choice);
  it->setIndex(&slot.head.head(), choice.node, slot.head.getClassID(), ownerEntry.ID, useCount);
  int32_t restriction = 0;
  if (choice.slot != 0 && useCount > 1 && ownerEntry.ID != classID)
    restriction = GetDenominatorID(db, it->getObjClassID(), ownerEntry.ID, slot.head.getClassID(), &slot.order,
                                   useCount);
  it->setClassKey(restriction);
  it->setLinear(scan);
  {
    COrbIndexArgsScope args(slot.order, ownerEntry.ID);
    placeIterator(it, root, scan, find->forward);
  }
  if (it->getNode() == nullptr) return 0;
  return uint32_t(classID);
}

bool COrbClass::ResetIterator(COrbIndexIterator* it) {
  COrbDatabaseBase* db = it->getDatabase();
  const int32_t classID = it->traversingInfo().current();
  TOrbSwizzler<COrbClass> node;
  int32_t i = 0;
  ReadEntry(node, db, classID, i);
  if (!node) return false;
  const bool forward = it->isForward();
  if (it->isDeep() && !forward && node->getIterFirstSubclass(it, i)) return true;

  COrbKey* key = it->getKey();
  CChoice choice;
  chooseExtent(node, i, choice);
  bool scan = true;
  bool read = true;
  if (key != nullptr || it->getOrder().getCount() > 0) {
    COrbOrder order = it->getOrder();
    int16_t slot = 0;
    const int32_t owner = GetOptimizerInfo(db, classID, key, &order, slot, scan);
    if (owner != 0 && it->ownerList() != nullptr && !it->ownerList()->updateTheList(owner, true)) {
      read = false;
    } else if (owner != 0) {
      if (!chooseSlot(db, node, i, slot, owner, choice)) {
        chooseExtent(node, i, choice);
        scan = true;
      }
    } else {
      scan = true;
    }
  }
  if (key == nullptr) scan = true;

  it->standAt(nullptr, 0);
  if (read) {
    EOrbClassEntry& ownerEntry = choice.node->entryAt(choice.index);
    EOrbClassIndex& slot = ownerEntry.indices[choice.slot];
    const int16_t useCount = UseCountOf(choice);
    int32_t restriction = 0;
    if (choice.slot != 0 && useCount >= 2) {
      if (ownerEntry.ID == classID) {
        if (!it->isDeep()) restriction = classID;
      } else {
        restriction = GetDenominatorID(db, it->getObjClassID(), ownerEntry.ID, slot.head.getClassID(),
                                       &slot.order, useCount);
      }
    }
    TOrbSwizzler<COrbCollection> root;
    {
      COrbIndexArgsScope args(slot.order, ownerEntry.ID);
      COrbPersistGate gate(nullptr, kOrbReadGate);
      slot.head.getRoot(root, choice.node, false, choice.index, &gate);
    }
    if (root && root->getFruitCount() > 0) {
      it->setClassKey(restriction);
      it->standAt(root, 0);
      it->setIndex(&slot.head.head(), choice.node, slot.head.getClassID(), ownerEntry.ID, useCount);
      it->setLinear(scan);
      it->setCurrentClass(ownerEntry.ID);
      it->setOrder(slot.order);
      it->setTarget(ownerEntry.getTargetDatabase());
      return true;
    }
  }
  if (it->isDeep() && forward) return node->getIterFirstSubclass(it, i);
  return false;
}

bool COrbClass::getIterFirstSubclass(COrbIndexIterator* it, int32_t i) {
  EOrbClassEntry& entry = entryAt(i);
  if (entry.subclasses.head.getMark() == 0 && entry.subclasses.head.getLoadedRoot() == nullptr) return false;
  TOrbSwizzler<COrbCollection> list;
  {
    COrbPersistGate gate(nullptr, kOrbReadGate);
    entry.subclasses.head.getRoot(list, kOrbSubclassClassID, this, false, i, &gate);
  }
  if (!list) return false;
  COrbDoFindVerb verb;
  verb.database = getDatabase();
  verb.objectClassID = entry.ID;
  verb.forward = it->isForward();
  // A reset goes down into a subclass's own subclasses by itself, so the list is
  // walked flat (deep, each class would be reset once per level above it). Resets
  // nest one walk per class level: the level keeps them one walk, so a damaged
  // directory that leads back to a class is refused, not followed for ever.
  verb.depth = std::max(0, int32_t(it->traversingInfo().getCount()) - 1);
  verb.selection = COrbSelect(entry.ID, false, nullptr, static_cast<const COrbOrder*>(nullptr));
  verb.classFunction = &COrbIndexIterator::SubclassResetIterator;
  verb.data = it;
  return COrbSubclass::DoUntilClass(verb, list, 0) != 0;
}

namespace {

// Backward a class comes after its subclasses, and each subclass after its own:
// walks the subclasses of c recorded before `after` (all of them for 0), last
// first. A subclass stands on the path while its subclasses are walked, so that
// each of them finds its superclass there.
uint32_t WalkSubclassesBackward(COrbDatabaseBase* db, COrbTraversingInfo* info, int32_t c, int32_t after,
                                OrbClassFunction fn, void* data, int32_t depth) {
  if (depth >= COrbDoFindVerb::kMaxDepth) OrbFailure(kOrbErrLimit, "class tree deeper than 32");
  TOrbSwizzler<COrbClass> node;
  int32_t i = 0;
  TOrbSwizzler<COrbCollection> list;
  {
    COrbPersistGate gate(nullptr, kOrbReadGate);
    COrbClass::GetEntry(node, db, c, i, false, &gate);
    if (!node) return 0;
    COrbPersistGate listGate(nullptr, kOrbReadGate);
    node->entryAt(i).subclasses.head.getRoot(list, kOrbSubclassClassID, node, false, i, &listGate);
  }
  if (!list) return 0;
  bool started = after == 0;
  return COrbSubclass::ForEach(list, false, [&](int32_t subclass) -> uint32_t {
    if (!started) {
      started = subclass == after;
      return 0;
    }
    TOrbSwizzler<COrbClass> below;
    int32_t k = 0;
    {
      COrbPersistGate gate(nullptr, kOrbReadGate);
      COrbClass::GetEntry(below, db, subclass, k, false, &gate);
    }
    if (!below) return 0;
    if (info->current() != subclass) {
      info->upTo(c);
      info->truncate();
      info->push(subclass);
    }
    if (const uint32_t found = WalkSubclassesBackward(db, info, subclass, 0, fn, data, depth + 1)) return found;
    COrbObjClassScope scope(subclass);
    return fn(below, k, c, data);
  });
}

}  // namespace

uint32_t COrbClass::TraverseSubtree(COrbDatabaseBase* db, COrbTraversingInfo* info, bool forward, int32_t after,
                                 OrbClassFunction fn, void* data) {
  for (;;) {
    int32_t c = 0;
    if (forward || after != 0) {
      c = info->current();
    } else {
      if (info->atFirst()) return 0;
      after = info->current();
      info->up();
      c = info->current();
    }
    if (c == 0) return 0;
    TOrbSwizzler<COrbClass> node;
    int32_t i = 0;
    ReadEntry(node, db, c, i);
    if (node && !forward) {
      if (const uint32_t found = WalkSubclassesBackward(db, info, c, after, fn, data, 0)) return found;
      if (info->current() != c && !info->upTo(c)) return 0;
      COrbObjClassScope scope(c);
      if (const uint32_t found = fn(node, i, 0, data)) return found;
    } else if (node) {
      EOrbClassEntry& entry = node->entryAt(i);
      TOrbSwizzler<COrbCollection> list;
      {
        COrbPersistGate gate(nullptr, kOrbReadGate);
        entry.subclasses.head.getRoot(list, kOrbSubclassClassID, node, false, i, &gate);
      }
      if (list) {
        COrbDoFindVerb verb;
        verb.database = db;
        verb.objectClassID = c;
        verb.forward = forward;
        verb.selection = COrbSelect(c, true, nullptr, static_cast<const COrbOrder*>(nullptr));
        verb.classFunction = fn;
        verb.data = data;
        if (const uint32_t found = COrbSubclass::DoUntilClass(verb, list, after)) return found;
      }
    }
    // Climb: resume behind c in the subclass list of the class above it.
    if (info->atFirst()) return 0;
    if (!info->upTo(c)) return 0;
    info->up();
    after = c;
  }
}
