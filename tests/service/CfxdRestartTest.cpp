// cfxd started again after it was killed: nothing a killed service leaves (its
// region file, its lock on that file for a moment after its end, the semaphore
// sets of its named events) refuses a later start, and a clean stop leaves no
// region file in /tmp.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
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

// A tmpfs mounted afresh at the path, with `options`.
bool FreshTmpfs(const std::string& path, bool mountedBefore, const std::string& options = "size=64m,mode=1777") {
  if (mountedBefore && ::umount2(path.c_str(), MNT_DETACH) != 0) return false;
  std::filesystem::create_directories(path);
  return ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// The set files of root's event level.
std::vector<std::string> SetFiles(const std::string& shared) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(shared + "/rootEvent", error)) {
    if (entry.path().filename().string().starts_with("sem_")) names.push_back(entry.path().filename().string());
  }
  return names;
}

// Each service in a fresh data directory, killed 0.5 s after its start, the
// shared directory kept: every start serves, and takes over the semaphore sets
// the killed one left through the keys their files record, in any PID
// namespace, so they never pile up. In an IPC namespace of its own, so that
// the sets are this test's alone.
TEST(CfxdRestart, StartsAfterKillsServeAndTakeOverTheSetsTheKilledLeft) {
  if (!MayReapDaemons()) GTEST_SKIP() << kNoReaper;
  CFX_IN_SERVER_INSTALLATION([] {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const bool ownSets = ::unshare(CLONE_NEWIPC) == 0;
    if (!ownSets) {
      std::printf("in the machine's IPC namespace: the sets are not counted (%s)\n", std::strerror(errno));
      std::fflush(stdout);
    }
    constexpr int kStarts = 12;
    const uint16_t port = FreePort();
    const std::string data = cfxtest::TestDir() + "/data";
    size_t leftByOne = 0;
    for (int start = 1; start <= kStarts; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      ASSERT_TRUE(FreshTmpfs(data, start > 1)) << std::strerror(errno);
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
      if (!ownSets) continue;
      if (start == 1) leftByOne = cfxtest::SetsInUse();
      EXPECT_LE(cfxtest::SetsInUse(), leftByOne) << "the sets killed services left pile up";
    }
  });
}

// Another user's doings on the file system of the shared directory, a small
// one (8,192 inodes) in a mount and an IPC namespace of the test's own, as
// after a reboot: sets at the keys of every inode it has, which once stood in
// the way of the sets a start makes, cost a start nothing; with its inodes or
// its blocks used up, a start fails within moments saying why and where, and
// leaves no set file and no set.
TEST(CfxdRestart, AnotherUsersSetsAndFilesOnASmallFileSystemNeverHoldAStart) {
  if (!MayReapDaemons()) GTEST_SKIP() << kNoReaper;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
  CFX_IN_SERVER_INSTALLATION([] {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_EQ(::unshare(CLONE_NEWIPC), 0) << std::strerror(errno);
    constexpr uid_t kOther = 65534;
    constexpr int kInodes = 8192;
    const uint16_t port = FreePort();
    InstallService(port);
    const std::string shared = cfxtest::TestDir() + "/shared";
    ASSERT_EQ(::chmod(cfxtest::TestDir().c_str(), 0755), 0);  // the other user reaches the shared directory
    struct Case {
      const char* what;
      std::function<void()> fill;
      const char* said;  // empty: the start serves
    };
    const Case cases[] = {
        {"another user's sets at the keys of as many next inodes as it has",
         [&] {
           const size_t made = cfxtest::MakeSetsAsUser(kOther, cfxtest::NextKeys(shared, kInodes), 0).size();
           std::printf("%zu sets of another user\n", made);
           EXPECT_GE(made, static_cast<size_t>(kInodes) - 64);
         },
         ""},
        {"another user's files in every inode",
         [&] {
           EXPECT_TRUE(zk::qal::osdep::test::SucceedsAsUser(kOther, [&] {
             for (int n = 0;; ++n) {
               const int fd = ::open((shared + "/f" + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
               if (fd == -1) return errno == ENOSPC;
               ::close(fd);
             }
           }));
         },
         "no space (inodes) left on " },
        {"another user's file in every block",
         [&] {
           EXPECT_TRUE(zk::qal::osdep::test::SucceedsAsUser(kOther, [&] {
             const int fd = ::open((shared + "/big").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             const std::vector<char> block(1 << 16, 'x');
             while (fd != -1 && ::write(fd, block.data(), block.size()) > 0) {
             }
             return fd != -1 && errno == ENOSPC;
           }));
         },
         "no space left on "},
    };
    bool mounted = false;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(FreshTmpfs(shared, mounted, "size=4m,nr_inodes=" + std::to_string(kInodes) + ",mode=1777"))
          << std::strerror(errno);
      mounted = true;
      c.fill();
      const size_t setsBefore = cfxtest::SetsInUse();
      const auto begun = std::chrono::steady_clock::now();
      const CfxdRun run = RunCfxd({"-d"});
      std::printf("%s: the start ended in %lld ms\n", c.what,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - begun)
                                             .count()));
      std::fflush(stdout);
      if (*c.said == '\0') {
        ASSERT_EQ(run.status, 0) << run.err;
        const pid_t daemon = Daemon();
        ASSERT_GT(daemon, 0);
        EXPECT_TRUE(Accepts("127.0.0.1", port));
        ::kill(daemon, SIGTERM);
        EXPECT_EQ(WaitFor(daemon, std::chrono::seconds(60)), 128 + SIGTERM);
      } else {
        EXPECT_EQ(run.status, 1) << run.err;
        if (run.status == 0 && Daemon() > 0) {
          ::kill(Daemon(), SIGKILL);
          WaitFor(Daemon());
        }
        EXPECT_NE(run.err.find(std::string(c.said) + shared), std::string::npos) << run.err;
        std::printf("%s", run.err.c_str());
        std::fflush(stdout);
        EXPECT_EQ(SetFiles(shared), std::vector<std::string>{}) << "a set file is left";
        EXPECT_EQ(cfxtest::SetsInUse(), setsBefore) << "a set is left";
      }
      cfxtest::RemoveEverySet();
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
