// A client call's ends, in both reply modes: the binding's time-out bounds the
// send to a peer that never reads, a free on another thread ends a call or a
// connect at once, and a connection the server drops fails the waiting call
// without waiting out its time-out. With receive threads: calls of one binding
// overlap, and each binding's "RPC C" thread lives exactly as long as it.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rpc/RpcBinding.h"
#include "rpc/RpcReceiver.h"
#include "rpc/RpcSocketFunctions.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/rpc/RaisedStatus.h"
#include "tests/rpc/RpcTestServer.h"

namespace {

using rpctest::Bytes;
using rpctest::Raised;
namespace child = zk::qal::osdep::test;

// A peer in its own process that accepts nothing and reads nothing: the kernel
// takes the connection and a few megabytes, then the sender must wait.
TEST(RpcClientChild, ListenAndNeverRead) {
  if (std::getenv("CFX_RPC_DEAF_PEER") == nullptr) GTEST_SKIP() << "run by the tests of a peer that never reads";
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string dir = cfxtest::TestDir();
  std::ofstream(dir + "/port.tmp") << ntohs(address.sin_port);
  std::rename((dir + "/port.tmp").c_str(), (dir + "/port").c_str());
  std::this_thread::sleep_for(std::chrono::seconds(120));  // killed by the test
}

class DeafPeer {
 public:
  DeafPeer() {
    const std::string file = cfxtest::TestDir() + "/port";
    pid_ = child::StartSelf("RpcClientChild.ListenAndNeverRead", {{"CFX_RPC_DEAF_PEER", "1"}});
    if (child::WaitForFile(file)) std::ifstream(file) >> port_;
    std::remove(file.c_str());  // the next peer writes its own
  }
  ~DeafPeer() { kill(); }
  // Its end: what the test does when a wait did not end by itself.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    child::WaitFor(pid_);
    pid_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Larger than anything a loopback connection buffers.
const Bytes& HugeRequest() {
  static const Bytes request(64u << 20, 0x5a);
  return request;
}

bool IsReceiveThread(const std::string& id) {
  std::string name;
  std::getline(std::ifstream("/proc/self/task/" + id + "/comm"), name);
  return name == "RPC C";
}

// The thread IDs of this process's receive threads.
std::set<std::string> ReceiveThreads() {
  std::set<std::string> ids;
  DIR* tasks = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(tasks)) {
    if (IsReceiveThread(entry->d_name)) ids.insert(entry->d_name);
  }
  ::closedir(tasks);
  return ids;
}

// The one receive thread listed now that `before` did not list; empty when
// there is not exactly one.
std::string NewReceiveThread(const std::set<std::string>& before) {
  std::vector<std::string> added;
  for (const std::string& id : ReceiveThreads())
    if (before.count(id) == 0) added.push_back(id);
  return added.size() == 1 ? added[0] : std::string();
}

// A joined thread is still listed for a moment while the kernel, or under
// qemu-arm the emulator's own thread, finishes its exit; a receiver that was
// never stopped waits in its receive for ever.
bool Ended(const std::string& thread) {
  return rpctest::WaitUntil([&thread] { return !IsReceiveThread(thread); }, 5000);
}

class RpcClientCall : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    port_ = rpctest::StartServer();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    RpcSetSocketFunctions(nullptr);
    rpctest::WaitForSlowCalls();
    rpctest::StopServer();
  }
  rpctest::ClientMode mode_{GetParam()};
  uint16_t port_ = 0;
};
INSTANTIATE_TEST_SUITE_P(Modes, RpcClientCall, ::testing::Bool(),
                         [](const auto& info) { return rpctest::ClientModeName(info.param); });

TEST_P(RpcClientCall, ASendToAPeerThatNeverReadsEndsAtTheTimeOut) {
  DeafPeer peer;
  ASSERT_NE(peer.port(), 0);
  RPC_BINDING_HANDLE binding = rpctest::Bind(peer.port());
  RpcMgmtSetComTimeout(binding, 400);
  auto call = std::async(std::launch::async, [binding] {
    return Raised([binding] { rpctest::Call(binding, rpctest::kEcho, HugeRequest()); });
  });
  const bool ended = call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the send outlived the time-out by far";
  peer.kill();
  EXPECT_EQ(call.get(), RPC_S_SERVER_UNAVAILABLE);
  RpcBindingFree(&binding);
}

