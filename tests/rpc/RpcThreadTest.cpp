// Threads meeting in the runtime (run under ThreadSanitizer by scripts/tsan):
// clients sharing bindings, a stop while calls run, a binding freed on another
// thread, and the locator client started and stopped on eight threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rpc/SvcLoc.h"
#include "tests/rpc/RpcTestServer.h"

namespace {

using rpctest::Bytes;

class RpcThreadModes : public ::testing::TestWithParam<bool> {
 protected:
  // Built from the parameter before the test body runs, so the mode is set before the test starts
  // its server or makes a binding.
  rpctest::ClientMode mode_{GetParam()};
};
INSTANTIATE_TEST_SUITE_P(Modes, RpcThreadModes, ::testing::Bool(),
                         [](const auto& info) { return rpctest::ClientModeName(info.param); });

TEST_P(RpcThreadModes, EightClientThreadsOnTwoBindings) {
  const uint16_t port = rpctest::StartServer();
  ASSERT_NE(port, 0);
  // Thread t uses handle t % 2, so each of the two handles carries the calls of four threads at
  // once.
  RPC_BINDING_HANDLE bindings[2] = {rpctest::Bind(port), rpctest::Bind(port)};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Thread and call number make each request unique: thread 3's sixth call sends {3, 5}, so
        // a reply handed to another caller compares unequal and counts as a failure.
        const Bytes request = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
        try {
          if (rpctest::Call(bindings[t % 2], rpctest::kEcho, request) != request) ++failures;
        } catch (const RpcStatusError&) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  for (auto& binding : bindings) RpcBindingFree(&binding);
  rpctest::StopServer();
}

TEST(RpcThreads, AStopWhileCallsRun) {
  const uint16_t port = rpctest::StartServer();
  ASSERT_NE(port, 0);
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      RPC_BINDING_HANDLE binding = rpctest::Bind(port);
      RpcMgmtSetComTimeout(binding, 5000);
      for (int i = 0; i < 20; ++i) {
        // Counted before the call, and a thread has one call open at a time. Once the count
        // reaches 8, at least four of the 80 calls have ended and up to four may be in progress
        // when the server stops.
        ++started;
        try {
          rpctest::Call(binding, rpctest::kSlow, rpctest::U32(20));
        } catch (const RpcStatusError&) {
          // the server went away: the call fails, nothing hangs
        }
      }
      RpcBindingFree(&binding);
    });
  }
  while (started < 8) std::this_thread::yield();
  rpctest::StopServer();
  for (auto& thread : threads) thread.join();
}

TEST_P(RpcThreadModes, ABindingFreedOnAnotherThread) {
  const uint16_t port = rpctest::StartServer();
  ASSERT_NE(port, 0);
  for (int round = 0; round < 5; ++round) {
    RPC_BINDING_HANDLE binding = nullptr;
    std::thread maker([&] {
      binding = rpctest::Bind(port);
      rpctest::Call(binding, rpctest::kEcho, {1});
    });
    // The join puts the maker's write of the handle before the freer's read, and the thread that
    // made the binding and called through it is gone when it is freed.
    maker.join();
    std::thread freer([&] { RpcBindingFree(&binding); });
    freer.join();
    EXPECT_EQ(binding, nullptr);
  }
  rpctest::StopServer();
}

TEST(RpcThreads, LocatorStartAndStopOnEightThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(SvcLocInitialize());
        bool reached = false;
        // Nobody listens at this address: each query fails quickly.
        SvcLocQueryPort("127.0.0.2", "Torvane/nothing", &reached);
        EXPECT_TRUE(SvcLocFinalize());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each of the 160 starts was paired with a stop, so one stop more finds nothing to end and
  // returns false.
  EXPECT_FALSE(SvcLocFinalize());
}

}  // namespace
