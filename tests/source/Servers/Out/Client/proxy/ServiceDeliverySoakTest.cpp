// Randomized: client processes (cfxtest_notify_peer soak) commit, read, take
// client transactions and disconnect while cfxd is killed and started again,
// and its disk is full for short spells, at random moments. Checked against a
// model of the service's run, generation by generation (a kill starts the
// next: its change numbers start again): within each connection of each
// client, what it heard is others' commits only, each once, in commit order
// and without a gap among the acknowledged ones; a commit answered with a
// failure is heard by no one and never kept; a full disk refuses commits while
// it lasts and no longer; the last acknowledged commit is what the service
// keeps; no client waited for a transaction beyond the bound. Beside them
// run readers that fall behind: a client stopped for most of the run, one that
// barely runs, and a remote stream that never reads, all of another user.
// The seed is printed (CFX_SEED sets it); CFX_LONG_TESTS runs longer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "source/Common/cfxErrors.h"
#include "tests/common/TestFiles.h"
#include "tests/source/Servers/Out/Client/PeerOutput.h"
#include "tests/source/Servers/Out/Client/RunningService.h"
#include "tests/source/Servers/Out/Client/proxy/HostilePeers.h"

namespace outtest {
namespace {

constexpr char kObject[] = "5e7e0090-0003-4000-8001-020304050607";
constexpr char kWatched[] = "{5E7E0090-0006-4000-8001-020304050607}";  // the readers that fall behind commit here
constexpr int kPeers = 4;
// A transaction of the soak is held 5 ms by each of four clients; a waiter
// that asks every 5 ms is granted within the turn lapse of a client that went
// away (2 s) and the others' turns: well within this.
constexpr uint64_t kTransactionBoundMs = 10000;

// The service's disk is full while this file of its directory exists
// (FullDisk.cpp, preloaded into cfxd alone; the address sanitizer's runtime
// then no longer comes first in it).
constexpr char kFullDisk[] = "full-disk";
[[maybe_unused]] const bool g_configured = [] {
  const char* asan = std::getenv("ASAN_OPTIONS");
  RunningService::Configure(ServiceOptions{
      .environment = {{"CFX_FULL_DISK_CONTROL", std::string("@DIR@/") + kFullDisk},
                      {"CFX_FULL_DISK_DIR", "@DIR@/data"},
                      {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}},
      .preload = CFX_FULL_DISK_LIBRARY});
  return true;
}();

uint64_t NowMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

TEST(ServiceDeliverySoak, ClientsHearEveryOtherCommitOnceInOrderAcrossKillsOfTheService) {
  CFX_REQUIRE_RUNNING_SERVICE();
  const char* given = std::getenv("CFX_SEED");
  const uint32_t seed = given != nullptr ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10))
                                         : static_cast<uint32_t>(std::random_device{}());
  const bool longRun = std::getenv("CFX_LONG_TESTS") != nullptr;
  const uint32_t seconds = longRun ? 120 : 4;
  std::printf("seed %u (CFX_SEED=%u repeats it)\n", seed, seed);
  std::mt19937 random(seed);

