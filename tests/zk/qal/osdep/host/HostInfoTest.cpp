// The adapter cache against a stand-in interface list and against the
// machine, the cache's time-out (read from the settings file in a private
// mount namespace), and the local-name questions.
#include "zk/qal/osdep/HostInfo.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/TestDir.h"
#include "tests/common/ChildProcess.h"
#include "tests/zk/qal/osdep/FileTestUtil.h"
#include "tests/zk/qal/osdep/host/SystemAdapters.h"
#include "zk/qal/osdep/AddressList.h"
#include "zk/qal/osdep/InterfaceSource.h"

namespace zk::qal::osdep {
namespace {

using test::Narrow;

std::vector<std::string> Texts(const StringVector& list) {
  std::vector<std::string> texts;
  for (const String& text : list) texts.push_back(Narrow(text));
  return texts;
}

std::vector<std::string> Texts(const Vector<IPAddress>& list) {
  std::vector<std::string> texts;
  for (const IPAddress& address : list) texts.push_back(Narrow(address.toString()));
  return texts;
}

// Stands in for the machine's interface list. HostInfo keeps using the object passed to it, so a
// test can change records or fail between calls, and the fake has to outlive the HostInfo, hence
// it is declared first.
class FakeInterfaces : public InterfaceSource {
 public:
  bool list(std::vector<InterfaceRecord>& out) override {
    // Counted before the failure check, so that refused scans show up in the count too.
    ++scans;
    if (fail) return false;
    out = records;
    return true;
  }
  // One interface is spread over several records that share a name, in whatever order the test
  // adds them; hardware() adds the record with the link-layer text.
  void address(const char* name, const char* text) {
    InterfaceRecord record;
    record.name = name;
    record.address = IPAddress::parse(text);
    records.push_back(record);
  }
  void hardware(const char* name, const wchar_t* text) {
    InterfaceRecord record;
    record.name = name;
    record.isHardware = true;
    record.hardware = text;
    records.push_back(record);
  }

