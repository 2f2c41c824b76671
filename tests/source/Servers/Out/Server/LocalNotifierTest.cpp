// Change buffers reaching reader processes on this machine through the shared
// file and the named events, read back by real readers (NotifyReader.cpp), and
// the shared file made safely whatever a local user put at its name, or a
// service that has ended left there.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Server/CcfxRemLocalClientNotifier.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/LeftOversJudged.h"
#include "tests/common/SetFiles.h"
#include "tests/common/OpenFileOf.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestFiles.h"
#include "zk/qal/osdep/Directories.h"
#include "zk/qal/osdep/NamedEventFiles.h"
#include "tests/source/Servers/Out/Server/NotifyReaderProcess.h"
#include "tests/source/Servers/Stub/StubTestPoints.h"

namespace {

using namespace svrtest;
using namespace std::chrono_literals;
using zk::qal::osdep::test::SucceedsAsUser;

constexpr uid_t kOther = 65534;
// The region holder's variables: how it holds the region, and where.
constexpr char kHoldVariable[] = "CFX_REGION_HOLD";
constexpr char kHoldPathVariable[] = "CFX_REGION_PATH";

std::string HolderReadyFile() { return cfxtest::TestDir() + "/holder.ready"; }

}  // namespace

// A service's stand-in: makes the region file, holds its lock as a service
// does and writes "holder's" in it, then says so in HolderReadyFile(). "keep" holds it until it is killed
// (two minutes at most); "letGo" ends 300 ms after.
TEST(RegionHolder, Run) {
  const char* hold = std::getenv(kHoldVariable);
  if (hold == nullptr) GTEST_SKIP() << "runs only as a helper of the region tests";
  const int fd = ::open(std::getenv(kHoldPathVariable), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(fd, "holder's", 8) != 8) std::_Exit(kChildFailed);
  std::ofstream(HolderReadyFile()).close();
  std::this_thread::sleep_for(std::string_view(hold) == "letGo" ? std::chrono::milliseconds(300)
                                                                : std::chrono::milliseconds(120000));
  std::_Exit(kChildDone);
}

// The readers of these first cases never stop: the lag bound is for readers
// that do, and a loaded machine that holds one past it must not cut it here.
constexpr std::chrono::minutes kHonestReadersOnly{2};

TEST(LocalNotifier, BuffersOfEverySizeReachEveryReaderByteForByteInChunks) {
  SharedName name;
  CcfxRemLocalClientNotifier notifier;
  ASSERT_EQ(notifier.CreateSharedMemory(name.storage.c_str(), false, nullptr), 0) << notifier.FailureText();
  notifier.SetReaderDeadline(kHonestReadersOnly);
  // Chunk headers as the reader finds them (little-endian): the first carries
  // the total, the others their own length; a length of 0 writes nothing.
  const struct {
    uint32_t size;
    std::vector<std::array<unsigned char, 4>> headers;
  } cases[] = {
      {0, {}},
      {1, {{0x01, 0x00, 0x00, 0x00}}},
      {0xFFFFC, {{0xFC, 0xFF, 0x0F, 0x00}}},
      {0xFFFFD, {{0xFD, 0xFF, 0x0F, 0x00}, {0x01, 0x00, 0x00, 0x00}}},
      {1500000, {{0x60, 0xE3, 0x16, 0x00}, {0x64, 0xE3, 0x06, 0x00}}},
      {2 * 0xFFFFC, {{0xF8, 0xFF, 0x1F, 0x00}, {0xFC, 0xFF, 0x0F, 0x00}}},
      {3 * 0xFFFFC + 1,
       {{0xF5, 0xFF, 0x2F, 0x00}, {0xFC, 0xFF, 0x0F, 0x00}, {0xFC, 0xFF, 0x0F, 0x00}, {0x01, 0x00, 0x00, 0x00}}},
  };
  int messages = 0;
  std::string headers;
  std::string data;
  for (const auto& c : cases) {
    if (c.size != 0) ++messages;
    for (const auto& header : c.headers) headers.append(header.begin(), header.end());
    data += AsText(Pattern(c.size, c.size));
  }
  ASSERT_EQ(notifier.AddClient("{reader-a}"), S_OK);
  ASSERT_EQ(notifier.AddClient("{reader-b}"), S_OK);
  Reader a(name.path, "{reader-a}", messages);
  Reader b(name.path, "{reader-b}", messages);
  for (const auto& c : cases) {
    const Bytes buffer = Pattern(c.size, c.size);
    std::vector<std::string> cutOff;
    EXPECT_EQ(notifier.NotifyChanges("{nobody}", c.size, buffer.data(), false, &cutOff), S_OK) << c.size;
    EXPECT_TRUE(cutOff.empty()) << c.size;
  }
  for (Reader* reader : {&a, &b}) {
    ExpectReadAll(*reader);
    EXPECT_TRUE(reader->Headers() == headers) << reader->name << ": chunk headers differ";
    EXPECT_TRUE(reader->Data() == data) << reader->name << ": data differ";
  }
}

