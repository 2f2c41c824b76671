// Client processes killed with their change queues open, against a real cfxd:
// the event files they leave go once the service sees their connections end,
// and at its next start; a live client's stay and it goes on being served.
// Another local user ('nobody') who read-locks the files of root's event level,
// or fills the level every user shares with names and sets, changes none of it:
// a start after a stop serves, and another user's client opens at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/common/ChildProcess.h"
#include "tests/common/ForeignLocker.h"
#include "tests/common/ForeignSets.h"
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
// any process uses a set, and root's twins lie in a directory of their own.
std::set<std::string> EventFiles() {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(EventLevel(), error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("sem_") && name.find("..") == std::string::npos) names.insert(name);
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
  // The service's two events of the listener's context; the client's own are process-local.
  ASSERT_GE(withLive.size(), idle.size() + 2) << "a listener's event files";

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
  // Each left its context's two events, which the stopped service could not remove.
  EXPECT_GE(EventFiles().size(), idle.size() + 2 * kKilled);
  ASSERT_TRUE(RunningService::Get().relaunch());
  EXPECT_TRUE(FilesBecome(idle)) << EventFiles().size() << " files; " << idle.size() << " wanted";
}

constexpr uid_t kNobody = 65534;

#define CFX_REQUIRE_ROOTS_SERVICE()                                            \
  do {                                                                         \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user"; \
    CFX_REQUIRE_RUNNING_SERVICE();                                             \
  } while (0)

// Any user may read root's event files, and so lock them. One that holds the
// service's lockdown event file across its stops never keeps the next start
// from serving (it used to: the stop left the file naming a set it removed,
// and the start refused it, "No locks available").
TEST(ForeignUser, AReadLockOnTheServicesEventFileLeavesEveryLaterStartServing) {
  CFX_REQUIRE_ROOTS_SERVICE();
  const std::string lockdown = EventLevel() + "/LockdownCFXEvent";
  const cfxtest::ForeignLocker locker(EventLevel(), {"LockdownCFXEvent"});
  for (int stop = 1; stop <= 3; ++stop) {
    SCOPED_TRACE("stop " + std::to_string(stop));
    ASSERT_TRUE(cfxtest::ForeignLocker::Holds(lockdown));
    ASSERT_TRUE(RunningService::Get().halt());
    ASSERT_TRUE(RunningService::Get().relaunch()) << RunningService::Get().whyNot();
  }
}

// While another user read-locks every file of root's event level as it comes,
// what root clients killed with their queues open leave goes all the same,
// and a restart serves and finds none of it.
TEST(ForeignUser, LocksOnEveryFileOfRootsLevelKeepNothingKilledClientsLeave) {
  CFX_REQUIRE_ROOTS_SERVICE();
  constexpr int kClients = 20;
  const std::set<std::string> idle = EventFiles();
  const cfxtest::ForeignLocker locker(EventLevel(), {});
  const std::vector<int> clients = StartListeners(kClients, "locked-");
  // Every new file the other user may read is locked before the clients die.
  for (const std::string& name : EventFiles()) {
    struct stat info{};
    const std::string path = EventLevel() + "/" + name;
    if (idle.count(name) == 0 && ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IROTH) != 0) {
      ASSERT_TRUE(cfxtest::ForeignLocker::Holds(path)) << name;
    }
  }
  KillAll(clients, "locked-");
  EXPECT_TRUE(FilesBecome(idle)) << EventFiles().size() << " files; " << idle.size() << " wanted";
  ASSERT_TRUE(RunningService::Get().halt());
  ASSERT_TRUE(RunningService::Get().relaunch()) << RunningService::Get().whyNot();
  EXPECT_TRUE(FilesBecome(idle)) << EventFiles().size() << " files after the restart; " << idle.size() << " wanted";
}

// Another user fills the level every user shares with directories at names of
// the set files' form and beyond ("sem_<n>..<k>") and with sets at the keys of
// the level's next files: a client of a third user opens its change queue as
// at any time, and nothing planted is touched.
TEST(ForeignUser, NamesAndSetsPlantedInTheSharedLevelCostAnotherUsersClientNothing) {
  CFX_REQUIRE_ROOTS_SERVICE();
  constexpr uid_t kClientUser = 1003;
  const std::string level = RunningService::Get().file("shared/namedEvent");
  // The names a search for free keys once tried; the full count on the long flag.
  const int perSet = std::getenv("CFX_LONG_TESTS") != nullptr ? 65536 : 2048;
  ASSERT_TRUE(zk::qal::osdep::test::SucceedsAsUser(kNobody, [&] {
    for (int set = 0; set <= 2; ++set) {
      for (int k = 0; k < perSet; ++k) {
        const std::string name = level + "/sem_" + std::to_string(set) + ".." + std::to_string(k);
        if (::mkdir(name.c_str(), 0755) != 0) return false;
      }
    }
    return true;
  }));
  const std::vector<int> sets = cfxtest::MakeSetsAsUser(kNobody, cfxtest::NextKeys(level, 3001), 0);
  for (int client = 1; client <= 2; ++client) {
    SCOPED_TRACE("client " + std::to_string(client));
    const std::string name = "another-" + std::to_string(client);
    const auto begun = std::chrono::steady_clock::now();
    const int pid = StartClientAs(kClientUser, CFX_OUT_CLIENT, {"localhost", "listen", cfxtest::PathOf(name + ".bin")}, name);
    EXPECT_TRUE(WaitForLine(cfxtest::PathOf(name + ".out"), "ready", std::chrono::seconds(60)))
        << cfxtest::ReadBytes(cfxtest::PathOf(name + ".err"));
    std::printf("a client of user %u opened its queue past %d planted names and %zu sets in %lld ms\n", kClientUser,
                3 * perSet, sets.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - begun)
                                           .count()));
    ::kill(pid, SIGKILL);
    FinishClient(pid, name);
  }
  EXPECT_EQ(cfxtest::SetsStanding(sets, kNobody), sets.size()) << "another user's set was touched";
  size_t planted = 0;
  for (const auto& entry : std::filesystem::directory_iterator(level))
    planted += entry.is_directory() && entry.path().filename().string().find("..") != std::string::npos;
  EXPECT_EQ(planted, static_cast<size_t>(3 * perSet)) << "a planted name was touched";
  for (const int id : sets) ::semctl(id, 0, IPC_RMID);
  for (const auto& entry : std::filesystem::directory_iterator(level)) {
    if (entry.path().filename().string().find("..") != std::string::npos) std::filesystem::remove(entry.path());
  }
}

}  // namespace
}  // namespace outtest
