/*
 * Runs a small HTTP server on a thread of its own, and can run a test inside a private network
 * namespace so that the fixed port is free. The constructor binds, listens and only then starts
 * the thread, which accepts one connection at a time and hands it to serve(). That method reads a
 * request, updates the store and picks an answer under the lock, then lets the current mode
 * replace or delay the answer. Tests read copies of the request log and the store under the same
 * lock.
 */
#include "tests/rpc/LocatorStandIn.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "tests/common/ChildProcess.h"

namespace rpctest {

namespace {

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' without two characters after it is copied as it stands; "%2F" becomes '/'.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void SendText(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a client that has left into an error return; without it SIGPIPE would end
    // the test program.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

const char kOk[] = "HTTP/1.0 200 OK\r\nConnection: Close\r\n\r\n";

}  // namespace

bool LoopbackUp() {
  // The socket carries no data; the interface ioctls just need a descriptor.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that setting IFF_UP keeps the others.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

LocatorStandIn::LocatorStandIn(Mode mode) : mode_(mode) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(3580);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
    ::close(listener_);
    // A listener of -1 makes ok() false and tells the destructor that there is no thread to join.
    listener_ = -1;
    return;
  }
  thread_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      serve(fd);
      ::close(fd);
    }
  });
}

// The shutdown wakes the thread out of accept(), and the descriptor is closed only after the join,
// so the thread never uses a closed or reused number. A connection still being served delays the
// join.
LocatorStandIn::~LocatorStandIn() {
  if (listener_ < 0) return;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::vector<std::string> LocatorStandIn::requests() {
  std::lock_guard hold(lock_);
  return requests_;
}

std::map<std::string, std::string> LocatorStandIn::store() {
  std::lock_guard hold(lock_);
  return store_;
}

void LocatorStandIn::serve(int fd) {
  std::string text;
  char chunk[4096];
  while (text.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    text.append(chunk, static_cast<size_t>(n));
  }
  const std::string line = text.substr(0, text.find("\r\n"));
  // Skips the four characters of "GET " and stops at the last blank: "GET /dumpinfo HTTP/1.0"
  // gives "/dumpinfo".
  std::string target = line.size() > 4 ? line.substr(4, line.rfind(' ') - 4) : "";
  std::string answer;
  {
    std::lock_guard hold(lock_);
    requests_.push_back(line);
    if (target.rfind("publish?", 0) == 0) {
      const std::string rest = target.substr(8);
      // The split comes before unescaping, so an escaped '=' inside a key does not end it.
      const size_t equals = rest.find('=');
      store_[Unescape(rest.substr(0, equals))] = equals == std::string::npos ? "" : Unescape(rest.substr(equals + 1));
      answer = kOk;
    } else if (target.rfind("deletetree?", 0) == 0) {
      const std::string key = Unescape(target.substr(11));
      std::erase_if(store_, [&key](const auto& entry) {
        // The added slash keeps siblings: deleting "a" removes "a" and "a/b" but not "ab".
        return entry.first == key || entry.first.rfind(key + "/", 0) == 0;
      });
      answer = kOk;
    } else if (target.rfind("delete?", 0) == 0) {
      store_.erase(Unescape(target.substr(7)));
      answer = kOk;
    } else if (target == "/dumpinfo") {
      answer = kOk;
    } else {
      const auto found = store_.find(Unescape(target));
      answer = found != store_.end() ? found->second : "HTTP/1.0 404 Not Found\r\n\r\n";
    }
  }
  // The lock is already released here, so a slow reply does not block requests() or store(). The
  // store was updated whatever the mode.
  switch (mode_.load()) {
    case Mode::kNormal:
      break;
    case Mode::kGarbage:
      answer = "\x01\xff garbage \x7f\r\nMapping\r\n=12\r\n";
      break;
    case Mode::kLongLines:
      answer = "HTTP/1.0 200 OK\r\n" + std::string(2000, 'x') + "\r\n" + answer;
      break;
    case Mode::kNoMapping:
      answer = "HTTP/1.0 200 OK\r\nServer: Service Locator\r\n\r\nNothing=1\r\n";
      break;
    case Mode::kSlow:
      for (char c : answer) {
        SendText(fd, std::string(1, c));
        // The poll is both the pause between bytes and the check for a client that closed.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 0) return;  // the client left
      }
      return;
  }
  SendText(fd, answer);
}

bool RunInOwnNetwork() {
  if (std::getenv("CFX_RPC_OWN_NETWORK") != nullptr) {
    // The namespace belongs to the calling thread and is inherited by threads started later, so
    // this must run before a server is created. The exit code tells the parent that no namespace
    // could be made.
    if (::unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) std::_Exit(kChildNoNamespace);
    return false;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  const pid_t child = zk::qal::osdep::test::StartSelf(name, {{"CFX_RPC_OWN_NETWORK", "1"}});
  const int status = zk::qal::osdep::test::WaitFor(child, std::chrono::seconds(120));
  if (status == kChildNoNamespace) {
    std::printf("no network namespace here (needs root and unshare; qemu-arm cannot give one): "
                "running on this machine's loopback, the port held through the test's resource lock\n");
    return false;
  }
  // A failure in the child is recorded in this process, and returning true keeps the test from
  // running twice.
  EXPECT_EQ(status, 0) << "the test failed in its own network namespace";
  return true;
}

}  // namespace rpctest
