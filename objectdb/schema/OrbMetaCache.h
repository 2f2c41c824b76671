#pragma once
// COrbMetaCacheCFX: an ordered map from object ID to a counted reference, without a
// limit and without eviction. The metaclass table keeps one, keyed by class ID, so
// that a lookup by ID does not search its sorted entries. The IDs found last are
// answered again without a search, from a few slots chosen by ID (every object made
// from its record looks up its class, and a search looks up those of its index
// nodes); any change of the map forgets them.
#include <array>
#include <cstddef>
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
  struct Recent {
    int32_t id = 0;
    COrbRefCntID* object = nullptr;  // null: nothing remembered
  };
  static constexpr size_t kRecentSlots = 8;
  static size_t RecentSlot(int32_t id) { return (uint32_t(id) ^ uint32_t(id) >> 16) % kRecentSlots; }
  void forgetRecent() { fRecent = {}; }

  std::map<int32_t, COrbSwizzler> fEntries;
  mutable std::array<Recent, kRecentSlots> fRecent{};
};
