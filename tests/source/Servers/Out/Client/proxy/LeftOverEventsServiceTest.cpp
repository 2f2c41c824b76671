// Client processes killed with their change queues open, against a real cfxd:
// the event files they leave go once the service sees their connections end,
// and at its next start; a live client's stay and it goes on being served.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/TestFiles.h"
#include "tests/source/Servers/Out/Client/PeerOutput.h"
#include "tests/source/Servers/Out/Client/RunningService.h"

namespace outtest {
namespace {

constexpr int kKilled = 40;

// The event level this program's clients (its user) make their files in.
std::string EventLevel() {
  return RunningService::Get().file(::geteuid() == 0 ? "shared/rootEvent" : "shared/namedEvent");
}

// Its event files: the set files ("sem_N") are the level's, which stay while
// any process uses a set.
std::set<std::string> EventFiles() {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(EventLevel(), error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("sem_")) names.insert(name);
  }
  return names;
}

// True once the files are `wanted`, within ten seconds.
bool FilesBecome(const std::set<std::string>& wanted) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (EventFiles() != wanted) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Listening clients, once each is ready. They start together: one after
// another, a loaded machine's forty starts outlast the live listener's wait.
std::vector<int> StartListeners(int count, const std::string& prefix) {
  std::vector<int> pids;
  for (int i = 0; i < count; ++i) {
    const std::string name = prefix + std::to_string(i);
    pids.push_back(StartClient(CFX_OUT_CLIENT, {"localhost", "listen", cfxtest::PathOf(name + ".bin")}, name));
  }
  for (int i = 0; i < count; ++i) {
    const std::string name = prefix + std::to_string(i);
    EXPECT_TRUE(WaitForLine(cfxtest::PathOf(name + ".out"), "ready", std::chrono::seconds(60))) << name;
  }
  return pids;
}

void KillAll(const std::vector<int>& pids, const std::string& prefix) {
  for (const int pid : pids) ::kill(pid, SIGKILL);
  for (size_t i = 0; i < pids.size(); ++i) EXPECT_EQ(FinishClient(pids[i], prefix + std::to_string(i)).status, 128 + SIGKILL);
}

TEST(LeftOverEvents, KilledClientsLeaveNoEventFileAndALiveClientKeepsItsOwn) {
  CFX_REQUIRE_RUNNING_SERVICE();
  const std::set<std::string> idle = EventFiles();
  const int live = StartListeners(1, "live").front();
  const std::set<std::string> withLive = EventFiles();
  ASSERT_GE(withLive.size(), idle.size() + 5) << "a listener's event files";

  // Killed while the service runs: it sees their connections end.
  KillAll(StartListeners(kKilled, "killed-"), "killed-");
  EXPECT_TRUE(FilesBecome(withLive)) << EventFiles().size() << " files; " << withLive.size() << " wanted";
  // The live listener hears a commit made now.
  const ClientRun writer = RunClient(CFX_OUT_CLIENT, {"localhost", "commit-many", "7", "3"}, "writer");
  EXPECT_EQ(writer.status, 0) << writer.err;
  const ClientRun run = FinishClient(live, "live0");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ClientLines(run.out)["written"], "1") << run.out;

  // Killed while no service runs: its next start finds what they left.
  const std::vector<int> unseen = StartListeners(kKilled, "unseen-");
  ASSERT_TRUE(RunningService::Get().halt());
  KillAll(unseen, "unseen-");
  EXPECT_GE(EventFiles().size(), idle.size() + 5 * kKilled);
  ASSERT_TRUE(RunningService::Get().relaunch());
  EXPECT_TRUE(FilesBecome(idle)) << EventFiles().size() << " files; " << idle.size() << " wanted";
}

}  // namespace
}  // namespace outtest
