#include "source/Servers/Out/Server/cfxSocketOwner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "source/Servers/Out/Server/cfxSocketTable.h"
#include "support/CfxDescriptor.h"

namespace {

constexpr uint32_t kSequence = 1;

// Whether the kernel answers socket diagnostics for TCP, once known.
enum class Diagnostics { kUnknown, kAnswered, kAbsent };
std::atomic<Diagnostics> g_diagnostics{Diagnostics::kUnknown};
std::atomic<bool> g_tablesForTest{false};

// The four addresses and ports of the answer are exactly the client end's:
// the source the client's, the destination the server's; an IPv6 socket
// shows them v4-mapped.
bool SameEnd(const inet_diag_msg& answer, const sockaddr_in& peer, const sockaddr_in& self) {
  if (answer.id.idiag_sport != peer.sin_port || answer.id.idiag_dport != self.sin_port) return false;
  if (answer.idiag_family == AF_INET)
    return answer.id.idiag_src[0] == peer.sin_addr.s_addr && answer.id.idiag_dst[0] == self.sin_addr.s_addr;
  if (answer.idiag_family != AF_INET6) return false;
  const __be32 mapped = htonl(0xFFFF);
  return answer.id.idiag_src[0] == 0 && answer.id.idiag_src[1] == 0 && answer.id.idiag_src[2] == mapped &&
         answer.id.idiag_src[3] == peer.sin_addr.s_addr && answer.id.idiag_dst[0] == 0 &&
         answer.id.idiag_dst[1] == 0 && answer.id.idiag_dst[2] == mapped &&
         answer.id.idiag_dst[3] == self.sin_addr.s_addr;
}

// A socket for the kernel's diagnostics; -1 with errno set when there is none.
int DiagnosticsSocket() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  // The kernel answers while the request is sent; the limit only guards
  // against an answer that never comes.
  const timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool NoSuchProtocol(int error) { return error == EPROTONOSUPPORT || error == EAFNOSUPPORT; }

// Sends `message` to the kernel and reads its first answer into `reply`: its
// length, 0 when none came from the kernel.
size_t Ask(int fd, const void* message, size_t length, unsigned char (&reply)[8192]) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, message, length, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(length))
    return 0;
  sockaddr_nl from{};
  socklen_t fromLength = sizeof from;
  const ssize_t got = ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (got <= 0 || fromLength != sizeof from || from.nl_pid != 0) return 0;  // only the kernel answers
  return static_cast<size_t>(got);
}

struct DiagnosticsRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// A request about IPv4 TCP sockets with these flags; the caller fills in which.
DiagnosticsRequest TcpRequest(uint16_t flags) {
  DiagnosticsRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = flags;
  message.header.nlmsg_seq = kSequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  return message;
}

// Asks the kernel once whether it answers TCP diagnostics: a dump asking for
// no state costs it nothing and ends at once where it does. Left unknown when
// the kernel gives no clear answer, so that the next lookup asks again.
Diagnostics Probe() {
  const CfxDescriptor diag(DiagnosticsSocket());
  if (diag.get() < 0) return NoSuchProtocol(errno) ? Diagnostics::kAbsent : Diagnostics::kUnknown;
  DiagnosticsRequest message = TcpRequest(NLM_F_REQUEST | NLM_F_DUMP);
  alignas(nlmsghdr) unsigned char reply[8192];
  const size_t got = Ask(diag.get(), &message, sizeof message, reply);
  if (got < sizeof(nlmsghdr)) return Diagnostics::kUnknown;
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (header->nlmsg_seq != kSequence) return Diagnostics::kUnknown;
  if (header->nlmsg_type == NLMSG_DONE) return Diagnostics::kAnswered;
  return header->nlmsg_type == NLMSG_ERROR ? Diagnostics::kAbsent : Diagnostics::kUnknown;
}

bool DiagnosticsOwner(const sockaddr_in& peer, const sockaddr_in& self, uid_t& uid) {
  const CfxDescriptor diag(DiagnosticsSocket());
  if (diag.get() < 0) return false;
  DiagnosticsRequest message = TcpRequest(NLM_F_REQUEST);  // one socket, not a dump
  message.request.idiag_states = 1u << TCP_ESTABLISHED;
  message.request.id.idiag_sport = peer.sin_port;
  message.request.id.idiag_dport = self.sin_port;
  message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = self.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  alignas(nlmsghdr) unsigned char reply[8192];
  auto left = static_cast<unsigned int>(Ask(diag.get(), &message, sizeof message, reply));
  for (auto* header = reinterpret_cast<const nlmsghdr*>(reply); NLMSG_OK(header, left);
       header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_seq != kSequence || header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return false;
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
    inet_diag_msg answer;
    std::memcpy(&answer, NLMSG_DATA(header), sizeof answer);
    if (answer.idiag_state != TCP_ESTABLISHED || !SameEnd(answer, peer, self)) return false;
    uid = static_cast<uid_t>(answer.idiag_uid);
    return true;
  }
  return false;
}

}  // namespace

bool CfxLocalSocketOwner(const sockaddr_in& peer, const sockaddr_in& self, uid_t& uid) {
  Diagnostics diagnostics = g_diagnostics.load(std::memory_order_acquire);
  if (diagnostics == Diagnostics::kUnknown) {
    diagnostics = Probe();
    if (diagnostics != Diagnostics::kUnknown) g_diagnostics.store(diagnostics, std::memory_order_release);
  }
  if (diagnostics == Diagnostics::kAbsent || g_tablesForTest.load()) return CfxSocketTableOwner(peer, self, uid);
  return DiagnosticsOwner(peer, self, uid);
}

void CfxSocketOwnerFromTablesForTest(bool tables) { g_tablesForTest = tables; }
