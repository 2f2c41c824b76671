#pragma once
// COrbMetaCacheCFX: an ordered map from object ID to a counted reference, without a
// limit and without eviction. The metaclass table keeps one, keyed by class ID, so
// that a lookup by ID does not search its sorted entries. The last ID found is
// answered again without a search (every object made from its record looks up its
// class, and runs of one class are the rule); any change of the map forgets it.
#include <cstdint>
#include <map>

#include "objectdb/schema/OrbRefCnt.h"
#include "objectdb/schema/OrbSwizzler.h"

class COrbMetaCacheCFX {
 public:
  COrbMetaCacheCFX() = default;
  ~COrbMetaCacheCFX() { clear(); }
  COrbMetaCacheCFX(const COrbMetaCacheCFX&) = delete;
  COrbMetaCacheCFX& operator=(const COrbMetaCacheCFX&) = delete;

  COrbRefCntID* findObjectByID(int32_t id) const;
  // Enters the object under its ID, holding one use; a different object cached
  // under that ID is released.
  void useObject(COrbRefCntID* object);
  // Releases the object cached under the object's ID, if any.
  void forgetObject(COrbRefCntID* object);
  void clear();
  int32_t getCount() const { return int32_t(fEntries.size()); }

 private:
  std::map<int32_t, COrbSwizzler> fEntries;
  mutable int32_t fLastID = 0;
  mutable COrbRefCntID* fLast = nullptr;  // null: nothing remembered
};
