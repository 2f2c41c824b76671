// cfxd started again after it was killed: nothing a killed service leaves (its
// region file, its lock on that file for a moment after its end, the semaphore
// sets of its named events) refuses a later start, and a clean stop leaves no
// region file in /tmp.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/ChildProcess.h"
#include "tests/common/ForeignSets.h"
#include "tests/common/LeftOversJudged.h"
#include "tests/common/OpenFileOf.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestFiles.h"
#include "tests/source/Servers/Out/Server/ServerFixture.h"
#include "tests/source/Servers/Out/Server/ServerInstallation.h"
#include "tests/source/Servers/Out/Server/ServicePorts.h"

namespace svrtest {
namespace {

using zk::qal::osdep::test::StartProgram;
using zk::qal::osdep::test::WaitFor;

struct CfxdRun {
  int status = -1;
  std::string err;
};

// cfxd with the arguments until it ends (at most two minutes).
CfxdRun RunCfxd(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {CFX_CFXD};
  all.insert(all.end(), arguments.begin(), arguments.end());
  const std::string err = cfxtest::PathOf("cfxd.err");
  CfxdRun run;
  run.status = WaitFor(StartProgram(all, cfxtest::PathOf("cfxd.out"), err), std::chrono::seconds(120));
  run.err = cfxtest::ReadBytes(err);
  return run;
}

// The daemon `cfxd -d` left serving, which this process reaps (its subreaper).
pid_t Daemon() {
  return static_cast<pid_t>(std::strtol(cfxtest::ReadBytes(cfxtest::PathOf("data/cfx/cfxd.pid")).c_str(), nullptr, 10));
}

// Whether this process may reap the daemons its children leave; qemu-user
// refuses the setting. Set again in the installation's child, which is the
// one that starts them.
bool MayReapDaemons() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  return true;
}

constexpr const char* kNoReaper =
    "this process cannot reap the daemons it starts (qemu-user refuses to make it their subreaper), so a "
    "restart could not follow its kill's reaping";

void InstallService(uint16_t port) {
  Link(CFX_SVR_LIBRARY, cfxtest::TestDir() + "/libcfxsvr.so");
  WriteServiceSettings("LocalServerEndpoint3 = " + std::to_string(port) + "\n");
}

// A start right after a kill, while the killed service's lock on its region
// still shows (here because this process keeps its open file, as the kernel
// may for a moment after the process is reaped), serves: its holder is gone.
TEST(CfxdRestart, AStartRightAfterAKillServesWhileTheDeadServicesLockStillShows) {
  if (!MayReapDaemons()) GTEST_SKIP() << kNoReaper;
  if (!cfxtest::LeftOversJudgedHere()) GTEST_SKIP() << cfxtest::kLeftOversNotJudged;
  CFX_IN_SERVER_INSTALLATION([] {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const uint16_t port = FreePort();
    InstallService(port);
    const pid_t killed = StartProgram({CFX_CFXD}, cfxtest::PathOf("killed.out"), cfxtest::PathOf("killed.err"));
    ASSERT_TRUE(WaitUntil([&] { return ListensOn(killed, port); })) << cfxtest::ReadBytes(cfxtest::PathOf("killed.err"));
    const int kept = cfxtest::TakeOpenFile(killed, SharedFileOfThisTest());
    ASSERT_GE(kept, 0) << std::strerror(errno);
    ::kill(killed, SIGKILL);
    EXPECT_EQ(WaitFor(killed), 128 + SIGKILL);

    const CfxdRun restart = RunCfxd({"-d"});
    EXPECT_EQ(restart.status, 0) << restart.err;
    const pid_t daemon = Daemon();
    ASSERT_GT(daemon, 0);
    EXPECT_TRUE(Accepts("127.0.0.1", port));
    ::kill(daemon, SIGTERM);
    EXPECT_EQ(WaitFor(daemon, std::chrono::seconds(60)), 128 + SIGTERM);
    ::close(kept);
    EXPECT_FALSE(std::filesystem::exists(SharedFileOfThisTest())) << "the clean stop removes its region";
  });
}

// A tmpfs mounted afresh at the path: its files come back at the same inodes,
// and so under the same keys, as the last one's.
bool FreshTmpfs(const std::string& path, bool mountedBefore) {
  if (mountedBefore && ::umount2(path.c_str(), MNT_DETACH) != 0) return false;
  std::filesystem::create_directories(path);
  return ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64m,mode=1777") == 0;
}

// The semaphore sets of this IPC namespace; given a folder, only those under
// the keys of its device (a key holds the device's low byte).
size_t SemaphoreSets(const char* onDeviceOf = nullptr) {
  struct stat folder{};
  if (onDeviceOf != nullptr && ::stat(onDeviceOf, &folder) != 0) return 0;
  std::ifstream table("/proc/sysvipc/sem");
  std::string line;
  std::getline(table, line);  // the heading
  size_t sets = 0;
  for (long long key = 0; table >> key && std::getline(table, line);)
    if (onDeviceOf == nullptr || ((static_cast<uint64_t>(key) >> 16) & 0xFF) == (folder.st_dev & 0xFF)) ++sets;
  return sets;
}

// Each service in fresh data and shared directories at the same paths, with the
// same event-name suffix, killed 0.5 s after its start: every start serves,
// and the semaphore sets the killed ones left do not pile up (a start clears
// those of the one before, whose keys its files come back under). In an IPC
// namespace of its own, so that the sets are this test's alone; where
// left-overs are not judged, the sets are not counted.
TEST(CfxdRestart, StartsAfterKillsInFreshDirectoriesAllServe) {
  if (!MayReapDaemons()) GTEST_SKIP() << kNoReaper;
  const bool judged = cfxtest::LeftOversJudgedHere();
  CFX_IN_SERVER_INSTALLATION([judged] {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const bool ownSets = ::unshare(CLONE_NEWIPC) == 0;
    if (!ownSets) {
      std::printf("in the machine's IPC namespace: the sets are not counted (%s)\n", std::strerror(errno));
      std::fflush(stdout);
    }
    constexpr int kStarts = 12;
    const uint16_t port = FreePort();
    const std::string data = cfxtest::TestDir() + "/data";
    const std::string shared = cfxtest::TestDir() + "/shared";
    size_t leftByOne = 0;
    for (int start = 1; start <= kStarts; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      ASSERT_TRUE(FreshTmpfs(data, start > 1) && FreshTmpfs(shared, start > 1)) << std::strerror(errno);
      std::filesystem::create_directories(data + "/cfx/Data");
      InstallService(port);
      const auto begun = std::chrono::steady_clock::now();
      const CfxdRun run = RunCfxd({"-d"});
      ASSERT_EQ(run.status, 0) << run.err;
      const pid_t daemon = Daemon();
      ASSERT_GT(daemon, 0);
      std::this_thread::sleep_until(begun + std::chrono::milliseconds(500));
      ::kill(daemon, start < kStarts ? SIGKILL : SIGTERM);
      EXPECT_EQ(WaitFor(daemon, std::chrono::seconds(60)), 128 + (start < kStarts ? SIGKILL : SIGTERM));
      if (!ownSets || !judged || start == kStarts) continue;
      // A left-over is kept while any lock on the machine is on a file whose
      // inode and device share its key's bits, so one killed service's may
      // outlast the next start; never more. Only the keys of the shared
      // folder's device count: a mount elsewhere meanwhile can give the fresh
      // tmpfs another device number, and so its files keys no earlier set has.
      const std::string level = shared + "/rootEvent";
      if (start == 1) leftByOne = SemaphoreSets(level.c_str());
      EXPECT_LE(SemaphoreSets(level.c_str()), 2 * leftByOne) << "the sets killed services left pile up";
    }
  });
  if (!judged) GTEST_SKIP() << "the sets killed services left are not counted: " << cfxtest::kLeftOversNotJudged;
}

// Another user's semaphore sets at the keys the next set files of root's level
// would take, as many as the kernel allows less the sets a start makes, once a
// first service's own are gone as after a reboot: the next start serves, and
// every one of those sets stands. In an IPC namespace of its own, so that the
// sets are this test's alone (they go with it).
TEST(CfxdRestart, AnotherUsersSetsAtTheNextKeysDoNotStopAStart) {
  if (!MayReapDaemons()) GTEST_SKIP() << kNoReaper;
  CFX_IN_SERVER_INSTALLATION([] {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_EQ(::unshare(CLONE_NEWIPC), 0) << std::strerror(errno);
    constexpr uid_t kOther = 65534;
    const uint16_t port = FreePort();
    InstallService(port);
    size_t startMakes = 0;
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      std::vector<int> foreign;
      if (start == 2) {
        const std::string level = cfxtest::TestDir() + "/shared/rootEvent";
        // A set the first service left may stand at one of the keys. Where
        // left-overs are not judged, the start cannot take those sets over and
        // makes new ones beside them.
        const size_t left = SemaphoreSets();
        const size_t room = startMakes + (cfxtest::LeftOversJudgedHere() ? 0 : left);
        const std::vector<key_t> keys = cfxtest::NextKeys(level, cfxtest::SetLimit() - room);
        foreign = cfxtest::MakeSetsAsUser(kOther, keys, 0);
        ASSERT_GE(foreign.size() + left, keys.size()) << "the other user's sets stand at every key";
        std::printf("%zu sets of another user, %zu left by the first service\n", foreign.size(), left);
      }
      const CfxdRun run = RunCfxd({"-d"});
      ASSERT_EQ(run.status, 0) << run.err;
      const pid_t daemon = Daemon();
      ASSERT_GT(daemon, 0);
      EXPECT_TRUE(Accepts("127.0.0.1", port));
      if (start == 1) startMakes = SemaphoreSets();
      ::kill(daemon, SIGTERM);
      EXPECT_EQ(WaitFor(daemon, std::chrono::seconds(60)), 128 + SIGTERM);
      EXPECT_EQ(cfxtest::SetsStanding(foreign, kOther), foreign.size()) << "another user's set was touched";
    }
  });
}

