#pragma once
// Who owns the client end of a TCP connection made on this machine, read from
// the kernel's tables of TCP sockets ("/proc/net/tcp", and "/proc/net/tcp6",
// where a client's IPv6 socket shows an IPv4 peer in its v4-mapped form): the
// way to ask where the kernel (or an emulator of it) has no socket
// diagnostics (cfxSocketOwner.h). It reads every row, so its cost grows with
// the sockets of the machine: only a thread that serves one connection asks it.
//
// Kept true: a user comes only from established rows whose four addresses and
// ports are exactly the connection's client end, all naming the same user. No
// row, rows naming different users, or a row in another state (time-wait rows
// print user 0, which would make anyone root) give no user: never a guess.
#include <netinet/in.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string_view>

// An address and port in the 16-byte IPv6 form; an IPv4 address is v4-mapped,
// so rows of both tables compare alike.
struct CfxTcpEnd {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  bool operator==(const CfxTcpEnd&) const = default;
};
CfxTcpEnd CfxTcpEndOf(const sockaddr_in& address);

// One row of either table: "N: LOCAL:PORT REMOTE:PORT ST TX:RX TR:WHEN RETR UID ...".
// Addresses are 8 hex digits (IPv4) or 32 (IPv6, four words), each word as the
// kernel prints it: the network-order word read in this machine's own order;
// ports are 4 hex digits, the state 2, the user decimal.
struct CfxTcpRow {
  CfxTcpEnd local;
  CfxTcpEnd remote;
  uint8_t state = 0;
  uint32_t uid = 0;
};
inline constexpr uint8_t kCfxTcpEstablished = 0x01;

// False for the heading, a cut or malformed row, or a field out of range.
// Reads only the first eight fields; a line of any length costs one pass.
bool CfxParseTcpRow(std::string_view line, CfxTcpRow& row);

// Lines of the tables in, the owner of the client end out.
class CfxTcpOwnerSearch {
 public:
  // `client` is the end the caller holds (its local address and port), `server`
  // the end it is connected to.
  CfxTcpOwnerSearch(const CfxTcpEnd& client, const CfxTcpEnd& server) : client_(client), server_(server) {}
  void Feed(std::string_view line);
  // True, with the user, when the rows fed so far name exactly one user.
  bool Owner(uid_t& uid) const;

 private:
  CfxTcpEnd client_;
  CfxTcpEnd server_;
  bool found_ = false;
  bool conflict_ = false;
  uint32_t uid_ = 0;
};

// Reads the machine's tables for the client end `peer` of the connection
// whose server end is `self` (both as the server's socket reports them).
bool CfxSocketTableOwner(const sockaddr_in& peer, const sockaddr_in& self, uid_t& uid);
