#pragma once
// zk::qal::osdep::HostInfo: whether a name or an address denotes this machine,
// and which adapters, hardware addresses and IP addresses it has.
//
// For the local machine it keeps the names that denote it (no two equal
// ignoring case; they only grow until clear()), a cache of (hardware text, IP
// address) pairs rebuilt from the interface list when older than the time-out
// (10 s, or "LocalAdapterCacheTimeoutSeconds" of section "Shared" in
// "/etc/torvane/pellux.ini"), and at most 50 names found not to denote it.
// The cache ends with ("00:00:00:00:00:00", 127.0.0.1) and
// ("00:00:00:00:00:00", ::1) after every scan; adapters without a hardware
// address are left out.
//
// Thread safety: every operation of every instance runs under one
// process-wide recursive lock, name resolution and adapter scans included.
// Lists are handed out as copies.
#include <netdb.h>

#include <cstdint>
#include <deque>
#include <memory>

#include "zk/qal/AbsTime.h"
#include "zk/qal/Noncopyable.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/IPAddress.h"

namespace zk::qal::osdep {

class AddressList;
class InterfaceSource;
class SocketInit;

class HostInfo : public Noncopyable {
 public:
  // Only a local instance resolves names and scans adapters. `interfaces`
  // must outlive the object.
  explicit HostInfo(bool isLocal);
  HostInfo(bool isLocal, InterfaceSource& interfaces);
  virtual ~HostInfo();

  // Forgets names, cache and host records, then configures again.
  void reload();
  void clear();

  StringVector getHostNames() const;
  bool isLocalHostName(const String& name);
  // Loopback addresses answer true without a scan.
  bool isLocalAddress(const IPAddress& address);
  bool isLocalAddress(uint32_t ipv4);  // network byte order

  // These refresh the cache first when it is older than the time-out.
  StringVector getHardwareAddresses();       // distinct, ignoring case
  Vector<IPAddress> getLocalAddresses();     // distinct; the empty one for an adapter without address
  Vector<uint32_t> getLocalIPv4Addresses();  // distinct, network byte order
  Vector<IPAddress> getAdapterAddresses(const String& hardware);
  // The first address of that adapter and family (IPAddress family codes, 0 =
  // any); the empty address when none.
  IPAddress getAdapterAddress(const String& hardware, uint8_t family);
  uint32_t countAdapterIPv4Addresses(const String& hardware);
  // The n-th (from 0) IPv4 address of the adapter, or kNoIPv4Address.
  uint32_t getAdapterIPv4Address(const String& hardware, uint32_t n);
  // The first cached address of the family; when none, ::1 for IPv6 and
  // 127.0.0.1 otherwise.
  IPAddress getFirstAddress(uint8_t family);
  uint32_t getFirstIPv4Address();

  // The record of this machine's resolved name, or the fallback made when it
  // did not resolve; null when neither exists. Owned by this object until
  // reload(), clear() or destruction.
  const struct ::hostent* getHostent();

 private:
  void configure();
  void lookUpHostName(const String& name, const IPAddress& fallback);
  void addLocalNames();
  void addName(const String& name);
  void refreshAdapters();
  bool holdsAddress(const IPAddress& address) const;

  Vector<IPAddress> addresses_;
  StringVector hardwareAddresses_;
  StringVector names_;
  std::deque<String> notLocalNames_;
  std::unique_ptr<AddressList> addressList_;
  struct ::hostent* fallbackHostent_ = nullptr;
  bool isLocal_;
  std::unique_ptr<SocketInit> socketInit_;
  AbsTime cacheTime_ = AbsTime::Smallest;
  AbsTime cacheTimeout_ = AbsTime(10);
  InterfaceSource& interfaces_;
};

// The process-wide instance, made with the flag on first use.
HostInfo* GetLocalHostInfo(bool isLocal = true);

}  // namespace zk::qal::osdep