TEST(LocalNotifier, TheOriginatorIsLeftOutOnlyWhenAsked) {
  SharedName name;
  CcfxRemLocalClientNotifier notifier;
  ASSERT_EQ(notifier.CreateSharedMemory(name.storage.c_str(), false, nullptr), 0) << notifier.FailureText();
  notifier.SetReaderDeadline(kHonestReadersOnly);
  for (const char* client : {"{a}", "{b}", "{c}"}) ASSERT_EQ(notifier.AddClient(client), S_OK);
  Reader a(name.path, "{a}", 1);
  Reader b(name.path, "{b}", 2);
  Reader c(name.path, "{c}", 2);
  const Bytes first = Pattern(1000, 1);
  const Bytes second = Pattern(1100000, 2);
  EXPECT_EQ(notifier.NotifyChanges("{a}", first.size(), first.data(), true), S_OK);
  EXPECT_EQ(notifier.NotifyChanges("{a}", second.size(), second.data(), false), S_OK);
  for (Reader* reader : {&a, &b, &c}) ExpectReadAll(*reader);
  EXPECT_TRUE(a.Data() == AsText(second));
  EXPECT_TRUE(b.Data() == AsText(first) + AsText(second));
  EXPECT_TRUE(c.Data() == AsText(first) + AsText(second));
}

TEST(LocalNotifier, AReaderThatStallsOrDiesIsCutOffAndTheOthersAreServed) {
  SharedName name;
  CcfxRemLocalClientNotifier notifier;
  // Long enough that a live reader on a loaded machine never meets it; the stalled one does.
  notifier.SetReaderDeadline(3s);
  ASSERT_EQ(notifier.CreateSharedMemory(name.storage.c_str(), false, nullptr), 0) << notifier.FailureText();
  for (const char* client : {"{good-1}", "{stalls}", "{killed}", "{good-2}"}) ASSERT_EQ(notifier.AddClient(client), S_OK);
  Reader good1(name.path, "{good-1}", 2);
  Reader stalls(name.path, "{stalls}", 2, "stall");
  Reader killed(name.path, "{killed}", 2, "kill");
  Reader good2(name.path, "{good-2}", 2);
  const Bytes first = Pattern(1500000, 3);
  const Bytes second = Pattern(10, 4);
  std::vector<std::string> cutOff;
  EXPECT_EQ(notifier.NotifyChanges("", first.size(), first.data(), false, &cutOff), S_OK);
  EXPECT_EQ(notifier.NotifyChanges("", second.size(), second.data(), false, &cutOff), S_OK);
  std::sort(cutOff.begin(), cutOff.end());
  EXPECT_EQ(cutOff, (std::vector<std::string>{"{killed}", "{stalls}"}));
  for (Reader* reader : {&good1, &good2}) {
    ExpectReadAll(*reader);
    EXPECT_TRUE(reader->Data() == AsText(first) + AsText(second)) << reader->name;
  }
  const int status = killed.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(stalls.Stalled());
  // Cut off means gone: a later removal finds nothing, a new record works.
  EXPECT_EQ(notifier.RemoveClient("{stalls}"), S_OK);
  EXPECT_EQ(notifier.AddClient("{stalls}"), S_OK);
}

