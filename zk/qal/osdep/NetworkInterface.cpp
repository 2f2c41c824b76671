/*
 * Wraps the system's interface lookups, with the wide-string overloads converting and passing on
 * to the narrow ones.
 */
#include "zk/qal/osdep/NetworkInterface.h"

#include <net/if.h>

namespace zk::qal::osdep {

bool InterfaceIndexToName(uint32_t index, ANSIString& name) {
  char buffer[IF_NAMESIZE] = {};
  if (index == 0 || if_indextoname(index, buffer) == nullptr) {
    name.clear();
    return false;
  }
  name = buffer;
  return true;
}

bool InterfaceIndexToName(uint32_t index, String& name) {
  ANSIString narrow;
  const bool found = InterfaceIndexToName(index, narrow);
  name = narrow;
  return found;
}

bool InterfaceNameToIndex(const char* name, uint32_t& index) {
  // if_nametoindex returns 0 for an unknown name, so 0 stands for "none" here, and a null name
  // gives the same result.
  index = name != nullptr ? if_nametoindex(name) : 0;
  return index != 0;
}

bool InterfaceNameToIndex(const String& name, uint32_t& index) {
  return InterfaceNameToIndex(ANSIString(name).c_str(), index);
}

}  // namespace zk::qal::osdep
