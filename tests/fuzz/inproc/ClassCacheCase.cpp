/*
 * Parses the input as an item name and, separately, as an item value, and for each that is
 * accepted formats the result and parses it again.
 */
#include "tests/fuzz/inproc/ClassCacheCase.h"

#include <cstring>
#include <string>

#include "source/Servers/In/Orb/classmap/cfxClassCacheEntry.h"

namespace cfxfuzz {

bool RunClassCacheCase(const uint8_t* data, size_t size) {
  // The input need not end in a NUL, so the scan is bounded by size.
  const std::string text(reinterpret_cast<const char*>(data), ::strnlen(reinterpret_cast<const char*>(data), size));
  int32_t id = 0;
  if (cfxParseClassItemName(text.c_str(), &id)) {
    int32_t again = 0;
    // IDs are compared, not texts, so an accepted name may differ from the form written back.
    if (!cfxParseClassItemName(cfxClassItemName(id).c_str(), &again) || again != id) return false;
  }
  cfxClassCacheEntry entry;
  if (cfxParseClassItemValue(text.c_str(), &entry)) {
    cfxClassCacheEntry again;
    if (!cfxParseClassItemValue(cfxClassItemValue(entry).c_str(), &again)) return false;
    if (std::memcmp(&again.classGuid, &entry.classGuid, sizeof entry.classGuid) != 0 ||
        again.parentOrbClassID != entry.parentOrbClassID || again.classObjectID != entry.classObjectID)
      return false;
  }
  return true;
}

}  // namespace cfxfuzz
