// Twelve client processes reading and committing at once over their own
// connections, each with a reader process of the local change channel: no
// reply is lost (every call answers within its time-out), and every reader is
// told of every other client's commit once, in the one order the service
// committed them. About a minute in CI, longer on the long-tests flag or a
// loaded machine.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/ChildProcess.h"
#include "tests/source/Servers/Out/Server/NotifyReaderProcess.h"
#include "tests/source/Servers/Out/Server/RpcTestClient.h"
#include "tests/source/Servers/Out/Server/ServerFixture.h"
#include "tests/source/Servers/Out/Server/ServerInstallation.h"

namespace svrtest {
namespace {

constexpr int kClients = 12;

std::string Hex(const cfxID& id) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&id);
  std::string text;
  char pair[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

pid_t StartClient(uint16_t port, const std::string& name, const cfxID& object, const cfxID& other, int commits,
                  int ready, int go) {
  std::vector<std::string> args{CFX_LOAD_CLIENT,        std::to_string(port), name,
                                Hex(object),            Hex(other),           std::to_string(commits),
                                std::to_string(ready),  std::to_string(go)};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return zk::qal::osdep::test::ForkExec(argv.data(), environ);
}

// The messages a reader took, split by the chunk headers it kept: each
// message here fits one chunk, whose header is its length.
std::vector<std::string> Messages(const Reader& reader) {
  const std::string headers = reader.Headers(), data = reader.Data();
  std::vector<std::string> messages;
  size_t at = 0;
  for (size_t h = 0; h + 4 <= headers.size(); h += 4) {
    uint32_t length = 0;
    std::memcpy(&length, headers.data() + h, 4);
    if (at + length > data.size()) break;
    messages.push_back(data.substr(at, length));
    at += length;
  }
  return messages;
}

// About a minute on a sanitized host build; the thread sanitizer's run is shorter.
int CommitsPerClient() {
  if (std::getenv("CFX_LONG_TESTS") != nullptr) return 5000;
#if defined(__SANITIZE_THREAD__)
  return 50;
#else
  return 1000;
#endif
}

TEST(RpcLoad, TwelveClientProcessesReadAndCommitWithNoReplyLostAndEveryChangeHeardOnceInOrder) {
  const int commits = CommitsPerClient();
  CFX_IN_SERVER_INSTALLATION([commits] {
    ManagerScope manager;
    // Made before the shared file: a context the notifier does not know.
    const int32_t loaded = Connect(L"{loaded}");
    ASSERT_GT(loaded, 0);
    std::vector<cfxID> objects;
    for (int i = 0; i < kClients; ++i)
      objects.push_back(MakeDevice(ContextOf(loaded)->GetConfiguration(), static_cast<uint32_t>(i)));
    SharedName shared;
    CcfxRemLocalClientNotifier& local = manager->LocalNotifier();
    ASSERT_EQ(local.CreateSharedMemoryAt(shared.path), 0) << local.FailureText();
    // These readers never stop, but on a loaded machine one may wait for the
    // processor past the service's lag bound and be cut off, as is right for
    // the service; they do not connect again as a client would, and what is
    // checked here is order and once-ness, not promptness.
    local.SetReaderDeadline(std::chrono::minutes(2));
    const uint16_t port = StartRpcServer();
    ASSERT_NE(port, 0);

    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::string> names;
    std::vector<pid_t> clients;
    for (int i = 0; i < kClients; ++i) {
      names.push_back("{load-" + std::to_string(i) + "}");
      clients.push_back(StartClient(port, names[i], objects[i], objects[(i + 1) % kClients], commits, ready[1], go[0]));
    }
    // Every context is made before anyone commits, so every reader is owed
    // every other client's commits.
    for (int i = 0; i < kClients; ++i) {
      pollfd wait{ready[0], POLLIN, 0};
      char signal = 0;
      ASSERT_TRUE(::poll(&wait, 1, 120000) == 1 && ::read(ready[0], &signal, 1) == 1) << "clients not ready";
    }
    EXPECT_EQ(manager->GetServerContextCount(), static_cast<uint32_t>(kClients + 1));
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < kClients; ++i)
      readers.push_back(std::make_unique<Reader>(shared.path, names[i], (kClients - 1) * commits));
    const std::string word(kClients, 'g');
    ASSERT_EQ(::write(go[1], word.data(), word.size()), static_cast<ssize_t>(word.size()));
    // The clients keep their contexts (and so their deliveries) until every
    // reader has all it is owed; a client that failed ends at once.
    for (auto& reader : readers) ExpectReadAll(*reader);
    ASSERT_EQ(::write(go[1], word.data(), word.size()), static_cast<ssize_t>(word.size()));
    for (int i = 0; i < kClients; ++i) {
      int status = 0;
      ::waitpid(clients[i], &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << names[i] << " ended with status " << status;
    }
    for (const int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

    // Each commit names the object it changed: its origin. A message may
    // nest several commits, in order.
    std::vector<std::vector<int>> heard(kClients);
    const auto nameOf = [&names](int origin) { return origin < 0 ? std::string("no single origin") : names[origin]; };
    for (int r = 0; r < kClients; ++r) {
      for (const std::string& message : Messages(*readers[r])) {
        std::map<size_t, int> origins;  // by where they stand
        for (int i = 0; i < kClients; ++i) {
          const std::string id(reinterpret_cast<const char*>(&objects[i]), 16);
          for (size_t at = message.find(id); at != std::string::npos; at = message.find(id, at + 1)) origins[at] = i;
        }
        if (origins.empty()) heard[r].push_back(-1);
        for (const auto& [at, origin] : origins) heard[r].push_back(origin);
      }
      std::map<int, int> counts;
      for (const int origin : heard[r]) ++counts[origin];
      EXPECT_EQ(counts.count(r), 0u) << names[r] << " was told of its own commits";
      EXPECT_EQ(counts.count(-1) + counts.count(-2), 0u) << names[r] << " took a message of no single origin";
      for (int i = 0; i < kClients; ++i) {
        if (i != r) {
          EXPECT_EQ(counts[i], commits) << names[r] << " heard " << names[i];
        }
      }
    }
    // One order for all: two readers agree on every commit neither made. A
    // reader that stopped early (its client failed, which the counts above
    // report) heard the start of that order, not another one.
    for (int a = 0; a < kClients; ++a) {
      for (int b = a + 1; b < kClients; ++b) {
        std::vector<int> first, second;
        for (const int origin : heard[a])
          if (origin != b) first.push_back(origin);
        for (const int origin : heard[b])
          if (origin != a) second.push_back(origin);
        const size_t both = std::min(first.size(), second.size());
        const auto differ = std::mismatch(first.begin(), first.begin() + both, second.begin());
        if (differ.first == first.begin() + both) continue;
        ADD_FAILURE() << names[a] << " and " << names[b] << " heard the commits in different orders: at place "
                      << differ.first - first.begin() + 1 << " of those both heard, " << nameOf(*differ.first)
                      << "'s against " << nameOf(*differ.second) << "'s";
      }
    }
    EXPECT_TRUE(WaitUntil([&] { return manager->GetServerContextCount() == 1; }));
    StopRpcServer();
  });
}

}  // namespace
}  // namespace svrtest
