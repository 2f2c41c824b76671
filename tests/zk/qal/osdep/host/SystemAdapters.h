#pragma once
// The machine's adapters read straight from getifaddrs (hardware addresses
// from the link-layer entries), to check the adapter cache against.
#include <strings.h>

#include <map>
#include <string>
#include <vector>

namespace hosttest {

struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const { return ::strcasecmp(a.c_str(), b.c_str()) < 0; }
};

struct SystemAdapter {
  std::string hardware = "00:00:00:00:00:00";
  std::vector<std::string> addresses;  // as IPAddress::toString writes them
};

// By interface name, ordered ignoring case. Empty when getifaddrs fails.
std::map<std::string, SystemAdapter, NoCaseLess> ReadSystemAdapters();

}  // namespace hosttest
