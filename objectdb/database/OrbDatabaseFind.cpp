// The database's entry points for reading many objects: iterators over a selection,
// single-object search and walks over index entries.
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbIDIndex.h"
#include "objectdb/index/OrbIndexIterator.h"
#include "objectdb/index/OrbLookupCheck.h"
#include "objectdb/index/OrbQuery.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbError.h"

void COrbDatabaseBase::createIterator(TOrbSwizzler<COrbIteratorBase>& ref, int32_t classID, bool deep,
                                      COrbKey* key, const COrbOrder* order, bool forward, int32_t start) {
  COrbSelect select(classID, deep, key, order);
  ref.assign(new COrbIndexIterator(this, &select, forward, start, false));
  ref->reset();
}

void COrbDatabaseBase::getIterator(TOrbSwizzler<COrbIteratorBase>& ref, const COrbSelect& select, bool forward,
                                   int32_t start, bool) {
  ref.clear();
  COrbOrder working;
  bool served = false;
  bool scan = true;
  if (select.getOrder().getCount() > 0 || select.getKey() != nullptr) {
    working = select.getOrder();
    int16_t slot = 0;
    served = COrbClass::GetOptimizerInfo(this, select.getClassID(), select.getKey(), &working, slot, scan) != 0;
  }
  if (!served && select.getOrder().getCount() > 0 && !working.isSuperSet(select.getOrder())) {
    TOrbSwizzler<COrbIterator> none;
    TOrbSwizzler<COrbIterator> sorted;
    OrbSortByQuery(sorted, this, select, none, false, forward, start);
    ref.assign(sorted.getObject());
    return;
  }
  if (!served) working.clear();
  createIterator(ref, select.getClassID(), select.isDeep(), select.getKey(), &working, forward, start);
}

COrbPersistBase* COrbDatabaseBase::findObject(TOrbSwizzler<COrbPersistBase>& ref, const COrbSelect& select,
                                              int32_t value) {
  // One object of one class by a point key: no class walk, verbs or copies of the
  // selection.
  if (select.getOrder().getCount() == 0 && select.getClassID() != 0 &&
      COrbClass::FindFirst(ref, this, select.getClassID(), select.isDeep(), select.getKey()))
    return ref.getObject();
  COrbDoFindVerb verb;
  verb.database = this;
  verb.objectClassID = select.getClassID();
  verb.selection = select;
  verb.userData = value;
  verb.forward = true;
  try {
    COrbClass::FindObject(ref, verb);
  } catch (int32_t code) {
    if (code != kOrbErrNotFound) throw;
    ref.clear();
  }
  return ref.getObject();
}

void COrbDatabaseBase::findObject(COrbSwizzler& result, int32_t classID, bool deep, COrbKey* key, int32_t flags) {
  // An object asked for by its ID that the database holds in memory needs no search.
  int32_t id = 0;
  if (key != nullptr && key->getClassID() == kOrbIDKeyClassID && key->getOperator() == kOrbOpEqual &&
      !key->isMatchingAll() && key->getNext() == nullptr && key->getValue(kOrbLongType, &id) != 0) {
    if (COrbPersistBase* loaded = OrbLoadedObject(this, classID, deep, id)) {
      result.assign(loaded);
      OrbCheckPosition(this, classID, deep, id, loaded);
      return;
    }
    // Else where the directory says its record lies, or the class's own extent,
    // without a walk of the class tree. While changes are pending, the leaves hold
    // what is found, as they always did: how full the cache is then decides when
    // records spill and where they go, and the file stays the same for the same
    // operations.
    TOrbSwizzler<COrbPersistBase> found;
    if ((getDirtyCount() == 0 && OrbDirectoryObject(found, this, classID, deep, id)) ||
        COrbClass::FindInExtent(found, this, classID, key)) {
      result.assign(found.getObject());
      OrbCheckPosition(this, classID, deep, id, found.getObject());
      return;
    }
  }
  COrbSelect select(classID, deep, key, static_cast<const COrbOrder*>(nullptr));
  TOrbSwizzler<COrbPersistBase> found;
  findObject(found, select, flags);
  result.assign(found.getObject());
  if (id != 0) OrbCheckPosition(this, classID, deep, id, found.getObject());
}

uint32_t COrbDatabaseBase::doUntilKey(const COrbSelect& select,
                                      uint32_t (*fn)(COrbSwizzler&, COrbCollection*, int32_t, int32_t, void*),
                                      void* data, int32_t value) {
  COrbDoFindVerb verb;
  verb.database = this;
  verb.objectClassID = select.getClassID();
  verb.selection = select;
  verb.userData = value;
  verb.forward = true;
  verb.objectFunction = fn;
  verb.data = data;
  try {
    return COrbClass::DoUntilKey(verb);
  } catch (int32_t code) {
    if (code != kOrbErrNotFound) throw;
  }
  return 0;
}

COrbRefCntBase* COrbDatabaseBase::doUntilObject(COrbSwizzler& ref, COrbPersistBase* object, int32_t classID,
                                                int16_t slot, bool deep, COrbIteratorBase::DoUntilFunction fn,
                                                void* data) {
  ref.clear();
  return COrbClass::DoUntilObject(ref, object, this, classID, slot, deep, fn, data);
}
