#include "source/Servers/Out/Client/CcfxClientObject.h"

// Never queried for by its own IID: the cache holds the proxy as
// IcfxCachedObject from the start, so the map answers only IUnknown.
const ZKInterfaceMapEntry* CcfxClientObject::InterfaceMap(CcfxClientObject* object) {
  static const ZKInterfaceMapEntry map[] = {zkMapEntry<IcfxCachedObject>(object, &IID_IUnknown), kZKMapEndEntry};
  return map;
}
