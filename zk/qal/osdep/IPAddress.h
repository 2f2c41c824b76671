#pragma once
// zk::qal::osdep::IPAddress: one IPv4 or IPv6 address as a plain value.
//
// Invariants: the address bytes are in network byte order; an IPv4 address
// uses the first 4 bytes and the other 12 are 0; the scope (IPv6 interface
// index) is 0 for IPv4 and for the empty address, whose every byte is 0.
#include <sys/socket.h>

#include <cstdint>

#include "zk/qal/String.h"

namespace zk::qal::osdep {

class IPAddress {
 public:
  // Family codes, as stored in the binary record.
  static constexpr uint8_t kNone = 0;
  static constexpr uint8_t kIPv4 = 1;
  static constexpr uint8_t kIPv6 = 2;
  // toString flag: write the scope as a number even when it names an interface.
  static constexpr uint32_t kNumericScope = 0x1;

  IPAddress() = default;
  void clear() noexcept { *this = IPAddress(); }

  // `length` must be 4 for kIPv4 and 16 for kIPv6; else InvalidArgument.
  static IPAddress fromBytes(const uint8_t* bytes, uint32_t length, uint8_t family);
  // AF_INET (at least 16 bytes), AF_INET6 (at least 28) or AF_UNSPEC (the
  // empty address); else InvalidArgument. Ports are ignored.
  static IPAddress fromSockaddr(const sockaddr* address, uint32_t length);

  static IPAddress Any();            // 0.0.0.0
  static IPAddress Loopback();       // 127.0.0.1
  static IPAddress Broadcast();      // 255.255.255.255
  static IPAddress IPv6Any();        // ::
  static IPAddress IPv6Loopback();   // ::1
  static IPAddress IPv6Broadcast();  // ff02::1

  uint8_t family() const noexcept { return family_; }
  const uint8_t* bytes() const noexcept { return address_; }
  uint32_t scope() const noexcept { return scope_; }
  void setScope(uint32_t scope) noexcept { scope_ = scope; }
  // 4, 16, or 0 for the empty address.
  uint32_t addressLength() const noexcept;

  // By family, then by address bytes; the scope takes no part.
  int32_t compare(const IPAddress& other) const noexcept;
  bool operator==(const IPAddress& other) const noexcept { return compare(other) == 0; }

  bool isLoopback() const noexcept;
  bool isLinkLocal() const noexcept;
  bool isMulticast() const noexcept;
  bool isBroadcast() const noexcept;
  bool isUnspecified() const noexcept;
  bool isIPv4Mapped() const noexcept;

  // The IPv4 address as a 32-bit value in network byte order; InvalidOperation
  // unless the family is IPv4.
  uint32_t toIPv4() const;
  // In place: true when the address is of the wanted family afterwards.
  bool convertToIPv4() noexcept;
  bool convertToIPv6() noexcept;

  // Writes a sockaddr_in (16 bytes; also for the empty address, as zeros) or a
  // sockaddr_in6 (28 bytes) with port 0; the bytes written. InvalidArgument
  // when `length` is smaller.
  uint32_t toSockaddr(void* buffer, uint32_t length) const;

  // Dotted decimal, or the compressed lower-case IPv6 form with "%" and the
  // scope's interface name (or number) appended when there is a scope.
  String toString(uint32_t flags = 0) const;
  // True and the address, or false (the address is then empty). The empty
  // text is the empty address.
  static bool tryParse(const char* text, IPAddress& address);
  static bool tryParse(const String& text, IPAddress& address);
  // tryParse, with InvalidArgument for text that is no address.
  static IPAddress parse(const char* text);

  // Binary record: 16-bit length, a reserved 0 byte, the family byte, then
  // the address bytes and, for IPv6, the scope; native byte order.
  uint32_t serializedSize() const noexcept;
  // BufferOverflow, writing nothing, when fewer than serializedSize() bytes remain.
  void serialize(uint8_t*& cursor, const uint8_t* end) const;
  // Reads one record and moves the cursor past it; DeserializationError when
  // the record is cut short or does not hold what its family needs.
  void deserialize(const uint8_t*& cursor, const uint8_t* end);

 private:
  static bool parseIPv4(const char* text, uint32_t length, uint8_t out[4]);
  static bool parseIPv6(const char* text, uint32_t length, IPAddress& address);

  uint8_t address_[16] = {};
  uint32_t scope_ = 0;
  uint8_t family_ = kNone;
};

}  // namespace zk::qal::osdep
