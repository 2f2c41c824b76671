// The indices of a database: index records in the metaclass table, what the class
// directory's entries say about tags, and the rebuild that makes the stored trees
// follow the table.
#include <memory>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbIndexID.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbMetaClassTable.h"

namespace {

// The database's own table, or the global one while it has none.
COrbMetaClassTable* TableOf(const COrbDatabaseBase* database) {
  COrbMetaClassTable* own = database->getMetaClassTable();
  if (own != nullptr) return own;
  COrbMetaClassTable* global = COrbMetaClassBase::GetGlobalMetaClassTable();
  if (global == nullptr) OrbFailOSErr(kOrbErrNoMetaClass);
  return global;
}

COrbOrder OrderOf(uint32_t tag) {
  COrbOrder order;
  // The system tag is expressed as an empty order; removeIndex by order makes the reverse
  // translation.
  if (tag != kOrbSystemTag) order.addTag(tag);
  return order;
}

// The class filter of the second pass: stops at the entry of the class in data.
uint32_t ClassFilter(COrbClass* node, int32_t index, int32_t, void* data) {
  const int32_t classID = *static_cast<int32_t*>(data);
  // A nonzero result ends the walk, so a zero in data stops it at the first entry visited.
  return classID == 0 || classID == node->entryAt(index).ID ? 1 : 0;
}

}  // namespace

void COrbDatabaseBase::addIndex(int32_t classID, uint32_t tag, int32_t owner, bool deep, int32_t indexID) {
  // An index ID of 0 asks for one derived from the class and tag.
  if (indexID == 0) indexID = COrbIndexID::GetIDByDBNClassIDNTag(this, classID, tag, 0);
  TableOf(this)->addIndex(classID, new COrbIndex(uint32_t(indexID), owner, 1, OrderOf(tag)), deep);
  // The table is changed first, since updateIndices brings the stored trees in line with what the
  // table says by then.
  updateIndices(classID, deep);
}

void COrbDatabaseBase::addIndex(int32_t classID, COrbIndex* index, bool deep) {
  // Ownership is taken at once, so the record is freed if deriving its ID throws. The caller must
  // not use the pointer as its own afterwards.
  std::unique_ptr<COrbIndex> owned(index);
  if (index->getIndexID() == 0) {
    const int32_t derived = COrbIndexID::GetIDByDBNClassIDNTag(this, classID, index->getTag(), 0);
    // The replacement is built from the old record before reset deletes that one; only the index
    // ID differs among the values passed on.
    owned.reset(new COrbIndex(uint32_t(derived), index->getOwnerID(), index->getClassCount(), index->getOrder()));
  }
  TableOf(this)->addIndex(classID, owned.release(), deep);
  updateIndices(classID, deep);
}

void COrbDatabaseBase::removeIndex(int32_t classID, COrbIndex* index, bool deep) {
  TableOf(this)->removeIndex(classID, index, deep);
  updateIndices(classID, deep);
}

void COrbDatabaseBase::removeIndex(int32_t classID, const COrbOrder& order, bool deep) {
  const uint32_t first = order.getCount() > 0 ? order.getTag(0) : kOrbSystemTag;
  // The probe is a local record that describes the index to remove by ID and order; it ends with
  // this call.
  COrbIndex probe(uint32_t(COrbIndexID::GetIDByDBNClassIDNTag(this, classID, first, classID)), 0, 1, order);
  TableOf(this)->removeIndex(classID, &probe, deep);
  updateIndices(classID, deep);
}

void COrbDatabaseBase::removeIndexByTag(int32_t classID, uint32_t tag, bool deep) {
  const COrbOrder order = OrderOf(tag);
  COrbIndex probe(uint32_t(COrbIndexID::GetIDByDBNClassIDNTag(this, classID, tag, classID)), 0, 1, order);
  TableOf(this)->removeIndex(classID, &probe, deep);
  // The rebuild starts at kOrbPersistClassID and goes deep, whatever class and depth the removal
  // was given.
  updateIndices(kOrbPersistClassID, true);
}

