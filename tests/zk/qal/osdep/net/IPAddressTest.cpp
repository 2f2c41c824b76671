/*
 * Checks address parsing, formatting, classification, ordering and conversion, mostly through
 * tables of texts. Many tests build an address with parse and read it back with Text, while V6
 * skips the parser and lets the formatter be checked alone. The later tests cover two binary
 * forms, socket addresses and length-prefixed records, with their bounds. The empty address, of
 * family kNone and with an empty text, is a valid value throughout.
 */
#include "zk/qal/osdep/IPAddress.h"

#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zk/qal/Exception.h"
#include "zk/qal/osdep/NetworkInterface.h"
#include "zk/qal/osdep/SocketInit.h"

namespace zk::qal::osdep {
namespace {

std::string Text(const IPAddress& address, uint32_t flags = 0) {
  return ANSIString(address.toString(flags)).c_str();
}

// Missing groups stay zero, and at most eight fit. Groups are stored high byte first whatever the
// machine's byte order: 0x2001 becomes 0x20, 0x01.
IPAddress V6(std::initializer_list<uint16_t> groups) {
  uint8_t bytes[16] = {};
  int i = 0;
  for (uint16_t g : groups) {
    bytes[i++] = static_cast<uint8_t>(g >> 8);
    bytes[i++] = static_cast<uint8_t>(g & 0xff);
  }
  return IPAddress::fromBytes(bytes, 16, IPAddress::kIPv6);
}

TEST(IPAddress, FormatsIPv6Compressed) {
  struct Case {
    IPAddress address;
    const char* text;
  };
  // The longest run of zero groups becomes ::, as in 1:0:0:4::8, and the first one wins a tie, as
  // in 1::4:5:0:0:8. A single zero group is written out. Mapped addresses keep hexadecimal groups:
  // 0x0a00, 1 gives a00:1.
  const Case cases[] = {
      {V6({0x2001, 0x0db8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {V6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {V6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {V6({0xfe80, 0, 0, 0, 0, 0, 0, 0}), "fe80::"},
      {V6({1, 0, 2, 0, 3, 0, 4, 0}), "1:0:2:0:3:0:4:0"},
      {V6({1, 0, 0, 4, 5, 0, 0, 8}), "1::4:5:0:0:8"},
      {V6({1, 0, 0, 4, 0, 0, 0, 8}), "1:0:0:4::8"},
      {V6({0xABCD, 0xEF01, 2, 3, 4, 5, 6, 7}), "abcd:ef01:2:3:4:5:6:7"},
      {V6({0, 0, 0, 0, 0, 0xffff, 0x0a00, 1}), "::ffff:a00:1"},
      {IPAddress::Loopback(), "127.0.0.1"},
      {IPAddress::Broadcast(), "255.255.255.255"},
      {IPAddress(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.address), c.text);
}

TEST(IPAddress, ParsesAndRejects) {
  struct Case {
    const char* text;
    bool valid;
    const char* formatted;  // toString of the result when valid
  };
  const Case cases[] = {
      {"192.168.1.10", true, "192.168.1.10"},
      {"0.0.0.0", true, "0.0.0.0"},
      {"010.1.1.1", true, "10.1.1.1"},
      {"::", true, "::"},
      {"::1", true, "::1"},
      {"1::", true, "1::"},
      {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", true, "2001:db8::1"},
      {"::ffff:192.0.2.1", true, "::ffff:c000:201"},
      {"1:2:3:4:5:6:1.2.3.4", true, "1:2:3:4:5:6:102:304"},
      {"", true, ""},
      {"256.1.1.1", false, nullptr},
      {"1.2.3", false, nullptr},
      {"1.2.3.4.5", false, nullptr},
      {"1..2.3", false, nullptr},
      {"-1.2.3.4", false, nullptr},
      {"+1.2.3.4", false, nullptr},
      {" 1.2.3.4", false, nullptr},
      {"1.2.3.4:80", false, nullptr},
      {"x", false, nullptr},
      {"1:2", false, nullptr},
      {"1::2::3", false, nullptr},
      {":1:2:3:4:5:6:7", false, nullptr},
      {"1:2:3:4:5:6:7:8:9", false, nullptr},
      {"1:2:3:4:5:6:7", false, nullptr},
      {":1::", false, nullptr},
      {"::1:", false, nullptr},
      {":::", false, nullptr},
      {"12345::", false, nullptr},
      {"0x1::", false, nullptr},
      {"-1::", false, nullptr},
      {"g::", false, nullptr},
      {"1.2.3.4::", false, nullptr},
      {"::1.2.3.256", false, nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", false, nullptr},
      {"fe80::1%", false, nullptr},
      {"fe80::1%no-such-interface", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts out as a real address, so that the family check below proves that a failed parse
    // resets the result and does not leave the old value.
    IPAddress address = IPAddress::Loopback();
    ASSERT_EQ(IPAddress::tryParse(c.text, address), c.valid);
    if (c.valid) {
      EXPECT_EQ(Text(address), c.formatted);
      EXPECT_EQ(IPAddress::parse(c.text), address);
    } else {
      EXPECT_EQ(address.family(), IPAddress::kNone);
      EXPECT_THROW(IPAddress::parse(c.text), exception::InvalidArgument);
    }
  }
  IPAddress wide;
  EXPECT_TRUE(IPAddress::tryParse(String(L"fe80::2"), wide));
  EXPECT_EQ(Text(wide), "fe80::2");
}

TEST(IPAddress, ScopesAsInterfaceNamesOrNumbers) {
  const uint32_t lo = if_nametoindex("lo");
  if (lo == 0) GTEST_SKIP() << "no loopback interface named lo";
  uint32_t index = 0;
  EXPECT_TRUE(InterfaceNameToIndex(String(L"lo"), index));
  EXPECT_EQ(index, lo);
  String name;
  EXPECT_TRUE(InterfaceIndexToName(lo, name));
  EXPECT_STREQ(ANSIString(name).c_str(), "lo");
  // Zero is no valid interface index, and the failure also has to clear the name, which still
  // holds lo.
  EXPECT_FALSE(InterfaceIndexToName(0, name));
  EXPECT_TRUE(name.empty());

  IPAddress address;
  ASSERT_TRUE(IPAddress::tryParse("fe80::1%lo", address));
  EXPECT_EQ(address.scope(), lo);
  EXPECT_EQ(Text(address), "fe80::1%lo");
  EXPECT_EQ(Text(address, IPAddress::kNumericScope), "fe80::1%" + std::to_string(lo));

  // A numeric scope is taken as it is, without looking for an interface; formatting then falls
  // back to the number.
  ASSERT_TRUE(IPAddress::tryParse("fe80::1%4000000", address));
  EXPECT_EQ(address.scope(), 4000000u);
  EXPECT_EQ(Text(address), "fe80::1%4000000");  // no interface has that index
  // The last '%' separates the scope.
  EXPECT_FALSE(IPAddress::tryParse("fe80::1%lo%", address));
}

TEST(IPAddress, Classification) {
  struct Case {
    const char* text;
    bool loopback, linkLocal, multicast, broadcast, unspecified, mapped;
  };
  const Case cases[] = {
      {"127.3.4.5", true, false, false, false, false, false},
      {"169.254.9.9", false, true, false, false, false, false},
      {"169.255.9.9", false, false, false, false, false, false},
      {"224.0.0.1", false, false, true, false, false, false},
      {"239.255.255.255", false, false, true, false, false, false},
      {"240.0.0.1", false, false, false, false, false, false},
      {"255.255.255.255", false, false, false, true, false, false},
      {"0.0.0.0", false, false, false, false, true, false},
      {"::1", true, false, false, false, false, false},
      {"::2", false, false, false, false, false, false},
      {"fe80::1", false, true, false, false, false, false},
      {"febf::1", false, true, false, false, false, false},
      {"fec0::1", false, false, false, false, false, false},
      {"ff02::1", false, false, true, true, false, false},
      {"ff02::101", false, false, true, false, false, false},
      {"::", false, false, false, false, true, false},
      {"::ffff:1.2.3.4", false, false, false, false, false, true},
      {"", false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const IPAddress a = IPAddress::parse(c.text);
    EXPECT_EQ(a.isLoopback(), c.loopback);
    EXPECT_EQ(a.isLinkLocal(), c.linkLocal);
    EXPECT_EQ(a.isMulticast(), c.multicast);
    EXPECT_EQ(a.isBroadcast(), c.broadcast);
    EXPECT_EQ(a.isUnspecified(), c.unspecified);
    EXPECT_EQ(a.isIPv4Mapped(), c.mapped);
  }
  EXPECT_EQ(Text(IPAddress::Any()), "0.0.0.0");
  EXPECT_EQ(Text(IPAddress::IPv6Any()), "::");
  EXPECT_EQ(Text(IPAddress::IPv6Loopback()), "::1");
  EXPECT_EQ(Text(IPAddress::IPv6Broadcast()), "ff02::1");
}

TEST(IPAddress, CompareOrdersByFamilyThenBytesIgnoringScope) {
  const std::vector<const char*> ascending = {"", "0.0.0.0", "1.2.3.4", "1.2.3.5", "200.0.0.0",
                                              "::", "::1", "fe80::1", "ff02::1"};
  // Each of the 9 by 9 pairs is compared in both directions, and each address with itself, so the
  // sign has to flip when the operands swap.
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      const int32_t order = IPAddress::parse(ascending[i]).compare(IPAddress::parse(ascending[j]));
      EXPECT_EQ(order < 0, i < j) << ascending[i] << " vs " << ascending[j];
      EXPECT_EQ(order == 0, i == j) << ascending[i] << " vs " << ascending[j];
    }
  }
  EXPECT_EQ(IPAddress::parse("fe80::1%1").compare(IPAddress::parse("fe80::1%2")), 0);
}

TEST(IPAddress, FamilyConversions) {
  struct Case {
    const char* from;
    bool toV4;
    const char* asV4;  // the address after convertToIPv4
    const char* asV6;  // the address after convertToIPv6 (always converts but the empty one)
  };
  const Case cases[] = {
      {"::", true, "0.0.0.0", "::"},
      {"::1", true, "127.0.0.1", "::1"},
      {"ff02::1", true, "255.255.255.255", "ff02::1"},
      {"::ffff:192.0.2.1", true, "192.0.2.1", "::ffff:c000:201"},
      {"2001:db8::1", false, "2001:db8::1", "2001:db8::1"},
      {"0.0.0.0", true, "0.0.0.0", "::"},
      {"127.0.0.5", true, "127.0.0.5", "::1"},
      {"255.255.255.255", true, "255.255.255.255", "ff02::1"},
      {"10.0.0.1", true, "10.0.0.1", "::ffff:a00:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    IPAddress v4 = IPAddress::parse(c.from);
    EXPECT_EQ(v4.convertToIPv4(), c.toV4);
    EXPECT_EQ(Text(v4), c.asV4);
    IPAddress v6 = IPAddress::parse(c.from);
    EXPECT_TRUE(v6.convertToIPv6());
    EXPECT_EQ(Text(v6), c.asV6);
  }
  IPAddress empty;
  EXPECT_FALSE(empty.convertToIPv4());
  EXPECT_FALSE(empty.convertToIPv6());

  const IPAddress v4 = IPAddress::parse("192.0.2.1");
  // The value is in network byte order, hence htonl: 0xC0000201 is 192, 0, 2, 1.
  EXPECT_EQ(v4.toIPv4(), htonl(0xC0000201u));
  // toIPv4 does not convert: ::1 is refused here although convertToIPv4 would accept it.
  EXPECT_THROW(IPAddress::parse("::1").toIPv4(), exception::InvalidOperation);
}

TEST(IPAddress, FromBytesChecksFamilyAndLength) {
  const uint8_t bytes[16] = {1, 2, 3, 4};
  EXPECT_EQ(Text(IPAddress::fromBytes(bytes, 4, IPAddress::kIPv4)), "1.2.3.4");
  EXPECT_THROW(IPAddress::fromBytes(bytes, 16, IPAddress::kIPv4), exception::InvalidArgument);
  EXPECT_THROW(IPAddress::fromBytes(bytes, 4, IPAddress::kIPv6), exception::InvalidArgument);
  EXPECT_THROW(IPAddress::fromBytes(bytes, 4, 3), exception::InvalidArgument);
  EXPECT_EQ(IPAddress::parse("1.2.3.4").addressLength(), 4u);
  EXPECT_EQ(IPAddress::parse("::").addressLength(), 16u);
  EXPECT_EQ(IPAddress().addressLength(), 0u);
}

TEST(IPAddress, SocketAddressesRoundTrip) {
  sockaddr_in6 buffer;
  IPAddress v6 = IPAddress::parse("fe80::9%77");
  // The whole structure is written, port included; buffer starts out uninitialised, so the zero
  // port must come from this call.
  ASSERT_EQ(v6.toSockaddr(&buffer, sizeof buffer), 28u);
  EXPECT_EQ(buffer.sin6_family, AF_INET6);
  EXPECT_EQ(buffer.sin6_port, 0);
  EXPECT_EQ(buffer.sin6_scope_id, 77u);
  const IPAddress back = IPAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&buffer), 28);
  EXPECT_EQ(back, v6);
  // compare leaves the scope out, so it needs a check of its own.
  EXPECT_EQ(back.scope(), 77u);
  EXPECT_THROW(v6.toSockaddr(&buffer, 27), exception::InvalidArgument);
  EXPECT_THROW(IPAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&buffer), 27),
               exception::InvalidArgument);

  sockaddr_in in;
  ASSERT_EQ(IPAddress::parse("1.2.3.4").toSockaddr(&in, sizeof in), 16u);
  EXPECT_EQ(in.sin_family, AF_INET);
  EXPECT_EQ(in.sin_addr.s_addr, htonl(0x01020304u));
  EXPECT_EQ(Text(IPAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&in), 16)), "1.2.3.4");
  EXPECT_THROW(IPAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&in), 15),
               exception::InvalidArgument);
  EXPECT_THROW(IPAddress::parse("1.2.3.4").toSockaddr(&in, 15), exception::InvalidArgument);

  // Filled with 0xAA so that the zeros compared below must have been written by toSockaddr. An
  // all-zero structure has family AF_UNSPEC, which reads back as the empty address.
  std::memset(&in, 0xAA, sizeof in);
  ASSERT_EQ(IPAddress().toSockaddr(&in, sizeof in), 16u);
  const uint8_t zeros[16] = {};
  EXPECT_EQ(std::memcmp(&in, zeros, 16), 0);
  EXPECT_EQ(IPAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&in), 16).family(), IPAddress::kNone);
  in.sin_family = AF_UNIX;
  EXPECT_THROW(IPAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&in), 16),
               exception::InvalidArgument);
}

