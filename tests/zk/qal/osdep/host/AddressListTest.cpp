/*
 * Checks that names resolve to addresses, and that IPv4 host records are built correctly from
 * resolver results. FakeResult lays out addrinfo entries by hand, so the record tests need no
 * resolver; the records they get are held in Record, which gives them back through FreeHostent.
 * The resolving test uses numeric names, whose answers do not depend on a name server.
 */
#include "zk/qal/osdep/AddressList.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "tests/zk/qal/osdep/FileTestUtil.h"

namespace zk::qal::osdep {
namespace {

using test::Narrow;

uint32_t IPv4(const char* text) { return IPAddress::parse(text).toIPv4(); }

// A hand-made resolver result: entries link in the order given.
struct FakeResult {
  // Entries point into this object's own array of four, so a filled FakeResult must not be copied
  // or moved, and has to outlive the use of first().
  void add(const char* address, const char* canonical = nullptr) {
    Entry& entry = entries[count++];
    entry.info = {};
    entry.info.ai_canonname = const_cast<char*>(canonical);
    if (std::strchr(address, ':') != nullptr) {
      entry.info.ai_family = AF_INET6;
      entry.v6 = {};
      entry.v6.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address, &entry.v6.sin6_addr);
      entry.info.ai_addr = reinterpret_cast<sockaddr*>(&entry.v6);
      entry.info.ai_addrlen = sizeof entry.v6;
    } else {
      entry.info.ai_family = AF_INET;
      entry.v4 = {};
      entry.v4.sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &entry.v4.sin_addr);
      entry.info.ai_addr = reinterpret_cast<sockaddr*>(&entry.v4);
      entry.info.ai_addrlen = sizeof entry.v4;
    }
    // The new entry is at count - 1, so its predecessor at count - 2 gets the link. Its own
    // ai_next was zeroed above and ends the list.
    if (count > 1) entries[count - 2].info.ai_next = &entry.info;
  }
  const addrinfo* first() const { return count != 0 ? &entries[0].info : nullptr; }

  struct Entry {
    addrinfo info;
    sockaddr_in v4;
    sockaddr_in6 v6;
  };
  Entry entries[4];
  int count = 0;
};

struct HostentDeleter {
  void operator()(struct ::hostent* record) const { FreeHostent(record); }
};
using Record = std::unique_ptr<struct ::hostent, HostentDeleter>;

TEST(AddressList, ResolvesNumericNamesAndRefusesOthers) {
  AddressList v4("127.0.0.1", 0);
  EXPECT_EQ(v4.firstIPv4(), IPv4("127.0.0.1"));
  EXPECT_EQ(Narrow(v4.preferredAddress().toString()), "127.0.0.1");
  Vector<uint32_t> ipv4;
  v4.getIPv4Addresses(ipv4);
  ASSERT_EQ(ipv4.size(), 1u);

  AddressList v6(String(L"::1"), 0);
  EXPECT_EQ(v6.firstIPv4(), kNoIPv4Address);
  EXPECT_EQ(Narrow(v6.preferredAddress().toString()), "::1");
  EXPECT_EQ(v6.hostent()->h_addr_list[0], nullptr) << "no IPv4 address in the record";

  EXPECT_THROW(AddressList("::1", AddressList::kIPv4Only), NotResolvedException);
  EXPECT_THROW(AddressList("", 0), NotResolvedException);
  try {
    AddressList("", 0);
  } catch (const NotResolvedException& e) {
    EXPECT_STREQ(e.what(), "Not able to resolve the network name or address");
    EXPECT_EQ(e.code(), -1);
  }
}

TEST(AddressList, HostRecordsFromResults) {
  FakeResult mixed;
  mixed.add("2001:db8::1", "first.example");
  mixed.add("192.0.2.1");
  mixed.add("192.0.2.2", "alias.example");
  Record record(MakeHostent(mixed.first()));
  EXPECT_STREQ(record->h_name, "first.example");
  // The second entry has no canonical name and adds no alias, so the third one's name is at index
  // 0.
  ASSERT_NE(record->h_aliases[0], nullptr);
  EXPECT_STREQ(record->h_aliases[0], "alias.example");
  EXPECT_EQ(record->h_aliases[1], nullptr);
  uint32_t address = 0;
  std::memcpy(&address, record->h_addr_list[1], 4);
  EXPECT_EQ(address, IPv4("192.0.2.2"));
  EXPECT_EQ(record->h_addr_list[2], nullptr);

  Record copy(CopyHostent(record.get()));
  // Reading the copy after its source is freed checks that it shares no storage with it.
  record.reset();
  EXPECT_STREQ(copy->h_name, "first.example");
  std::memcpy(&address, copy->h_addr_list[0], 4);
  EXPECT_EQ(address, IPv4("192.0.2.1"));

  FakeResult onlyIPv6;
  onlyIPv6.add("2001:db8::1", "six.example");
  Record empty(MakeHostent(onlyIPv6.first()));
  // Without an IPv4 entry the record is empty but present: even the canonical name six.example is
  // dropped, and both lists are just their null terminator.
  EXPECT_STREQ(empty->h_name, "");
  EXPECT_EQ(empty->h_aliases[0], nullptr);
  EXPECT_EQ(empty->h_addr_list[0], nullptr);

  Record single(MakeHostentFromAddress("box", IPv4("10.1.2.3")));
  EXPECT_STREQ(single->h_name, "box");
  EXPECT_EQ(single->h_aliases[0], nullptr);
  std::memcpy(&address, single->h_addr_list[0], 4);
  EXPECT_EQ(address, IPv4("10.1.2.3"));
  EXPECT_EQ(single->h_addr_list[1], nullptr);
}

TEST(AddressList, LocalHostNameIsNeverEmpty) { EXPECT_FALSE(GetLocalHostName(true).empty()); }

}  // namespace
}  // namespace zk::qal::osdep
