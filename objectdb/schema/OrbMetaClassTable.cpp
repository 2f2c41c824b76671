/*
 * Maps class IDs and names to metaclasses, in one global table and in per-database copies of it.
 * Registration appends entries; an ID lookup tries the cache, then the sorted front part, then the
 * appended tail, and the find functions notify the environment after a miss before looking again.
 * The cache must follow each change of an entry, which is why swaps go through replaceMeta. When a
 * database table adds or drops an index record, a shared metaclass is cloned first, and a removal
 * may return the class to the global metaclass. The static functions work on the global table,
 * which the first registration creates.
 */
#include "objectdb/schema/OrbMetaClassTable.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "objectdb/database/OrbEnvironment.h"
#include "objectdb/index/OrbIndexID.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbRecordMember.h"

namespace {

constexpr uint32_t kNoMetaForID = 0x2000001;
constexpr uint32_t kNoMetaForName = 0x2000003;

// Compares as unsigned, so IDs with the top bit set come last: 0x81000001 is negative as int32_t
// but sorts after 5. The sort and the binary search must both use this order.
bool Below(int32_t a, int32_t b) { return uint32_t(a) < uint32_t(b); }

}  // namespace

COrbMetaClassTable::COrbMetaClassTable(const COrbMetaClassTable& other)
    : COrbPersistBase(other), fUnsorted(other.fUnsorted), fSortedCount(other.fSortedCount) {
  // Rounds the capacity up past the current size to a multiple of 128, leaving room to append: 0
  // entries reserve 128, 128 reserve 256. The cache is not copied and starts empty.
  fEntries.reserve((other.fEntries.size() / 128 + 1) * 128);
  for (const Entry& entry : other.fEntries) fEntries.push_back({entry.classID, entry.meta});
}

COrbMetaClassTable::~COrbMetaClassTable() {
  // Members are destroyed in reverse order of declaration, which would drop the entries before the
  // cache; clearing by hand empties the cache while the entries still hold their metaclasses.
  fCache.clear();
  fEntries.clear();
}

COrbMetaClass* COrbMetaClassTable::getMeta(int32_t position) const {
  return position >= 0 && size_t(position) < fEntries.size() ? at(size_t(position)) : nullptr;
}

void COrbMetaClassTable::registerMeta(const COrbMetaClass* meta) {
  auto* target = const_cast<COrbMetaClass*>(meta);
  const int32_t classID = meta->getID();
  // A real class takes over the slot of the first placeholder with its ID, so the sort order stays
  // intact. A placeholder is appended even when its ID is already present.
  if (!meta->isPlaceholder()) {
    for (const Entry& entry : fEntries)
      if (entry.classID == classID && at(size_t(&entry - fEntries.data()))->isPlaceholder()) {
        replaceMeta(at(size_t(&entry - fEntries.data())), target);
        return;
      }
  }
  // The new entry lands beyond fSortedCount, where getByID scans one by one, so it can be found
  // before the next sort.
  fEntries.push_back({classID, COrbSwizzler(target)});
  fUnsorted = true;
}

void COrbMetaClassTable::eraseEntry(size_t position) {
  const bool wasBusy = setBusy(true);
  // Keeps the boundary on the same entry: with 5 sorted entries, erasing position 2 leaves 4,
  // while erasing from the tail leaves 5. Order is unaffected, so fUnsorted need not change.
  if (position < fSortedCount) --fSortedCount;
  fEntries.erase(fEntries.begin() + std::ptrdiff_t(position));
  // Restores the earlier state instead of clearing it, so a caller that had already set busy keeps
  // it.
  setBusy(wasBusy);
}

