/*
 * Resolves a name through getaddrinfo and offers the result as addresses, names or a hostent
 * record. The constructors run resolve, which fills list_; the accessors walk that list, and the
 * destructor frees it. hostent() builds its record from the list at the first call and keeps it.
 * The hostent functions hold to one layout, with each text, address and pointer list in its own
 * malloc block, which lets FreeHostent release a record even when it is only partly built.
 */
#include "zk/qal/osdep/AddressList.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace zk::qal::osdep {

namespace {

// Each piece of a record is its own allocation, so that FreeHostent can
// release records of every origin the same way.
char* CopyText(const char* text) {
  char* copy = ::strdup(text != nullptr ? text : "");
  if (copy == nullptr) throw std::bad_alloc();
  return copy;
}

char** NewList(size_t count) {
  // calloc with one slot more leaves a null terminator behind the entries, also while the list is
  // only partly filled.
  auto** list = static_cast<char**>(std::calloc(count + 1, sizeof(char*)));
  if (list == nullptr) throw std::bad_alloc();
  return list;
}

struct ::hostent* NewRecord() {
  // Zeroed, so that FreeHostent can run on a record whose pieces are not all there yet.
  auto* record = static_cast<struct ::hostent*>(std::calloc(1, sizeof(struct ::hostent)));
  if (record == nullptr) throw std::bad_alloc();
  return record;
}

// Frees the record when a later allocation throws.
class RecordGuard {
 public:
  explicit RecordGuard(struct ::hostent* record) : record_(record) {}
  RecordGuard(const RecordGuard&) = delete;
  RecordGuard& operator=(const RecordGuard&) = delete;
  ~RecordGuard() { FreeHostent(record_); }
  struct ::hostent* release() {
    struct ::hostent* record = record_;
    record_ = nullptr;
    return record;
  }

 private:
  struct ::hostent* record_;
};

// `at` must be below the count given to NewList, and slots must be filled from 0 up, because
// FreeHostent stops at the first null.
void AddAddress(struct ::hostent& record, size_t at, const void* bytes, size_t length) {
  void* copy = std::malloc(length);
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, bytes, length);
  record.h_addr_list[at] = static_cast<char*>(copy);
}

// A rejection by fromSockaddr becomes false, so that one unusable entry does not end the caller's
// walk over the list.
bool ToIPAddress(const struct addrinfo& entry, IPAddress& address) {
  if (entry.ai_addr == nullptr) return false;
  try {
    address = IPAddress::fromSockaddr(entry.ai_addr, static_cast<uint32_t>(entry.ai_addrlen));
    return true;
  } catch (const exception::Exception&) {
    return false;
  }
}

// Call only after IsIPv4 has accepted the entry. The value stays in network byte order.
uint32_t IPv4Of(const struct addrinfo& entry) {
  return reinterpret_cast<const sockaddr_in*>(entry.ai_addr)->sin_addr.s_addr;
}

bool IsIPv4(const struct addrinfo& entry) {
  return entry.ai_family == AF_INET && entry.ai_addr != nullptr && entry.ai_addrlen >= sizeof(sockaddr_in);
}

}  // namespace

const char* NotResolvedException::what() const noexcept {
  return "Not able to resolve the network name or address";
}

AddressList::AddressList(const String& name, uint32_t flags) {
  const ANSIString narrow(name);
  resolve(narrow.c_str(), flags);
}

AddressList::AddressList(const char* name, uint32_t flags) { resolve(name, flags); }

AddressList::~AddressList() {
  FreeHostent(hostent_);
  if (list_ != nullptr) ::freeaddrinfo(list_);
}

void AddressList::resolve(const char* name, uint32_t flags) {
  flags_ = flags;
  struct addrinfo hints {};
  hints.ai_family = (flags & kIPv4Only) ? AF_INET : AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = (flags & kCanonicalNames) ? AI_CANONNAME : 0;
  if (::getaddrinfo(name, nullptr, &hints, &list_) != 0) {
    list_ = nullptr;
    ZK_QAL_THROW(NotResolvedException);
  }
}

IPAddress AddressList::preferredAddress() const {
  IPAddress firstIPv6;
  for (const addrinfo* entry = list_; entry != nullptr; entry = entry->ai_next) {
    IPAddress address;
    if (!ToIPAddress(*entry, address)) continue;
    if (address.family() == IPAddress::kIPv4) return address;
    // Only the first IPv6 address is remembered, and the walk goes on because a later IPv4 address
    // still wins. With neither, the default-constructed address is returned.
    if (address.family() == IPAddress::kIPv6 && firstIPv6.family() == IPAddress::kNone) firstIPv6 = address;
  }
  return firstIPv6;
}

void AddressList::getAddresses(Vector<IPAddress>& addresses) const {
  addresses.clear();
  for (const addrinfo* entry = list_; entry != nullptr; entry = entry->ai_next) {
    IPAddress address;
    if (ToIPAddress(*entry, address)) addresses.push_back(address);
  }
}

