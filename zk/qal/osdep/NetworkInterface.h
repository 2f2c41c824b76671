#pragma once
// Conversions between network-interface names and indexes, used for the scope
// of IPv6 addresses.
#include <cstdint>

#include "zk/qal/String.h"

namespace zk::qal::osdep {

// True and the interface's name; false and an empty name when no interface
// has that index.
bool InterfaceIndexToName(uint32_t index, ANSIString& name);
bool InterfaceIndexToName(uint32_t index, String& name);
// True and the index when an interface of that name exists.
bool InterfaceNameToIndex(const char* name, uint32_t& index);
bool InterfaceNameToIndex(const String& name, uint32_t& index);

}  // namespace zk::qal::osdep
