// Contexts on eight threads at once: reads (kept bodies among them), commits
// and disconnections while the notifier queue dispatches, and the manager ended
// on a worker thread (scripts/tsan runs this under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/source/Servers/Out/Server/ChangeBuffer.h"
#include "tests/source/Servers/Out/Server/ServerFixture.h"
#include "tests/source/Servers/Out/Server/ServerInstallation.h"

namespace svrtest {
namespace {

TEST(ContextThreads, ReadsCommitsAndDisconnectsOnEightThreadsWhileTheQueueDispatchesThenTheManagerEndsOnAWorker) {
  CFX_IN_SERVER_INSTALLATION([] {
    // Started by hand, without a ManagerScope, because the test itself ends the manager on another
    // thread below.
    CcfxRpcContextManager::Initialize();
    std::vector<cfxID> devices;
    {
      // Only the reference is dropped at the end of this block; the setup client is not
      // disconnected and stays until the manager ends.
      auto first = ContextOf(Connect(L"{setup}"));
      for (uint32_t i = 0; i < 20; ++i) devices.push_back(MakeDevice(first->GetConfiguration(), i));
    }
    // Both vectors are complete before the threads start and are not resized afterwards, so the
    // pointers passed to GetObjects stay valid.
    std::vector<cfxID> classes(devices.size(), kDeviceClass);
    constexpr int kThreads = 8, kRounds = 6;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          // A name in use is refused, so each connection needs its own: thread 2 in round 3 is
          // number 203. Rounds must stay below 100 for this to hold.
          const int32_t cookie = Connect(ClientName(t * 100 + round));
          std::shared_ptr<CcfxRpcContext> context = ContextOf(cookie);
          if (context == nullptr) {
            ++failures;
            // Gives up this thread's remaining rounds, since everything below needs the context.
            return;
          }
          const uint32_t user = User(*context, t + 1);
          unsigned char* buffer = nullptr;
          uint32_t size = 0;
          if (context->GetObjects(user, static_cast<uint32_t>(devices.size()), devices.data(), classes.data(),
                                  &buffer, &size) != S_OK)
            ++failures;
          std::free(buffer);
          // One body another thread's commit changes, kept or read anew.
          buffer = nullptr;
          // Stays within devices 0 to 7, the ones the threads modify below. Thread 6 in round 3
          // reads 9 % 8 = 1, which thread 1 is changing.
          if (context->GetObject(user, devices[static_cast<size_t>((t + round) % kThreads)], &buffer, &size) != S_OK)
            ++failures;
          std::free(buffer);
          // Each commit adds a device under a number of its own, 1203 for thread 2 in round 3, and
          // modifies the one device that belongs to this thread, so no two threads modify the same
          // object.
          const std::vector<unsigned char> list =
              ChangeBuffer()
                  .Add(kDeviceClass, NewId(static_cast<uint32_t>(1000 + t * 100 + round)))
                  .ModifyU32(kDeviceClass, devices[static_cast<size_t>(t)], kProductNumber, static_cast<uint32_t>(round))
                  .Bytes();
          unsigned char* server = nullptr;
          unsigned char* changed = nullptr;
          uint32_t serverSize = 0, number = 0, count = 0, changedSize = 0;
          if (context->CommitChanges(user, static_cast<uint32_t>(list.size()), list.data(), &server, &serverSize,
                                     &number, 1, &count, &changed, &changedSize) != S_OK)
            ++failures;
          std::free(server);
          std::free(changed);
          // Disconnected while its own reference lives on here for a moment.
          if (CcfxRpcContextManager::Instance()->DestroyServerContext(cookie) != S_OK) ++failures;
          // If this was the last reference, the context is destroyed here, on the worker.
          context.reset();
        }
      });
    // The threads use this function's locals by reference, so all must finish before the count is
    // judged and the manager ends.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Joined at once, so the check for a null instance runs after the manager's end is complete.
    std::thread([] { CcfxRpcContextManager::Uninitialize(); }).join();
    EXPECT_EQ(CcfxRpcContextManager::Instance(), nullptr);
  });
}

}  // namespace
}  // namespace svrtest