void AddressList::getIPv4Addresses(Vector<uint32_t>& addresses) const {
  addresses.clear();
  for (const addrinfo* entry = list_; entry != nullptr; entry = entry->ai_next) {
    if (IsIPv4(*entry)) addresses.push_back(IPv4Of(*entry));
  }
}

uint32_t AddressList::firstIPv4() const {
  for (const addrinfo* entry = list_; entry != nullptr; entry = entry->ai_next) {
    if (IsIPv4(*entry)) return IPv4Of(*entry);
  }
  return kNoIPv4Address;
}

StringVector AddressList::canonicalNames() const {
  StringVector names;
  for (const addrinfo* entry = list_; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_canonname != nullptr) names.push_back(String(entry->ai_canonname));
  }
  return names;
}

const struct ::hostent* AddressList::hostent() {
  // The record belongs to this object and is freed in the destructor, so callers must neither free
  // it nor keep it longer; CopyHostent gives them one of their own.
  if (hostent_ == nullptr) hostent_ = MakeHostent(list_);
  return hostent_;
}

struct ::hostent* MakeHostent(const struct addrinfo* list) {
  // The first pass counts so that the lists can be sized; the second must apply the same tests to
  // stay within them.
  size_t addresses = 0;
  size_t names = 0;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (IsIPv4(*entry)) ++addresses;
    if (entry->ai_canonname != nullptr) ++names;
  }
  struct ::hostent& record = *NewRecord();
  RecordGuard guard(&record);
  record.h_addrtype = AF_INET;
  record.h_length = 4;
  record.h_addr_list = NewList(addresses);
  // The first name goes to h_name, so three names need two alias slots. Without an IPv4 address
  // the function returns before any alias is stored.
  record.h_aliases = NewList(addresses != 0 && names > 1 ? names - 1 : 0);
  record.h_name = CopyText(nullptr);
  if (addresses == 0) return guard.release();

  size_t at = 0;
  size_t alias = 0;
  bool named = false;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (IsIPv4(*entry)) {
      const uint32_t address = IPv4Of(*entry);
      AddAddress(record, at++, &address, sizeof address);
    }
    if (entry->ai_canonname == nullptr) continue;
    if (!named) {
      // Copied before the old text is freed: if CopyText throws, h_name still points to a live
      // block, which the guard then frees once.
      char* name = CopyText(entry->ai_canonname);
      std::free(record.h_name);
      record.h_name = name;
      named = true;
    } else {
      record.h_aliases[alias++] = CopyText(entry->ai_canonname);
    }
  }
  return guard.release();
}

struct ::hostent* MakeHostentFromAddress(const char* name, uint32_t address) {
  struct ::hostent& record = *NewRecord();
  RecordGuard guard(&record);
  record.h_addrtype = AF_INET;
  record.h_length = 4;
  record.h_name = CopyText(name);
  record.h_aliases = NewList(0);
  record.h_addr_list = NewList(1);
  // The four bytes are stored as they lie in memory, so `address` must already be in network byte
  // order.
  AddAddress(record, 0, &address, sizeof address);
  return guard.release();
}

struct ::hostent* CopyHostent(const struct ::hostent* source) {
  if (source == nullptr) return nullptr;
  // A null list in the source counts as empty; the copy still gets a list holding just the
  // terminator.
  size_t aliases = 0;
  size_t addresses = 0;
  while (source->h_aliases != nullptr && source->h_aliases[aliases] != nullptr) ++aliases;
  while (source->h_addr_list != nullptr && source->h_addr_list[addresses] != nullptr) ++addresses;
  struct ::hostent& record = *NewRecord();
  RecordGuard guard(&record);
  record.h_addrtype = source->h_addrtype;
  record.h_length = source->h_length;
  record.h_name = CopyText(source->h_name);
  record.h_aliases = NewList(aliases);
  record.h_addr_list = NewList(addresses);
  for (size_t i = 0; i < aliases; ++i) record.h_aliases[i] = CopyText(source->h_aliases[i]);
  for (size_t i = 0; i < addresses; ++i)
    AddAddress(record, i, source->h_addr_list[i], static_cast<size_t>(source->h_length));
  return guard.release();
}

// Takes only records built of separate malloc blocks. One from gethostbyname lies in storage of
// the C library and must go through CopyHostent first.
void FreeHostent(struct ::hostent* record) {
  if (record == nullptr) return;
  std::free(record->h_name);
  for (char** p = record->h_aliases; p != nullptr && *p != nullptr; ++p) std::free(*p);
  std::free(record->h_aliases);
  for (char** p = record->h_addr_list; p != nullptr && *p != nullptr; ++p) std::free(*p);
  std::free(record->h_addr_list);
  std::free(record);
}

String GetLocalHostName(bool) {
  char name[256];
  if (::gethostname(name, sizeof name) != 0) return String(L"localhost");
  name[sizeof name - 1] = '\0';  // a truncated name need not be terminated
  return String(name);
}

}  // namespace zk::qal::osdep