void COrbMetaClassTable::unregisterMeta(const COrbMetaClass* meta) {
  COrbPersistGate gate(this, kOrbWriteGate);
  for (size_t i = 0; i < fEntries.size(); ++i) {
    if (at(i) != meta) continue;
    // Held until its record is dealt with: the entry may be its last reference.
    COrbSwizzler hold(fEntries[i].meta);
    // Entries can share an ID, so the cache may hold a different metaclass under it; that one has
    // to stay.
    if (fCache.findObjectByID(meta->getID()) == meta) fCache.forgetObject(const_cast<COrbMetaClass*>(meta));
    eraseEntry(i);
    if (isGlobal()) {
      COrbRecordMember* record = meta->getMembers();
      if (record != nullptr) {
        // Detaches the record before it is cleaned up, so the metaclass no longer points to it
        // meanwhile.
        const_cast<COrbMetaClass*>(meta)->setMembers(nullptr);
        COrbMember::CleanupClassMembers(record);
      }
    }
    return;
  }
}

void COrbMetaClassTable::replaceMeta(const COrbMetaClass* old, const COrbMetaClass* replacement) {
  auto* target = const_cast<COrbMetaClass*>(replacement);
  // The cache is switched while the entry still holds the old metaclass; the assign below may drop
  // its last reference, after which old must not be used.
  if (fCache.findObjectByID(old->getID()) == old) {
    fCache.forgetObject(const_cast<COrbMetaClass*>(old));
    fCache.useObject(target);
  }
  for (Entry& entry : fEntries)
    if (entry.meta.getObject() == old) {
      // The entry keeps its position, so the binary search relies on the replacement having the
      // same class ID.
      entry.classID = replacement->getID();
      entry.meta.assign(target);
      return;
    }
}

COrbMetaClass* COrbMetaClassTable::getByID(int32_t classID) const {
  if (COrbRefCntID* cached = fCache.findObjectByID(classID)) return static_cast<COrbMetaClass*>(cached);
  COrbMetaClass* found = nullptr;
  auto consider = [&](size_t i) {
    if (fEntries[i].classID != classID) return false;
    // A placeholder is remembered but the search goes on. With IDs 5, 7, 7, 9 and a placeholder at
    // index 1, looking up 7 starts there and ends with the real class at index 2.
    if (found == nullptr || found->isPlaceholder()) found = at(i);
    return !found->isPlaceholder();
  };
  auto first = std::partition_point(fEntries.begin(), fEntries.begin() + std::ptrdiff_t(fSortedCount),
                                    [&](const Entry& e) { return Below(e.classID, classID); });
  bool done = false;
  for (size_t i = size_t(first - fEntries.begin()); i < fSortedCount && !done; ++i) {
    if (fEntries[i].classID != classID) break;
    done = consider(i);
  }
  // The tail is in registration order, so a different ID does not end this scan as it does in the
  // sorted part.
  for (size_t i = fSortedCount; i < fEntries.size() && !done; ++i) done = consider(i);
  if (found != nullptr) fCache.useObject(found);
  return found;
}

bool COrbMetaClassTable::locateMetaEntry(int32_t classID, int32_t& index) const {
  // Gives the first entry with the ID even if it is a placeholder, unlike getByID. On a miss index
  // is left untouched, and a later sort or erase makes a returned position stale.
  for (size_t i = 0; i < fEntries.size(); ++i)
    if (fEntries[i].classID == classID) {
      index = int32_t(i);
      return true;
    }
  return false;
}

COrbMetaClass* COrbMetaClassTable::findByID(int32_t classID) const {
  if (COrbMetaClass* meta = getByID(classID)) return meta;
  // One more lookup after the environment had its chance to register the class,
  // whatever it answers: a handler that keeps asking cannot loop for ever.
  if (COrbEnvironment::FEnvironment != nullptr)
    COrbEnvironment::FEnvironment->notify(kNoMetaForID, nullptr, reinterpret_cast<void*>(intptr_t(classID)));
  return getByID(classID);
}