// Ninety restarts right after a kill, each reaped first, with every core kept
// busy: none is refused. On the long-tests flag only (about seven minutes under
// the sanitizers).
TEST(CfxdRestart, NinetyRestartsRightAfterKillsOnABusyMachineAreNeverRefused) {
  if (std::getenv("CFX_LONG_TESTS") == nullptr) GTEST_SKIP() << "runs on CFX_LONG_TESTS=1";
  CFX_IN_SERVER_INSTALLATION([] {
    constexpr int kRestarts = 90;
    const uint16_t port = FreePort();
    InstallService(port);
    std::vector<pid_t> busy;
    for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i)
      busy.push_back(StartProgram({"/bin/sh", "-c", "while :; do :; done"}, "/dev/null", "/dev/null"));
    int refused = 0;
    std::string why;
    for (int restart = 0; restart <= kRestarts; ++restart) {
      const std::string err = cfxtest::PathOf("cfxd.err");
      const pid_t pid = StartProgram({CFX_CFXD}, cfxtest::PathOf("cfxd.out"), err);
      int status = 0;
      bool ended = false;
      const bool serves = WaitUntil([&] {
        ended = zk::qal::osdep::test::HasEnded(pid, status);
        return ended || ListensOn(pid, port);
      }) && !ended;
      if (!serves) {
        ++refused;
        why = cfxtest::ReadBytes(err);
        if (!ended) WaitFor(pid, std::chrono::seconds(0));
        continue;
      }
      ::kill(pid, SIGKILL);
      EXPECT_EQ(WaitFor(pid), 128 + SIGKILL);
    }
    for (const pid_t loop : busy) {
      ::kill(loop, SIGKILL);
      WaitFor(loop);
    }
    std::printf("%d of %d restarts after a kill refused\n", refused, kRestarts);
    std::fflush(stdout);  // the installation's child ends without flushing
    EXPECT_EQ(refused, 0) << why;
  });
}

}  // namespace
}  // namespace svrtest
