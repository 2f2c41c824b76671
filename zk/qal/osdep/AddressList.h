#pragma once
// Name resolution: AddressList holds one getaddrinfo result; the hostent
// helpers build classic host records from such results. Records made here are
// owned by the caller (or by the AddressList that made them) and freed with
// FreeHostent.
#include <netdb.h>

#include <cstdint>

#include "zk/qal/Exception.h"
#include "zk/qal/Noncopyable.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/IPAddress.h"

namespace zk::qal::osdep {

// The name or address cannot be resolved. Code: the base exception's.
class NotResolvedException : public exception::Exception {
 public:
  const char* what() const noexcept override;
};

// The answer "no IPv4 address" of the 32-bit lookups.
inline constexpr uint32_t kNoIPv4Address = 0xFFFFFFFF;

class AddressList : public Noncopyable {
 public:
  // Flags; other bits have no effect.
  static constexpr uint32_t kIPv4Only = 0x2;        // AF_INET instead of any family
  static constexpr uint32_t kCanonicalNames = 0x4;  // ask for canonical names

  // Resolves the name for TCP streams; NotResolvedException when the
  // resolver refuses it.
  AddressList(const String& name, uint32_t flags);
  AddressList(const char* name, uint32_t flags);
  ~AddressList();

  // The first IPv4 address, else the first IPv6 one, else the empty address.
  IPAddress preferredAddress() const;
  // Replace the vector's contents with the addresses in result order; entries
  // that do not convert are skipped.
  void getAddresses(Vector<IPAddress>& addresses) const;
  void getIPv4Addresses(Vector<uint32_t>& addresses) const;  // network byte order
  // The first IPv4 address (network byte order), or kNoIPv4Address.
  uint32_t firstIPv4() const;
  // The canonical names of the entries that carry one, in result order.
  StringVector canonicalNames() const;
  // Built from the result on first request; owned by this list.
  const struct ::hostent* hostent();

 private:
  void resolve(const char* name, uint32_t flags);

  uint32_t flags_ = 0;
  struct addrinfo* list_ = nullptr;
  struct ::hostent* hostent_ = nullptr;
};

// A record holding the 4-byte address of every AF_INET entry, named by the
// first canonical name (empty when none) with the further ones as aliases; a
// list without an AF_INET entry gives an empty name and empty lists.
struct ::hostent* MakeHostent(const struct addrinfo* list);
// A record with that name, no alias and one IPv4 address (network byte order).
struct ::hostent* MakeHostentFromAddress(const char* name, uint32_t address);
// A deep copy, keeping the source's address type and length.
struct ::hostent* CopyHostent(const struct ::hostent* source);
// Frees a record made by the three functions above; accepts null.
void FreeHostent(struct ::hostent* record);

// This machine's host name, "localhost" when the system cannot tell. The flag
// changes nothing.
String GetLocalHostName(bool qualified = false);

}  // namespace zk::qal::osdep
