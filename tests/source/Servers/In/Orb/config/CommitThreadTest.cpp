// Four threads commit through an expert while two others read: every commit is
// answered, a commit that meets a running one is skipped at once, and what the
// last commit leaves is what each writer set last. scripts/tsan runs it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "source/Common/cfxErrors.h"
#include "tests/source/Servers/In/Orb/config/CommitFixture.h"

namespace cfxtest {
namespace {

using namespace catalogue;

TEST_F(CommitTest, FourThreadsCommitWhileOthersRead) {
  constexpr int kWriters = 4, kReaders = 2, kRounds = 25;
  script.Script(kPciBus, expertscript::Scripted(S_OK, true, expertscript::kFourth));
  IcfxObject* device = Made(kDeviceID);
  std::atomic<uint32_t> expertRuns{0};
  OnCall(kPciBus, "Update", [&](IUnknown*) {
    SetGroup(device, ++expertRuns);
    return S_OK;
  });
  std::vector<IcfxObject*> buses;
  for (int i = 0; i < kWriters; ++i) buses.push_back(Made(kPCIBusID));

  std::atomic<bool> writing{true};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (writing.load()) {
        for (IcfxObject* bus : buses)
          if (Group(bus) == 0) ++unexpected;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int round = 1; round <= kRounds; ++round) {
        SetGroup(buses[w], uint32_t(1000 * (w + 1) + round));
        const HRESULT result = CommitNow();
        if (result != S_OK && result != CFX_S_COMMITSKIPPED) ++unexpected;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  writing = false;
  for (std::thread& reader : threads) reader.join();
  EXPECT_EQ(unexpected, 0);
  // Skipped commits left their changes pending: one more commits them.
  EXPECT_EQ(CommitNow(), S_OK);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(DurableGroup(buses[w]), uint32_t(1000 * (w + 1) + kRounds));
  EXPECT_GT(expertRuns.load(), 0u);
}

}  // namespace
}  // namespace cfxtest
