// IPAddress: construction, classification, family conversion, socket
// addresses and the binary record. The text forms are in IPAddressText.cpp.
#include "zk/qal/osdep/IPAddress.h"

#include <netinet/in.h>

#include <cstring>

#include "zk/qal/Exception.h"

namespace zk::qal::osdep {
namespace {

static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28,
              "socket addresses have the sizes callers allocate for them");

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr uint8_t kIPv6LoopbackBytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t kIPv6BroadcastBytes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t kZeros[16] = {};

IPAddress IPv4Of(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  return IPAddress::fromBytes(bytes, 4, IPAddress::kIPv4);
}

bool BytesEqual(const uint8_t* bytes, const uint8_t* expected, size_t n) {
  return std::memcmp(bytes, expected, n) == 0;
}

// Copies with memcpy because the cursor may be unaligned. The value is stored in host byte order,
// so a reader must use the same order.
template <class T>
void PutNative(uint8_t*& cursor, T value) {
  std::memcpy(cursor, &value, sizeof value);
  cursor += sizeof value;
}

template <class T>
T GetNative(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

// Takes exactly 4 bytes for IPv4 or 16 for IPv6, in network order, and throws for any other
// pairing, kNone included.
IPAddress IPAddress::fromBytes(const uint8_t* bytes, uint32_t length, uint8_t family) {
  const bool fits = (family == kIPv4 && length == 4) || (family == kIPv6 && length == 16);
  if (!fits || bytes == nullptr) ZK_QAL_THROW(exception::InvalidArgument);
  IPAddress address;
  std::memcpy(address.address_, bytes, length);
  address.family_ = family;
  return address;
}

// The family decides the layout, so it is read first, through a copy that needs no alignment.
// AF_UNSPEC gives the empty address without a further length check; an IPv4 or IPv6 address in too
// short a buffer falls through to InvalidArgument. The port is ignored.
IPAddress IPAddress::fromSockaddr(const sockaddr* address, uint32_t length) {
  sa_family_t family = AF_UNSPEC;
  if (address == nullptr || length < sizeof family) ZK_QAL_THROW(exception::InvalidArgument);
  std::memcpy(&family, reinterpret_cast<const uint8_t*>(address) + offsetof(sockaddr, sa_family),
              sizeof family);
  if (family == AF_UNSPEC) return IPAddress();
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    return fromBytes(reinterpret_cast<const uint8_t*>(&in.sin_addr), 4, kIPv4);
  }
  if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    IPAddress result = fromBytes(in6.sin6_addr.s6_addr, 16, kIPv6);
    result.scope_ = in6.sin6_scope_id;
    return result;
  }
  ZK_QAL_THROW(exception::InvalidArgument);
}

IPAddress IPAddress::Any() { return IPv4Of(0, 0, 0, 0); }
IPAddress IPAddress::Loopback() { return IPv4Of(127, 0, 0, 1); }
IPAddress IPAddress::Broadcast() { return IPv4Of(255, 255, 255, 255); }
IPAddress IPAddress::IPv6Any() { return fromBytes(kZeros, 16, kIPv6); }
IPAddress IPAddress::IPv6Loopback() { return fromBytes(kIPv6LoopbackBytes, 16, kIPv6); }
IPAddress IPAddress::IPv6Broadcast() { return parse("ff02::1"); }

uint32_t IPAddress::addressLength() const noexcept {
  return family_ == kIPv4 ? 4 : family_ == kIPv6 ? 16 : 0;
}