  RunningService& service = RunningService::Get();
  const ClientRun made = RunClient(CFX_OUT_CLIENT, {"localhost", "commit", kObject, "1"}, "device");
  ASSERT_EQ(made.status, 0) << made.err;
  const ClientRun watched =
      RunClient(CFX_OUT_CLIENT, {"localhost", "commit", "5e7e0090-0006-4000-8001-020304050607", "1"}, "watched");
  ASSERT_EQ(watched.status, 0) << watched.err;
  // Readers that fall behind, of another user: one stopped, one barely running, a mute stream.
  for (const char* name : {"stopped", "slow"})
    ASSERT_TRUE(MakeNobodysFile(cfxtest::TestDir(), cfxtest::PathOf(name))) << name;
  const int stopped = StartClientAs(kNobody, CFX_WATCH_CLIENT, {kWatched, "100", cfxtest::PathOf("stopped")}, "stopped");
  const int slow = StartClientAs(kNobody, CFX_WATCH_CLIENT, {kWatched, "100", cfxtest::PathOf("slow")}, "slow");
  ASSERT_GT(stopped, 0);
  ASSERT_GT(slow, 0);
  for (const char* name : {"stopped", "slow"}) ASSERT_TRUE(WaitForLine(cfxtest::PathOf(name), "ready", std::chrono::seconds(60)));
  const pid_t mute = StartMuteStream(service.ports().local, service.ports().events);
  if (mute < 0) std::printf("no mute remote stream (it needs root)\n");
  std::atomic<bool> slowing{true};
  ::kill(stopped, SIGSTOP);
  std::thread barely([&] {
    while (slowing.load()) {
      ::kill(slow, SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      ::kill(slow, SIGCONT);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::vector<int> pids;
  for (int i = 0; i < kPeers; ++i) {
    const std::string name = "soak" + std::to_string(i);
    pids.push_back(StartClient(CFX_NOTIFY_PEER,
                               {"soak", std::to_string(seed), std::to_string(i + 1), std::to_string(seconds), kObject,
                                cfxtest::PathOf(name)},
                               name));
  }
  // Kills and short spells of a full disk at random moments of the run, none
  // in its last second, so that the clients commit again once the service is
  // back and has room. A kill during a spell ends it: the service starts again
  // with room.
  enum class Action { kKill, kFill, kFree };
  std::vector<std::pair<uint64_t, Action>> moments;
  const auto moment = [&](uint64_t from) {
    return std::uniform_int_distribution<uint64_t>(from, (seconds - 1) * 1000000u)(random);
  };
  for (int k = 0; k < (longRun ? 10 : 1); ++k) moments.emplace_back(moment(500000), Action::kKill);
  for (int k = 0; k < (longRun ? 30 : 2); ++k) {
    const uint64_t on = moment(200000);
    moments.emplace_back(on, Action::kFill);
    moments.emplace_back(on + std::uniform_int_distribution<uint64_t>(150000, 400000)(random), Action::kFree);
  }
  std::sort(moments.begin(), moments.end());
  const std::string fullDisk = service.file(kFullDisk);
  std::vector<uint64_t> kills;
  // The file is made between `before` and `on` and removed between `off` and
  // `after`: the disk is full all through [on, off], and at no time outside
  // [before, after] (this thread may lose the processor between a stamp and
  // the file's change).
  struct Spell {
    uint64_t before, on, off, after;
  };
  std::vector<Spell> spells;
  const auto free = [&] {
    if (spells.empty() || spells.back().after != 0) return;
    spells.back().off = NowMicros();
    ASSERT_EQ(::unlink(fullDisk.c_str()), 0);
    spells.back().after = NowMicros();
  };
  const uint64_t start = NowMicros();
  for (const auto& [at, action] : moments) {
    const uint64_t now = NowMicros() - start;
    if (at > now) std::this_thread::sleep_for(std::chrono::microseconds(at - now));
    if (action == Action::kKill) {
      // Stamped once the service can answer nothing more: a commit sent from
      // here on meets the next generation, or fails; one sent before meets
      // this one, or fails.
      ASSERT_TRUE(service.freeze());
      kills.push_back(NowMicros());
      ASSERT_TRUE(service.kill());
      free();
      ASSERT_TRUE(service.relaunch());
    } else if (action == Action::kFree) {
      free();
    } else if (spells.empty() || spells.back().after != 0) {
      const uint64_t before = NowMicros();
      cfxtest::WriteBytes(fullDisk, "");
      spells.push_back(Spell{before, NowMicros(), 0, 0});
    }
  }
  free();
  for (int i = 0; i < kPeers; ++i) {
    const ClientRun run = FinishClient(pids[i], "soak" + std::to_string(i), std::chrono::seconds(seconds + 120));
    EXPECT_EQ(run.status, 0) << run.err;
  }
  slowing = false;
  barely.join();
  EndMuteStream(mute);
  for (const auto& [pid, name] : {std::pair{stopped, "stopped"}, {slow, "slow"}}) {
    ::kill(pid, SIGCONT);
    cfxtest::WriteBytes(cfxtest::PathOf(name) + ".stop", "");
    const ClientRun run = FinishClient(pid, name, std::chrono::seconds(60));
    EXPECT_EQ(run.status, 0) << name << ": " << run.err;
  }

  // The model: each acknowledged commit by value, with its generation (the
  // kills before it) and change number.
  const auto generationAt = [&](uint64_t time) {
    return static_cast<uint64_t>(std::upper_bound(kills.begin(), kills.end(), time) - kills.begin());
  };
  struct Commit {
    int peer;
    uint64_t generation, change, time, answered;
  };
  std::map<uint64_t, Commit> commits;
  std::map<uint64_t, std::set<uint64_t>> numbers;  // generation -> change numbers
  for (int i = 0; i < kPeers; ++i)
    for (const auto& line : Lines(cfxtest::PathOf("soak" + std::to_string(i)), "commit")) {
      const uint64_t generation = generationAt(line.at(2));
      commits[line.at(0)] = Commit{i, generation, line.at(1), line.at(2), line.at(3)};
      EXPECT_TRUE(numbers[generation].insert(line.at(1)).second) << "change number given twice";
    }
  ASSERT_FALSE(commits.empty());
  // Whether the disk was full from `from` to `to` (all of it), or at some time of it.
  const auto fullThroughout = [&](uint64_t from, uint64_t to) {
    return std::any_of(spells.begin(), spells.end(),
                       [&](const Spell& spell) { return spell.on <= from && to <= spell.off; });
  };
  const auto fullAtSomeTime = [&](uint64_t from, uint64_t to) {
    return std::any_of(spells.begin(), spells.end(),
                       [&](const Spell& spell) { return spell.before <= to && from <= spell.after; });
  };
  for (const auto& [value, commit] : commits)
    EXPECT_FALSE(fullThroughout(commit.time, commit.answered)) << "commit " << value << " acknowledged on a full disk";
  // Commits the service answered with a failure: never there.
  std::set<uint64_t> refused;
  for (int i = 0; i < kPeers; ++i)
    for (const auto& line : Lines(cfxtest::PathOf("soak" + std::to_string(i)), "refused")) {
      refused.insert(line.at(0));
      // The context was gone (the service cut a reader that fell behind off,
      // on a loaded machine): how a client learns its session ended, not a refusal.
      if (line.at(1) == static_cast<uint32_t>(CFX_E_NOSERVER)) continue;
      EXPECT_TRUE(fullAtSomeTime(line.at(2), line.at(3)))
          << "commit " << line.at(0) << " refused with room on the disk: 0x" << std::hex << line.at(1);
    }
  std::printf("%zu commits acknowledged, %zu refused in %zu spells of a full disk, %zu kills\n", commits.size(),
              refused.size(), spells.size(), kills.size());
  // A preload that stopped working shows as a commit acknowledged within a
  // spell (checked above); a spell that a kill ended at once, or that fell
  // while the service started again, meets no commit at all: said, not failed.
  if (!spells.empty() && refused.empty()) std::printf("no commit met a full disk in this run\n");

  for (int i = 0; i < kPeers; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    const std::string file = cfxtest::PathOf("soak" + std::to_string(i));
    std::map<uint64_t, std::vector<uint64_t>> heardByEpoch;
    for (const auto& line : Lines(file, "heard")) heardByEpoch[line.at(1)].push_back(line.at(0));
    for (const auto& [epoch, values] : heardByEpoch) {
      std::vector<std::pair<uint64_t, uint64_t>> order;  // generation, change
      for (const uint64_t value : values) {
        EXPECT_NE(static_cast<int>(value >> 20), i + 1) << "its own commit came back";
        EXPECT_EQ(refused.count(value), 0u) << "epoch " << epoch << ": refused commit " << value << " was heard";
        const auto found = commits.find(value);
        if (found == commits.end()) continue;  // its reply was lost with the service
        order.emplace_back(found->second.generation, found->second.change);
      }
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) &&
                  std::adjacent_find(order.begin(), order.end()) == order.end())
          << "epoch " << epoch << ": heard out of commit order or twice";
      // No acknowledged commit of another client is missing between two heard ones.
      for (size_t k = 1; k < order.size(); ++k) {
        if (order[k].first != order[k - 1].first) continue;
        for (const auto& [value, commit] : commits)
          if (commit.peer != i && commit.generation == order[k].first && commit.change > order[k - 1].second &&
              commit.change < order[k].second)
            ADD_FAILURE() << "epoch " << epoch << ": commit " << value << " was not heard";
      }
    }
    for (const auto& wait : Lines(file, "wait")) EXPECT_LE(wait.at(0), kTransactionBoundMs);
  }

  // The service keeps the last acknowledged commit of its last generation.
  const uint64_t lastGeneration = kills.size();
  const Commit* last = nullptr;
  uint64_t lastValue = 0;
  for (const auto& [value, commit] : commits)
    if (commit.generation == lastGeneration && (last == nullptr || commit.change > last->change)) {
      last = &commit;
      lastValue = value;
    }
  if (last != nullptr) {
    const ClientRun read = RunClient(CFX_NOTIFY_PEER, {"read", kObject, cfxtest::PathOf("read")}, "read");
    ASSERT_EQ(read.status, 0) << read.err;
    const auto value = Lines(cfxtest::PathOf("read"), "value");
    ASSERT_EQ(value.size(), 1u);
    EXPECT_EQ(value[0].at(0), lastValue);
  }
}

}  // namespace
}  // namespace outtest
