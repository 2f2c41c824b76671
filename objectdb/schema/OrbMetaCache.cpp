/*
 * Keeps counted references in an ordered map with a small array of raw pointers in front; the
 * slots hold no use of their own, so each change of the map empties them first.
 */
#include "objectdb/schema/OrbMetaCache.h"

COrbRefCntID* COrbMetaCacheCFX::findObjectByID(int32_t id) const {
  Recent& recent = fRecent[RecentSlot(id)];
  // The ID is compared too, because IDs share slots: 1 and 9 both fall into slot 1.
  if (recent.object != nullptr && recent.id == id) return recent.object;
  auto found = fEntries.find(id);
  if (found == fEntries.end()) return nullptr;
  recent.id = id;
  recent.object = static_cast<COrbRefCntID*>(found->second.getObject());
  return recent.object;
}

void COrbMetaCacheCFX::useObject(COrbRefCntID* object) {
  forgetRecent();
  fEntries[object->getID()].assign(object);
}

void COrbMetaCacheCFX::forgetObject(COrbRefCntID* object) {
  forgetRecent();
  auto found = fEntries.find(object->getID());
  if (found == fEntries.end()) return;
  // Erase before releasing: the release may destroy objects that use the cache.
  COrbSwizzler held = found->second;
  fEntries.erase(found);
}

void COrbMetaCacheCFX::clear() {
  forgetRecent();
  std::map<int32_t, COrbSwizzler> entries;
  // The map is already empty when the references are released at the end of the scope.
  entries.swap(fEntries);
}
