// The walk over every object of a database, and the metaclass iterator.
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbMetaClassTable.h"

// Visits the class directory first and then the free tree; a nonzero answer from the first ends
// the walk before the second is touched. Without load, a root that is not already in memory is
// skipped.
uint32_t COrbDatabaseBase::doUntil(COrbSwizzler& ref, OrbDoUntilFunction fn, void* data, bool load,
                                   int32_t value) {
  ref.clear();
  {
    TOrbSwizzler<COrbCollection> root;
    COrbPersistGate gate(nullptr, kOrbReadGate);
    if (load)
      fClassHead.getRoot(root, kOrbClassClassID, this, false, kOrbClassRootOffset, &gate);
    else
      root.assign(fClassHead.getLoadedRoot());
    if (root)
      if (const uint32_t answer = root->doUntil(ref, fn, data, load, value)) return answer;
  }
  TOrbSwizzler<COrbCollection> root(load ? getFreeRoot() : fFreeHead.getLoadedRoot());
  if (!root) return 0;
  return root->doUntil(ref, fn, data, load, value);
}

void COrbDatabaseBase::getMetaIterator(TOrbSwizzler<COrbIterator>& result, const COrbKey* key,
                                       bool forward) const {
  result.clear();
  // The database's own table hides the global one entirely; the two are not merged. With neither,
  // result stays empty.
  const COrbMetaClassTable* table =
      fMetaClassTable ? fMetaClassTable.getObject() : COrbMetaClassBase::GetGlobalMetaClassTable();
  if (table != nullptr) table->getIterator(result, key, forward);
}
