// The walk over a set's members, through its tree.
#include "objectdb/index/OrbSet.h"
#include "objectdb/index/OrbSetContext.h"
#include "objectdb/index/OrbSetMember.h"

// A set's walk puts its order, member class, target database and a read gate in force until the
// root's walk returns.
uint32_t EOrbSet::doUntil(COrbSwizzler& ref, OrbDoUntilFunction function, void* data, bool load,
                          int32_t lockMode) {
  ref.clear();
  COrbSetContext context(*this);
  COrbPersistGate gate(fContainer, kOrbReadGate);
  TOrbSwizzler<COrbCollection> root;
  // Passing create as false keeps a walk of an empty set from making a tree.
  if (load)
    getSetRoot(root, false, nullptr);
  else
    root.assign(getLoadedRoot());
  if (!root) return 0;
  return root->doUntil(ref, function, data, load, lockMode);
}

// Here data only locates the set; cookie becomes the set walk's data argument.
uint32_t COrbSetMember::doUntil(COrbSwizzler& found, void* data, OrbDoUntilFunction function, void* cookie,
                                bool load, int32_t lockMode) {
  return set(data).doUntil(found, function, cookie, load, lockMode);
}
