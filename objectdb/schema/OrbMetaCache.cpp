#include "objectdb/schema/OrbMetaCache.h"

COrbRefCntID* COrbMetaCacheCFX::findObjectByID(int32_t id) const {
  auto found = fEntries.find(id);
  return found == fEntries.end() ? nullptr : static_cast<COrbRefCntID*>(found->second.getObject());
}

void COrbMetaCacheCFX::useObject(COrbRefCntID* object) {
  fEntries[object->getID()].assign(object);
}

void COrbMetaCacheCFX::forgetObject(COrbRefCntID* object) {
  auto found = fEntries.find(object->getID());
  if (found == fEntries.end()) return;
  // Erase before releasing: the release may destroy objects that use the cache.
  COrbSwizzler held = found->second;
  fEntries.erase(found);
}

void COrbMetaCacheCFX::clear() {
  std::map<int32_t, COrbSwizzler> entries;
  entries.swap(fEntries);
}
