// A library that carries the runtime, loaded, used for calls and unloaded while
// its server still listens and a peer holds a connection: the unload stops and
// joins every thread of the runtime and closes its sockets, then frees what it
// made. Under AddressSanitizer the leak check at exit finds nothing of the
// library left; a thread left running would fault in unmapped code.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace {

// Entries of a /proc/self directory, and threads whose name starts with `prefix`.
int Entries(const char* directory, const char* prefix = nullptr) {
  int count = 0;
  DIR* entries = ::opendir(directory);
  while (dirent* entry = ::readdir(entries)) {
    if (entry->d_name[0] == '.') continue;
    std::string name;
    if (prefix != nullptr)
      std::getline(std::ifstream(std::string(directory) + "/" + entry->d_name + "/comm"), name);
    count += prefix == nullptr || name.rfind(prefix, 0) == 0;
  }
  ::closedir(entries);
  return count;
}
int RuntimeThreads(const char* prefix = "RPC ") { return Entries("/proc/self/task", prefix); }

bool Mapped(const char* path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(path) != std::string::npos) return true;
  return false;
}

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Closed in order or reset: either way the connection is gone.
bool PeerClosed(int fd) {
  pollfd wait{fd, POLLIN, 0};
  char byte = 0;
  if (::poll(&wait, 1, 5000) != 1) return false;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(RpcUnload, AnUnloadedLibraryLeavesNoThreadSocketOrMappingBehind) {
  const int threads = Entries("/proc/self/task");
  const int descriptors = Entries("/proc/self/fd");
  void* library = ::dlopen(CFX_RPC_UNLOAD_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  const auto serve = reinterpret_cast<uint16_t (*)()>(::dlsym(library, "RpcUnloadModuleServe"));
  ASSERT_NE(serve, nullptr);
  const uint16_t port = serve();
  ASSERT_NE(port, 0);

  // A peer that asks nothing: its connection's two workers wait in a receive,
  // once the workers of the library's own closed connections have left. A
  // thread the listener starts bears its name until it names itself.
  const int peer = Connect(port);
  ASSERT_GE(peer, 0);
  // Counted until they hold for 200 ms on end: workers come and go meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int steady = 0; steady < 20 && std::chrono::steady_clock::now() < deadline;) {
    steady = RuntimeThreads("RPC W") == 2 && RuntimeThreads("RPC L") == 1 ? steady + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(RuntimeThreads("RPC W"), 2);
  ASSERT_EQ(RuntimeThreads("RPC L"), 1);

  EXPECT_EQ(::dlclose(library), 0);
  EXPECT_FALSE(Mapped(CFX_RPC_UNLOAD_MODULE));
  EXPECT_EQ(RuntimeThreads(), 0);
  EXPECT_EQ(Entries("/proc/self/task"), threads);
  EXPECT_TRUE(PeerClosed(peer));
  ::close(peer);
  EXPECT_EQ(Entries("/proc/self/fd"), descriptors);
}

}  // namespace