// A reader cut off for the time it held the others up leaves them the whole
// bound for what follows, not only the grace of each step: a reader busy for
// half a second over a message that the stalled one made late is not cut.
TEST(LocalNotifier, TheTimeAStalledReaderTookIsNotCountedAgainstTheOthers) {
  SharedName name;
  CcfxRemLocalClientNotifier notifier;
  notifier.SetReaderDeadline(2s, 50ms);
  ASSERT_EQ(notifier.CreateSharedMemory(name.storage.c_str(), false, nullptr), 0) << notifier.FailureText();
  for (const char* client : {"{stalls}", "{slow}"}) ASSERT_EQ(notifier.AddClient(client), S_OK);
  Reader stalls(name.path, "{stalls}", 2, "stall");
  Reader slow(name.path, "{slow}", 2, "slow");
  const Bytes first = Pattern(10, 10);
  const Bytes second = Pattern(3 * 0xFFFFC, 11);
  std::vector<std::string> cutOff;
  EXPECT_EQ(notifier.NotifyChanges("", first.size(), first.data(), false, &cutOff), S_OK);
  EXPECT_EQ(notifier.NotifyChanges("", second.size(), second.data(), false, &cutOff), S_OK);
  EXPECT_EQ(cutOff, std::vector<std::string>{"{stalls}"});
  ExpectReadAll(slow);
  EXPECT_TRUE(slow.Data() == AsText(first) + AsText(second));
}

TEST(LocalNotifier, AReaderRemovedDuringADeliveryNoLongerHoldsItUp) {
  SharedName name;
  CcfxRemLocalClientNotifier notifier;
  notifier.SetReaderDeadline(120s);
  ASSERT_EQ(notifier.CreateSharedMemory(name.storage.c_str(), false, nullptr), 0) << notifier.FailureText();
  ASSERT_EQ(notifier.AddClient("{stalls}"), S_OK);
  ASSERT_EQ(notifier.AddClient("{good}"), S_OK);
  Reader stalls(name.path, "{stalls}", 1, "stall");
  Reader good(name.path, "{good}", 2);
  const Bytes first = Pattern(2 * 0xFFFFC + 7, 5);
  const Bytes second = Pattern(3, 6);
  std::vector<std::string> cutOff;
  std::thread delivery([&] { EXPECT_EQ(notifier.NotifyChanges("", first.size(), first.data(), false, &cutOff), S_OK); });
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!stalls.Stalled() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stalls.Stalled());
  EXPECT_EQ(notifier.RemoveClient("{stalls}"), S_OK);
  delivery.join();
  EXPECT_TRUE(cutOff.empty()) << "the delivery ended at its deadline, not at the removal";
  EXPECT_EQ(notifier.NotifyChanges("", second.size(), second.data(), false, &cutOff), S_OK);
  ExpectReadAll(good);
  EXPECT_TRUE(good.Data() == AsText(first) + AsText(second));
}

TEST(LocalNotifier, AnAllocationFailingAddsNoClientAndWritesNothing) {
  SharedName name;
  CcfxRemLocalClientNotifier notifier;
  notifier.SetReaderDeadline(3s);  // never met unless a half-added client holds a delivery up
  ASSERT_EQ(notifier.CreateSharedMemory(name.storage.c_str(), false, nullptr), 0) << notifier.FailureText();
  ASSERT_EQ(notifier.AddClient("{a}"), S_OK);
  Reader a(name.path, "{a}", 2);
  const Bytes lost = Pattern(100, 7);
  const Bytes first = Pattern(200, 8);
  const Bytes second = Pattern(300, 9);
  const char* const file = "Out/Server/CcfxRemLocalClientNotifier.cpp";
  stubtest::TakeLockdown();
  stubtest::ResetReached();
  stubtest::ArmPointsOf(file);
  EXPECT_EQ(notifier.AddClient("{b}"), E_OUTOFMEMORY);
  EXPECT_EQ(notifier.NotifyChanges("", lost.size(), lost.data(), false), E_OUTOFMEMORY);
  stubtest::ArmPointsOf("");
  EXPECT_GT(stubtest::ReachedIn(file), 0);
  EXPECT_TRUE(stubtest::TakeLockdown()) << "the failure set the lockdown";
  // A half-added "{b}" would hold the second delivery up and be cut off.
  std::vector<std::string> cutOff;
  EXPECT_EQ(notifier.NotifyChanges("", first.size(), first.data(), false, &cutOff), S_OK);
  EXPECT_EQ(notifier.NotifyChanges("", second.size(), second.data(), false, &cutOff), S_OK);
  EXPECT_TRUE(cutOff.empty());
  ExpectReadAll(a);
  EXPECT_TRUE(a.Data() == AsText(first) + AsText(second));
}

