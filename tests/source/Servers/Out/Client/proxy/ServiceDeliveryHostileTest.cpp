// Readers that fall behind beside honest ones, against one real cfxd: a remote
// change stream that never reads (from another loopback address), a local
// client stopped for seconds and one that barely runs, each of another user,
// and a reader that connects while earlier changes still wait for their
// delivery.
// Two honest committing readers (cfxtest_notify_peer) hear each other's every
// commit once, in order and promptly beside each; a client cut off connects
// again by itself and its connection observer hears it was lost and back
// (cfxtest_watch_client); a reader hears exactly the commits made after it
// connected. CFX_LONG_TESTS adds a round with clients stopped for a minute.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/ChildProcess.h"
#include "tests/common/TestFiles.h"
#include "tests/source/Servers/Out/Client/PeerOutput.h"
#include "tests/source/Servers/Out/Client/RunningService.h"
#include "tests/source/Servers/Out/Client/proxy/HostilePeers.h"

namespace outtest {
namespace {

using namespace std::chrono_literals;

constexpr char kObject[] = "5e7e0090-0004-4000-8001-020304050607";  // the honest readers' device
constexpr char kWatched[] = "{5E7E0090-0005-4000-8001-020304050607}";  // the watch clients' device
constexpr char kWatchedBare[] = "5e7e0090-0005-4000-8001-020304050607";
// How late an honest reader's news may come beside a reader that falls
// behind: the service's bound (about a second) with room for a loaded machine.
constexpr uint64_t kLagLimitMs = 2500;
// Devices of the commit that fills the mute stream's buffers (40 bytes each in
// its list): more than the service's socket takes while the stream reads
// nothing (between 1.8 and 2.4 MB here), with room to spare.
constexpr char kBulkDevices[] = "80000";

uint64_t NowMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// ---- Two honest committing readers

struct Round {
  uint64_t maxLagMs = 0;
  bool complete = true;  // each heard every commit of the other once, in order
  std::string why;
};

// Starts two readers that commit `each` times, one commit every `periodMs`,
// and hear each other; `during` runs once both are committing.
Round HonestRound(uint32_t each, uint32_t periodMs, const std::string& tag, const std::function<void()>& during) {
  std::vector<int> pids;
  std::vector<std::string> files;
  for (int i = 0; i < 2; ++i) {
    const std::string name = tag + "-honest" + std::to_string(i);
    files.push_back(cfxtest::PathOf(name));
    pids.push_back(StartClient(CFX_NOTIFY_PEER,
                               {"commit", kObject, std::to_string(i + 1), std::to_string(each),
                                std::to_string(periodMs), std::to_string(each), files.back()},
                               name));
  }
  Round round;
  for (const std::string& file : files)
    if (!WaitForLine(file, "ready", 60s)) {
      round.complete = false;
      round.why = "an honest reader did not start";
    }
  for (const std::string& file : files) cfxtest::WriteBytes(file + ".go", "");
  if (round.complete) during();
  std::map<uint64_t, uint64_t> committedAt;  // value -> time
  for (int i = 0; i < 2; ++i) {
    const ClientRun run = FinishClient(pids[i], tag + "-honest" + std::to_string(i));
    if (run.status != 0) {
      round.complete = false;
      round.why += "honest reader " + std::to_string(i) + " failed: " + cfxtest::ReadBytes(files[i]) + run.err;
    }
    for (const auto& line : Lines(files[i], "commit")) committedAt[line.at(0)] = line.at(2);
  }
  for (int i = 0; i < 2; ++i) {
    std::vector<uint64_t> heard;
    for (const auto& line : Lines(files[i], "heard")) {
      heard.push_back(line.at(0));
      const auto found = committedAt.find(line.at(0));
      if (found != committedAt.end() && line.at(1) > found->second)
        round.maxLagMs = std::max(round.maxLagMs, (line.at(1) - found->second) / 1000);
    }
    std::vector<uint64_t> expected;
    for (uint32_t n = 1; n <= each; ++n) expected.push_back(uint64_t{static_cast<uint32_t>(2 - i)} << 20 | n);
    if (heard != expected) {
      round.complete = false;
      round.why += " honest reader " + std::to_string(i) + " did not hear the other's commits once in order;";
    }
  }
  return round;
}

// ---- Watch clients (a configuration as an application holds it)

// A watch client of another user ('nobody'); -1 when its file cannot be made its own.
int StartWatch(const std::string& name, uint32_t periodMs) {
  if (!MakeNobodysFile(cfxtest::TestDir(), cfxtest::PathOf(name))) return -1;
  return StartClientAs(kNobody, CFX_WATCH_CLIENT, {kWatched, std::to_string(periodMs), cfxtest::PathOf(name)}, name);
}

// Lost, told, connected again by itself and committing again after `since`.
bool RecoveredAfter(const std::string& name, uint64_t since, std::chrono::seconds limit) {
  const std::string file = cfxtest::PathOf(name);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const auto lost = Lines(file, "disconnected");
    const auto back = Lines(file, "connected");
    if (!lost.empty() && !back.empty() && back.back().at(0) > lost.front().at(0) && lost.front().at(0) >= since) {
      for (const auto& commit : Lines(file, "commit"))
        if (commit.at(0) == 0 && commit.at(1) > back.back().at(0)) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void StopWatch(int pid, const std::string& name) {
  ::kill(pid, SIGCONT);
  cfxtest::WriteBytes(cfxtest::PathOf(name) + ".stop", "");
  const ClientRun run = FinishClient(pid, name, 60s);
  EXPECT_EQ(run.status, 0) << name << ": " << run.err;
}

class ServiceDeliveryHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    CFX_REQUIRE_RUNNING_SERVICE();
    for (const char* device : {kObject, kWatchedBare}) {
      const ClientRun made = RunClient(CFX_OUT_CLIENT, {"localhost", "commit", device, "1"}, "device");
      ASSERT_EQ(made.status, 0) << made.err;
    }
  }
};

// Readers that fall behind, all at once beside the honest ones: a remote
// stream whose receive buffer a large commit filled, a local client stopped
// (a debugger, SIGSTOP) for 6 s (and a minute with CFX_LONG_TESTS), and one
// that runs 50 ms every 4.5 s, so that it would answer each step of a delivery
// within any per-step budget of 5 s; each of another user. The others' news is
// never held up past the bound, and each local one, once it runs again, is
// told it lost changes, connects again by itself and commits again.
TEST_F(ServiceDeliveryHostile, ReadersThatFallBehindDelayNoOtherReaderAndRecoverByThemselves) {
  const ServicePorts ports = RunningService::Get().ports();
  const pid_t mute = StartMuteStream(ports.local, ports.events);
  ASSERT_GT(mute, 0) << "the mute stream did not start";
  const zk::qal::osdep::test::KillAtScopeEnd endMute(mute);
  // More than the stream's socket buffers hold.
  const ClientRun bulk = RunClient(CFX_OUT_CLIENT, {"localhost", "commit-many", "9", kBulkDevices}, "bulk");
  EXPECT_EQ(bulk.status, 0) << bulk.err;
  std::vector<uint32_t> stops = {6};
  if (std::getenv("CFX_LONG_TESTS") != nullptr) stops.push_back(60);
  for (const uint32_t seconds : stops) {
    SCOPED_TRACE("stopped " + std::to_string(seconds) + " s");
    const std::string stopped = "stopped" + std::to_string(seconds);
    const std::string barely = "barely" + std::to_string(seconds);
    const int stoppedPid = StartWatch(stopped, 200);
    const int barelyPid = StartWatch(barely, 200);
    ASSERT_GT(stoppedPid, 0);
    ASSERT_GT(barelyPid, 0);
    for (const std::string& name : {stopped, barely}) ASSERT_TRUE(WaitForLine(cfxtest::PathOf(name), "ready", 60s));
    uint64_t since = 0;
    const Round round = HonestRound((seconds + 2) * 10, 100, stopped, [&] {
      std::this_thread::sleep_for(500ms);
      since = NowMicros();
      ::kill(stoppedPid, SIGSTOP);
      ::kill(barelyPid, SIGSTOP);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      for (;;) {
        const auto left = until - std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(4450ms, left));
        if (std::chrono::steady_clock::now() >= until) break;
        ::kill(barelyPid, SIGCONT);
        std::this_thread::sleep_for(50ms);
        ::kill(barelyPid, SIGSTOP);
      }
      ::kill(stoppedPid, SIGCONT);
      ::kill(barelyPid, SIGCONT);
    });
    EXPECT_TRUE(round.complete) << round.why;
    EXPECT_LE(round.maxLagMs, kLagLimitMs) << "the honest readers waited on a reader that fell behind";
    for (const std::string& name : {stopped, barely})
      EXPECT_TRUE(RecoveredAfter(name, since, 60s)) << name << ": " << cfxtest::ReadBytes(cfxtest::PathOf(name));
    StopWatch(stoppedPid, stopped);
    StopWatch(barelyPid, barely);
  }
}

// Commits queued while a delivery waits on a stopped client, then a reader
// that connects before they are dispatched: it hears only what came after it.
TEST_F(ServiceDeliveryHostile, AReaderHearsExactlyTheCommitsMadeAfterItConnected) {
  const std::string holder = "holder";
  const int watch = StartWatch(holder, 200);
  ASSERT_GT(watch, 0);
  ASSERT_TRUE(WaitForLine(cfxtest::PathOf(holder), "ready", 60s));
  ::kill(watch, SIGSTOP);
  // Three commits: the second's delivery waits on the stopped client, the third is queued behind it.
  cfxtest::WriteBytes(cfxtest::PathOf("before") + ".go", "");
  const ClientRun before = RunClient(CFX_NOTIFY_PEER, {"commit", kObject, "3", "3", "0", "0", cfxtest::PathOf("before")},
                                     "before");
  const std::string late = cfxtest::PathOf("late");
  cfxtest::WriteBytes(late + ".go", "");
  const int reader = StartClient(CFX_NOTIFY_PEER, {"commit", kObject, "4", "0", "0", "1", late}, "late");
  EXPECT_TRUE(WaitForLine(late, "ready", 60s));
  const ClientRun after = RunClient(CFX_OUT_CLIENT, {"localhost", "modify", kObject, "7340033"}, "after");
  const ClientRun heard = FinishClient(reader, "late", 120s);
  StopWatch(watch, holder);
  EXPECT_EQ(before.status, 0) << before.err;
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(heard.status, 0) << cfxtest::ReadBytes(late) << heard.err;
  std::vector<uint64_t> values;
  for (const auto& line : Lines(late, "heard")) values.push_back(line.at(0));
  EXPECT_EQ(values, std::vector<uint64_t>{7340033}) << "the late reader heard commits made before it connected";
}

}  // namespace
}  // namespace outtest
