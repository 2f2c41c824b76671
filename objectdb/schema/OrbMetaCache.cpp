#include "objectdb/schema/OrbMetaCache.h"

COrbRefCntID* COrbMetaCacheCFX::findObjectByID(int32_t id) const {
  if (fLast != nullptr && fLastID == id) return fLast;
  auto found = fEntries.find(id);
  if (found == fEntries.end()) return nullptr;
  fLastID = id;
  fLast = static_cast<COrbRefCntID*>(found->second.getObject());
  return fLast;
}

void COrbMetaCacheCFX::useObject(COrbRefCntID* object) {
  fLast = nullptr;
  fEntries[object->getID()].assign(object);
}

void COrbMetaCacheCFX::forgetObject(COrbRefCntID* object) {
  fLast = nullptr;
  auto found = fEntries.find(object->getID());
  if (found == fEntries.end()) return;
  // Erase before releasing: the release may destroy objects that use the cache.
  COrbSwizzler held = found->second;
  fEntries.erase(found);
}

void COrbMetaCacheCFX::clear() {
  fLast = nullptr;
  std::map<int32_t, COrbSwizzler> entries;
  entries.swap(fEntries);
}