// A client's events and their state files are its user's own: another local
// user can neither reset client-ready (and so get the client cut off) nor set
// data-available; the client's user can do both.
TEST(LocalNotifier, AClientsEventsBelongToItsUserAndNoOtherUserCanSignalThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  constexpr uid_t kOwner = 65533;
  CcfxRemLocalClientNotifier notifier;
  ASSERT_EQ(notifier.AddClient("{owned}", kOwner), S_OK);
  for (const char* what : {"ClientReady", "DataAvailable"}) {
    SCOPED_TRACE(what);
    const std::string name = cfxNotifyEventName("{owned}", what);
    const zk::qal::ANSIString path =
        zk::qal::osdep::GetSharedUnixFilePath(zk::qal::String(L"namedEvent"), zk::qal::String(name.c_str()));
    struct stat file{};
    ASSERT_EQ(::lstat(path.c_str(), &file), 0) << path.c_str();
    EXPECT_EQ(file.st_uid, kOwner);
    EXPECT_EQ(file.st_mode & 022, 0u) << "no write for others";
    const int fd = ::open(path.c_str(), O_RDONLY);
    zk::qal::osdep::named_event::EventRecord record;
    ASSERT_TRUE(fd >= 0 && zk::qal::osdep::named_event::ReadEventFile(fd, record));
    ::close(fd);
    // The event's semaphore as the state file names it, whatever its form.
    int id = static_cast<int>(record.slot);
    if (record.set != zk::qal::osdep::named_event::kOwnedManual) {
      const zk::qal::ANSIString set = zk::qal::osdep::GetSharedUnixFilePath(
          zk::qal::String(L"namedEvent"), zk::qal::String(("sem_" + std::to_string(record.set)).c_str()));
      id = cfxtest::RecordedSet(set.c_str());
    }
    ASSERT_GE(id, 0);
    const unsigned short slot = record.set == zk::qal::osdep::named_event::kOwnedManual ? 0 : static_cast<unsigned short>(record.slot);
    auto signal = [id, slot] {
      sembuf up{};
      up.sem_num = slot;
      up.sem_op = 1;
      up.sem_flg = IPC_NOWAIT;
      return ::semop(id, &up, 1) == 0;
    };
    EXPECT_FALSE(SucceedsAsUser(kOther, signal)) << "another user cannot change the event";
    EXPECT_TRUE(SucceedsAsUser(kOwner, signal)) << "its user can";
  }
  EXPECT_EQ(notifier.RemoveClient("{owned}"), S_OK);
}

// With no room left for a client's events (every inode of the shared
// directory's file system taken), a create is answered busy and the operator
// is told why, once a spell, on standard error; a client served again ends
// the spell.
TEST(LocalNotifier, NoRoomForAClientsEventsIsAnsweredBusyAndToldOncePerSpell) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small file system";
  const std::string said = cfxtest::TestDir() + "/said";
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string shared = cfxtest::TestDir() + "/shared";
    std::filesystem::create_directories(shared);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", shared.c_str(), "tmpfs", 0, "size=4m,nr_inodes=256,mode=1777") != 0)
      ::_exit(10);
    const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(11);
    CcfxRemLocalClientNotifier notifier;
    // The levels and sets made while there is room.
    if (notifier.AddClient("{first}") != S_OK) ::_exit(12);
    const auto fill = [&](bool full) {
      for (int n = 0;; ++n) {
        const std::string path = shared + "/f" + std::to_string(n);
        if (!full) {
          if (::unlink(path.c_str()) != 0) return true;
          continue;
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return errno == ENOSPC;
        ::close(fd);
      }
    };
    const HRESULT busy = CFX_E_SERVERBUSY;
    const bool ok = fill(true) && notifier.AddClient("{a}") == busy && notifier.AddClient("{b}") == busy &&
                    fill(false) && notifier.AddClient("{c}") == S_OK && fill(true) &&
                    notifier.AddClient("{d}") == busy;
    fill(false);
    ::_exit(ok ? 0 : 13);
  }
  EXPECT_EQ(zk::qal::osdep::test::WaitFor(child), 0);
  const std::string text = cfxtest::ReadBytes(said);
  size_t told = 0;
  for (size_t at = 0; (at = text.find("local clients are answered busy", at)) != std::string::npos; ++at) ++told;
  EXPECT_EQ(told, 2u) << text;
  EXPECT_NE(text.find("no space (inodes) left on"), std::string::npos) << text;
}

