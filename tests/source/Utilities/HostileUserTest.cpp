// What another local user can do before or while root's store runs: hold
// every lock it can open, make a directory level first, plant a link or a FIFO
// at each name the store writes, pass the store's own file names as storage
// names, take first every name root's service and its clients use in the
// shared directory (root's cfxd and a client of it then run as real processes). Each row gives a bounded, clear failure or is ignored, and nothing
// outside the store's files changes. Run as root in a private mount namespace
// (its own /tmp and /var/tmp, where the shared directory lies by default), the
// other user being "nobody"; root's calls run in a child with a deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/cfxGuidText.h"
#include "source/Utilities/CcfxLinuxRegistrar.h"
#include "source/Utilities/cfxJar.h"
#include "source/Utilities/cfxSettings.h"
#include "support/Tracer.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/PrivateTmp.h"
#include "tests/source/Utilities/DataFiles.h"
#include "tests/source/Utilities/Registry.h"
#include "tests/source/Utilities/RootsService.h"
#include "zk/qal/Exception.h"
#include "zk/qal/osdep/Mutex.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace fs = std::filesystem;

namespace {

using zk::qal::osdep::test::SucceedsAsUser;

constexpr uid_t kOther = 65534;
const std::string kPublic = "/tmp/pub/";
const std::string kData = kPublic + "cfx/Data/";
const std::string kInstall = "/tmp/install/";
const std::string kVictim = "/tmp/victim";
const std::string kOutput = "/tmp/calls.txt";

const std::string kShared = "/var/tmp/torvane/shared/";
// The levels of the shared directory every user may write.
const char* const kSharedLevels[] = {"mutex/", "namedEvent/"};
// Lock files the other user makes in the shared directory's mutex level.
const std::vector<std::string> kPlantedLocks = {kShared + "mutex/TMPPUBCFXDATACFXJARINI",
                                                kShared + "mutex/TMPPUBCFXDATATESSELINI",
                                                kShared + "mutex/TMPPUBCFXDATACFXCFR"};
// Where root's service keeps its change-notification region.
const std::string kRegion = "/tmp/CFX:EventSharedMemory";

// The other user takes, and keeps until killed, an exclusive lock on every
// file it can open under the folders: the store's files and their locks, the
// shared directory's lock files, and the files it makes itself (paths).
pid_t HoldEveryLock(const std::vector<std::string>& folders, const std::vector<std::string>& planted = kPlantedLocks) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(2);
    std::vector<int> held;
    for (const std::string& folder : folders) {
      std::error_code error;
      // Root's twins of its event files, which it may not even list, keep root's own locks.
      for (const auto& entry :
           fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error)) {
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) held.push_back(fd);
      }
    }
    for (const std::string& path : planted) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) held.push_back(fd);
    }
    const char count = static_cast<char>(held.size() > 100 ? 100 : held.size());
    if (::write(ready[1], &count, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char count = 0;
  const bool started = ::read(ready[0], &count, 1) == 1;
  ::close(ready[0]);
  EXPECT_TRUE(started);
  // Every planted file (the count stops at 100), and with folders to search
  // more than the planted ones.
  const size_t least = folders.empty() ? std::min<size_t>(planted.size(), 100) : 6;
  EXPECT_GE(static_cast<size_t>(count), least) << "the other user held fewer locks than there are files";
  return child;
}

// One call of root's store and its result.
struct Outcome {
  std::string call;
  HRESULT result = E_UNEXPECTED;
};

using regtest::Wide;

HRESULT Registrar() {
  CcfxLinuxRegistrar* registrar = nullptr;
  const std::wstring registry = Wide(kData + "cfx.cfr");
  const std::wstring install = Wide(kInstall);
  const HRESULT made = CcfxLinuxRegistrar::Create(registry.c_str(), install.c_str(), &registrar);
  if (registrar == nullptr) return made;
  cfxComponent2 expert = cfxEmptyComponent();
  expert.type = kCfxObjectExpertComponent;
  expert.id = cfxGuidFromString(L"{95555555-2222-3333-4444-555555555555}");
  expert.name = const_cast<wchar_t*>(L"probe");
  expert.fileName = const_cast<wchar_t*>(L"/opt/p/libprobe.cfe");
  const HRESULT registered = registrar->RegisterComponent(&expert);
  registrar->Release();
  return registered;
}

HRESULT Event() {
  try {
    zk::qal::osdep::NamedEvent event(zk::qal::String(L"LockdownCFXEvent"), true, true);
    return S_OK;
  } catch (const zk::qal::exception::Exception& error) {
    std::printf("%s\n", error.what());
    return E_FAIL;
  }
}

// The client library's named lock, as its load makes and tries it.
HRESULT ClientLock() {
  try {
    zk::qal::osdep::Mutex lock(zk::qal::String(L"ZK:CFX:CFXOUT:TEMPMUTEX"));
    if (!lock.tryLock()) return E_FAIL;
    lock.unlock();
    return S_OK;
  } catch (const zk::qal::exception::Exception& error) {
    std::printf("%s\n", error.what());
    return E_FAIL;
  }
}

// Root's calls, each once, in a child that must end within the deadline
// (every wait of the store is bounded far below it). The refusals the store
// traces go to kOutput with the results.
std::vector<Outcome> StoreCalls() {
  const pid_t child = ::fork();
  if (child == 0) {
    if (std::freopen(kOutput.c_str(), "w", stdout) == nullptr) ::_exit(2);
    try {
      // The tracer's own lock lies in the shared directory, which some rows refuse.
      cfTraceInitialize(kCfTraceFailure | kCfTraceUnexpected, kCfTraceToStdout, nullptr, 0);
    } catch (const zk::qal::exception::Exception&) {
    }
    uint32_t checkpoints = 0;
    GUID identity;
    const std::pair<const char*, std::function<HRESULT()>> calls[] = {
        {"settings",
         [&] {
           return cfxGetServerSettings(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, 0, nullptr, nullptr, nullptr, &checkpoints, nullptr);
         }},
        {"identity", [&] { return cfxGetServerIdentity(&identity); }},
        {"cookie", [] { return cfxSetServerCookie(3); }},
        {"registrar", Registrar},
        {"event", Event},
        {"clientlock", ClientLock},
    };
    for (const auto& [name, call] : calls) {
      const HRESULT result = call();
      std::printf("result %s %d\n", name, result);
      std::fflush(stdout);
    }
    std::fflush(stdout);
    ::_exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "root's calls stalled after: " << cfxtest::ReadBytes(kOutput);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<Outcome> outcomes;
  std::ifstream in(kOutput);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string tag;
    Outcome outcome;
    if (words >> tag >> outcome.call >> outcome.result && tag == "result") outcomes.push_back(outcome);
  }
  EXPECT_EQ(outcomes.size(), 6u) << "status " << status << ": " << cfxtest::ReadBytes(kOutput);
  return outcomes;
}

std::string Said() { return cfxtest::ReadBytes(kOutput); }

HRESULT ResultOf(const std::vector<Outcome>& outcomes, const std::string& call) {
  for (const Outcome& each : outcomes)
    if (each.call == call) return each.result;
  return E_UNEXPECTED;
}

// The victim of a planted link, and everything outside the store's files.
struct Outside {
  std::string victim;
  uint32_t mode;
  bool operator==(const Outside&) const = default;
};
Outside LookOutside() { return {cfxtest::ReadBytes(kVictim), utiltest::ModeOf(kVictim)}; }

void Reset() {
  for (const std::string& path : {std::string("/tmp/pub"), std::string("/var/tmp/torvane"), kInstall, kRegion})
    fs::remove_all(path);
  fs::create_directories(kInstall);
  std::ofstream(kVictim) << "victim";
  ::chmod(kVictim.c_str(), 0600);
}

// The set-up's tmpfiles.d entry for the shared directory, read before the test
// enters its private /tmp, which would hide a checkout that lives there.
std::string ReadSetupEntries() {
  std::ifstream conf(CFX_TMPFILES_CONF);
  EXPECT_TRUE(conf.good()) << CFX_TMPFILES_CONF;
  std::ostringstream text;
  text << conf.rdbuf();
  return text.str();
}

// The entries as systemd applies them at boot: each "d" line's folder made with
// its mode, owned by root.
void ApplySetupEntries(const std::string& entries) {
  ASSERT_FALSE(entries.empty()) << CFX_TMPFILES_CONF;
  std::istringstream conf(entries);
  for (std::string line; std::getline(conf, line);) {
    std::istringstream words(line);
    std::string type, path, mode, owner, group;
    if (!(words >> type >> path >> mode >> owner >> group) || type != "d") continue;
    ASSERT_EQ(owner, "root");
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(std::stoul(mode, nullptr, 8))), 0);
  }
}


}  // namespace

