// The database's side of its class directory and metaclass table: the directory's
// root, the class count, object counts, class walks and the whole-directory passes.
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbMetaClassTable.h"

// Connects a database to its class directory, reached through one root, and to its metaclass
// table. Directory work is handed to COrbClass, with walks packed into a find verb, while the
// class count and dirty state are kept here. Metaclass lookups use the database's own table when
// it has one and the COrbMetaClassBase functions otherwise. Registering, unregistering and sorting
// do nothing without an own table.
int32_t COrbDatabaseBase::getChildOffset(const COrbPersistBase* child) const {
  if (child == nullptr) return 0;
  if (child == fClassHead.getLoadedRoot()) return kOrbClassRootOffset;
  if (child == fFreeHead.getLoadedRoot()) return 5;
  if (child == fMetaClassTable.getObject()) return 7;
  return 0;
}

void COrbDatabaseBase::getClassRoot(TOrbSwizzler<COrbCollection>& root, bool create) {
  fClassHead.getRoot(root, kOrbClassClassID, this, create, kOrbClassRootOffset, nullptr);
}

void COrbDatabaseBase::setClassRoot(COrbCollection* node, bool force) {
  // A root without entries is stored as no root at all, unless force asks to keep the empty node.
  if (node != nullptr && node->getCount() == 0 && !force) node = nullptr;
  fClassHead.setRoot(node, kOrbClassClassID, this, kOrbClassRootOffset);
  setDirty(2, nullptr);
}

bool COrbDatabaseBase::addClass(const COrbMetaClassBase* meta) {
  if (meta == nullptr) return false;
  const bool added = COrbClass::AddClass(this, meta);
  // A refused class leaves both the count and the dirty state untouched.
  if (added) {
    ++fClassCount;
    setDirty(2, nullptr);
  }
  return added;
}

int32_t COrbDatabaseBase::getObjectCount(int32_t classID, bool deep) {
  const int32_t count = COrbClass::GetObjectCount(this, classID != 0 ? classID : kOrbPersistClassID, deep);
  // A negative result from COrbClass is reported as no objects, so -1 becomes 0 and callers can
  // use the count directly.
  return count < 0 ? 0 : count;
}

void COrbDatabaseBase::removeTempObjects(bool all) {
  TOrbSwizzler<COrbCollection> root;
  getClassRoot(root, false);
  if (!root) return;
  // Every leaf of the directory holds entries; the inner nodes hold none.
  TOrbSwizzler<COrbCollection> leaf;
  root->getFirstLeaf(leaf);
  while (leaf) {
    leaf->removeTemps(all);
    // The successor is looked up after this leaf's temps are gone, while leaf still refers to the
    // node.
    TOrbSwizzler<COrbCollection> next;
    leaf->getNext(next);
    leaf = next;
  }
}

uint32_t COrbDatabaseBase::doUntilClass(int32_t classID, bool deep, OrbClassFunction function, void* data) {
  COrbDoFindVerb verb;
  verb.database = this;
  verb.classFunction = function;
  verb.data = data;
  verb.forward = true;
  verb.selection = COrbSelect(classID, deep, nullptr, static_cast<const COrbOrder*>(nullptr));
  return COrbClass::DoUntilClass(verb);
}

uint8_t COrbDatabaseBase::GetTagType(COrbDatabase*, int32_t classID, uint32_t tag) {
  // With bit 0x800000 set, the tag carries its own type in the top byte: 0x05800001 gives 5
  // without a metaclass lookup.
  if ((tag & 0x800000) != 0) return uint8_t(tag >> 24);
  return COrbMetaClassBase::GetTagType(classID, tag);
}

// ---- metaclass table

COrbMetaClassTable* COrbDatabaseBase::getMetaClassTable() const { return fMetaClassTable.getObject(); }

void COrbDatabaseBase::resetMetaClassTable() {
  // Clearing first means that without a global table the database ends up with none, and lookups
  // fall back to COrbMetaClassBase.
  fMetaClassTable.clear();
  const COrbMetaClassTable* global = COrbMetaClassBase::GetGlobalMetaClassTable();
  if (global == nullptr) return;
  TOrbSwizzler<COrbMetaClassTable> table(OrbFailNil(new COrbMetaClassTable(*global)));
  table->setParent(this);
  fMetaClassTable = table;
}

void COrbDatabaseBase::resetMetaClassInformation() {
  // The table must be replaced before the indices are rebuilt, because the rebuild follows the
  // table.
  resetMetaClassTable();
  updateIndices(kOrbPersistClassID, true);
}

void COrbDatabaseBase::updateMetaClassTable() {
  notify(kOrbNotifyMetaTableUpdating, nullptr);
  int32_t last = 0;
  try {
    doUntilClass(kOrbPersistClassID, true, &COrbClass::UpdateMetaClassTableFunc, &last);
  } catch (...) {
    // Listeners get the closing notification even when the walk throws, so the updating and
    // updated calls stay paired.
    notify(kOrbNotifyMetaTableUpdated, nullptr);
    throw;
  }
  notify(kOrbNotifyMetaTableUpdated, nullptr);
}

void COrbDatabaseBase::registerMeta(const COrbMetaClass* meta) {
  if (fMetaClassTable) fMetaClassTable->registerMeta(meta);
}

void COrbDatabaseBase::unregisterMeta(const COrbMetaClass* meta) {
  if (fMetaClassTable) fMetaClassTable->unregisterMeta(meta);
}

void COrbDatabaseBase::sortMetaClasses() {
  if (fMetaClassTable) fMetaClassTable->sortMetaClasses();
}

COrbMetaClass* COrbDatabaseBase::findByID(int32_t classID) const {
  // An own table has the final word: a null from it is returned without trying the global lookup.
  if (fMetaClassTable) return fMetaClassTable->findByID(classID);
  return COrbMetaClassBase::FindByID(classID);
}

COrbMetaClass* COrbDatabaseBase::findByName(const char* name) const {
  if (fMetaClassTable) return fMetaClassTable->findByName(name);
  return COrbMetaClassBase::FindByName(name);
}
