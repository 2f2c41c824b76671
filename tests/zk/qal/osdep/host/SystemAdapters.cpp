/*
 * Joins the entries of getifaddrs into one record per interface name: link-layer entries set the
 * hardware text, IPv4 and IPv6 entries append addresses. Either kind may come first, as the map
 * creates a record on first use.
 */
#include "tests/zk/qal/osdep/host/SystemAdapters.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>

#include <cstdio>

#include "zk/qal/osdep/IPAddress.h"

namespace hosttest {

std::map<std::string, SystemAdapter, NoCaseLess> ReadSystemAdapters() {
  std::map<std::string, SystemAdapter, NoCaseLess> adapters;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return adapters;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may report an interface without an address, so ifa_addr can be null.
    if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      unsigned char bytes[6] = {};
      // An address shorter than six bytes is padded with zeros, and a longer one is cut.
      for (int i = 0; i < 6 && i < link->sll_halen; ++i) bytes[i] = link->sll_addr[i];
      char text[18];
      std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                    bytes[4], bytes[5]);
      adapters[entry->ifa_name].hardware = text;
    } else if (family == AF_INET || family == AF_INET6) {
      const auto address = zk::qal::osdep::IPAddress::fromSockaddr(
          entry->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      adapters[entry->ifa_name].addresses.push_back(zk::qal::ANSIString(address.toString()).c_str());
    }
  }
  ::freeifaddrs(list);
  return adapters;
}

}  // namespace hosttest
