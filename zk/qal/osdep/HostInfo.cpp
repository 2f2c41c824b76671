/*
 * Answers whether names and addresses belong to this machine from cached state behind one
 * recursive lock. Construction reads the time-out and, for a local instance, resolves the host
 * name and seeds names and addresses; later queries go through refreshAdapters, which replaces the
 * address cache once it is too old. addresses_ and hardwareAddresses_ are parallel lists: entry i
 * of one belongs to entry i of the other, so both must change together. Methods that hold the lock
 * call others that take it again, which is why it has to be recursive.
 */
#include "zk/qal/osdep/HostInfo.h"

#include <strings.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include "zk/qal/osdep/AddressList.h"
#include "zk/qal/osdep/Clock.h"
#include "zk/qal/osdep/IniFile.h"
#include "zk/qal/osdep/InterfaceSource.h"
#include "zk/qal/osdep/RecursiveMutex.h"
#include "zk/qal/osdep/SocketInit.h"

namespace zk::qal::osdep {

namespace {

const char kConfigPath[] = "/etc/torvane/pellux.ini";
const char kConfigSection[] = "Shared";
const char kTimeoutKey[] = "LocalAdapterCacheTimeoutSeconds";
const wchar_t kNoHardware[] = L"00:00:00:00:00:00";
constexpr uint32_t kNotLocalLimit = 50;

// The singleton is destroyed before the lock that guards it.
struct Globals {
  // Declaration order matters: members are destroyed in reverse, and the HostInfo destructor still
  // takes this lock.
  RecursiveMutex lock;
  std::unique_ptr<HostInfo> instance;
};

Globals& GetGlobals() {
  static Globals globals;
  return globals;
}

RecursiveMutex& HostLock() { return GetGlobals().lock; }

bool SameText(const String& a, const String& b) { return a.compareNoCase(b) == 0; }
bool SameText(const String& a, const wchar_t* b) { return a.compareNoCase(String(b)) == 0; }

template <class List>
bool HoldsName(const List& list, const String& name) {
  for (const String& held : list) {
    if (SameText(held, name)) return true;
  }
  return false;
}

struct NoCaseLess {
  bool operator()(const ANSIString& a, const ANSIString& b) const { return ::strcasecmp(a.c_str(), b.c_str()) < 0; }
};

struct Adapter {
  Vector<IPAddress> addresses;
  // An adapter that gets no hardware record keeps this text and is dropped by the scan.
  String hardware = String(kNoHardware);
};

// The run of cache entries of one hardware text: [first, end).
template <class Visit>
void ForAdapter(const StringVector& hardware, const String& wanted, Visit visit) {
  // For cached texts A, A, B and wanted A, visit gets 0 and 1 and the loop ends at B. A visitor
  // returns false to stop earlier, and an unknown text leads to no call.
  uint32_t i = 0;
  while (i < hardware.size() && !SameText(hardware[i], wanted)) ++i;
  for (; i < hardware.size() && SameText(hardware[i], wanted); ++i) {
    if (!visit(i)) return;
  }
}

}  // namespace

HostInfo::HostInfo(bool isLocal) : HostInfo(isLocal, SystemInterfaces()) {}

HostInfo::HostInfo(bool isLocal, InterfaceSource& interfaces) : isLocal_(isLocal), interfaces_(interfaces) {
  std::lock_guard<RecursiveMutex> hold(HostLock());
  configure();
}

HostInfo::~HostInfo() {
  std::lock_guard<RecursiveMutex> hold(HostLock());
  clear();
  socketInit_.reset();
}

void HostInfo::reload() {
  std::lock_guard<RecursiveMutex> hold(HostLock());
  clear();
  configure();
}

void HostInfo::clear() {
  std::lock_guard<RecursiveMutex> hold(HostLock());
  addressList_.reset();
  FreeHostent(fallbackHostent_);
  fallbackHostent_ = nullptr;
  addresses_.clear();
  hardwareAddresses_.clear();
  names_.clear();
  notLocalNames_.clear();
  // Smallest marks the cache as not filled, so the next refresh of a local instance scans whatever
  // the time-out.
  cacheTime_ = AbsTime::Smallest;
}

void HostInfo::configure() {
  const IniFile settings(kConfigPath, kConfigSection);
  int32_t seconds = 0;
  // When getInt returns false the present time-out stays, 10 seconds at first.
  if (settings.getInt(kConfigSection, kTimeoutKey, seconds)) cacheTimeout_ = AbsTime(static_cast<uint32_t>(seconds));
  if (!isLocal_) return;
  socketInit_ = std::make_unique<SocketInit>();
  lookUpHostName(GetLocalHostName(false), IPAddress::Loopback());
  addLocalNames();
}

void HostInfo::lookUpHostName(const String& name, const IPAddress& fallback) {
  // getHostent prefers addressList_, so it must be null when the lookup below fails and the
  // fallback record is to be used.
  addressList_.reset();
  try {
    addressList_ = std::make_unique<AddressList>(name, AddressList::kCanonicalNames);
  } catch (const NotResolvedException&) {
    FreeHostent(fallbackHostent_);
    fallbackHostent_ = MakeHostentFromAddress(ANSIString(name).c_str(), fallback.toIPv4());
    return;
  }
  Vector<IPAddress> found;
  addressList_->getAddresses(found);
  for (const IPAddress& address : found) {
    if (address.family() == IPAddress::kNone || address.isUnspecified() || address.isLoopback()) continue;
    if (holdsAddress(address)) continue;
    addresses_.push_back(address);
    // These addresses serve until the first successful scan replaces them. Their adapter is not
    // known here, so the no-hardware text fills the slot and keeps both lists equally long.
    hardwareAddresses_.push_back(String(kNoHardware));
  }
  for (const String& canonical : addressList_->canonicalNames()) addName(canonical);
}

void HostInfo::addLocalNames() {
  addName(String(L"localhost"));
  char name[256];
  if (::gethostname(name, sizeof name) == 0) {
    // gethostname may leave a truncated name without its null.
    name[sizeof name - 1] = '\0';
    addName(String(name));
  }
}

void HostInfo::addName(const String& name) {
  if (!HoldsName(names_, name)) names_.push_back(name);
}

bool HostInfo::holdsAddress(const IPAddress& address) const {
  for (const IPAddress& held : addresses_) {
    if (held == address) return true;
  }
  return false;
}

void HostInfo::refreshAdapters() {
  if (!isLocal_) return;
  const AbsTime now = CurrentAbsTime();
  if (cacheTime_ != AbsTime::Smallest) {
    // A clock set back by more than the time-out also calls for a scan.
    const AbsTime age = now >= cacheTime_ ? now - cacheTime_ : cacheTime_ - now;
    // With a time-out of 10 and a scan at 100, a call at 110 still uses the cache and one at 111
    // scans.
    if (age <= cacheTimeout_) return;
  }

  std::vector<InterfaceRecord> records;
  // A failed listing keeps the old cache and its time, so the next query tries again.
  if (!interfaces_.list(records)) return;
  // Hardware and IP addresses of one interface come as separate records, so they are joined by
  // name, ignoring case, whatever their order. Walking the map then puts each adapter's entries
  // side by side, which ForAdapter relies on.
  std::map<ANSIString, Adapter, NoCaseLess> adapters;
  for (InterfaceRecord& record : records) {
    Adapter& adapter = adapters[record.name];
    if (record.isHardware) {
      adapter.hardware = record.hardware;
    } else {
      adapter.addresses.push_back(record.address);
    }
  }

  Vector<IPAddress> addresses;
  StringVector hardware;
  addresses.reserve(addresses_.size());
  hardware.reserve(hardwareAddresses_.size());
  for (const auto& [name, adapter] : adapters) {
    if (SameText(adapter.hardware, kNoHardware)) continue;
    if (adapter.addresses.empty()) {
      // The empty address stands in as a partner so that the hardware text is still listed;
      // lookups by adapter or family skip it.
      addresses.push_back(IPAddress());
      hardware.push_back(adapter.hardware);
    }
    for (const IPAddress& address : adapter.addresses) {
      addresses.push_back(address);
      hardware.push_back(adapter.hardware);
    }
  }
  // Loopback goes last so that getFirstAddress meets adapter addresses before it.
  addresses.push_back(IPAddress::Loopback());
  hardware.push_back(String(kNoHardware));
  addresses.push_back(IPAddress::IPv6Loopback());
  hardware.push_back(String(kNoHardware));
  addresses_ = std::move(addresses);
  hardwareAddresses_ = std::move(hardware);
  cacheTime_ = now;
}

StringVector HostInfo::getHostNames() const {
  std::lock_guard<RecursiveMutex> hold(HostLock());
  return names_;
}

// Looks among the names known to be local, then among those known not to be, and only then
// resolves. A positive answer stays until clear(), a negative one until clear() or until newer
// ones push it out. A non-local instance never resolves and compares names only.
bool HostInfo::isLocalHostName(const String& name) {
  std::lock_guard<RecursiveMutex> hold(HostLock());
  if (HoldsName(names_, name)) return true;
  if (HoldsName(notLocalNames_, name)) return false;
  if (isLocal_) {
    try {
      const AddressList resolved(name, 0);
      Vector<IPAddress> found;
      resolved.getAddresses(found);
      for (const IPAddress& address : found) {
        if (isLocalAddress(address)) {
          names_.push_back(name);
          return true;
        }
      }
    } catch (const NotResolvedException&) {
      // Unresolvable names count as not local.
    }
  }
  // The oldest goes first: with 50 names held, the next one evicts the one stored longest ago.
  if (notLocalNames_.size() >= kNotLocalLimit) notLocalNames_.pop_front();
  notLocalNames_.push_back(name);
  return false;
}

bool HostInfo::isLocalAddress(const IPAddress& address) {
  if (address.isLoopback()) return true;
  std::lock_guard<RecursiveMutex> hold(HostLock());
  refreshAdapters();
  return holdsAddress(address);
}

bool HostInfo::isLocalAddress(uint32_t ipv4) {
  // The value already lies in memory in network order, so its four bytes are taken as they are.
  return isLocalAddress(IPAddress::fromBytes(reinterpret_cast<const uint8_t*>(&ipv4), 4, IPAddress::kIPv4));
}

StringVector HostInfo::getHardwareAddresses() {
  std::lock_guard<RecursiveMutex> hold(HostLock());
  refreshAdapters();
  StringVector result;
  for (const String& hardware : hardwareAddresses_) {
    // An adapter with three addresses has three entries with the same text, hence the check
    // against result.
    if (!SameText(hardware, kNoHardware) && !HoldsName(result, hardware)) result.push_back(hardware);
  }
  return result;
}

Vector<IPAddress> HostInfo::getLocalAddresses() {
  std::lock_guard<RecursiveMutex> hold(HostLock());
  refreshAdapters();
  Vector<IPAddress> result;
  for (const IPAddress& address : addresses_) {
    bool seen = false;
    for (const IPAddress& held : result) seen = seen || held == address;
    if (!seen) result.push_back(address);
  }
  return result;
}

Vector<uint32_t> HostInfo::getLocalIPv4Addresses() {
  std::lock_guard<RecursiveMutex> hold(HostLock());
  Vector<uint32_t> result;
  // getLocalAddresses has already refreshed the cache and removed duplicates; the family test
  // drops the empty address, on which toIPv4 would throw.
  for (const IPAddress& address : getLocalAddresses()) {
    if (address.family() == IPAddress::kIPv4) result.push_back(address.toIPv4());
  }
  return result;
}

Vector<IPAddress> HostInfo::getAdapterAddresses(const String& hardware) {
  std::lock_guard<RecursiveMutex> hold(HostLock());
  refreshAdapters();
  Vector<IPAddress> result;
  for (uint32_t i = 0; i < addresses_.size(); ++i) {
    if (SameText(hardwareAddresses_[i], hardware) && addresses_[i].family() != IPAddress::kNone)
      result.push_back(addresses_[i]);
  }
  return result;
}

IPAddress HostInfo::getAdapterAddress(const String& hardware, uint8_t family) {
  std::lock_guard<RecursiveMutex> hold(HostLock());
  refreshAdapters();
  IPAddress result;
  ForAdapter(hardwareAddresses_, hardware, [&](uint32_t i) {
    const IPAddress& address = addresses_[i];
    if (address.family() == IPAddress::kNone || (family != IPAddress::kNone && address.family() != family))
      return true;
    // Returning false ends the walk at the first address that fits.
    result = address;
    return false;
  });
  return result;
}

uint32_t HostInfo::countAdapterIPv4Addresses(const String& hardware) {
  std::lock_guard<RecursiveMutex> hold(HostLock());
  refreshAdapters();
  uint32_t count = 0;
  for (uint32_t i = 0; i < addresses_.size(); ++i) {
    if (SameText(hardwareAddresses_[i], hardware) && addresses_[i].family() == IPAddress::kIPv4) ++count;
  }
  return count;
}

uint32_t HostInfo::getAdapterIPv4Address(const String& hardware, uint32_t n) {
  std::lock_guard<RecursiveMutex> hold(HostLock());
  refreshAdapters();
  uint32_t result = kNoIPv4Address;
  ForAdapter(hardwareAddresses_, hardware, [&](uint32_t i) {
    if (addresses_[i].family() != IPAddress::kIPv4) return true;
    // n counts down over IPv4 entries only: with n = 1 the first is passed over and the second
    // taken.
    if (n-- != 0) return true;
    result = addresses_[i].toIPv4();
    return false;
  });
  return result;
}

IPAddress HostInfo::getFirstAddress(uint8_t family) {
  std::lock_guard<RecursiveMutex> hold(HostLock());
  refreshAdapters();
  for (const IPAddress& address : addresses_) {
    if (address.family() == IPAddress::kNone) continue;
    if (family == IPAddress::kNone || address.family() == family) return address;
  }
  // A scanned cache holds both loopback addresses, so this mainly serves an instance without a
  // successful scan, such as a non-local one.
  return family == IPAddress::kIPv6 ? IPAddress::IPv6Loopback() : IPAddress::Loopback();
}

// toIPv4 cannot throw here, because for kIPv4 both the search and the fallback yield an IPv4
// address.
uint32_t HostInfo::getFirstIPv4Address() { return getFirstAddress(IPAddress::kIPv4).toIPv4(); }

const struct ::hostent* HostInfo::getHostent() {
  std::lock_guard<RecursiveMutex> hold(HostLock());
  if (addressList_ != nullptr) return addressList_->hostent();
  return fallbackHostent_;
}

HostInfo* GetLocalHostInfo(bool isLocal) {
  Globals& globals = GetGlobals();
  std::lock_guard<RecursiveMutex> hold(globals.lock);
  // The constructor takes the same lock again on this thread. The flag counts only on the call
  // that creates the instance; later calls get that object whatever they pass.
  if (globals.instance == nullptr) globals.instance = std::make_unique<HostInfo>(isLocal);
  return globals.instance.get();
}

}  // namespace zk::qal::osdep
