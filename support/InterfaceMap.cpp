/*
 * Answers interface queries by walking a static table of entries until one yields the interface.
 * IUnknown is settled first, straight from the first entry, so every query for it on one object
 * gives the same pointer, as COM identity requires. Other IIDs are tried in table order, so an
 * earlier matching entry wins, and a function entry can decline and let the walk go on.
 */
#include "support/InterfaceMap.h"

#include <cstdlib>
#include <cstring>

#include "support/GuidCompare.h"

namespace {

// Both byte orders of IUnknown's third word answer as IUnknown.
bool IsIUnknown(REFIID iid) {
  static constexpr uint8_t kThirdA[4] = {0xC0, 0, 0, 0};
  static constexpr uint8_t kThirdB[4] = {0, 0xC0, 0, 0};
  static constexpr uint8_t kFourth[4] = {0, 0, 0, 0x46};
  uint8_t bytes[16];
  std::memcpy(bytes, &iid, sizeof bytes);
  static constexpr uint8_t kZero[8] = {};
  return std::memcmp(bytes, kZero, 8) == 0 &&
         (std::memcmp(bytes + 8, kThirdA, 4) == 0 || std::memcmp(bytes + 8, kThirdB, 4) == 0) &&
         std::memcmp(bytes + 12, kFourth, 4) == 0;
}

HRESULT UseEntry(void* object, const ZKInterfaceMapEntry& entry, void** out) {
  auto* unknown = reinterpret_cast<IUnknown*>(static_cast<char*>(object) + entry.data);
  unknown->AddRef();
  *out = unknown;
  return S_OK;
}

}  // namespace

HRESULT CZKComObjectRootBase::QueryInterfaceFromMap(void* object, const ZKInterfaceMapEntry* map,
                                                    REFIID iid, void** out) {
  if (object == nullptr || map == nullptr || map[0].kind != kZKMapOffset || out == nullptr)
    std::abort();
  *out = nullptr;
  if (IsIUnknown(iid)) return UseEntry(object, map[0], out);
  for (const ZKInterfaceMapEntry* entry = map; entry->kind != kZKMapEnd; ++entry) {
    if (entry->iid != nullptr && !zk::qal::GuidEquals(*entry->iid, iid)) continue;
    if (entry->kind == kZKMapOffset) {
      if (entry->iid == nullptr) std::abort();
      return UseEntry(object, *entry, out);
    }
    auto func = reinterpret_cast<ZKInterfaceMapFunc>(entry->kind);
    HRESULT hr = func(object, iid, out, entry->data);
    // S_FALSE, or a failure from an entry with a null IID, moves on to the next entry; a failure
    // from an entry that names the IID ends the search.
    if (hr == S_OK || (hr < 0 && entry->iid != nullptr)) return hr;
  }
  return E_NOINTERFACE;
}