  std::vector<InterfaceRecord> records;
  bool fail = false;
  int scans = 0;
};

bool HasSettingsFile() {
  struct stat info;
  return ::stat("/etc/torvane/pellux.ini", &info) == 0;
}

TEST(HostInfo, CacheOfOneEthernetAdapterAndLoopbacks) {
  FakeInterfaces fake;
  fake.hardware("lo", L"00:00:00:00:00:00");
  fake.address("lo", "127.0.0.1");
  fake.address("eth0", "192.0.2.7");
  fake.address("eth0", "2001:db8::7");
  fake.hardware("eth0", L"02:aa:bb:cc:dd:ee");
  HostInfo info(true, fake);
  EXPECT_EQ(Texts(info.getLocalAddresses()),
            (std::vector<std::string>{"192.0.2.7", "2001:db8::7", "127.0.0.1", "::1"}));
  EXPECT_EQ(Texts(info.getHardwareAddresses()), (std::vector<std::string>{"02:aa:bb:cc:dd:ee"}));
  EXPECT_EQ(Texts(info.getAdapterAddresses(L"02:AA:BB:CC:DD:EE")),
            (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));
  EXPECT_EQ(Narrow(info.getAdapterAddress(L"02:aa:bb:cc:dd:ee", IPAddress::kIPv6).toString()), "2001:db8::7");
  EXPECT_EQ(Narrow(info.getAdapterAddress(L"02:aa:bb:cc:dd:ee", IPAddress::kNone).toString()), "192.0.2.7");
  EXPECT_EQ(info.getAdapterAddress(L"0a:00:00:00:00:01", IPAddress::kNone).family(), IPAddress::kNone);
  EXPECT_EQ(info.countAdapterIPv4Addresses(L"02:aa:bb:cc:dd:ee"), 1u);
  EXPECT_EQ(info.getAdapterIPv4Address(L"02:aa:bb:cc:dd:ee", 0), IPAddress::parse("192.0.2.7").toIPv4());
  EXPECT_EQ(info.getAdapterIPv4Address(L"02:aa:bb:cc:dd:ee", 1), kNoIPv4Address);
  EXPECT_EQ(info.getLocalIPv4Addresses().size(), 2u);
  EXPECT_TRUE(info.isLocalAddress(IPAddress::parse("2001:db8::7")));
  EXPECT_FALSE(info.isLocalAddress(IPAddress::parse("192.0.2.8")));
  EXPECT_EQ(Narrow(info.getFirstAddress(IPAddress::kIPv6).toString()), "2001:db8::7");
  EXPECT_EQ(fake.scans, 1) << "all within the time-out";
}

TEST(HostInfo, AdaptersWithoutHardwareOrAddressAndRepeatedHardware) {
  FakeInterfaces fake;
  fake.hardware("tun0", L"00:00:00:00:00:00");  // no hardware address: left out
  fake.address("tun0", "198.51.100.1");
  fake.address("vpn", "198.51.100.2");  // hardware never read: left out
  fake.hardware("B", L"0A:00:00:00:00:01");
  fake.address("B", "192.0.2.2");
  fake.hardware("a", L"0a:00:00:00:00:01");  // same adapter text in the other case
  fake.hardware("br", L"0c:00:00:00:00:02");  // no address: the empty one
  HostInfo info(true, fake);
  EXPECT_EQ(Texts(info.getHardwareAddresses()),
            (std::vector<std::string>{"0a:00:00:00:00:01", "0c:00:00:00:00:02"}));
  EXPECT_EQ(Texts(info.getLocalAddresses()), (std::vector<std::string>{"", "192.0.2.2", "127.0.0.1", "::1"}));
  EXPECT_FALSE(info.isLocalAddress(IPAddress::parse("198.51.100.1")));
  EXPECT_EQ(Narrow(info.getFirstAddress(IPAddress::kIPv6).toString()), "::1") << "no IPv6 adapter";
  EXPECT_EQ(info.getFirstIPv4Address(), IPAddress::parse("192.0.2.2").toIPv4());
}

TEST(HostInfo, LoopbackNeedsNoScanAndAFailedScanKeepsTheCache) {
  FakeInterfaces fake;
  fake.hardware("eth0", L"02:00:00:00:00:01");
  fake.address("eth0", "192.0.2.1");
  HostInfo info(true, fake);
  // The loopback answer comes from the address itself, so it must not cost a scan.
  EXPECT_TRUE(info.isLocalAddress(IPAddress::parse("127.0.0.5")));
  EXPECT_TRUE(info.isLocalAddress(IPAddress::IPv6Loopback()));
  EXPECT_EQ(fake.scans, 0);
  info.reload();  // forgets the cache, so the next question scans
  fake.fail = true;
  // Nothing was cached yet, so a failed scan leaves no adapters to match. Two failures count as
  // two scans, because a failure does not start the time-out.
  EXPECT_FALSE(info.isLocalAddress(IPAddress::parse("192.0.2.1")));
  EXPECT_FALSE(info.isLocalAddress(IPAddress::parse("192.0.2.1")));
  EXPECT_EQ(fake.scans, 2) << "a failed scan is tried again at the next call";
  fake.fail = false;
  EXPECT_TRUE(info.isLocalAddress(IPAddress::parse("192.0.2.1")));
}

TEST(HostInfo, DefaultTimeOutScansOnceForCallsTogether) {
  if (HasSettingsFile()) GTEST_SKIP() << "this machine has /etc/torvane/pellux.ini; its time-out applies";
  FakeInterfaces fake;
  HostInfo info(true, fake);
  EXPECT_EQ(fake.scans, 0);
  info.getLocalAddresses();
  info.getHardwareAddresses();
  info.getFirstAddress(IPAddress::kIPv4);
  EXPECT_EQ(fake.scans, 1);
}

// Builds the expected lists from getifaddrs with the cache's own rules: adapters without a
// hardware address are skipped, repeats are dropped, an adapter without addresses stands for one
// empty text, and the loopbacks come last.
TEST(HostInfo, AdapterListMatchesTheMachine) {
  const auto adapters = hosttest::ReadSystemAdapters();
  if (adapters.empty()) GTEST_SKIP() << "getifaddrs lists nothing here";
  std::vector<std::string> hardware;
  std::vector<std::string> addresses;
  // A linear search instead of a set, because the order of first appearance is compared too.
  auto addOnce = [](std::vector<std::string>& list, const std::string& text) {
    for (const std::string& held : list) {
      if (::strcasecmp(held.c_str(), text.c_str()) == 0) return;
    }
    list.push_back(text);
  };
  for (const auto& [name, adapter] : adapters) {
    if (adapter.hardware == "00:00:00:00:00:00") continue;
    addOnce(hardware, adapter.hardware);
    if (adapter.addresses.empty()) addOnce(addresses, "");
    for (const std::string& address : adapter.addresses) addOnce(addresses, address);
  }
  addOnce(addresses, "127.0.0.1");
  addOnce(addresses, "::1");
  HostInfo info(true);
  EXPECT_EQ(Texts(info.getHardwareAddresses()), hardware);
  EXPECT_EQ(Texts(info.getLocalAddresses()), addresses);
}

TEST(HostInfo, LocalNames) {
  // With no interface records, only loopback addresses can count as local.
  FakeInterfaces fake;
  HostInfo info(true, fake);
  const std::vector<std::string> names = Texts(info.getHostNames());
  ASSERT_GE(names.size(), 1u);
  bool hasLocalhost = false;
  for (const std::string& name : names) hasLocalhost = hasLocalhost || name == "localhost";
  EXPECT_TRUE(hasLocalhost);
  EXPECT_TRUE(info.isLocalHostName(L"LOCALHOST"));
  EXPECT_TRUE(info.isLocalHostName(GetLocalHostName(false)));
  EXPECT_FALSE(info.isLocalHostName(L""));  // never resolves
  EXPECT_FALSE(info.isLocalHostName(L"192.0.2.99"));
  EXPECT_TRUE(info.isLocalHostName(L"127.0.0.2")) << "resolves to a loopback address";
  // A name found local by resolving is appended to the known names, which is why the list is read
  // again here.
  const auto grown = Texts(info.getHostNames());
  EXPECT_EQ(grown.back(), "127.0.0.2");
  info.clear();
  EXPECT_TRUE(info.getHostNames().empty());
}

TEST(HostInfo, HostRecordOfTheOwnName) {
  HostInfo info(true);
  const struct ::hostent* record = info.getHostent();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->h_addrtype, AF_INET);
  EXPECT_EQ(record->h_length, 4);
  EXPECT_NE(record->h_addr_list, nullptr);
  HostInfo remote(false);
  EXPECT_EQ(remote.getHostent(), nullptr);
  EXPECT_TRUE(remote.getHostNames().empty());
  HostInfo* const local = GetLocalHostInfo(true);
  EXPECT_EQ(GetLocalHostInfo(false), local) << "the flag of later calls is ignored";
}

// --- The configured time-out, read from /etc in a private mount namespace.

std::string SkipNote() { return cfxtest::TestDir() + "/skip-reason"; }

// Gives this process its own view of /etc, with the settings file written
// into an overlay that lives in the test directory. False, with the reason
// left for the parent, when the system refuses.
bool PrivateSettingsFile(const std::string& content) {
  // Returns false so that a failing step can leave through one return statement, and leaves the
  // step and errno text in the file the parent reads.
  auto refuse = [](const char* step) {
    std::ofstream(SkipNote()) << step << ": " << std::strerror(errno);
    return false;
  };
  if (::unshare(CLONE_NEWNS) != 0) return refuse("unshare of the mount namespace");
  // A new mount namespace can still share mount events with its origin. Making the whole tree
  // private keeps the overlay on /etc from appearing in the rest of the system.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return refuse("private mounts");
  const std::string base = cfxtest::TestDir() + "/overlay";
  ::mkdir(base.c_str(), 0755);
  // An overlay needs its upper and work directories on one file system; this tmpfs holds both and
  // vanishes with the namespace.
  if (::mount("tmpfs", base.c_str(), "tmpfs", 0, "size=1m") != 0) return refuse("tmpfs for the overlay");
  ::mkdir((base + "/upper").c_str(), 0755);
  ::mkdir((base + "/work").c_str(), 0755);
  const std::string options = "lowerdir=/etc,upperdir=" + base + "/upper,workdir=" + base + "/work";
  if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return refuse("overlay on /etc");
  ::mkdir("/etc/torvane", 0755);
  // The temporary stream closes at the end of the statement, so the file is complete before
  // HostInfo reads it.
  std::ofstream("/etc/torvane/pellux.ini") << content;
  return true;
}

TEST(HostInfoChild, TimeOut) {
  const char* seconds = std::getenv("CFX_HOST_TIMEOUT");
  if (seconds == nullptr) GTEST_SKIP() << "runs only as a child of the host lookup tests";
  // A refusal ends the child without a failed check, so it exits with 0; the parent tells it from
  // success by the note.
  if (!PrivateSettingsFile(std::string("[Shared]\nLocalAdapterCacheTimeoutSeconds = ") + seconds + "\n")) return;
  FakeInterfaces fake;
  HostInfo info(true, fake);
  info.getLocalAddresses();
  // Two milliseconds are enough to pass a time-out of 0 and far too few to pass one of 1 second.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  info.getLocalAddresses();
  if (std::string(seconds) == "0") {
    EXPECT_EQ(fake.scans, 2) << "a time-out of 0 rescans once any time has passed";
    return;
  }
  EXPECT_EQ(fake.scans, 1);
  // Brings the age of the scan to at least 1302 ms, past the 1 second set.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  info.getLocalAddresses();
  EXPECT_EQ(fake.scans, 2) << "a call after the time-out scans again";
}

TEST(HostInfo, ConfiguredTimeOutFromTheSettingsFile) {
  // A child process per value, since the namespace change lasts for the life of the process, and
  // the old note is removed first so that it cannot be mistaken for a new one.
  for (const char* seconds : {"0", "1"}) {
    ::unlink(SkipNote().c_str());
    const pid_t child = test::StartSelf("HostInfoChild.TimeOut", {{"CFX_HOST_TIMEOUT", seconds}});
    EXPECT_EQ(test::WaitFor(child), 0) << "time-out " << seconds;
    std::ifstream note(SkipNote());
    std::string reason;
    // No note file means that the overlay worked; the skip also leaves out the remaining values.
    if (std::getline(note, reason)) GTEST_SKIP() << "no private mount namespace here: " << reason;
  }
}

}  // namespace
}  // namespace zk::qal::osdep
