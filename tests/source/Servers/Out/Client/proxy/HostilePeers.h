#pragma once
// Readers that fall behind, for the delivery tests and the benchmark: a remote
// change stream that never reads, of another user ('nobody') from another
// loopback address (127.0.0.2), in a process forked from the caller (root
// only), and the watch client (cfxtest_watch_client) of that user, stopped or
// barely run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Server/cfxRpcLimits.h"
#include "tests/source/Servers/Out/Server/RpcWireBytes.h"

namespace outtest {

inline constexpr uid_t kNobody = 65534;

// An empty file at `path` that `user` may write (a client's output), in a
// directory `directory` it may search; false when they cannot be made so.
inline bool MakeUsersFile(uid_t user, const std::string& directory, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool given = fd >= 0 && ::fchown(fd, user, user) == 0;
  if (fd >= 0) ::close(fd);
  return given && ::chmod(directory.c_str(), 0755) == 0;
}

inline bool MakeNobodysFile(const std::string& directory, const std::string& path) {
  return MakeUsersFile(kNobody, directory, path);
}

inline svrtest::Bytes MuteRequest(uint32_t operation, const svrtest::Bytes& body) {
  svrtest::Bytes b;
  svrtest::Put32(b, operation);
  b.insert(b.end(), 16, 0);
  svrtest::Put32(b, 1);
  svrtest::Put32(b, static_cast<uint32_t>(body.size()));
  svrtest::Put32(b, 2);
  b.insert(b.end(), svrtest::kServerBytes.begin(), svrtest::kServerBytes.end());
  svrtest::Put32(b, 0x10);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

inline int ConnectFrom(const char* source, uint16_t port, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer != 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool MuteSendAll(int fd, const svrtest::Bytes& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Makes a remote context and opens its change stream, writes one byte to
// `ready`, and never reads. Runs in the forked child.
[[noreturn]] inline void MuteStream(uint16_t rpcPort, uint16_t eventPort, int ready) {
  using namespace std::chrono_literals;
  const std::string name = "{mute-" + std::to_string(::getpid()) + "}";
  const int rpc = ConnectFrom("127.0.0.2", rpcPort, 0);
  if (rpc < 0) ::_exit(91);
  for (int attempt = 0;; ++attempt) {
    if (attempt == 400 || !MuteSendAll(rpc, MuteRequest(0, svrtest::CreateBody(name, kCfxModeRemote, 0x40000))))
      ::_exit(92);
    svrtest::Bytes reply(56);
    size_t got = 0;
    while (got < reply.size()) {
      const ssize_t n = ::recv(rpc, reply.data() + got, reply.size() - got, 0);
      if (n <= 0) ::_exit(93);
      got += static_cast<size_t>(n);
    }
    uint32_t result = 0;
    std::memcpy(&result, reply.data() + 52, 4);
    if (result == S_OK) break;
    if (result != static_cast<uint32_t>(CFX_E_RETRY)) ::_exit(94);
    std::this_thread::sleep_for(50ms);
  }
  const int stream = ConnectFrom("127.0.0.2", eventPort, 4096);
  if (stream < 0) ::_exit(95);
  svrtest::Bytes hello;
  svrtest::Put32(hello, static_cast<uint32_t>(name.size()));
  for (const char c : name) hello.insert(hello.end(), {static_cast<uint8_t>(c), 0});
  hello.insert(hello.end(), {0, 0});
  if (!MuteSendAll(stream, hello)) ::_exit(96);
  const char byte = 1;
  if (::write(ready, &byte, 1) != 1) ::_exit(97);
  for (;;) ::pause();
}

// The mute stream's process, once its stream is open; -1 when it could not
// start (not root, or it failed). End it with EndMuteStream.
inline pid_t StartMuteStream(uint16_t rpcPort, uint16_t eventPort) {
  if (::geteuid() != 0) return -1;
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  std::fflush(stdout);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
    // Ends with the thread that started it, however its test ends; set after
    // the change of user, which clears it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(90);
    MuteStream(rpcPort, eventPort, ready[1]);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool started = pid > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (started || pid <= 0) return started ? pid : -1;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

inline void EndMuteStream(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace outtest
