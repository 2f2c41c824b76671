// The named mutex against real processes: each child is this program run
// again with only MutexChild.Act, told by its environment what to do.
#include "zk/qal/osdep/Mutex.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/common/TestDir.h"
#include "tests/common/ChildProcess.h"
#include "tests/zk/qal/osdep/FileTestUtil.h"
#include "zk/qal/Exception.h"
#include "zk/qal/osdep/Directories.h"
#include "zk/qal/osdep/OSException.h"

namespace zk::qal::osdep {
namespace {

using test::Exists;
using test::InTestDir;
using test::Wide;

constexpr int kGot = 10;   // the child took the lock
constexpr int kBusy = 11;  // the child found it held
constexpr int kRefused = 12;  // the child could not open the lock file

// Child actions (under the umask CFX_MUTEX_UMASK, as the user CFX_MUTEX_USER
// when given): "try" answers kGot or kBusy (kRefused when the lock file cannot
// be had); "lock" blocks, then makes the file "locked"; "hold" locks, makes
// "held" and waits to be killed; "sweep" removes the unheld lock files of the
// names in CFX_MUTEX_NAME (separated by '/') and answers how many went.
TEST(MutexChild, Act) {
  const char* action = std::getenv("CFX_MUTEX_ACTION");
  if (action == nullptr) GTEST_SKIP() << "runs only as a child of the named mutex tests";
  if (std::string(action) == "sweep") {
    const std::string names = std::string("/") + std::getenv("CFX_MUTEX_NAME") + "/";
    ::_exit(static_cast<int>(
        Mutex::RemoveUnheld([&](const std::string& name) { return names.find("/" + name + "/") != std::string::npos; })));
  }
  if (const char* mask = std::getenv("CFX_MUTEX_UMASK")) ::umask(static_cast<mode_t>(std::strtoul(mask, nullptr, 8)));
  if (const char* user = std::getenv("CFX_MUTEX_USER")) {
    const auto id = static_cast<uid_t>(std::strtoul(user, nullptr, 10));
    if (::setgid(id) != 0 || ::setuid(id) != 0) ::_exit(2);
  }
  std::unique_ptr<Mutex> made;
  try {
    made = std::make_unique<Mutex>(Wide(std::getenv("CFX_MUTEX_NAME")));
  } catch (const PosixError&) {
    ::_exit(kRefused);
  }
  Mutex& mutex = *made;
  const std::string what = action;
  if (what == "try") ::_exit(mutex.tryLock() ? kGot : kBusy);
  mutex.lock();
  if (what == "lock") {
    test::WriteFile(InTestDir("/locked"), "");
    ::_exit(0);
  }
  test::WriteFile(InTestDir("/held"), "");
  for (;;) ::pause();
}

int ChildTry(const std::string& name) {
  return test::WaitFor(test::StartSelf("MutexChild.Act", {{"CFX_MUTEX_ACTION", "try"},
                                                          {"CFX_MUTEX_NAME", name}}));
}

TEST(Mutex, ExcludesAnotherProcessUntilUnlocked) {
  Mutex mutex(L"Exclusive");
  mutex.lock();
  EXPECT_EQ(ChildTry("Exclusive"), kBusy);
  const pid_t waiter = test::StartSelf("MutexChild.Act", {{"CFX_MUTEX_ACTION", "lock"},
                                                          {"CFX_MUTEX_NAME", "Exclusive"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  EXPECT_FALSE(test::HasEnded(waiter, status)) << "the child's lock did not block";
  EXPECT_FALSE(Exists(InTestDir("/locked")));
  mutex.unlock();
  EXPECT_EQ(test::WaitFor(waiter), 0);
  EXPECT_TRUE(Exists(InTestDir("/locked")));
  EXPECT_EQ(ChildTry("Exclusive"), kGot);
}

TEST(Mutex, HolderThatDiesReleasesTheLock) {
  const pid_t holder = test::StartSelf("MutexChild.Act", {{"CFX_MUTEX_ACTION", "hold"},
                                                          {"CFX_MUTEX_NAME", "Mortal"}});
  ASSERT_TRUE(test::WaitForFile(InTestDir("/held")));
  Mutex mutex(L"Mortal");
  EXPECT_FALSE(mutex.tryLock());
  ::kill(holder, SIGKILL);
  EXPECT_EQ(test::WaitFor(holder), 128 + SIGKILL);
  EXPECT_TRUE(mutex.tryLock());
  mutex.unlock();
}

// A lock file is its maker's whatever the umask: its other processes share
// it, no other user can open (and so hold) it, and a file another user put at
// the name first is refused, never held.
// The level of this user's lock files: root's lie in a level of root's alone.
std::string LockLevel() { return InTestDir(::geteuid() == 0 ? "/shared/rootMutex" : "/shared/mutex"); }

// Makes the file as another user would have: its owner 65534.
void PlantAsOther(const std::string& path) {
  test::WriteFile(path, "");
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
}

TEST(Mutex, LockFilesAreTheirMakersAlone) {
  const pid_t maker = test::StartSelf("MutexChild.Act", {{"CFX_MUTEX_ACTION", "try"},
                                                         {"CFX_MUTEX_NAME", "Tight"},
                                                         {"CFX_MUTEX_UMASK", "077"}});
  EXPECT_EQ(test::WaitFor(maker), kGot);
  EXPECT_EQ(test::ModeOf(LockLevel()), ::geteuid() == 0 ? 0755u : 01777u);
  EXPECT_EQ(test::ModeOf(LockLevel() + "/Tight"), 0600u);
  Mutex mutex(L"Tight");
  mutex.lock();
  EXPECT_EQ(ChildTry("Tight"), kBusy);
  mutex.unlock();

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(InTestDir("").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(InTestDir("/shared").c_str(), 0755), 0);
  const std::string roots = LockLevel() + "/Tight";
  EXPECT_FALSE(test::SucceedsAsUser(65534, [&] {
    const int fd = ::open(roots.c_str(), O_RDONLY);
    return fd >= 0 && ::close(fd) == 0;
  })) << "another user could open root's lock file";
  // Another user's file at the name in the level every user may write is
  // never root's concern; one in root's own level (only root could have put
  // it there) is refused, never held.
  PlantAsOther(GetSharedUnixFilePath(Wide("mutex"), Wide("Planted")).c_str());
  EXPECT_NO_THROW(Mutex(L"Planted"));
  PlantAsOther(LockLevel() + "/Foreign");
  try {
    Mutex refused(L"Foreign");
    ADD_FAILURE() << "another user's lock file was used";
  } catch (const PosixError& e) {
    EXPECT_EQ(e.osError(), EPERM);
  }
  // Root's file at a name another user's processes use is refused to them.
  test::WriteFile(InTestDir("/shared/mutex/RootsOwn"), "");
  EXPECT_EQ(test::WaitFor(test::StartSelf("MutexChild.Act", {{"CFX_MUTEX_ACTION", "try"},
                                                             {"CFX_MUTEX_NAME", "RootsOwn"},
                                                             {"CFX_MUTEX_USER", "65534"}})),
            kRefused);
}

TEST(Mutex, NestedHoldsKeepOtherProcessesOutUntilTheLast) {
  Mutex first(L"Nested");
  Mutex second(L"Nested");  // a second object of one name shares the lock file
  first.lock();
  ASSERT_TRUE(first.tryLock());
  second.lock();  // would deadlock with a descriptor of its own
  second.unlock();
  first.unlock();
  EXPECT_EQ(ChildTry("Nested"), kBusy);
  first.unlock();
  EXPECT_EQ(ChildTry("Nested"), kGot);
  first.unlock();  // no hold left: nothing happens
  EXPECT_EQ(ChildTry("Nested"), kGot);
}

TEST(Mutex, DestroyingAHeldMutexReleasesItAndKeepsTheFile) {
  {
    Mutex mutex(L"Dropped");
    mutex.lock();
    mutex.lock();
    EXPECT_EQ(ChildTry("Dropped"), kBusy);
  }
  EXPECT_EQ(ChildTry("Dropped"), kGot);
  EXPECT_TRUE(Exists(LockLevel() + "/Dropped"));
  // The per-name lock went with the last object: a new one starts free.
  Mutex again(L"Dropped");
  bool otherThreadGot = false;
  std::thread([&] {
    otherThreadGot = again.tryLock();
    if (otherThreadGot) again.unlock();
  }).join();
  EXPECT_TRUE(otherThreadGot);
}

TEST(Mutex, NamesDifferingInCaseShareTheThreadLockNotTheFile) {
  Mutex lower(L"Name");
  Mutex upper(L"NAME");
  lower.lock();
  bool otherThreadGot = true;
  std::thread([&] { otherThreadGot = upper.tryLock(); }).join();
  EXPECT_FALSE(otherThreadGot);
  EXPECT_EQ(ChildTry("NAME"), kGot);
  EXPECT_EQ(ChildTry("Name"), kBusy);
  upper.lock();  // same thread: nests
  upper.unlock();
  EXPECT_EQ(ChildTry("NAME"), kGot);
  lower.unlock();
  EXPECT_TRUE(Exists(LockLevel() + "/Name"));
  EXPECT_TRUE(Exists(LockLevel() + "/NAME"));
}

TEST(Mutex, ThreadsOfOneProcessExcludeEachOther) {
  Mutex mutex(L"Threads");
  int64_t counter = 0;
  auto work = [&] {
    for (int i = 0; i < 200; ++i) {
      mutex.lock();
      const int64_t seen = counter;
      std::this_thread::yield();
      counter = seen + 1;
      mutex.unlock();
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 400);
}

int ChildSweep(const std::string& names) {
  return test::WaitFor(test::StartSelf("MutexChild.Act", {{"CFX_MUTEX_ACTION", "sweep"},
                                                          {"CFX_MUTEX_NAME", names}}));
}

// Only a file no process holds or has open goes, and only while the name is
// its: what is this user's regular file, accepted by name.
TEST(Mutex, RemovingUnheldFilesTakesOnlyAcceptedOnesNobodyUses) {
  EXPECT_EQ(ChildTry("Left"), kGot);
  EXPECT_EQ(ChildTry("NotAsked"), kGot);
  const pid_t holder = test::StartSelf("MutexChild.Act", {{"CFX_MUTEX_ACTION", "hold"},
                                                          {"CFX_MUTEX_NAME", "Held"}});
  test::KillAtScopeEnd ending(holder);
  ASSERT_TRUE(test::WaitForFile(InTestDir("/held")));
  test::WriteFile(InTestDir("/target"), "kept");
  ASSERT_EQ(::symlink(InTestDir("/target").c_str(), (LockLevel() + "/Link").c_str()), 0);
  ASSERT_EQ(::mkdir((LockLevel() + "/Folder").c_str(), 0700), 0);
  if (::geteuid() == 0) PlantAsOther(LockLevel() + "/Others");

  EXPECT_EQ(ChildSweep("Left/Held/Link/Folder/Others"), 1);
  EXPECT_FALSE(Exists(LockLevel() + "/Left"));
  for (const char* kept : {"/NotAsked", "/Held", "/Link", "/Folder"}) EXPECT_TRUE(Exists(LockLevel() + kept)) << kept;
  if (::geteuid() == 0) {
    EXPECT_TRUE(Exists(LockLevel() + "/Others"));
  }
  EXPECT_EQ(test::ReadFile(InTestDir("/target")), "kept");

  // This process's own objects keep theirs, held or not.
  Mutex open(L"NotAsked");
  EXPECT_EQ(Mutex::RemoveUnheld([](const std::string& name) { return name == "NotAsked"; }), 0u);
  EXPECT_TRUE(Exists(LockLevel() + "/NotAsked"));
}

// A file that another process removes while this one has it open, unheld, is
// left for the one at its name: this process then excludes the others
// through that one, never through a file nobody else can find. Where no file
// can be made at the name any more, the lock stays on the file it has.
TEST(Mutex, AFileRemovedByAnotherProcessIsOpenedAgainAtItsName) {
  Mutex mutex(L"Renewed");
  ASSERT_EQ(ChildSweep("Renewed"), 1);
  mutex.lock();
  EXPECT_TRUE(Exists(LockLevel() + "/Renewed"));
  EXPECT_EQ(ChildTry("Renewed"), kBusy);
  mutex.unlock();
  EXPECT_EQ(ChildTry("Renewed"), kGot);

  std::filesystem::remove_all(LockLevel());
  EXPECT_NO_THROW(mutex.lock());
  bool otherThreadGot = true;
  std::thread([&] { otherThreadGot = mutex.tryLock(); }).join();
  EXPECT_FALSE(otherThreadGot);
  mutex.unlock();
  EXPECT_TRUE(mutex.tryLock());
  mutex.unlock();
  EXPECT_FALSE(Exists(LockLevel()));
}

// removeFile leaves nothing behind, but never takes a file another process
// holds; once it went, this process's objects of the name exclude its threads
// alone and make no file again.
TEST(Mutex, RemovingItsFileSparesAHeldOneAndNeverMakesItAgain) {
  Mutex mutex(L"Passing");
  const pid_t holder = test::StartSelf("MutexChild.Act", {{"CFX_MUTEX_ACTION", "hold"},
                                                          {"CFX_MUTEX_NAME", "Passing"}});
  ASSERT_TRUE(test::WaitForFile(InTestDir("/held")));
  mutex.removeFile();
  EXPECT_TRUE(Exists(LockLevel() + "/Passing")) << "a held lock file was removed";
  ::kill(holder, SIGKILL);
  EXPECT_EQ(test::WaitFor(holder), 128 + SIGKILL);

  mutex.removeFile();
  EXPECT_FALSE(Exists(LockLevel() + "/Passing"));
  mutex.lock();
  bool otherThreadGot = true;
  std::thread([&] { otherThreadGot = mutex.tryLock(); }).join();
  EXPECT_FALSE(otherThreadGot);
  mutex.unlock();
  EXPECT_FALSE(Exists(LockLevel() + "/Passing"));
}

TEST(Mutex, NamesThatAreNotFileNamesAreRefused) {
  for (const wchar_t* name : {L"", L".", L"..", L"a/b", L"../up", L"/abs"}) {
    EXPECT_THROW(Mutex{String(name)}, exception::InvalidArgument) << ANSIString(name).c_str();
  }
  EXPECT_FALSE(Exists(InTestDir("/up")));
  EXPECT_THROW(Mutex(String(L"a\0b", 3)), exception::InvalidArgument);
}

}  // namespace
}  // namespace zk::qal::osdep