COrbMetaClass* COrbMetaClassTable::getByName(const char* name) const {
  if (name == nullptr) return nullptr;
  // The first match in current table order wins, so with duplicate names a sort can change the
  // answer.
  for (size_t i = 0; i < fEntries.size(); ++i)
    if (at(i)->getName() != nullptr && std::strcmp(at(i)->getName(), name) == 0) return at(i);
  return nullptr;
}

COrbMetaClass* COrbMetaClassTable::findByName(const char* name) const {
  if (COrbMetaClass* meta = getByName(name)) return meta;
  if (COrbEnvironment::FEnvironment != nullptr)
    COrbEnvironment::FEnvironment->notify(kNoMetaForName, nullptr, const_cast<char*>(name));
  return getByName(name);
}

bool COrbMetaClassTable::isA(const COrbMetaClass* meta, int32_t classID) const {
  // Follows just the first superclass of each class; the limit of 256 steps ends a chain that
  // loops back on itself.
  for (int32_t depth = 0; meta != nullptr && depth < 256; ++depth) {
    if (meta->getID() == classID) return true;
    if (meta->getSuperCount() == 0) return false;
    // Checked before the lookup, so a direct superclass counts even if it is not registered. With
    // 30 under 20 under 10, asking whether 30 is a 10 looks up 20 but never 10.
    if (meta->getSuperID(0) == classID) return true;
    meta = findByID(meta->getSuperID(0));
  }
  return false;
}

void COrbMetaClassTable::sortMetaClasses() {
  if (!fUnsorted) return;
  // Stability keeps equal IDs in registration order, which decides which of several real classes
  // getByID meets first.
  std::stable_sort(fEntries.begin(), fEntries.end(),
                   [](const Entry& a, const Entry& b) { return Below(a.classID, b.classID); });
  fSortedCount = fEntries.size();
  fUnsorted = false;
}

COrbMetaClass* COrbMetaClassTable::ownCopy(COrbMetaClass* meta) {
  // The global table changes its metaclasses in place, and so does a database table when the use
  // count is 2 or less. Callers must continue with the returned pointer.
  if (isGlobal() || meta->getUseCount() <= 2) return meta;
  // Holds the clone until replaceMeta has put it in the entry, which then keeps the returned
  // pointer alive.
  COrbSwizzler copy(meta->clone());
  auto* mine = static_cast<COrbMetaClass*>(copy.getObject());
  replaceMeta(meta, mine);
  return mine;
}

int32_t COrbMetaClassTable::addIndex(int32_t classID, COrbIndex* index, bool propagate) {
  // Ownership passes in with the call: the record is freed if an exception leaves early or the
  // class already has a matching one, and released only when the metaclass takes it.
  std::unique_ptr<COrbIndex> owned(index);
  COrbMetaClass* meta = findByID(classID);
  if (meta == nullptr) OrbFailOSErr(kOrbErrNoMetaClass);
  if (index->getOwnerID() == 0) index->setOwnerID(classID);
  COrbIndex* kept = meta->getIndex(index);
  int32_t result = 1;
  if (kept == nullptr) {
    meta = ownCopy(meta);
    kept = meta->addIndex(owned.release());
  }
  if (!propagate) return result;
  int32_t copies = 0;
  // Walks by position because isA can notify the environment, and a class registered then may
  // reallocate the vector. Classes appended meanwhile are visited too.
  for (size_t i = 0; i < fEntries.size(); ++i) {
    COrbMetaClass* sub = at(i);
    if (fEntries[i].classID == classID || !isA(sub, classID) || sub->getIndex(kept) != nullptr) continue;
    addIndex(fEntries[i].classID,
             new COrbIndex(kept->getIndexID(), kept->getOwnerID(), kept->getClassCount(), kept->getOrder()),
             false);
    ++copies;
  }
  // Raised after the loop, so the copies carry the earlier count: starting from 1 with three
  // subclasses, each copy says 1, the kept record ends at 4 and the result is 3.
  kept->setClassCount(int16_t(kept->getClassCount() + copies));
  return copies;
}

