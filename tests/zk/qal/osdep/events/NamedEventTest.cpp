#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/common/ChildProcess.h"
#include "tests/common/ForeignLocker.h"
#include "tests/common/ForeignSets.h"
#include "tests/common/PrivateTmp.h"
#include "tests/common/SetFiles.h"
#include "tests/common/TestDir.h"
#include "zk/qal/osdep/NamedEvent.h"
#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/WaitForMultiple.h"

namespace {

namespace test = zk::qal::osdep::test;
using zk::qal::String;
using zk::qal::osdep::NamedEvent;
using zk::qal::osdep::PosixError;

// Root's state files lie in a level of their own, every other user's in the
// level all users share.
std::string SharedEventDir() { return cfxtest::TestDir() + "/shared/namedEvent"; }
std::string EventDir() { return ::geteuid() == 0 ? cfxtest::TestDir() + "/shared/rootEvent" : SharedEventDir(); }
bool Exists(const std::string& name) { return std::filesystem::exists(EventDir() + "/" + name); }

std::vector<unsigned char> ReadFile(const std::string& name) {
  std::ifstream in(EventDir() + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t U32At(const std::vector<unsigned char>& bytes, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

struct SetHeader {
  uint8_t valid;
  uint32_t freeCount, head;
};
SetHeader ReadSetHeader(int number) {
  auto bytes = ReadFile("sem_" + std::to_string(number));
  EXPECT_EQ(bytes.size(), cfxtest::kSetFileSize);
  EXPECT_EQ(U32At(bytes, 0), 0x15E35E32u);
  return {bytes[5], U32At(bytes, 10), U32At(bytes, 14)};
}

// {set number, slot} recorded in an event file; an event with a set of its
// own (set number 0xFFFFFFFE or 0xFFFFFFFF) records the set's key after them.
std::pair<uint32_t, uint32_t> ReadEventFile(const std::string& name) {
  auto bytes = ReadFile(name);
  EXPECT_GE(bytes.size(), 9u);
  const uint32_t set = U32At(bytes, 1);
  EXPECT_EQ(bytes.size(), set >= 0xFFFFFFFEu ? 13u : 9u);
  return {set, U32At(bytes, 5)};
}

// Runs ChildRole.Run in a new process as `role` on the event `name`.
pid_t StartChild(const std::string& role, const std::string& name = "") {
  return test::StartSelf("ChildRole.Run", {{"CFX_EVENT_ROLE", role}, {"CFX_EVENT_NAME", name}});
}
int WaitChild(pid_t pid) { return test::WaitFor(pid); }

struct Failure {
  int error = 0;
  std::string file;
  int32_t line = 0;
};
Failure FailureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const PosixError& error) {
    return {error.osError(), error.file() != nullptr ? error.file() : "", error.line()};
  }
  return {};
}
int ErrorOf(const std::function<void()>& action) { return FailureOf(action).error; }

std::string ChildFailureFile() { return cfxtest::TestDir() + "/failure"; }

// Roles run in child processes; the exit status is the result.
TEST(ChildRole, Run) {
  const char* role = std::getenv("CFX_EVENT_ROLE");
  if (role == nullptr) GTEST_SKIP() << "runs only as a child of another test";
  const String name(std::getenv("CFX_EVENT_NAME"));
  int status = 1;
  const std::string_view roleName(role);
  if (roleName == "isSetAuto") {
    status = NamedEvent(name, false, false).isSet() ? 0 : 1;
  } else if (roleName == "isSetManual") {
    status = NamedEvent(name, true, false).isSet() ? 0 : 1;
  } else if (roleName == "openManual") {
    const Failure failure = FailureOf([&] { NamedEvent event(name, true, false); });
    std::ofstream(ChildFailureFile()) << failure.file << ' ' << failure.line;
    status = failure.error;
  } else if (roleName == "echo") {
    NamedEvent ping(String("ping"), false, false), pong(String("pong"), false, false);
    status = ping.wait(60000) ? 0 : 2;
    pong.set();
  } else if (roleName == "holdUntilKilled") {
    NamedEvent held(name, false, false), ready(String("ready"), true, false);
    ready.set();
    ::pause();
  } else if (roleName == "ownedUntilKilled") {
    NamedEvent held(name, true, false, ::geteuid()), ready(String("ready"), true, false);
    ready.set();
    ::pause();
  } else if (roleName == "bellEcho") {
    // Answers each ping with a pong until "stop", through waits that poll once a minute.
    NamedEvent stop(String("stop"), true, false), ping(String("ping"), false, false),
        pong(String("pong"), false, false), ready(String("ready"), true, false);
    NamedEvent* events[] = {&stop, &ping};
    ready.set();
    status = 2;
    for (;;) {
      const uint32_t index = zk::qal::osdep::WaitForMultiple(2, events, false, 120000, 60000);
      if (index == 0) {
        status = 0;
        break;
      }
      if (index != 1) break;
      pong.set();
    }
  } else if (roleName == "hold") {
    NamedEvent held(name, false, false), ready(String("ready"), true, false), done(String("done"), true, false);
    ready.set();
    status = done.wait(60000) ? 0 : 2;
  }
  std::fflush(nullptr);
  ::_exit(status);
}

TEST(NamedEvent, FirstOpenerBuildsTheStateFilesAndOthersSeeTheState) {
  NamedEvent event(String("E"), false, true);
  EXPECT_TRUE(Exists("E"));
  const SetHeader header = ReadSetHeader(1);
  EXPECT_EQ(header.valid, 1);
  EXPECT_EQ(header.freeCount, 127u);
  EXPECT_EQ(header.head, 1u);
  EXPECT_EQ(ReadEventFile("E"), std::make_pair(1u, 0u));
  EXPECT_EQ(ReadSetHeader(0).freeCount, 128u) << "the bell's set holds no event";
  EXPECT_EQ(WaitChild(StartChild("isSetAuto", "E")), 0);

  NamedEvent again(String("E"), false, false);
  EXPECT_TRUE(again.isSet()) << "a second open keeps the state";
}

TEST(NamedEvent, TwoProcessesSignalEachOther) {
  NamedEvent ping(String("ping"), false, false), pong(String("pong"), false, false);
  const int child = StartChild("echo");
  ping.set();
  EXPECT_TRUE(pong.wait(60000));
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_FALSE(ping.isSet()) << "the child's wait consumed the auto-reset event";
}

TEST(NamedEvent, ResetModesDecideWhatAWaitConsumes) {
  NamedEvent autoReset(String("auto"), false, false), manual(String("manual"), true, false);
  EXPECT_FALSE(autoReset.wait(0));
  EXPECT_FALSE(manual.isSet());
  autoReset.set();
  autoReset.set();
  EXPECT_TRUE(autoReset.tryWait());
  EXPECT_FALSE(autoReset.tryWait());
  manual.set();
  EXPECT_TRUE(manual.tryWait());
  EXPECT_TRUE(manual.wait(0));
  manual.clearIfAutoReset();
  EXPECT_TRUE(manual.isSet());
  manual.reset();
  EXPECT_FALSE(manual.wait(30));
  autoReset.set();
  autoReset.clearIfAutoReset();
  EXPECT_FALSE(autoReset.isSet());
  autoReset.set();
  EXPECT_TRUE(autoReset.wait(NamedEvent::kInfinite));
}

TEST(NamedEvent, FailuresRecordTheirLocation) {
  NamedEvent event(String("E"), false, true);
  struct Case {
    const char* what;
    std::function<Failure()> fail;
    int error;
    int32_t line;
  };
  const Case cases[] = {
      {"the other reset mode in this process",
       [] { return FailureOf([] { NamedEvent other(String("E"), true, false); }); }, EINVAL, 1268},
      {"the other reset mode in another process",
       [] {
         Failure failure;
         failure.error = WaitChild(StartChild("openManual", "E"));
         std::ifstream(ChildFailureFile()) >> failure.file >> failure.line;
         return failure;
       },
       ENOLCK, 1230},
      {"an event file locked so that neither lock is had",
       [] {
         // Root's processes lock twins of root's files.
         const std::string locked = ::geteuid() == 0 ? EventDir() + "/..held/L" : EventDir() + "/L";
         std::filesystem::create_directories(std::filesystem::path(locked).parent_path());
         const int held = ::open(locked.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         struct flock whole{};
         whole.l_type = F_WRLCK;
         EXPECT_EQ(::fcntl(held, F_OFD_SETLK, &whole), 0);
         const Failure failure = FailureOf([] { NamedEvent locked(String("L"), false, false); });
         ::close(held);
         return failure;
       },
       EWOULDBLOCK, 342},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Failure failure = c.fail();
    EXPECT_EQ(failure.error, c.error);
    EXPECT_EQ(failure.file, "NamedEvent");
    EXPECT_EQ(failure.line, c.line);
  }

  // Every operation on a semaphore set removed under the event.
  ASSERT_EQ(::semctl(cfxtest::RecordedSet(EventDir() + "/sem_1"), 0, IPC_RMID), 0);
  const std::pair<const char*, std::function<void()>> operations[] = {
      {"set", [&] { event.set(); }},         {"reset", [&] { event.reset(); }},
      {"tryWait", [&] { event.tryWait(); }}, {"isSet", [&] { event.isSet(); }},
      {"wait", [&] { event.wait(); }},       {"timed wait", [&] { event.wait(50); }},
  };
  const int32_t lines[] = {1334, 1340, 1354, 1367, 1381, 1431};
  for (size_t i = 0; i < std::size(operations); ++i) {
    SCOPED_TRACE(operations[i].first);
    const Failure failure = FailureOf(operations[i].second);
    EXPECT_NE(failure.error, 0);
    EXPECT_EQ(failure.file, "NamedEvent");
    EXPECT_EQ(failure.line, lines[i]);
  }
}

// Anyone may write in /tmp: only a skip file that root or this user made,
// a regular file with one name, keeps a set number out of use, and nothing
// found there stops a new event.
TEST(NamedEvent, OnlyTrustedSkipFilesKeepASetOutOfUse) {
  const bool ran = cfxtest::InPrivateTmp([] {
    const std::string skip = "/tmp/torvane/zk_qal_osdep_NamedEvent_sem_";
    auto plantFile = [](const std::string& path) {
      std::filesystem::create_directories("/tmp/torvane");
      std::ofstream(path) << "skip";
    };
    struct Case {
      const char* what;
      std::function<void()> plant;
      uint32_t set;
    };
    const Case cases[] = {
        {"nothing there", [] {}, 1},
        {"a file of this user", [&] { plantFile(skip + "1"); }, 2},
        {"a file where the directory should be", [&] { std::ofstream("/tmp/torvane") << "x"; }, 1},
        {"a link to a file of this user",
         [&] {
           plantFile("/tmp/torvane/target");
           ASSERT_EQ(::symlink("/tmp/torvane/target", (skip + "1").c_str()), 0);
         },
         1},
        {"a second name of a file",
         [&] {
           plantFile("/tmp/torvane/target");
           ASSERT_EQ(::link("/tmp/torvane/target", (skip + "1").c_str()), 0);
         },
         1},
        {"a directory", [&] { std::filesystem::create_directories(skip + "1"); }, 1},
        {"a file of another user",
         [&] {
           plantFile(skip + "1");
           ASSERT_EQ(::chown((skip + "1").c_str(), 65534, 65534), 0);
         },
         1},
        {"files of another user for every set",
         [&] {
           for (int n = 1; n <= 256; ++n) {
             plantFile(skip + std::to_string(n));
             ASSERT_EQ(::chown((skip + std::to_string(n)).c_str(), 65534, 65534), 0);
           }
         },
         1},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::filesystem::remove_all("/tmp/torvane");
      c.plant();
      try {
        NamedEvent event(String("E"), false, false);
        EXPECT_EQ(ReadEventFile("E").first, c.set);
      } catch (const PosixError& e) {
        ADD_FAILURE() << "the event could not be opened: " << e.what();
      }
    }
  });
  if (!ran) GTEST_SKIP() << "no private mount namespace here (needs root and unshare; qemu-arm cannot give one)";
}

// Runs `act` in a child as the user "nobody"; its exit status.
int AsNobody(const std::function<int()>& act) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(act());
  }
  return WaitChild(child);
}

// Root's events are shared with every user, who may wait on them and set them,
// but no other user can hold their state files' locks, write the files, or put
// a file of its own where root's will be: what it makes in the level every
// user shares, at the names of root's events and sets, root never looks at.
TEST(NamedEvent, AnotherUserSharesAnEventButCannotStallOrChangeItsState) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
  ASSERT_EQ(::chmod(cfxtest::TestDir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((cfxtest::TestDir() + "/shared").c_str(), 0755), 0);
  NamedEvent shared(String("E"), false, false);
  std::filesystem::create_directories(SharedEventDir());
  ASSERT_EQ(::chmod(SharedEventDir().c_str(), 01777), 0);
  // Another user's process opens root's event and sets it.
  EXPECT_EQ(AsNobody([] { NamedEvent event(String("E"), false, false); event.set(); return 0; }), 0);
  EXPECT_TRUE(shared.tryWait());

  // A hostile user takes every lock it can on every state file and lock file,
  // writes to whatever it can open for writing, and plants an event file.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t hostile = ::fork();
  if (hostile == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    std::vector<int> held;
    char written = 0;
    // Root's twins, which it may not even list, keep its own locks.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             cfxtest::TestDir() + "/shared", std::filesystem::directory_options::skip_permission_denied)) {
      const int writable = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writable >= 0) {
        written = static_cast<char>(written + (::write(writable, "x", 1) == 1));
        ::close(writable);
      }
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      struct flock shared{};
      shared.l_type = F_RDLCK;
      ::flock(fd, LOCK_EX | LOCK_NB);
      ::fcntl(fd, F_OFD_SETLK, &shared);
      held.push_back(fd);
    }
    for (const std::string name : {"P", "sem_0", "sem_1", "sem_2"}) {
      const int fd = ::open((SharedEventDir() + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(4);
      held.push_back(fd);
    }
    if (::write(ready[1], &written, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  const test::KillAtScopeEnd kill(hostile);
  char written = -1;
  ASSERT_EQ(::read(ready[0], &written, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(written, 0) << "another user wrote to a state file";
  const auto start = std::chrono::steady_clock::now();
  {
    NamedEvent fresh(String("F"), true, false);
    fresh.set();
    EXPECT_TRUE(fresh.isSet());
  }
  shared.set();
  EXPECT_TRUE(shared.tryWait());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "another user held root's events up";
  std::unique_ptr<NamedEvent> roots;
  EXPECT_EQ(ErrorOf([&] { roots = std::make_unique<NamedEvent>(String("P"), false, false); }), 0);
  ASSERT_NE(roots, nullptr);
  roots->set();
  EXPECT_EQ(AsNobody([] { return NamedEvent(String("P"), false, false).isSet() ? 0 : 1; }), 0)
      << "another user's process opens root's event, not the file it made";
}

bool SetRemoved(int id) {
  semid_ds info{};
  return ::semctl(id, 0, IPC_STAT, &info) == -1 && (errno == EINVAL || errno == EIDRM);
}

// Makes the test's shared directory and its levels what the set-up makes of
// the machine's: every user may make files in them, none may remove another's.
void OpenSharedLevelsToEveryUser() {
  ASSERT_EQ(::chmod(cfxtest::TestDir().c_str(), 0755), 0);
  for (const char* level : {"/shared/namedEvent", "/shared/mutex"}) {
    std::filesystem::create_directories(cfxtest::TestDir() + level);
    ASSERT_EQ(::chmod((cfxtest::TestDir() + level).c_str(), 01777), 0);
  }
  ASSERT_EQ(::chmod((cfxtest::TestDir() + "/shared").c_str(), 0755), 0);
}

// Runs `act` in a child process of `user`; its result is the exit status.
int AsUser(uid_t user, const std::function<int()>& act) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(100);
    ::_exit(act());
  }
  return WaitChild(child);
}

// The set an event file of the shared level names, and the key it records.
std::pair<int, int32_t> OwnSetOf(const std::string& name) {
  std::ifstream in(SharedEventDir() + "/" + name, std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.size() != 13) return {-1, 0};
  int32_t key = 0;
  std::memcpy(&key, bytes.data() + 9, 4);
  return {static_cast<int>(U32At(bytes, 5)), key};
}

// Every user but root has its events in the level all users share, where any
// user may stand anything at any name. Each of them is a semaphore set of its
// own that only its user may touch, found through its file: whatever another
// user makes there (files, directories, links and FIFOs at every set file's
// name) never keeps an event from opening, and another user's semop or semctl
// on it is refused by the kernel. A set that a killed process left is taken
// over by the next opener only while it stands under the key its file
// records: one the kernel has given the ID to since is never touched.
TEST(NamedEvent, AnotherUsersEventsAreOutOfReachOfEveryOtherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as other users";
  constexpr uid_t kUser = 1003, kNobody = 65534;
  OpenSharedLevelsToEveryUser();
  ASSERT_EQ(AsUser(kNobody, [] {
              for (int n = 0; n <= 256; ++n) {
                const std::string path = SharedEventDir() + "/sem_" + std::to_string(n);
                const bool made = n % 4 == 0   ? std::ofstream(path).good()
                                  : n % 4 == 1 ? ::mkdir(path.c_str(), 0777) == 0
                                  : n % 4 == 2 ? ::symlink("/etc/passwd", path.c_str()) == 0
                                               : ::mkfifo(path.c_str(), 0666) == 0;
                if (!made) return 1;
              }
              return 0;
            }),
            0);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(100);
    const auto start = std::chrono::steady_clock::now();
    NamedEvent event(String("U"), true, false);
    const char opened = std::chrono::steady_clock::now() - start < std::chrono::seconds(1) ? 'y' : 'n';
    if (::write(ready[1], &opened, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char opened = 0;
  ASSERT_EQ(::read(ready[0], &opened, 1), 1) << "user " << kUser << "'s event did not open";
  ::close(ready[0]);
  EXPECT_EQ(opened, 'y') << "the names another user planted held the open up";
  const auto [id, key] = OwnSetOf("U");
  ASSERT_NE(id, -1);
  semid_ds info{};
  ASSERT_EQ(::semctl(id, 0, IPC_STAT, &info), 0);
  EXPECT_EQ(info.sem_perm.uid, kUser);
  EXPECT_EQ(info.sem_perm.mode & 0777, 0600u);
  EXPECT_EQ(info.sem_perm.__key, key);
  EXPECT_EQ(AsUser(kNobody, [id = id] {
              sembuf take{0, -1, IPC_NOWAIT};
              const bool refused = ::semop(id, &take, 1) == -1 && errno == EACCES &&
                                   ::semctl(id, 0, SETVAL, 1) == -1 && errno == EACCES &&
                                   ::semctl(id, 0, IPC_RMID) == -1 && errno == EPERM;
              return refused ? 0 : 1;
            }),
            0)
      << "another user reached the event's semaphore";

  // Killed: the next opener of its user takes the set over through the key.
  ::kill(holder, SIGKILL);
  EXPECT_EQ(WaitChild(holder), 128 + SIGKILL);
  EXPECT_EQ(AsUser(kUser, [id = id] { NamedEvent event(String("U"), true, false); return OwnSetOf("U").first == id ? 0 : 1; }), 0);
  EXPECT_TRUE(SetRemoved(id)) << "the last close removes the set it took over";
  EXPECT_FALSE(std::filesystem::exists(SharedEventDir() + "/U"));

  // A file whose set stands under another key (the kernel gave its ID to a
  // later set) leaves that set alone and gets a new one.
  const int stranger = ::semget(IPC_PRIVATE, 1, 0600);
  ASSERT_NE(stranger, -1);
  ASSERT_EQ(::semctl(stranger, 0, IPC_STAT, &info), 0);
  info.sem_perm.uid = kUser;
  ASSERT_EQ(::semctl(stranger, 0, IPC_SET, &info), 0);
  {
    std::ofstream planted(SharedEventDir() + "/V", std::ios::binary);
    unsigned char bytes[13] = {};
    const uint32_t manual = 0xFFFFFFFFu, slot = static_cast<uint32_t>(stranger);
    const int32_t otherKey = 0x5EED;
    std::memcpy(bytes + 1, &manual, 4);
    std::memcpy(bytes + 5, &slot, 4);
    std::memcpy(bytes + 9, &otherKey, 4);
    planted.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  ASSERT_EQ(::chown((SharedEventDir() + "/V").c_str(), kUser, kUser), 0);
  EXPECT_EQ(AsUser(kUser, [stranger] {
              NamedEvent event(String("V"), true, false);
              return OwnSetOf("V").first != stranger ? 0 : 1;
            }),
            0);
  EXPECT_FALSE(SetRemoved(stranger)) << "a set the file no longer names was removed";
  ::semctl(stranger, 0, IPC_RMID);
  for (const auto& entry : std::filesystem::directory_iterator(SharedEventDir()))
    EXPECT_TRUE(entry.path().filename().string().starts_with("sem_")) << entry.path() << " was left";
}

TEST(NamedEvent, UnusableNamesAreRefused) {
  for (const char* name : {"", "a/b", "..", "x..y", ".", "sem_1", "sem_42"})
    EXPECT_EQ(ErrorOf([&] { NamedEvent event(String(name), false, false); }), EINVAL) << name;
  const wchar_t withNul[] = {L'a', 0, L'b'};
  EXPECT_EQ(ErrorOf([&] { NamedEvent event(String(withNul, 3), false, false); }), EINVAL);
  NamedEvent usable(String("sem_x"), false, false);
}

// The ID of the semaphore set a set file names, or -1.
int SetIdOf(const std::string& file) { return cfxtest::RecordedSet(EventDir() + "/" + file); }
TEST(NamedEvent, TheLastCloseRemovesTheSlotAndTheSet) {
  int id = -1, bellId = -1;
  {
    NamedEvent first(String("first"), true, false);
    id = SetIdOf("sem_1");
    bellId = SetIdOf("sem_0");
    ASSERT_NE(id, -1);
    ASSERT_NE(bellId, -1);
    const int child = StartChild("hold", "second");
    NamedEvent ready(String("ready"), true, false), done(String("done"), true, false);
    ASSERT_TRUE(ready.wait(60000));
    done.set();
    EXPECT_EQ(WaitChild(child), 0);
    EXPECT_FALSE(Exists("second"));
    const SetHeader header = ReadSetHeader(1);
    EXPECT_EQ(header.freeCount, 125u) << "first, ready and done hold slots";
  }
  EXPECT_FALSE(Exists("first"));
  EXPECT_FALSE(Exists("sem_1"));
  EXPECT_TRUE(SetRemoved(id)) << "the semaphore set is removed";
  EXPECT_FALSE(Exists("sem_0"));
  EXPECT_TRUE(SetRemoved(bellId)) << "the bell's set is removed";
  // Root's state-file mutex has the plain name, in root's own level; another
  // user's has its number after it.
  const std::string mutex = ::geteuid() == 0 ? "rootMutex/zk_qal_osdep_NamedEvent_StateFileMutex"
                                             : "mutex/zk_qal_osdep_NamedEvent_StateFileMutex." +
                                                   std::to_string(::geteuid());
  EXPECT_TRUE(std::filesystem::exists(cfxtest::TestDir() + "/shared/" + mutex));
}

TEST(NamedEvent, ASlotFreedGoesBackToTheHeadOfTheList) {
  NamedEvent keep(String("keep"), false, false);
  { NamedEvent gone(String("gone"), false, false); }
  const SetHeader header = ReadSetHeader(1);
  EXPECT_EQ(header.freeCount, 127u);
  EXPECT_EQ(header.head, 1u);
}

TEST(NamedEvent, AKilledProcessLeavesStateTheNextOpenerReuses) {
  // The parent keeps set 1 in use, so the slot the child held stays reserved.
  NamedEvent ready(String("ready"), true, false);
  const pid_t child = StartChild("holdUntilKilled", "E");
  ASSERT_TRUE(ready.wait(60000));
  const auto recorded = ReadEventFile("E");
  EXPECT_EQ(recorded.first, 1u);
  ::kill(child, SIGKILL);
  EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
  EXPECT_TRUE(Exists("E"));
  const uint32_t freeBefore = ReadSetHeader(1).freeCount;

  NamedEvent event(String("E"), false, true);
  EXPECT_EQ(ReadEventFile("E"), recorded);
  EXPECT_EQ(ReadSetHeader(1).freeCount, freeBefore) << "the recorded slot is reused, not a new one taken";
  EXPECT_TRUE(event.isSet()) << "the new opener's initial state applies";
}

// What killed processes leave goes: their event files, the slots their records
// took (while the set stays in use) and an owned event's set; a live process's
// files, and a file whose record names a live event's slot, keep that slot.
TEST(NamedEvent, LeftOversOfKilledProcessesAreClearedAndHeldFilesKept) {
  NamedEvent ready(String("ready"), true, false);  // keeps set 1 in use
  const uint32_t freeAtStart = ReadSetHeader(1).freeCount;
  const auto killedWith = [&](const std::string& role, const std::string& name) {
    ready.reset();
    const pid_t child = StartChild(role, name);
    ASSERT_TRUE(ready.wait(60000));
    ::kill(child, SIGKILL);
    EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
  };
  for (const char* name : {"K0", "K1", "K2"}) killedWith("holdUntilKilled", name);
  killedWith("ownedUntilKilled", "O");
  const int ownedSet = static_cast<int>(ReadEventFile("O").second);
  ready.reset();
  const pid_t live = StartChild("hold", "L");
  ASSERT_TRUE(ready.wait(60000));
  std::filesystem::copy_file(EventDir() + "/L", EventDir() + "/CopyOfL");
  std::ofstream(EventDir() + "/Empty");  // its maker killed before it wrote the record
  EXPECT_EQ(ReadSetHeader(1).freeCount, freeAtStart - 5);  // K0..K2, and L and "done" of the live one

  EXPECT_EQ(NamedEvent::clearLeftOvers(), 6u);
  for (const char* name : {"K0", "K1", "K2", "O", "CopyOfL", "Empty"}) EXPECT_FALSE(Exists(name)) << name;
  EXPECT_TRUE(Exists("L") && Exists("ready"));
  EXPECT_TRUE(SetRemoved(ownedSet));
  EXPECT_EQ(ReadSetHeader(1).freeCount, freeAtStart - 2) << "only the live process's slots stay taken";
  EXPECT_EQ(NamedEvent::clearLeftOvers(), 0u);

  NamedEvent(String("done"), true, false).set();
  EXPECT_EQ(WaitChild(live), 0) << "the live process's events went on working";
}

// A set that killed processes left stays named by its file; the next opener,
// alone with the file, takes it over through the key the file records, in any
// PID namespace.
TEST(NamedEvent, ASetKilledProcessesLeftIsTakenOverThroughItsFilesKey) {
  // Set 1 and the bell are held by the child alone when it is killed.
  int left[2] = {-1, -1};
  pid_t child = -1;
  {
    NamedEvent ready(String("ready"), true, false);
    child = StartChild("holdUntilKilled", "E");
    EXPECT_TRUE(ready.wait(60000));
    left[0] = SetIdOf("sem_0");
    left[1] = SetIdOf("sem_1");
  }
  ::kill(child, SIGKILL);
  EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
  ASSERT_NE(left[0], -1);
  ASSERT_NE(left[1], -1);
  NamedEvent event(String("E"), false, true);
  EXPECT_EQ(SetIdOf("sem_0"), left[0]) << "the bell left behind is taken over";
  // Set 1's file is rebuilt when it is taken over, so the slot the event file
  // names is free: the event lets the set go and takes a slot in a new one.
  EXPECT_TRUE(SetRemoved(left[1])) << "the set left behind is taken over, not left to leak";
  EXPECT_TRUE(event.isSet());
}

// A set file as a process that was killed leaves it: valid, all slots free,
// naming the set under `key`.
void WriteSetFile(const std::string& path, key_t key) {
  std::vector<unsigned char> bytes(cfxtest::kSetFileSize, 0);
  const auto put = [&](size_t offset, uint32_t value) { std::memcpy(bytes.data() + offset, &value, 4); };
  put(0, 0x15E35E32u);
  bytes[5] = 1;
  put(6, 128);
  put(10, 128);
  put(14, 0);
  for (uint32_t slot = 0; slot < 128; ++slot) {
    const uint64_t link = slot + 1 < 128 ? slot + 1 : ~uint64_t{0};
    std::memcpy(bytes.data() + 18 + 10 * slot + 2, &link, 8);
  }
  put(1298, static_cast<uint32_t>(key));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A set file's key is drawn at random and recorded in it. Sets at the keys the
// files' inodes give, and one that stands at the key a file records once the
// file's own set is gone (as after a reboot; anyone may read the key), are
// others': none is joined, taken over or touched, and the file gets a key of
// its own.
TEST(NamedEvent, SetsStandingAtAFilesKeysAreLeftAlone) {
  struct Case {
    const char* what;
    uid_t maker;
    int mode;
  };
  std::vector<Case> cases = {{"a set of this user's in another form", ::geteuid(), 0600}};
  if (::geteuid() == 0) cases.push_back({"another user's set in the named events' form", 65534, 0666});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(EventDir());
    std::vector<key_t> keys;
    for (const char* file : {"sem_0", "sem_1"}) {
      const std::string path = EventDir() + "/" + file;
      std::ofstream(path).close();
      keys.push_back(::ftok(path.c_str(), 1));
      const key_t recorded = static_cast<key_t>(0x5E700000 + keys.size() + 16 * (c.mode == 0666));
      WriteSetFile(path, recorded);
      keys.push_back(recorded);
    }
    ASSERT_TRUE(zk::qal::osdep::test::SucceedsAsUser(c.maker, [&] {
      for (const key_t key : keys) {
        const int id = ::semget(key, 128, IPC_CREAT | IPC_EXCL | c.mode);
        if (id == -1 || ::semctl(id, 0, SETVAL, 42) != 0) return false;
      }
      return true;
    })) << "a set already stands at a key of this test";
    std::vector<int> sets;
    for (const key_t key : keys) sets.push_back(::semget(key, 0, 0));
    {
      NamedEvent event(String("E"), false, false);
      event.set();
      EXPECT_TRUE(event.isSet());
      for (const char* file : {"sem_0", "sem_1"}) {
        const int own = SetIdOf(file);
        EXPECT_NE(own, -1) << file;
        for (const int other : sets) EXPECT_NE(own, other) << file << ": a set of its own";
      }
    }
    for (const int id : sets) {
      EXPECT_EQ(::semctl(id, 0, GETVAL), 42) << "another's set is untouched";
      EXPECT_EQ(::semctl(id, 0, IPC_RMID), 0);
    }
  }
}

// Another user may read root's state files, and so lock them: whatever it
// holds, root's last close removes root's event files, slots and sets, what a
// killed root process left is cleared, and the next open serves. (Before root
// took its locks on twins of its own, a lock on the event file alone left the
// file naming a removed set, and every later open failed.)
TEST(NamedEvent, AnotherUsersLocksOnRootsFilesKeepNothingOfRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
  ASSERT_EQ(::chmod(cfxtest::TestDir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((cfxtest::TestDir() + "/shared").c_str(), 0755), 0);
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"the event file alone", {"E"}},
      {"every file it can open", {}},
  };
  for (const auto& [what, names] : cases) {
    SCOPED_TRACE(what);
    {
      const cfxtest::ForeignLocker locker(EventDir(), names);
      {
        NamedEvent event(String("E"), true, false), ready(String("ready"), true, false);
        event.set();
        const pid_t child = StartChild("holdUntilKilled", "K");
        ASSERT_TRUE(ready.wait(60000));
        ASSERT_TRUE(cfxtest::ForeignLocker::Holds(EventDir() + "/E"));
        if (names.empty()) {
          ASSERT_TRUE(cfxtest::ForeignLocker::Holds(EventDir() + "/K") && cfxtest::ForeignLocker::Holds(EventDir() + "/sem_1"));
        }
        ::kill(child, SIGKILL);
        EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
      }
      EXPECT_EQ(NamedEvent::clearLeftOvers(), 1u) << "the killed process's K";
      EXPECT_FALSE(Exists("E"));
      EXPECT_FALSE(Exists("K"));
      EXPECT_FALSE(Exists("sem_0") || Exists("sem_1")) << "the sets went with root's last event";
      NamedEvent again(String("E"), true, false);
      EXPECT_FALSE(again.isSet()) << "opened anew";
    }
    EXPECT_FALSE(Exists("E"));
  }
}

// Runs `checks` in a child with an IPC namespace of its own, whose semaphore
// sets are its alone and go with it, and with a fresh tmpfs at the shared
// directory when `freshTmpfs`. False when this system gives no such namespaces
// (the caller skips).
bool InOwnSets(bool freshTmpfs, const std::function<void()>& checks) {
  constexpr int kNoNamespace = 77;
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWIPC | (freshTmpfs ? CLONE_NEWNS : 0)) != 0) ::_exit(kNoNamespace);
    if (freshTmpfs && (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                       ::mount("tmpfs", (cfxtest::TestDir() + "/shared").c_str(), "tmpfs", 0, "mode=0755") != 0))
      ::_exit(kNoNamespace);
    try {
      checks();
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  const int status = WaitChild(child);
  if (status == kNoNamespace) return false;
  EXPECT_EQ(status, 0) << "checks in the child failed; see above";
  return true;
}

// Another user's sets at the keys the next set files would take, as many as
// the kernel allows less the two an open needs (the bell's and its event's;
// on the test's disk, ext4, which hands a freed inode back, fewer where the
// next inodes' low bits repeat) and on a fresh tmpfs: opens in a row, as after
// a reboot, each serve at once and touch none of those sets.
TEST(NamedEvent, AnotherUsersSetsAtTheNextKeysNeverStopAnOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
  constexpr uid_t kOther = 65534;
  constexpr size_t kOpenNeeds = 2;
  for (const bool freshTmpfs : {false, true}) {
    SCOPED_TRACE(freshTmpfs ? "a fresh tmpfs" : "the test's disk");
    const bool ran = InOwnSets(freshTmpfs, [&] {
      { NamedEvent earlier(String("E"), false, false); }  // root's level stands, its sets gone
      const std::vector<key_t> keys = cfxtest::NextKeys(EventDir(), cfxtest::SetLimit());
      const std::vector<int> foreign = cfxtest::MakeSetsAsUser(kOther, keys, kOpenNeeds);
      ASSERT_EQ(foreign.size(), keys.size() - kOpenNeeds) << "the other user's sets stand at every key";
      for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        const auto begun = std::chrono::steady_clock::now();
        try {
          NamedEvent event(String("E"), false, false);
          const auto took = std::chrono::steady_clock::now() - begun;
          std::printf("%s, start %d: opened past %zu sets of another user in %lld ms\n", freshTmpfs ? "tmpfs" : "disk", start,
                      foreign.size(),
                      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
          event.set();
          EXPECT_TRUE(event.isSet());
        } catch (const PosixError& error) {
          ADD_FAILURE() << "the event could not be opened: " << error.what();
        }
      }
      EXPECT_EQ(cfxtest::SetsStanding(foreign, kOther), foreign.size()) << "another user's set was touched";
    });
    if (!ran) GTEST_SKIP() << "no private IPC and mount namespaces here (needs root and unshare; qemu-arm cannot give them)";
  }
}

TEST(NamedEvent, The129thEventGoesToTheSecondSet) {
  std::vector<std::unique_ptr<NamedEvent>> events;
  for (int i = 0; i < 129; ++i)
    events.push_back(std::make_unique<NamedEvent>(String(("e" + std::to_string(i)).c_str()), false, false));
  EXPECT_EQ(ReadSetHeader(1).freeCount, 0u);
  EXPECT_EQ(ReadEventFile("e128"), std::make_pair(2u, 0u));
  events[128]->set();
  EXPECT_TRUE(events[128]->isSet());
  EXPECT_FALSE(events[127]->isSet());
  events.pop_back();
  EXPECT_FALSE(Exists("sem_2"));
}

TEST(NamedEvent, CorruptStateFilesAreRebuiltNotRead) {
  std::filesystem::create_directories(EventDir());
  {
    const unsigned char truncatedSet[] = {0x32, 0x5E, 0xE3, 0x15, 0, 1};
    std::ofstream(EventDir() + "/sem_1", std::ios::binary)
        .write(reinterpret_cast<const char*>(truncatedSet), sizeof truncatedSet);
    const unsigned char badEvent[] = {0, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF};
    std::ofstream(EventDir() + "/E", std::ios::binary).write(reinterpret_cast<const char*>(badEvent), sizeof badEvent);
  }
  NamedEvent event(String("E"), true, true);
  EXPECT_EQ(ReadEventFile("E"), std::make_pair(1u, 0u));
  EXPECT_EQ(ReadSetHeader(1).freeCount, 127u);
  EXPECT_TRUE(event.isSet());
}

TEST(NamedEvent, ACorruptSetFileInUseIsAnErrorForTheNextOpener) {
  const pid_t child = StartChild("hold", "E");
  NamedEvent ready(String("ready"), true, false), done(String("done"), true, false);
  ASSERT_TRUE(ready.wait(60000));
  ASSERT_EQ(::truncate((EventDir() + "/sem_1").c_str(), 12), 0);
  EXPECT_EQ(ErrorOf([] { NamedEvent event(String("E"), false, false); }), ENOLCK);
  done.set();
  EXPECT_EQ(WaitChild(child), 0);
}

// The parent and a child process hand a token back and forth through waits
// that poll once a minute: only the bell, rung by the other process's set, can
// move them on; a ring lost between a pass and its sleep would hold a round
// for a minute.
TEST(WaitForMultiple, ASetInAnotherProcessWakesTheWaitAtOnce) {
  constexpr int kRounds = 100;
  NamedEvent stop(String("stop"), true, false), ping(String("ping"), false, false),
      pong(String("pong"), false, false), ready(String("ready"), true, false);
  const pid_t child = StartChild("bellEcho");
  ASSERT_TRUE(ready.wait(60000));
  std::atomic<bool> abandoned{false};
  auto driver = std::async(std::launch::async, [&] {
    NamedEvent* events[] = {&stop, &pong};
    for (int i = 0; i < kRounds && !abandoned; ++i) {
      ping.set();
      if (zk::qal::osdep::WaitForMultiple(2, events, false, 120000, 60000) != 1) return i;
    }
    return kRounds;
  });
  const bool finished = driver.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(finished) << "a set in the other process was slept through";
  if (!finished) {
    abandoned = true;
    ::kill(child, SIGKILL);
  }
  EXPECT_EQ(driver.get(), kRounds);
  stop.set();
  EXPECT_EQ(WaitChild(child), finished ? 0 : 128 + SIGKILL);
  EXPECT_FALSE(ping.isSet());
}

// The bell counts up to the semaphores' greatest value and starts again at 0:
// a set at the top is still a set, and later waits are woken again.
TEST(WaitForMultiple, TheBellStartsAgainFromItsTop) {
  NamedEvent a(String("a"), false, false), b(String("b"), false, false);
  const int bell = SetIdOf("sem_0");
  ASSERT_NE(bell, -1);
  auto setBell = [bell](int value) {
    union {
      int val;
      void* pointer;
    } argument{};
    argument.val = value;
    return ::semctl(bell, 0, SETVAL, argument);
  };
  ASSERT_EQ(setBell(32766), 0);
  a.set();
  EXPECT_EQ(::semctl(bell, 0, GETVAL), 32767);
  a.set();
  EXPECT_EQ(::semctl(bell, 0, GETVAL), 0);
  EXPECT_TRUE(a.isSet());
  NamedEvent* events[] = {&b, &a};
  EXPECT_EQ(zk::qal::osdep::WaitForMultiple(2, events, false, 1000, 10), 1u);

  // A sleeper whose ticket is the top has no ring to wait for: it sleeps its
  // poll interval and then finds the event.
  ASSERT_EQ(setBell(32767), 0);
  auto sleeper =
      std::async(std::launch::async, [&] { return zk::qal::osdep::WaitForMultiple(2, events, false, 60000, 20); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  b.set();
  EXPECT_EQ(sleeper.get(), 0u);

  auto woken =
      std::async(std::launch::async, [&] { return zk::qal::osdep::WaitForMultiple(2, events, false, 120000, 60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  a.set();
  ASSERT_EQ(woken.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the set after the wrap did not wake the wait";
  EXPECT_EQ(woken.get(), 1u);
}

TEST(WaitForMultiple, WaitAnyConsumesOnlyTheEventItReports) {
  NamedEvent a(String("a"), false, true), b(String("b"), false, true);
  NamedEvent* events[] = {&a, &b};
  EXPECT_EQ(zk::qal::osdep::WaitForMultiple(2, events, false, 1000, 10), 0u);
  EXPECT_FALSE(a.isSet());
  EXPECT_TRUE(b.isSet());
  EXPECT_EQ(zk::qal::osdep::WaitForMultiple(2, events, false, 1000, 10), 1u);
  EXPECT_EQ(zk::qal::osdep::WaitForMultiple(2, events, false, 30, 10), zk::qal::osdep::kWaitTimedOut);
}

TEST(WaitForMultiple, WaitAllConsumesNothingUntilAllAreSet) {
  NamedEvent a(String("a"), false, true), m(String("m"), true, true), never(String("never"), false, false);
  NamedEvent* events[] = {&a, &m, &never};
  EXPECT_EQ(zk::qal::osdep::WaitForMultiple(3, events, true, 50, 10), zk::qal::osdep::kWaitTimedOut);
  EXPECT_TRUE(a.isSet());
  EXPECT_TRUE(m.isSet());
  never.set();
  EXPECT_EQ(zk::qal::osdep::WaitForMultiple(3, events, true, zk::qal::osdep::kWaitNoLimit, 10), 0u);
  EXPECT_FALSE(a.isSet());
  EXPECT_TRUE(m.isSet());
  EXPECT_FALSE(never.isSet());
}

}  // namespace
