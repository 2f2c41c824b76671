// The storage proxy's first connection to a real cfxd whose configuration load
// is held by the installation's test hook (the hang action at the load's
// point): held for good, the creates end after their last retry; held for a
// while, the real pauses pass and the connection is made; a service that is
// gone is busy. The proxy's steps are the real ones; only the create is
// watched on its way to the service and, where a test says so, the pause
// between creates shortened.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/RpcStatus.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/cfxRpcProxyCalls.h"
#include "source/Utilities/cfxSettings.h"
#include "tests/source/Servers/Out/Client/RunningService.h"
#include "tests/source/Servers/Out/Server/LoadPoint.h"

namespace outtest {
namespace {

using Clock = std::chrono::steady_clock;

// The load's test point in this program's service library.
const std::string& LoadPointName() {
  static const std::string name = svrtest::LoadPointName(RunningService::libraryPath());
  return name;
}

// The hook file that holds the load for `milliseconds` (0: for good).
std::string HoldFor(uint32_t milliseconds) { return svrtest::HoldLoadFor(LoadPointName(), milliseconds); }

[[maybe_unused]] const bool g_configured = [] {
  RunningService::Configure({.remoteAccess = false, .hooks = HoldFor(0)});
  return true;
}();

// Stands between the proxy and the service: passes every byte on, both ways,
// one connection at a time, and counts the requests that reach the service by
// operation number (a request: the long header, its body's length at offset
// 24, then the body). A request is counted before its answer is passed back.
class CountingRelay {
 public:
  explicit CountingRelay(uint16_t service) : service_(service) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~CountingRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  std::map<uint32_t, int> requests() {
    const std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

 private:
  static constexpr size_t kHeader = 52;

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  static uint32_t Get32(const uint8_t* at) { return at[0] | at[1] << 8 | at[2] << 16 | uint32_t{at[3]} << 24; }
  static bool SendAll(int fd, const uint8_t* bytes, size_t size) {
    while (size > 0) {
      const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes += sent;
      size -= static_cast<size_t>(sent);
    }
    return true;
  }

  void Run() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 20) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int service = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = Loopback(service_);
      if (::connect(service, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) Pass(client, service);
      ::close(service);
      ::close(client);
    }
  }
  void Pass(int client, int service) {
    std::vector<uint8_t> unread;  // the client's bytes not yet counted
    uint8_t buffer[65536];
    while (!stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {service, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (fds[side].revents == 0) continue;
        const ssize_t got = ::read(fds[side].fd, buffer, sizeof buffer);
        if (got <= 0 || !SendAll(fds[1 - side].fd, buffer, static_cast<size_t>(got))) return;
        if (side == 0) {
          unread.insert(unread.end(), buffer, buffer + got);
          Count(unread);
        }
      }
    }
  }
  void Count(std::vector<uint8_t>& unread) {
    while (unread.size() >= kHeader && unread.size() - kHeader >= Get32(&unread[24])) {
      const size_t whole = kHeader + Get32(&unread[24]);
      {
        const std::lock_guard<std::mutex> hold(lock_);
        ++requests_[Get32(&unread[0])];
      }
      unread.erase(unread.begin(), unread.begin() + static_cast<std::ptrdiff_t>(whole));
    }
  }

  const uint16_t service_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::map<uint32_t, int> requests_;
};

// What each create the proxy made met: when it left and when its answer came,
// what the service answered (or the status raised), and the pauses asked
// between them.
struct Creates {
  std::mutex lock;
  std::vector<Clock::time_point> sent;
  std::vector<Clock::time_point> answered;
  std::vector<HRESULT> answers;
  std::vector<uint32_t> raised;
  std::vector<uint32_t> pauses;
  bool realPauses = false;
};
Creates* g_creates = nullptr;

HRESULT WatchedCreate(RPC_BINDING_HANDLE binding, const wchar_t* name, uint32_t mode, uint32_t clientVersion,
                      uint32_t* serverVersion, NDR_CCONTEXT* context) {
  {
    const std::lock_guard<std::mutex> hold(g_creates->lock);
    g_creates->sent.push_back(Clock::now());
  }
  try {
    const HRESULT answer = cfxRealProxyCalls().create(binding, name, mode, clientVersion, serverVersion, context);
    const std::lock_guard<std::mutex> hold(g_creates->lock);
    g_creates->answered.push_back(Clock::now());
    g_creates->answers.push_back(answer);
    return answer;
  } catch (const RpcStatusError& error) {
    const std::lock_guard<std::mutex> hold(g_creates->lock);
    g_creates->raised.push_back(error.status);
    throw;
  }
}

void WatchedPause(uint32_t milliseconds) {
  bool real = false;
  {
    const std::lock_guard<std::mutex> hold(g_creates->lock);
    g_creates->pauses.push_back(milliseconds);
    real = g_creates->realPauses;
  }
  if (real) cfxRealProxyCalls().sleep(milliseconds);
}

class HeldLoad : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(LoadPointName().empty()) << "the load's test point is not in " << RunningService::libraryPath();
    // Each case starts the service it needs (or none): it need not run now.
    if (RunningService::Get().skipped()) GTEST_SKIP() << "no cfxd here: " << RunningService::Get().whyNot();
    // This process is the client: it reads the service's settings and shared files.
    for (const auto& [name, value] : RunningService::Get().clientEnvironment())
      ::setenv(name.c_str(), value.c_str(), 1);
    wchar_t* url = nullptr;
    ASSERT_EQ(cfxGetLocalConfigurationURL(&url), S_OK);
    url_ = url;
    cfxFree(url);
    g_creates = &creates_;
    calls_ = cfxRealProxyCalls();
    calls_.create = WatchedCreate;
    calls_.sleep = WatchedPause;
    cfxSetProxyCallsForTest(&calls_);
  }
  void TearDown() override {
    cfxSetProxyCallsForTest(nullptr);
    g_creates = nullptr;
  }
  // The service with this hook file, started again unless it runs with it.
  static bool ServiceWith(const std::string& hooks) {
    RunningService& service = RunningService::Get();
    return (service.running() && service.hooks() == hooks) || service.relaunchWithHooks(hooks);
  }
  HRESULT Open(CcfxRpcStorageProxy** proxy, const std::wstring& url) {
    cfxStartupOptions options = cfxShortStartupOptions(url.c_str(), 0);
    IcfxRemoteStorage* storage = nullptr;
    const HRESULT result = cfxCreateRpcRemoteStorage(&options, &storage, nullptr);
    *proxy = static_cast<CcfxRpcStorageProxy*>(storage);
    return result;
  }
  HRESULT Open(CcfxRpcStorageProxy** proxy) { return Open(proxy, url_); }
  bool Registered(const std::wstring& url) {
    cfxStartupOptions options = cfxShortStartupOptions(url.c_str(), 0);
    CcfxRpcStorageProxy* proxy = nullptr;
    const HRESULT found = CcfxRpcConnectionManager::GetConnection(&options, &proxy, nullptr);
    if (proxy != nullptr) static_cast<IcfxRemoteStorage*>(proxy)->Release();
    return found != E_FAIL;
  }
  bool Registered() { return Registered(url_); }

  std::wstring url_;
  Creates creates_;
  CcfxRpcProxyCalls calls_;
};

