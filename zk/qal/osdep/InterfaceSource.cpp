/*
 * Turns the system's interface list into records, one for each usable entry, so an interface with
 * several addresses appears several times. Two small owners hold the getifaddrs list and a socket
 * for the length of one call and release them on every way out. IP entries are converted directly,
 * while packet entries ask the kernel for the hardware address by name.
 */
#include "zk/qal/osdep/InterfaceSource.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zk/qal/Exception.h"
#include "zk/qal/osdep/Eintr.h"

namespace zk::qal::osdep {

namespace {

class InterfaceList {
 public:
  ~InterfaceList() {
    if (list_ != nullptr) ::freeifaddrs(list_);
  }
  // Call this once per object: a second load would overwrite the pointer to the first list, which
  // would then never be freed.
  bool load() { return detail::RetryOnEintr([&] { return ::getifaddrs(&list_); }) == 0; }
  const ifaddrs* first() const { return list_; }

 private:
  ifaddrs* list_ = nullptr;
};

class DatagramSocket {
 public:
  // The socket carries no traffic; it only gives the ioctl a descriptor to work on.
  DatagramSocket() : fd_(detail::RetryOnEintr([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); })) {}
  ~DatagramSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool HardwareText(int fd, const char* name, String& text) {
  ifreq request {};
  // The name must leave room for its terminator, or the copy below would overrun the field.
  if (std::strlen(name) >= sizeof request.ifr_name) return false;
  std::strcpy(request.ifr_name, name);
  if (detail::RetryOnEintr([&] { return ::ioctl(fd, SIOCGIFHWADDR, &request); }) != 0) return false;
  // Read as unsigned, a byte such as 0xff prints as "ff"; a signed char would be widened to
  // "ffffffff".
  const auto* bytes = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
  // Six pairs, five colons and the terminator make 18.
  char formatted[18];
  std::snprintf(formatted, sizeof formatted, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5]);
  text = String(formatted);
  return true;
}

class System : public InterfaceSource {
 public:
  bool list(std::vector<InterfaceRecord>& records) override {
    records.clear();
    InterfaceList interfaces;
    if (!interfaces.load()) return false;
    DatagramSocket socket;
    if (!socket.ok()) return false;
    for (const ifaddrs* entry = interfaces.first(); entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr) continue;
      InterfaceRecord record;
      record.name = ANSIString(entry->ifa_name);
      switch (entry->ifa_addr->sa_family) {
        case AF_INET:
          record.address = IPAddress::fromSockaddr(entry->ifa_addr, sizeof(sockaddr_in));
          break;
        case AF_INET6:
          record.address = IPAddress::fromSockaddr(entry->ifa_addr, sizeof(sockaddr_in6));
          break;
        case AF_PACKET:
          // This continue belongs to the loop, not the switch, so no record is added.
          if (!HardwareText(socket.fd(), entry->ifa_name, record.hardware)) continue;
          record.isHardware = true;
          break;
        default:
          continue;
      }
      records.push_back(std::move(record));
    }
    return true;
  }
};

}  // namespace

InterfaceSource& SystemInterfaces() {
  static System system;
  return system;
}

}  // namespace zk::qal::osdep