// Counts, through the socket table, the waits of a connect and the sends that
// found no room.
struct Watched {
  static inline std::atomic<int> waits{0};
  static inline std::atomic<int> fullSends{0};
  static inline std::atomic<bool> hangConnects{false};
  static int Poll(pollfd* fds, nfds_t count, int timeout) {
    ++waits;
    if (hangConnects && count == 2 && fds[0].events == POLLOUT) {
      // A connect nobody answers: only the wake pipe counts, and not for longer
      // than the binding's time-out would let the connect run.
      fds[0].revents = 0;
      return ::poll(fds + 1, 1, std::min(timeout, 3000));
    }
    return ::poll(fds, count, timeout);
  }
  static ssize_t SendMsg(int fd, const msghdr* message, int flags) {
    const ssize_t n = ::sendmsg(fd, message, flags);
    if (n < 0 && errno == EAGAIN) ++fullSends;
    return n;
  }
  static int Connect(int fd, const sockaddr* address, socklen_t length) {
    if (!hangConnects) return ::connect(fd, address, length);
    errno = EINPROGRESS;
    return -1;
  }
};

TEST_P(RpcClientCall, AFreeOnAnotherThreadEndsItsCallOrConnectAtOnce) {
  static RpcSocketFunctions watched = RpcSystemSocketFunctions();
  watched.poll = Watched::Poll;
  watched.connect = Watched::Connect;
  watched.sendmsg = Watched::SendMsg;
  enum class What { kSlowReply, kSend, kConnect };
  struct Case {
    const char* what;
    What kind;
  } cases[] = {
      {"waiting for a slow reply", What::kSlowReply},
      {"sending to a peer that never reads", What::kSend},
      {"connecting to a peer that never accepts", What::kConnect},
  };
  for (const Case& c : cases) {
    DeafPeer peer;
    ASSERT_NE(peer.port(), 0);
    Watched::waits = 0;
    Watched::fullSends = 0;
    Watched::hangConnects = c.kind == What::kConnect;
    const int slowCalls = rpctest::g_slowCalls;
    RpcSetSocketFunctions(&watched);
    RPC_BINDING_HANDLE binding = rpctest::Bind(c.kind == What::kSend ? peer.port() : port_);
    RpcSetSocketFunctions(nullptr);
    // Far past the bound below: a call that ended there was ended by the free.
    RpcMgmtSetComTimeout(binding, 30000);
    auto call = std::async(std::launch::async, [&c, binding] {
      return Raised([&c, binding] {
        if (c.kind == What::kSlowReply) rpctest::Call(binding, rpctest::kSlow, rpctest::U32(3000));
        if (c.kind == What::kSend) rpctest::Call(binding, rpctest::kEcho, HugeRequest());
        if (c.kind == What::kConnect) rpctest::Call(binding, rpctest::kEcho, {1});
      });
    });
    // Until the call waits where it should.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < end;) {
      const bool waiting = c.kind == What::kSlowReply ? rpctest::g_slowCalls > slowCalls
                           : c.kind == What::kSend    ? Watched::fullSends > 0
                                                      : Watched::waits > 0;
      if (waiting) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto start = std::chrono::steady_clock::now();
    auto free = std::async(std::launch::async, [&binding] { RpcBindingFree(&binding); });
    const bool freed = free.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(freed) << c.what;
    if (!freed) peer.kill();  // what else would end a send that nothing reads
    free.get();
    const RPC_STATUS raised = call.get();
    const auto took = std::chrono::steady_clock::now() - start;
    // The slow reply would have come at 3 s as a success: the status shows that the free ended it.
    EXPECT_TRUE(raised == RPC_S_SERVER_UNAVAILABLE || raised == RPC_S_CALL_FAILED) << c.what << ": " << raised;
    // A loaded machine may hold the woken thread for a few seconds; the time-out is 30.
    EXPECT_LT(took, std::chrono::milliseconds(8000)) << c.what << ": the call ran on after the free";
    EXPECT_EQ(binding, nullptr);
  }
  Watched::hangConnects = false;
}