TEST(IPAddress, BinaryRecords) {
  uint8_t buffer[64];
  uint8_t* out = buffer;
  const IPAddress v4 = IPAddress::parse("192.0.2.1");
  const IPAddress v6 = IPAddress::parse("fe80::1%5");
  // A record is a 2-byte length that counts the whole record, a zero byte, a family byte, the
  // address bytes and, for IPv6, a 4-byte scope. That makes 4 bytes for the empty address, 4 + 4 =
  // 8 for IPv4 and 4 + 16 + 4 = 24 for IPv6.
  IPAddress().serialize(out, buffer + sizeof buffer);
  v4.serialize(out, buffer + sizeof buffer);
  v6.serialize(out, buffer + sizeof buffer);
  ASSERT_EQ(out - buffer, 4 + 8 + 24);

  uint16_t length = 0;
  std::memcpy(&length, buffer + 4, 2);
  EXPECT_EQ(length, 8);
  const uint8_t v4Record[] = {0, 1, 192, 0, 2, 1};
  EXPECT_EQ(std::memcmp(buffer + 6, v4Record, sizeof v4Record), 0);
  uint32_t scope = 0;
  std::memcpy(&scope, buffer + 12 + 20, 4);
  EXPECT_EQ(scope, 5u);

  const uint8_t* in = buffer;
  // The first target starts as an IPv4 address, so reading the empty record has to clear it. The
  // reads move one shared cursor and must follow the order of the writes.
  IPAddress a = v4, b, c;
  a.deserialize(in, out);
  b.deserialize(in, out);
  c.deserialize(in, out);
  EXPECT_EQ(in, out);
  EXPECT_EQ(a.family(), IPAddress::kNone);
  EXPECT_EQ(b, v4);
  EXPECT_EQ(c, v6);
  EXPECT_EQ(c.scope(), 5u);

  // No room: nothing is written.
  uint8_t small[23] = {};
  uint8_t* cursor = small;
  EXPECT_THROW(v6.serialize(cursor, small + sizeof small), exception::BufferOverflow);
  EXPECT_EQ(cursor, small);
  EXPECT_EQ(std::memcmp(small, std::vector<uint8_t>(23).data(), 23), 0);
}