TEST(HostileUser, NothingAnotherUserDoesStallsTheStoreOrReachesOutsideIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
  const std::string setupEntries = ReadSetupEntries();
  const bool ran = cfxtest::InPrivateTmp([&] {
    ::setenv("ZKPUBAPPDATADIR", kPublic.c_str(), 1);
    ::unsetenv("ZKQALTMPSHAREDFILEDIR");

    // Root's store as it runs: every call succeeds.
    Reset();
    EXPECT_TRUE(fs::is_empty(kInstall));
    std::vector<Outcome> outcomes = StoreCalls();
    for (const Outcome& each : outcomes) EXPECT_EQ(each.result, S_OK) << each.call;

    {
      SCOPED_TRACE("another user holds every lock it can open");
      const pid_t holder = HoldEveryLock({kData, "/var/tmp/torvane"});
      const Outside before = LookOutside();
      outcomes = StoreCalls();
      // Named events included: their lock files are root's alone, and the locks
      // of their state files that the other user can take keep nothing out.
      for (const Outcome& each : outcomes) EXPECT_EQ(each.result, S_OK) << each.call;
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
      EXPECT_EQ(LookOutside(), before);
    }
    {
      SCOPED_TRACE("another user made the public folder first");
      Reset();
      ASSERT_TRUE(SucceedsAsUser(kOther, [] { return ::mkdir(kPublic.c_str(), 0777) == 0; }));
      outcomes = StoreCalls();
      for (const char* call : {"settings", "cookie", "identity", "registrar"})
        EXPECT_EQ(ResultOf(outcomes, call), E_FAIL) << call;
      EXPECT_EQ(ResultOf(outcomes, "event"), S_OK);
      EXPECT_EQ(ResultOf(outcomes, "clientlock"), S_OK);
      EXPECT_NE(Said().find("directory /tmp/pub belongs to another user"), std::string::npos) << Said();
      EXPECT_TRUE(fs::is_empty(kPublic)) << "root made something in another user's folder";
    }
    {
      SCOPED_TRACE("another user made the shared directory's parent first");
      Reset();
      ASSERT_TRUE(SucceedsAsUser(kOther, [] { return ::mkdir("/var/tmp/torvane", 0777) == 0; }));
      outcomes = StoreCalls();
      for (const char* call : {"settings", "cookie", "identity", "registrar"})
        EXPECT_EQ(ResultOf(outcomes, call), S_OK) << call;
      EXPECT_EQ(ResultOf(outcomes, "event"), E_FAIL);
      EXPECT_EQ(ResultOf(outcomes, "clientlock"), E_FAIL);
      EXPECT_NE(Said().find("directory /var/tmp/torvane belongs to another user"), std::string::npos) << Said();
      EXPECT_TRUE(fs::is_empty("/var/tmp/torvane"));
    }
    {
      SCOPED_TRACE("the set-up made the shared levels first");
      Reset();
      ApplySetupEntries(setupEntries);
      for (const char* level : {"/var/tmp/torvane", "/var/tmp/torvane/shared", "/var/tmp/torvane/shared/mutex",
                                "/var/tmp/torvane/shared/namedEvent", "/var/tmp/torvane/shared/rootMutex"}) {
        EXPECT_FALSE(SucceedsAsUser(kOther, [&] {
          return ::mkdir(level, 0777) == 0 || ::chown(level, kOther, kOther) == 0;
        })) << level;
      }
      outcomes = StoreCalls();
      for (const Outcome& each : outcomes) EXPECT_EQ(each.result, S_OK) << each.call;
    }
    {
      SCOPED_TRACE("another user makes, and holds, files at the names of root's locks in the mutex level");
      Reset();
      ApplySetupEntries(setupEntries);
      const pid_t planter = HoldEveryLock({}, {kShared + "mutex/zk_qal_osdep_NamedEvent_StateFileMutex",
                                               kShared + "mutex/ZK:CFX:CFXOUT:TEMPMUTEX"});
      outcomes = StoreCalls();
      for (const Outcome& each : outcomes) EXPECT_EQ(each.result, S_OK) << each.call;
      ::kill(planter, SIGKILL);
      ::waitpid(planter, nullptr, 0);
    }
    {
      SCOPED_TRACE("another user makes, and holds, files at the names of root's events and sets in the event level");
      Reset();
      ApplySetupEntries(setupEntries);
      std::vector<std::string> planted = {kShared + "namedEvent/LockdownCFXEvent"};
      for (int set = 0; set <= 256; ++set) planted.push_back(kShared + "namedEvent/sem_" + std::to_string(set));
      const pid_t planter = HoldEveryLock({}, planted);
      outcomes = StoreCalls();
      for (const Outcome& each : outcomes) EXPECT_EQ(each.result, S_OK) << each.call;
      ::kill(planter, SIGKILL);
      ::waitpid(planter, nullptr, 0);
    }

    // A data folder every user may write (sticky, as /tmp is): the other user
    // plants a link to the victim, or a FIFO, at each name the store writes
    // there. The calls end, and the victim stays as it was.
    const std::string bad = cfxtest::DateSuffix() + ".bad";
    const char* names[] = {"tessel.ini", "tessel.cf5", "tessel.ini.lock", "cfxjar.ini", "cfxjar.cf5",
                           "cfxjar.cf5.new", "cfxjar.ini.lock", "cfx.cfr", "cfx.cf5", "cfx.cf5.new",
                           "cfx.cfr.lock"};
    for (const bool fifo : {false, true}) {
      for (const std::string name : names) {
        SCOPED_TRACE(std::string(fifo ? "a FIFO" : "a link") + " planted at " + name);
        Reset();
        fs::create_directories(kData);
        ::chmod(kData.c_str(), 01777);
        ASSERT_TRUE(SucceedsAsUser(kOther, [&] {
          const std::string path = kData + name;
          const bool planted = fifo ? ::mkfifo(path.c_str(), 0666) == 0 : ::symlink(kVictim.c_str(), path.c_str()) == 0;
          // The dated name a quarantine would take first, too.
          return planted && ::symlink(kVictim.c_str(), (kData + name + bad).c_str()) == 0;
        }));
        const Outside before = LookOutside();
        outcomes = StoreCalls();
        for (const Outcome& each : outcomes) {
          EXPECT_TRUE(each.result == S_OK || FAILED(each.result)) << each.call << " " << each.result;
        }
        EXPECT_EQ(LookOutside(), before);
      }
    }

    {
      SCOPED_TRACE("the store's own file names as storage names");
      Reset();
      StoreCalls();
      const auto listing = [] {
        std::string all;
        for (const auto& entry : fs::directory_iterator(kData))
          all += entry.path().filename().string() + "=" + cfxtest::ReadBytes(entry.path().string()) + ";";
        return all;
      };
      const std::string before = listing();
      for (const wchar_t* name : {L"cfx", L"config3", L"cfxjar", L"tessel"}) {
        uint32_t limit = 9;
        EXPECT_EQ(cfxGetClientCacheSettings(&limit, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1,
                                            name),
                  E_INVALIDARG);
      }
      EXPECT_EQ(listing(), before);
    }

    // Root's service and a client of it: every name they use in the shared
    // directory (seen while they run) is taken first, in each level another
    // user may write, and a folder stands at the service's region.
    if (!utiltest::EnterServiceInstallation()) {
      std::printf("no /etc overlay here: root's service is not started\n");
      return;
    }
    Reset();
    ApplySetupEntries(setupEntries);
    std::set<std::string> seen;
    {
      utiltest::RootsService service(kPublic);
      ASSERT_TRUE(service.serving()) << service.said();
      EXPECT_EQ(utiltest::ClientHearsAnother(), "") << service.said();
      for (const char* level : {"mutex", "namedEvent", "rootMutex", "rootEvent"}) {
        std::error_code none;
        for (const auto& entry : fs::directory_iterator(kShared + level, none))
          seen.insert(entry.path().filename().string());
      }
    }
    EXPECT_TRUE(seen.count("LockdownCFXEvent") == 1 && seen.count("ZK:CFX:CFXOUT:TEMPMUTEX") == 1)
        << "the service's and the client's names were not seen";
    {
      SCOPED_TRACE("another user took every name root's service and its client use, and the region's");
      Reset();
      ApplySetupEntries(setupEntries);
      std::vector<std::string> planted;
      for (const char* level : kSharedLevels) {
        for (const std::string& name : seen) planted.push_back(kShared + level + name);
        for (int set = 0; set <= 256; ++set) planted.push_back(kShared + level + "sem_" + std::to_string(set));
      }
      const zk::qal::osdep::test::KillAtScopeEnd planter(HoldEveryLock({}, planted));
      ASSERT_TRUE(SucceedsAsUser(kOther, [] {
        return ::mkdir(kRegion.c_str(), 0755) == 0 && ::mkdir((kRegion + "/kept").c_str(), 0755) == 0;
      }));
      utiltest::RootsService service(kPublic);
      EXPECT_TRUE(service.serving()) << service.said();
      EXPECT_EQ(utiltest::ClientHearsAnother(), "") << service.said();
    }
  });
  if (!ran) GTEST_SKIP() << "no private mount namespace here (needs root and unshare; qemu-arm cannot give one)";
}