int32_t IPAddress::compare(const IPAddress& other) const noexcept {
  if (family_ != other.family_) return family_ < other.family_ ? -1 : 1;
  const int order = std::memcmp(address_, other.address_, addressLength());
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

bool IPAddress::isLoopback() const noexcept {
  if (family_ == kIPv4) return address_[0] == 127;
  return family_ == kIPv6 && BytesEqual(address_, kIPv6LoopbackBytes, 16);
}

bool IPAddress::isLinkLocal() const noexcept {
  if (family_ == kIPv4) return address_[0] == 169 && address_[1] == 254;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match: 0xbf & 0xc0 is
  // 0x80, while 0xc0 stays 0xc0.
  return family_ == kIPv6 && address_[0] == 0xfe && (address_[1] & 0xc0) == 0x80;
}

bool IPAddress::isMulticast() const noexcept {
  if (family_ == kIPv4) return address_[0] >= 224 && address_[0] <= 239;
  return family_ == kIPv6 && address_[0] == 0xff;
}

bool IPAddress::isBroadcast() const noexcept {
  // All bits are set, so host byte order makes no difference.
  if (family_ == kIPv4) return toIPv4() == 0xFFFFFFFFu;
  return family_ == kIPv6 && BytesEqual(address_, kIPv6BroadcastBytes, 16);
}

bool IPAddress::isUnspecified() const noexcept {
  // kNone is ruled out first, because a comparison of zero bytes would report the empty address as
  // equal.
  return family_ != kNone && BytesEqual(address_, kZeros, addressLength());
}

bool IPAddress::isIPv4Mapped() const noexcept {
  return family_ == kIPv6 && BytesEqual(address_, kMappedPrefix, sizeof kMappedPrefix);
}

uint32_t IPAddress::toIPv4() const {
  if (family_ != kIPv4) ZK_QAL_THROW(exception::InvalidOperation);
  return GetNative<uint32_t>(address_);
}

bool IPAddress::convertToIPv4() noexcept {
  if (family_ != kIPv6) return family_ == kIPv4;
  IPAddress converted;
  if (isUnspecified()) {
    converted = Any();
  } else if (isLoopback()) {
    converted = Loopback();
  } else if (isBroadcast()) {
    converted = Broadcast();
  } else if (isIPv4Mapped()) {
    converted = IPv4Of(address_[12], address_[13], address_[14], address_[15]);
  } else {
    return false;
  }
  *this = converted;
  return true;
}

bool IPAddress::convertToIPv6() noexcept {
  if (family_ != kIPv4) return family_ == kIPv6;
  IPAddress converted;
  if (isUnspecified()) {
    converted = IPv6Any();
  } else if (isLoopback()) {
    converted = IPv6Loopback();
  } else if (isBroadcast()) {
    converted = fromBytes(kIPv6BroadcastBytes, 16, kIPv6);
  } else {
    uint8_t mapped[16];
    std::memcpy(mapped, kMappedPrefix, sizeof kMappedPrefix);
    std::memcpy(mapped + 12, address_, 4);
    converted = fromBytes(mapped, 16, kIPv6);
  }
  *this = converted;
  return true;
}

// Returns the bytes written, 28 for IPv6 and 16 otherwise, with the port left at 0. The empty
// address writes 16 zero bytes, which fromSockaddr reads back as the empty address.
uint32_t IPAddress::toSockaddr(void* buffer, uint32_t length) const {
  if (family_ == kIPv6) {
    if (buffer == nullptr || length < sizeof(sockaddr_in6)) ZK_QAL_THROW(exception::InvalidArgument);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    std::memcpy(in6.sin6_addr.s6_addr, address_, 16);
    in6.sin6_scope_id = scope_;
    std::memcpy(buffer, &in6, sizeof in6);
    return sizeof in6;
  }
  if (buffer == nullptr || length < sizeof(sockaddr_in)) ZK_QAL_THROW(exception::InvalidArgument);
  sockaddr_in in{};
  if (family_ == kIPv4) {
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, address_, 4);
  }
  std::memcpy(buffer, &in, sizeof in);
  return sizeof in;
}

// Gives 4 for the empty address, 8 for IPv4 and 24 for IPv6, whose scope adds the last 4.
uint32_t IPAddress::serializedSize() const noexcept { return 4 + addressLength() + (family_ == kIPv6 ? 4 : 0); }

// Writes the total size in two bytes, a zero byte, the family, the address and, for IPv6, the
// scope. Room is checked before the first write, so on BufferOverflow neither the buffer nor the
// cursor has changed.
void IPAddress::serialize(uint8_t*& cursor, const uint8_t* end) const {
  const uint32_t size = serializedSize();
  if (end < cursor || static_cast<uint32_t>(end - cursor) < size) {
    ZK_QAL_THROW(exception::BufferOverflow);
  }
  PutNative(cursor, static_cast<uint16_t>(size));
  *cursor++ = 0;
  *cursor++ = family_;
  std::memcpy(cursor, address_, addressLength());
  cursor += addressLength();
  if (family_ == kIPv6) PutNative(cursor, scope_);
}

// The length field governs the step: a record longer than its family needs is accepted and its
// extra bytes are skipped. The object and the cursor change only after every check, so a throw
// leaves both as they were.
void IPAddress::deserialize(const uint8_t*& cursor, const uint8_t* end) {
  const uint32_t available = end > cursor ? static_cast<uint32_t>(end - cursor) : 0;
  if (available < 2) ZK_QAL_THROW(exception::DeserializationError);
  const uint16_t length = GetNative<uint16_t>(cursor);
  if (length > available || length < 4) ZK_QAL_THROW(exception::DeserializationError);
  const uint8_t family = cursor[3];
  IPAddress read;
  if (family == kIPv4 || family == kIPv6) {
    // The record must hold the family's address bytes; an IPv6 record may end
    // before its scope.
    const uint32_t bytes = family == kIPv4 ? 4 : 16;
    if (length < 4 + bytes) ZK_QAL_THROW(exception::DeserializationError);
    read = fromBytes(cursor + 4, bytes, family);
    // A full IPv6 record has its address at offsets 4 to 19 and its scope at 20 to 23; with a
    // length of 20 to 23 the scope keeps its default.
    if (family == kIPv6 && length >= 24) read.scope_ = GetNative<uint32_t>(cursor + 20);
  }
  // An unknown family reads as the empty address; the record is skipped by its
  // length so the records after it stay readable.
  *this = read;
  cursor += length;
}

}  // namespace zk::qal::osdep