void COrbMetaClassTable::removeIndex(int32_t classID, COrbIndex* probe, bool propagate) {
  COrbMetaClass* meta = findByID(classID);
  if (meta == nullptr) return;
  COrbIndex* index = meta->getIndex(probe);
  if (index == nullptr) return;
  int16_t count = index->getClassCount();
  if (propagate) {
    for (size_t i = 0; i < fEntries.size(); ++i) {
      COrbMetaClass* sub = at(i);
      if (fEntries[i].classID == classID || !isA(sub, classID) || sub->getIndex(index) == nullptr) continue;
      removeIndex(fEntries[i].classID, index, false);
      --count;
    }
    index->setClassCount(count);
  }
  // A count still above 1 keeps the record and only clears its owner. With a count of 4 and three
  // subclass copies removed, 1 is left and the record goes.
  if (count > 1) {
    index->setOwnerID(0);
  } else {
    meta = ownCopy(meta);
    // Looked up again because ownCopy may have switched to a clone, whose records are not the one
    // index points to.
    meta->removeIndex(meta->getIndex(probe));
  }
  COrbMetaClass* global = COrbMetaClassBase::FindByID(classID);
  // An unshared private copy is given up for the global metaclass once it has as many index
  // records as that one, or none. Having 3 against 2 globally, it goes back after one removal.
  if (!isGlobal() && meta->getUseCount() <= 2 && global != nullptr && global != meta &&
      (global->getIndexCount() == meta->getIndexCount() || meta->getIndexCount() == 0))
    replaceMeta(meta, global);
}

bool COrbMetaClassTable::removeIndexByID(int32_t classID, uint32_t tag, bool propagate, uint32_t indexID) {
  if (indexID == 0) indexID = uint32_t(COrbIndexID::GetIDByDBNClassIDNTag(nullptr, classID, tag, 0));
  COrbMetaClass* meta = findByID(classID);
  COrbIndex* index = meta != nullptr ? meta->getIndex(tag, indexID) : nullptr;
  if (index == nullptr) return false;
  // A separate description is passed on, so the probe does not depend on the record that
  // removeIndex may delete. The answer is true even if that record merely loses its owner.
  COrbIndex probe(index->getIndexID(), index->getOwnerID(), index->getClassCount(), index->getOrder());
  removeIndex(classID, &probe, propagate);
  return true;
}

// Static operations on the global table.

void COrbMetaClassBase::CreateMetaClassTable() {
  if (FGlobalMetaClassTable != nullptr) return;
  FGlobalMetaClassTable = new COrbMetaClassTable;
  // This reference keeps the table alive until UnregisterAll releases it.
  FGlobalMetaClassTable->hold();
}

void COrbMetaClassBase::Register(COrbMetaClass* meta) {
  CreateMetaClassTable();
  FGlobalMetaClassTable->registerMeta(meta);
}

void COrbMetaClassBase::Unregister(COrbMetaClass* meta) {
  if (FGlobalMetaClassTable != nullptr) FGlobalMetaClassTable->unregisterMeta(meta);
}

void COrbMetaClassBase::UnregisterAll() {
  COrbMetaClassTable* table = FGlobalMetaClassTable;
  // Cleared before the release, so an Unregister call made while the table is being destroyed
  // finds no table and does nothing.
  FGlobalMetaClassTable = nullptr;
  if (table != nullptr) table->release();
}

COrbMetaClass* COrbMetaClassBase::FindByID(int32_t classID) {
  if (FGlobalMetaClassTable == nullptr) return nullptr;
  if (COrbMetaClass* meta = FGlobalMetaClassTable->findByID(classID)) return meta;
  if ((uint32_t(classID) >> 24) != 0x81) return nullptr;
  // For top byte 0x81, a second try replaces bits 7 to 9 by bit 7 alone: 0x81000305 becomes
  // 0x81000085.
  return FGlobalMetaClassTable->findByID(int32_t((uint32_t(classID) & ~0x380u) | 0x80u));
}

