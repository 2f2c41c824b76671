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
#include <map>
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
#include "tests/source/Servers/Out/Client/proxy/HostilePeers.h"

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

// The median time, in microseconds, from a commit of one of two committing
// readers of `user` to the other hearing it, over `commits` commits each.
uint64_t MedianLagMicros(uid_t user, const std::string& tag, uint32_t commits) {
  constexpr char kObject[] = "5e7e0090-0008-4000-8001-020304050607";
  const ClientRun made = RunClient(CFX_OUT_CLIENT, {"localhost", "commit", kObject, "1"}, tag + "-device");
  EXPECT_EQ(made.status, 0) << made.err;
  std::vector<int> pids;
  std::vector<std::string> files;
  for (uint32_t i = 0; i < 2; ++i) {
    const std::string name = tag + "-reader" + std::to_string(i);
    files.push_back(cfxtest::PathOf(name));
    if (!MakeUsersFile(user, cfxtest::TestDir(), files.back())) return UINT64_MAX;
    pids.push_back(StartClientAs(user, CFX_NOTIFY_PEER,
                                 {"commit", kObject, std::to_string(i + 1), std::to_string(commits), "20",
                                  std::to_string(commits), files.back()},
                                 name));
  }
  for (const std::string& file : files) EXPECT_TRUE(WaitForLine(file, "ready", std::chrono::seconds(60))) << file;
  for (const std::string& file : files) cfxtest::WriteBytes(file + ".go", "");
  std::map<uint64_t, uint64_t> committedAt;
  for (uint32_t i = 0; i < 2; ++i) {
    const ClientRun run = FinishClient(pids[i], tag + "-reader" + std::to_string(i));
    EXPECT_EQ(run.status, 0) << cfxtest::ReadBytes(files[i]) << run.err;
    for (const auto& line : Lines(files[i], "commit")) committedAt[line.at(0)] = line.at(2);
  }
  std::vector<uint64_t> lags;
  for (const std::string& file : files) {
    for (const auto& line : Lines(file, "heard")) {
      const auto found = committedAt.find(line.at(0));
      if (found != committedAt.end()) lags.push_back(line.at(1) > found->second ? line.at(1) - found->second : 0);
    }
  }
  EXPECT_EQ(lags.size(), 2u * commits) << tag << ": every commit heard by the other reader";
  if (lags.empty()) return UINT64_MAX;
  std::nth_element(lags.begin(), lags.begin() + lags.size() / 2, lags.end());
  return lags[lags.size() / 2];
}

// The files and semaphore sets of `user` in the shared level.
size_t FilesOf(uid_t user, const std::string& level) {
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(level)) {
    struct stat info{};
    files += ::lstat(entry.path().c_str(), &info) == 0 && info.st_uid == user;
  }
  return files;
}

size_t SetsOf(uid_t user) {
  size_t sets = 0;
  for (const int id : cfxtest::EverySet()) {
    semid_ds info{};
    sets += ::semctl(id, 0, IPC_STAT, &info) == 0 && info.sem_perm.uid == user;
  }
  return sets;
}

// Stands, as 'nobody', a file, a directory, a link or a FIFO at every set
// file's name of the level, or removes them again.
bool Plant(const std::string& level, bool planted) {
  return zk::qal::osdep::test::SucceedsAsUser(kNobody, [&] {
    for (int n = 0; n <= 256; ++n) {
      const std::string path = level + "/sem_" + std::to_string(n);
      std::error_code error;
      const bool done = !planted                  ? std::filesystem::remove(path, error) || !error
                        : n % 4 == 0 ? ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0666)) == 0
                        : n % 4 == 1 ? ::mkdir(path.c_str(), 0777) == 0
                        : n % 4 == 2 ? ::symlink("/etc/passwd", path.c_str()) == 0
                                     : ::mkfifo(path.c_str(), 0666) == 0;
      if (!done) return false;
    }
    return true;
  });
}

// Another user stands something at every set-file name of the level every
// user shares: a third user's clients open as fast as before (within a
// second) and hear each
// other as promptly (the best median lag of three rounds within twice the best
// without the names, or 5 ms more), and those killed leave neither files nor
// sets of their user behind.
TEST(ForeignUser, NamesPlantedInTheSharedLevelCostAnotherUsersClientsNoTimeAndKilledOnesLeaveNothing) {
  CFX_REQUIRE_ROOTS_SERVICE();
  constexpr uid_t kClientUser = 1003;
  const std::string level = RunningService::Get().file("shared/namedEvent");
  const auto openTime = [&](const std::string& name) {
    const auto begun = std::chrono::steady_clock::now();
    const int pid = StartClientAs(kClientUser, CFX_OUT_CLIENT, {"localhost", "listen", cfxtest::PathOf(name + ".bin")}, name);
    EXPECT_TRUE(WaitForLine(cfxtest::PathOf(name + ".out"), "ready", std::chrono::seconds(60)))
        << cfxtest::ReadBytes(cfxtest::PathOf(name + ".err"));
    const auto taken = std::chrono::steady_clock::now() - begun;
    ::kill(pid, SIGKILL);
    FinishClient(pid, name);
    return taken;
  };
  const auto normalOpen = openTime("normal");
  ASSERT_TRUE(Plant(level, true));
  const auto plantedOpen = openTime("planted");
  EXPECT_LT(plantedOpen, normalOpen + std::chrono::seconds(1))
      << "the open took " << std::chrono::duration_cast<std::chrono::milliseconds>(plantedOpen).count() << " ms, "
      << std::chrono::duration_cast<std::chrono::milliseconds>(normalOpen).count() << " ms without the names";
  // Rounds in turn, so that a busy moment of the machine weighs on neither alone.
  uint64_t normalLag = UINT64_MAX, plantedLag = UINT64_MAX;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(Plant(level, false));
    normalLag = std::min(normalLag, MedianLagMicros(kClientUser, "normal" + std::to_string(round), 50));
    ASSERT_TRUE(Plant(level, true));
    plantedLag = std::min(plantedLag, MedianLagMicros(kClientUser, "planted" + std::to_string(round), 50));
  }
  std::printf("median lag of user %u's readers: %llu us, %llu us past the planted names\n", kClientUser,
              static_cast<unsigned long long>(normalLag), static_cast<unsigned long long>(plantedLag));
  EXPECT_LE(plantedLag, std::max<uint64_t>(2 * normalLag, normalLag + 5000));

  const std::vector<int> killed = [&] {
    std::vector<int> pids;
    for (int i = 0; i < 10; ++i) {
      const std::string name = "killed-" + std::to_string(i);
      pids.push_back(StartClientAs(kClientUser, CFX_OUT_CLIENT, {"localhost", "listen", cfxtest::PathOf(name + ".bin")}, name));
    }
    for (int i = 0; i < 10; ++i)
      EXPECT_TRUE(WaitForLine(cfxtest::PathOf("killed-" + std::to_string(i) + ".out"), "ready", std::chrono::seconds(60)));
    return pids;
  }();
  EXPECT_GT(FilesOf(kClientUser, level), 0u) << "the listeners' events";
  KillAll(killed, "killed-");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(FilesOf(kClientUser, level), 0u) << "killed clients' files stayed";
  EXPECT_EQ(SetsOf(kClientUser), 0u) << "killed clients' sets stayed";
  EXPECT_TRUE(Plant(level, false));
}

}  // namespace
}  // namespace outtest
