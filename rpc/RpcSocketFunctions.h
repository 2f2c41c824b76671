#pragma once
// The table through which every socket operation of the runtime goes, so that
// tests can inject faults (short sends, EPIPE, EINTR, refused connects).
//
// A record takes the current table when it is made and keeps it for its life.
// poll stands where a wait on descriptors is needed: it has no limit on
// descriptor numbers.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

struct RpcSocketFunctions {
  int (*socket)(int domain, int type, int protocol);
  int (*accept)(int fd, sockaddr* address, socklen_t* length);
  int (*bind)(int fd, const sockaddr* address, socklen_t length);
  int (*close)(int fd);
  int (*connect)(int fd, const sockaddr* address, socklen_t length);
  int (*listen)(int fd, int backlog);
  ssize_t (*recv)(int fd, void* buffer, size_t length, int flags);
  ssize_t (*sendmsg)(int fd, const msghdr* message, int flags);
  int (*shutdown)(int fd, int how);
  // Thread-safe host lookup.
  int (*getaddrinfo)(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
  void (*freeaddrinfo)(addrinfo* result);
  int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t length);
  int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
  int (*getsockname)(int fd, sockaddr* address, socklen_t* length);
  int (*getpeername)(int fd, sockaddr* address, socklen_t* length);
};

// The system's calls (sockets are made close-on-exec).
const RpcSocketFunctions& RpcSystemSocketFunctions();
// The table records made from now on take; null restores the system's.
void RpcSetSocketFunctions(const RpcSocketFunctions* table);
const RpcSocketFunctions* RpcCurrentSocketFunctions();