COrbMetaClass* COrbMetaClassBase::FindByName(const char* name) {
  return FGlobalMetaClassTable != nullptr ? FGlobalMetaClassTable->findByName(name) : nullptr;
}

COrbMetaClass* COrbMetaClassBase::GetMetaClass(int32_t classID) {
  COrbMetaClass* meta = FindByID(classID);
  // Fails instead of returning null, which lets the member functions below use the result
  // unchecked.
  if (meta == nullptr) OrbFailOSErr(kOrbErrNoMetaClass);
  return meta;
}

COrbMember* COrbMetaClassBase::GetMember(int32_t classID, uint32_t tag) {
  return GetMetaClass(classID)->getMember(tag);
}

uint8_t COrbMetaClassBase::GetMemberType(int32_t classID, uint32_t tag) {
  return GetMetaClass(classID)->getMemberType(tag);
}

uint16_t COrbMetaClassBase::GetMemberDataType(int32_t classID, uint32_t tag) {
  return GetMetaClass(classID)->getMemberDataType(tag);
}

const char* COrbMetaClassBase::GetMemberName(int32_t classID, uint32_t tag) {
  return GetMetaClass(classID)->getMemberName(tag);
}

bool COrbMetaClassBase::GetMemberDefaultValue(int32_t classID, uint32_t tag, uint8_t type, void* out) {
  return GetMetaClass(classID)->getMemberDefaultValue(tag, type, out);
}

uint8_t COrbMetaClassBase::GetTagType(int32_t classID, uint32_t tag) {
  // A typed tag carries its type in the top byte and needs no class. Otherwise an unknown class
  // gives 0, where GetMemberType would fail.
  if (OrbIsTypedTag(tag)) return uint8_t(tag >> 24);
  COrbMetaClass* meta = FindByID(classID);
  return meta != nullptr ? meta->getMemberType(tag) : 0;
}

void COrbMetaClassBase::SortMetaClasses() {
  if (FGlobalMetaClassTable != nullptr) FGlobalMetaClassTable->sortMetaClasses();
}

int32_t COrbMetaClassBase::AddIndex(int32_t classID, COrbIndex* index, bool propagate) {
  std::unique_ptr<COrbIndex> owned(index);
  if (index->getOrder().getCount() == 0) return 0;
  // An ID of 0 means it is to be derived from the class and the index tag; this must happen before
  // the table matches the record against existing ones.
  if (index->getIndexID() == 0) {
    const int32_t derived = COrbIndexID::GetIDByDBNClassIDNTag(nullptr, classID, index->getTag(), 0);
    if (derived == 0) OrbFailure(kOrbErrUnknownType, "the class declares no member with the index tag");
    index->fIndexID = uint32_t(derived);
  }
  if (FGlobalMetaClassTable == nullptr) OrbFailOSErr(kOrbErrNoMetaClass);
  return FGlobalMetaClassTable->addIndex(classID, owned.release(), propagate);
}

int32_t COrbMetaClassBase::AddIndex(int32_t classID, uint32_t tag, int32_t owner, bool propagate,
                                    int32_t indexID) {
  if (tag == kOrbSystemTag) return 0;
  COrbOrder order;
  order.addTag(tag);
  return AddIndex(classID, new COrbIndex(uint32_t(indexID), owner, 1, order), propagate);
}

bool COrbMetaClassBase::RemoveIndexByID(int32_t classID, uint32_t tag, bool propagate, uint32_t indexID) {
  return FGlobalMetaClassTable != nullptr && FGlobalMetaClassTable->removeIndexByID(classID, tag, propagate, indexID);
}

int32_t COrbMetaClassBase::GetIndexIDByType(uint8_t type) { return COrbIndexID::GetIndexIDByType(type); }
