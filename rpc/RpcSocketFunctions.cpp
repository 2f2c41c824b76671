/*
 * Routes socket calls through a swappable table of functions, with one atomic pointer to the table
 * in force.
 */
#include "rpc/RpcSocketFunctions.h"

#include <unistd.h>

#include <atomic>

namespace {

int SocketCloexec(int domain, int type, int protocol) { return ::socket(domain, type | SOCK_CLOEXEC, protocol); }
int AcceptCloexec(int fd, sockaddr* address, socklen_t* length) {
  return ::accept4(fd, address, length, SOCK_CLOEXEC);
}

// Filled by position: the order must match the fields of RpcSocketFunctions.
const RpcSocketFunctions kSystem = {SocketCloexec, AcceptCloexec, ::bind,        ::close,
                                    ::connect,     ::listen,      ::recv,        ::sendmsg,
                                    ::shutdown,    ::getaddrinfo, ::freeaddrinfo, ::setsockopt,
                                    ::poll,        ::getsockname, ::getpeername};

std::atomic<const RpcSocketFunctions*> g_current{&kSystem};

}  // namespace

const RpcSocketFunctions& RpcSystemSocketFunctions() { return kSystem; }
void RpcSetSocketFunctions(const RpcSocketFunctions* table) {
  // Only the pointer is kept, so the table must outlive its use. The release pairs with the
  // getter's acquire: a reader sees the table filled.
  g_current.store(table != nullptr ? table : &kSystem, std::memory_order_release);
}
const RpcSocketFunctions* RpcCurrentSocketFunctions() { return g_current.load(std::memory_order_acquire); }
