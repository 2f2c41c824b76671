#pragma once
// The network interfaces as the system lists them: the one place where the
// adapter cache meets the system, so that tests can stand in for it.
#include <cstdint>
#include <vector>

#include "zk/qal/String.h"
#include "zk/qal/osdep/IPAddress.h"

namespace zk::qal::osdep {

// One entry of the system's list: an interface name with either one of its
// IP addresses or its hardware address as six lower-case hex pairs joined by
// ':'. Interfaces whose hardware address cannot be read have no such entry.
struct InterfaceRecord {
  ANSIString name;
  bool isHardware = false;
  IPAddress address;  // when !isHardware
  String hardware;    // when isHardware
};

class InterfaceSource {
 public:
  virtual ~InterfaceSource() = default;
  // Replaces `records` with the list in system order; false, with the
  // vector's contents unspecified, when the list cannot be had.
  virtual bool list(std::vector<InterfaceRecord>& records) = 0;
};

// getifaddrs for the addresses and SIOCGIFHWADDR for the hardware addresses.
InterfaceSource& SystemInterfaces();

}  // namespace zk::qal::osdep