TEST_P(RpcClientCall, ADroppedConnectionFailsTheWaitingCallWithoutItsTimeOut) {
  RPC_BINDING_HANDLE binding = rpctest::Bind(port_);
  RpcMgmtSetComTimeout(binding, 60000);
  const Bytes who = rpctest::Call(binding, rpctest::kWhoAmI, {});
  const uint64_t connection = rpctest::GetU64(who.data());
  const int slowCalls = rpctest::g_slowCalls;
  auto call = std::async(std::launch::async, [binding] {
    return Raised([binding] { rpctest::Call(binding, rpctest::kSlow, rpctest::U32(2500)); });
  });
  while (rpctest::g_slowCalls == slowCalls) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RpcServerConnectionClose(connection), RPC_S_OK);
  EXPECT_EQ(call.get(), RPC_S_CALL_FAILED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // The next call is served on a new connection.
  EXPECT_EQ(rpctest::Call(binding, rpctest::kEcho, {7}), Bytes{7});
  RpcBindingFree(&binding);
}

// Two slow calls on one binding run side by side: each reply finds its caller
// by its call ID. The binding's receive thread ends with the binding.
TEST(RpcReceiveThread, CallsOfOneBindingOverlapAndItsThreadEndsWithIt) {
  const uint16_t port = rpctest::StartServer();
  ASSERT_NE(port, 0);
  rpctest::ClientMode mode(true);
  const std::set<std::string> before = ReceiveThreads();
  RPC_BINDING_HANDLE binding = rpctest::Bind(port);
  RpcMgmtSetComTimeout(binding, 20000);
  EXPECT_EQ(rpctest::Call(binding, rpctest::kEcho, {1}), Bytes{1});
  const std::string receiver = NewReceiveThread(before);
  EXPECT_NE(receiver, "") << "not one receive thread for the binding";
  auto slow = [binding](uint32_t ms) { return rpctest::Call(binding, rpctest::kSlow, rpctest::U32(ms)); };
  // The second goes out once the first runs at the server, or a thread started
  // late under load would run its call after the other, not beside it.
  const int slowCalls = rpctest::g_slowCalls;
  auto first = std::async(std::launch::async, slow, 3000);
  ASSERT_TRUE(rpctest::WaitUntil([slowCalls] { return rpctest::g_slowCalls > slowCalls; })) << "the first call never ran";
  auto second = std::async(std::launch::async, slow, 300);
  const Bytes a = first.get();
  const Bytes b = second.get();
  ASSERT_EQ(a.size(), 16u);
  ASSERT_EQ(b.size(), 16u);
  // Each ran within the other's time.
  EXPECT_LT(rpctest::GetU64(b.data()), rpctest::GetU64(a.data() + 8));
  EXPECT_LT(rpctest::GetU64(a.data()), rpctest::GetU64(b.data() + 8));
  RpcBindingFree(&binding);
  EXPECT_TRUE(Ended(receiver)) << "the receive thread outlived its binding";
  rpctest::StopServer();
}

// A library unloaded with a binding its client never freed: the runtime's
// tear-down ends that binding's receive thread, which would otherwise run on in
// unmapped code; the binding itself can still be freed.
TEST(RpcReceiveThread, TheTearDownEndsTheReceiverOfABindingNeverFreed) {
  const uint16_t port = rpctest::StartServer();
  ASSERT_NE(port, 0);
  rpctest::ClientMode mode(true);
  const std::set<std::string> before = ReceiveThreads();
  RPC_BINDING_HANDLE binding = rpctest::Bind(port);
  EXPECT_EQ(rpctest::Call(binding, rpctest::kEcho, {1}), Bytes{1});
  const std::string receiver = NewReceiveThread(before);
  ASSERT_NE(receiver, "") << "not one receive thread for the binding";
  RpcStopReceivers();
  EXPECT_TRUE(Ended(receiver)) << "the tear-down left the receive thread running";
  EXPECT_THROW(rpctest::Call(binding, rpctest::kEcho, {2}), RpcStatusError) << "a stopped binding serves no call";
  RpcBindingFree(&binding);
  rpctest::StopServer();
}

}  // namespace