// A region is refused only while a service that runs holds it: one whose lock
// goes within a moment is waited for, and one whose lock still shows after its
// holder has ended (the kernel keeps it while anything refers to the open
// file) is a left-over; both are taken over. The running one's stays as it is,
// and the refusal names its holder.
TEST(LocalNotifier, ARegionIsRefusedOnlyWhileAServiceThatRunsHoldsIt) {
  const struct {
    const char* what;
    const char* hold;
    bool killedWithLockKept;
    int result;
  } cases[] = {
      {"a service that runs", "keep", false, EBUSY},
      {"a service that ends within a moment", "letGo", false, 0},
      {"a service killed whose lock outlives it", "keep", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The last case: the others have run.
    if (c.killedWithLockKept && !cfxtest::LeftOversJudgedHere())
      GTEST_SKIP() << c.what << ": " << cfxtest::kLeftOversNotJudged;
    SharedName name;
    std::filesystem::remove(HolderReadyFile());
    const pid_t holder = zk::qal::osdep::test::StartSelf(
        "RegionHolder.Run", {{kHoldVariable, c.hold}, {kHoldPathVariable, name.path}});
    ASSERT_TRUE(zk::qal::osdep::test::WaitForFile(HolderReadyFile()));
    int kept = -1;
    if (c.killedWithLockKept) {
      kept = cfxtest::TakeOpenFile(holder, name.path);
      ASSERT_GE(kept, 0) << std::strerror(errno);
      ::kill(holder, SIGKILL);
      EXPECT_EQ(zk::qal::osdep::test::WaitFor(holder), 128 + SIGKILL);
      const int probe = ::open(name.path.c_str(), O_RDONLY);
      EXPECT_NE(::flock(probe, LOCK_SH | LOCK_NB), 0) << "the dead holder's lock is still there";
      ::close(probe);
    }
    {
      CcfxRemLocalClientNotifier notifier;
      EXPECT_EQ(notifier.CreateSharedMemory(name.storage.c_str(), false, nullptr), c.result) << notifier.FailureText();
      EXPECT_EQ(notifier.Mapped(), c.result == 0);
      EXPECT_EQ(ReadFile(name.path) == "holder's", c.result != 0) << "only a left-over is replaced";
      if (c.result != 0) {
        EXPECT_NE(notifier.FailureText().find("in use by a running service (process " + std::to_string(holder)),
                  std::string::npos)
            << notifier.FailureText();
      }
    }
    if (!c.killedWithLockKept) {
      ::kill(holder, SIGKILL);
      zk::qal::osdep::test::WaitFor(holder);
    }
    if (kept >= 0) ::close(kept);
  }
}

// The file lives as long as the notifier that made it; one made since at the
// name, by another, stays at its end.
TEST(LocalNotifier, TheEndRemovesTheFileItMadeAndNoOther) {
  SharedName name;
  {
    CcfxRemLocalClientNotifier notifier;
    ASSERT_EQ(notifier.CreateSharedMemory(name.storage.c_str(), false, nullptr), 0) << notifier.FailureText();
    EXPECT_TRUE(std::filesystem::exists(name.path));
  }
  EXPECT_FALSE(std::filesystem::exists(name.path));
  {
    CcfxRemLocalClientNotifier notifier;
    ASSERT_EQ(notifier.CreateSharedMemory(name.storage.c_str(), false, nullptr), 0) << notifier.FailureText();
    ASSERT_EQ(::unlink(name.path.c_str()), 0);
    std::ofstream(name.path) << "another's";
  }
  EXPECT_EQ(ReadFile(name.path), "another's");
}

TEST(LocalNotifier, WithoutTheSharedFileNothingIsDeliveredAndTheCallFails) {
  CcfxRemLocalClientNotifier notifier;
  ASSERT_EQ(notifier.AddClient("{a}"), S_OK);
  const unsigned char byte = 1;
  EXPECT_EQ(notifier.NotifyChanges("", 1, &byte, false), E_FAIL);
  EXPECT_EQ(notifier.CreateSharedMemory(L"a/../../etc", false, nullptr), EINVAL);
  EXPECT_NE(notifier.FailureText().find("/tmp/a/../../etc"), std::string::npos) << notifier.FailureText();
  EXPECT_FALSE(notifier.Mapped());
}

// Whatever a local user puts at the name first is removed, never opened or
// followed; the file made is the service's own, 0644, 1 MiB.
TEST(LocalNotifier, WhatALocalUserPutsAtTheNameIsRemovedNotFollowed) {
  const bool root = ::geteuid() == 0;
  const std::string victim = cfxtest::TestDir() + "/victim";
  const struct {
    const char* what;
    bool asOther;
    bool (*plant)(const std::string& path, const std::string& victim);
  } cases[] = {
      {"a link to another file", true,
       [](const std::string& path, const std::string& target) { return ::symlink(target.c_str(), path.c_str()) == 0; }},
      {"another user's file", true,
       [](const std::string& path, const std::string&) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
         return fd >= 0 && ::write(fd, "foreign", 7) == 7 && ::close(fd) == 0;
       }},
      {"a FIFO", true, [](const std::string& path, const std::string&) { return ::mkfifo(path.c_str(), 0666) == 0; }},
      {"a directory", true, [](const std::string& path, const std::string&) { return ::mkdir(path.c_str(), 0777) == 0; }},
      {"the service's own old file", false,
       [](const std::string& path, const std::string&) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
         return fd >= 0 && ::close(fd) == 0;
       }},
  };
  {
    std::ofstream(victim) << "victim";
    ::chmod(victim.c_str(), 0600);
    ::chmod(cfxtest::TestDir().c_str(), 0755);  // the other user may reach the victim
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asOther && !root) {
      std::printf("not run: %s (needs root to act as another user)\n", c.what);
      continue;
    }
    SharedName name;
    const std::string path = name.path;
    const std::string target = victim;
    const auto plant = c.plant;
    ASSERT_TRUE(c.asOther ? SucceedsAsUser(kOther, [&] { return plant(path, target); }) : plant(path, target));
    CcfxRemLocalClientNotifier notifier;
    ASSERT_EQ(notifier.CreateSharedMemory(name.storage.c_str(), false, nullptr), 0) << notifier.FailureText();
    struct stat made{};
    ASSERT_EQ(::lstat(path.c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_EQ(made.st_uid, ::geteuid());
    EXPECT_EQ(made.st_mode & 07777, 0644u);
    EXPECT_EQ(made.st_size, 0x100000);
    EXPECT_TRUE(ReadFile(victim) == "victim") << "the link was followed";
    struct stat untouched{};
    ASSERT_EQ(::stat(victim.c_str(), &untouched), 0);
    EXPECT_EQ(untouched.st_mode & 07777, 0600u);
  }
}