void COrbDatabaseBase::removeIndexByID(int32_t classID, uint32_t tag, bool deep, int32_t indexID) {
  TableOf(this)->removeIndexByID(classID, tag, deep,
                                 uint32_t(indexID != 0 ? indexID
                                                       : COrbIndexID::GetIDByDBNClassIDNTag(this, classID, tag, 0)));
  updateIndices(classID, deep);
}

COrbIndex* COrbDatabaseBase::getIndex(int32_t classID, uint32_t tag) const {
  const COrbMetaClass* meta = findByID(classID);
  return meta != nullptr ? meta->getIndex(tag, 0) : nullptr;
}

COrbIndex* COrbDatabaseBase::getIndex(int32_t classID, const COrbOrder* order) const {
  const COrbMetaClass* meta = findByID(classID);
  return meta != nullptr && order != nullptr ? meta->getIndex(order, 0) : nullptr;
}

COrbIndex* COrbDatabaseBase::getIndexByOffset(int32_t classID, int16_t position) const {
  const COrbMetaClass* meta = findByID(classID);
  if (meta == nullptr || position < 0) return nullptr;
  COrbIndex* index = meta->getIndices();
  // Positions count along the linked list from 0, so 2 follows getNext twice. A position past the
  // end runs into null, which is returned.
  for (int16_t k = 0; index != nullptr && k < position; ++k) index = index->getNext();
  return index;
}

int16_t COrbDatabaseBase::getTagIndex(int32_t classID, uint32_t tag) {
  if (classID == 0 || tag == kOrbSystemTag) return -1;
  TOrbSwizzler<COrbClass> node;
  int32_t i = 0;
  // GetEntry sets node to the directory node and i to the slot within it; an empty node means the
  // class has no entry.
  COrbClass::GetEntry(node, this, classID, i, false, nullptr);
  if (!node) return -1;
  const EOrbClassEntry& entry = node->entryAt(i);
  for (int16_t c = 0; c < entry.indexCount; ++c) {
    const COrbOrder& order = entry.indices[c].order;
    // Only the leading tag counts. With orders (10) and (20, 10), tag 20 gives 1 and tag 10 gives
    // 0.
    if (order.getCount() > 0 && order.getTag(0) == tag) return c;
  }
  return -1;
}

bool COrbDatabaseBase::isTagKey(int32_t classID, uint32_t tag) const {
  if (classID == 0 || tag == kOrbSystemTag) return false;
  TOrbSwizzler<COrbClass> node;
  int32_t i = 0;
  COrbClass::GetEntry(node, const_cast<COrbDatabaseBase*>(this), classID, i, false, nullptr);
  if (!node) return false;
  const EOrbClassEntry& entry = node->entryAt(i);
  for (int16_t c = 0; c < entry.indexCount; ++c)
    if (entry.indices[c].order.getTagOffset(tag) >= 0) return true;
  return false;
}

void COrbDatabaseBase::updateIndices(int32_t classID, bool deep) {
  COrbDBModeGate mode(this);
  // The flag is saved before any work so that header dirtying during the passes can be undone when
  // no index changed.
  const bool wasDirty = fHeaderDirty;
  notify(kOrbNotifyIndicesUpdating, &classID);
  int32_t last = 0;
  bool changed = false;
  bool failed = false;
  int32_t held = 0;
  try {
    doUntilClass(classID, deep, &COrbClass::UpdateConsistencyTableFunc, &last);
    changed = COrbClass::UpdateIndices(this, classID, true);
  } catch (int32_t code) {
    // The error code is held rather than thrown on, so that the closing walk and the updated
    // notification still run before the caller sees it.
    failed = true;
    held = code;
  }
  // This walk reuses last as the first walk left it, so the class it stops at depends on what that
  // pass stored there.
  doUntilClass(classID, deep, &ClassFilter, &last);
  notify(kOrbNotifyIndicesUpdated, nullptr);
  if (failed) {
    // After a failure the header stays dirty whatever its earlier state, as the passes may have
    // done part of their work.
    fHeaderDirty = true;
    throw held;
  }
  // A header that was clean and saw no index change ends clean, even if the walks marked it; one
  // that was dirty before stays dirty.
  fHeaderDirty = wasDirty || changed;
}