TEST(IPAddress, DamagedRecordsAreRefused) {
  // size is the real number of bytes and length the one claimed in the record, so the two can
  // disagree.
  auto record = [](uint16_t length, uint8_t family, size_t size) {
    std::vector<uint8_t> bytes(size, 0);
    if (size >= 2) std::memcpy(bytes.data(), &length, 2);
    if (size >= 4) bytes[3] = family;
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The last two rows have room enough; the claimed length is what is too small: 6 instead of 8,
  // and 12 instead of 24.
  const Case cases[] = {
      {"one byte", record(0, 0, 1)},
      {"length beyond the buffer", record(8, 1, 7)},
      {"length below the header", record(3, 1, 8)},
      {"IPv4 record too short", record(6, 1, 8)},
      {"IPv6 record too short", record(12, 2, 24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint8_t* cursor = c.bytes.data();
    IPAddress address;
    EXPECT_THROW(address.deserialize(cursor, c.bytes.data() + c.bytes.size()),
                 exception::DeserializationError);
    EXPECT_EQ(cursor, c.bytes.data());
  }
  // An unknown family is the empty address and is skipped by its length.
  std::vector<uint8_t> unknown = record(6, 9, 6);
  // The record behind it shows that the cursor moves by the claimed 6 bytes and not to the end of
  // the buffer at 10.
  const std::vector<uint8_t> tail = record(4, 0, 4);
  unknown.insert(unknown.end(), tail.begin(), tail.end());
  const uint8_t* cursor = unknown.data();
  IPAddress address = IPAddress::Loopback();
  address.deserialize(cursor, unknown.data() + unknown.size());
  EXPECT_EQ(address.family(), IPAddress::kNone);
  EXPECT_EQ(cursor, unknown.data() + 6);
}

TEST(SocketInit, StartsAndStopsNothing) {
  // Construction and destruction at the end of scope are the whole test; an exception would fail
  // it.
  SocketInit init;
  SUCCEED();
}

}  // namespace
}  // namespace zk::qal::osdep
