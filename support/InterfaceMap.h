#pragma once
// Query-interface over a static interface map, for the component-object classes
// of the out-of-process client.
#include <cstdint>

#include "support/ComBase.h"

// Kinds of an interface-map entry; any other kind is the address of a
// ZKInterfaceMapFunc to call.
constexpr uintptr_t kZKMapEnd = 0;
constexpr uintptr_t kZKMapOffset = 1;

// Called for a function entry with (object, iid, out, the entry's data word).
using ZKInterfaceMapFunc = HRESULT (*)(void* object, REFIID iid, void** out, uintptr_t data);

// One entry: the interface's IID (null matches any IID), the offset from the
// object's address to the interface (or the function's data word), and the kind.
// The first entry must be an offset entry; it also answers IUnknown. A kZKMapEnd
// entry ends the map.
struct ZKInterfaceMapEntry {
  const IID* iid;
  uintptr_t data;
  uintptr_t kind;
};

class CZKComObjectRootBase {
 public:
  // Finds iid in the map, adds a reference to the interface found and stores it
  // in *out: S_OK, or E_NOINTERFACE with *out null. A null object or out pointer,
  // a map whose first entry is no offset entry, or an offset entry without an IID
  // that is reached is a programming error and ends the process.
  static HRESULT QueryInterfaceFromMap(void* object, const ZKInterfaceMapEntry* map,
                                       REFIID iid, void** out);

 protected:
  // 0 after construction; stepped only through the interlocked steps.
  int32_t refCount_ = 0;
};