// Held for good (pauses not waited): 101 create requests reach the service,
// nothing else, each answered "retry"; then the attempt gives up with that
// answer and nothing is registered.
TEST_F(HeldLoad, ForGoodTheCreatesEndAfterTheLastRetry) {
  ASSERT_TRUE(ServiceWith(HoldFor(0)));
  CountingRelay relay(RunningService::Get().ports().local);
  ASSERT_NE(relay.port(), 0);
  const std::wstring url = L"127.0.0.1:" + std::to_wstring(relay.port());
  CcfxRpcStorageProxy* proxy = nullptr;
  EXPECT_EQ(Open(&proxy, url), CFX_E_RETRY);
  EXPECT_EQ(proxy, nullptr);
  EXPECT_EQ(relay.requests(), (std::map<uint32_t, int>{{0, 101}})) << "operation 0 creates a context";
  EXPECT_EQ(creates_.answers, std::vector<HRESULT>(101, CFX_E_RETRY));
  EXPECT_TRUE(creates_.raised.empty());
  std::vector<uint32_t> pauses = {125, 250, 500, 1000};
  pauses.resize(101, 2000);
  EXPECT_EQ(creates_.pauses, pauses);
  EXPECT_FALSE(Registered(url));
  // Its load never ends, so SIGTERM would not end it either.
  EXPECT_TRUE(RunningService::Get().kill());
}

// Nothing listens where the service was: the create raises "server
// unavailable" and the proxy answers that the service is busy, at once.
TEST_F(HeldLoad, AServiceThatIsGoneIsBusy) {
  RunningService& service = RunningService::Get();
  if (service.running()) {
    ASSERT_TRUE(service.kill());
  }
  CcfxRpcStorageProxy* proxy = nullptr;
  EXPECT_EQ(Open(&proxy), CFX_E_SERVERBUSY);
  EXPECT_EQ(proxy, nullptr);
  EXPECT_TRUE(creates_.answers.empty());
  EXPECT_EQ(creates_.raised, std::vector<uint32_t>{RPC_S_SERVER_UNAVAILABLE});
  EXPECT_TRUE(creates_.pauses.empty());
  EXPECT_FALSE(Registered());
}

// Slow (about 4 s): the load held for 3 s from about the first answer keeps
// five creates waiting; between an answer and the next create pass at least
// 125, 250, 500, 1000 and 2000 ms, and the sixth connects.
TEST_F(HeldLoad, TheRealPausesPassUntilTheLoadIsDone) {
  ASSERT_TRUE(ServiceWith(HoldFor(3000)));
  creates_.realPauses = true;
  CcfxRpcStorageProxy* proxy = nullptr;
  ASSERT_EQ(Open(&proxy), S_OK);
  ASSERT_NE(proxy, nullptr);
  EXPECT_FALSE(proxy->IsDisconnected());
  std::vector<HRESULT> answers(5, CFX_E_RETRY);
  answers.push_back(S_OK);
  EXPECT_EQ(creates_.answers, answers);
  const std::vector<uint32_t> pauses = {125, 250, 500, 1000, 2000};
  EXPECT_EQ(creates_.pauses, pauses);
  ASSERT_EQ(creates_.sent.size(), pauses.size() + 1);
  for (size_t i = 0; i < pauses.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(creates_.sent[i + 1] - creates_.answered[i]);
    SCOPED_TRACE(testing::Message() << "pause " << i << ": " << gap.count() << " ms");
    EXPECT_GE(gap.count(), pauses[i]);
    EXPECT_LT(gap.count(), pauses[i] + 500) << "a pause much longer than asked";
  }
  static_cast<IcfxRemoteStorage*>(proxy)->Release();
  EXPECT_FALSE(Registered());
}

}  // namespace
}  // namespace outtest