// A folder with contents at the name cannot be removed: it is moved aside
// whole, and the region made. What a service that is not root may neither
// remove nor move fails its set-up, naming the file.
TEST(LocalNotifier, WhatTheServiceMayNotRemoveIsMovedAsideOrFailsTheSetUpNamingIt) {
  {
    SharedName name;
    ASSERT_EQ(::mkdir(name.path.c_str(), 0755), 0);
    std::ofstream(name.path + "/inside") << "kept";
    CcfxRemLocalClientNotifier notifier;
    EXPECT_EQ(notifier.CreateSharedMemory(name.storage.c_str(), false, nullptr), 0) << notifier.FailureText();
    EXPECT_TRUE(notifier.Mapped());
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp"))
      if (entry.path().string().rfind(name.path + ".aside.", 0) == 0) aside.push_back(entry.path().string());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].size(), name.path.size() + 15) << aside[0];
    EXPECT_EQ(ReadFile(aside[0] + "/inside"), "kept");
    std::filesystem::remove_all(aside[0]);
  }
  if (::geteuid() != 0) {
    std::printf("not run: a service of another user (needs root to act as another user)\n");
    return;
  }
  // A service that is not root meets root's file in the sticky /tmp.
  SharedName name;
  std::ofstream(name.path) << "root's";
  const std::string path = name.path;
  const std::wstring storage = name.storage;
  EXPECT_TRUE(SucceedsAsUser(kOther, [&] {
    CcfxRemLocalClientNotifier notifier;
    return notifier.CreateSharedMemory(storage.c_str(), false, nullptr) == EPERM &&
           notifier.FailureText().find(path) != std::string::npos && !notifier.Mapped();
  }));
  EXPECT_EQ(ReadFile(name.path), "root's");
}
