// Crash safety: a child process configured through "CFXHooks.ini" ends at a named
// point in mid-commit; the parent reopens the file and must find the last committed
// state, byte for byte, with the journal empty and the marker gone. The child sees
// its own installation directory through an overlay on /etc in a private mount
// namespace, so the machine's /etc is never written.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "objectdb/schema/OrbError.h"
#include "source/Utilities/cfxTestHook.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbDatabaseFixture.h"

namespace orbtest {
namespace {

constexpr const char* kHooks[] = {"PreBeginCommit",    "IncompleteJournal", "PostBeginCommit",
                                  "PreTransactionCommit", "PartialDBWrite",  "PostTransactionCommit",
                                  "PreDBSetLength",    "PreDBFlush",        "PreJournalCleanse"};

std::string Data(const std::string& name) { return cfxtest::TestDir() + "/data/" + name; }

// Exit codes of the child.
constexpr int kChildCommitted = 3;
constexpr int kChildNoNamespace = 4;
constexpr int kChildFailed = 5;

// Points /etc/torvane/cfx/cfx.dir at the test directory, for this process only.
bool EnterTestInstallation() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string ns = cfxtest::TestDir() + "/ns";
  std::filesystem::create_directories(ns);
  if (::mount("tmpfs", ns.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
  std::filesystem::create_directories(ns + "/upper");
  std::filesystem::create_directories(ns + "/work");
  const std::string options = "lowerdir=/etc,upperdir=" + ns + "/upper,workdir=" + ns + "/work";
  if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return false;
  std::filesystem::create_directories("/etc/torvane/cfx");
  std::ofstream("/etc/torvane/cfx/cfx.dir") << cfxtest::TestDir() << "\n";
  return true;
}

TOrbSwizzler<COrbPersist> Add(COrbDatabaseBase* db) {
  TOrbSwizzler<COrbPersist> object(new COrbPersist);
  object->setParent(db);
  object->add(db);
  return object;
}

TOrbSwizzler<COrbPersist> Load(COrbDatabaseBase* db, uint32_t mark) {
  TOrbSwizzler<COrbPersist> object(new COrbPersist);
  object->setParent(db);
  object->setMark(mark);
  db->getStream()->readObject(object, kOrbObjectTag);
  object->setDirtyBits(0);
  return object;
}

// The committed state: ten objects at known marks in "config3.cfx", and a second
// database "other.cfx" in the same directory.
std::vector<uint32_t> MakeBase() {
  std::vector<uint32_t> marks;
  for (const char* name : {"config3.cfx", "other.cfx"}) {
    TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
    EXPECT_EQ(db->open(COrbString(Data(name).c_str()), kOrbPermReadWrite, true), 0);
    db->setJournalling(true);
    std::vector<TOrbSwizzler<COrbPersist>> objects;
    for (int i = 0; i < 10; ++i) objects.push_back(Add(db));
    EXPECT_TRUE(db->commit(0, false));
    if (marks.empty())
      for (auto& o : objects) marks.push_back(o->getMark());
    db->close();
  }
  return marks;
}

// The second commit: changes half the objects (journalled), adds two, and leaves
// an unfinished change in the other database.
void SecondCommit(const std::vector<uint32_t>& marks) {
  TOrbSwizzler<COrbDatabaseBase> other(new FileDatabase);
  if (other->open(COrbString(Data("other.cfx").c_str()), kOrbPermReadWrite, false) != 0) std::_Exit(kChildFailed);
  other->setJournalling(true);
  auto pending = Load(other, marks[0]);
  { COrbPersistGate gate(pending, kOrbWriteGate); pending->setVersion(99); }

  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  if (db->open(COrbString(Data("config3.cfx").c_str()), kOrbPermReadWrite, false) != 0) std::_Exit(kChildFailed);
  db->setJournalling(true);
  std::vector<TOrbSwizzler<COrbPersist>> held;
  for (size_t i = 0; i < marks.size(); i += 2) {
    held.push_back(Load(db, marks[i]));
    COrbPersistGate gate(held.back(), kOrbWriteGate);
    held.back()->setVersion(uint32_t(1000 + i));
  }
  held.push_back(Add(db));
  held.push_back(Add(db));
  db->getUniqueID(7);
  if (!db->commit(0, false)) std::_Exit(kChildFailed);
  db->close();
}

// Equal files, or where the first difference lies.
testing::AssertionResult SameBytes(const std::vector<unsigned char>& got, const std::vector<unsigned char>& want) {
  if (got == want) return testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size()
                                     << ", first difference at " << at;
}

int RunChild(const std::string& filter, const std::string& mode) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("CFX_CHILD_MODE", mode.c_str(), 1);
    const std::string arg = "--gtest_filter=" + filter;
    ::execl("/proc/self/exe", "child", arg.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<uint32_t> ReadMarks() {
  std::vector<uint32_t> marks;
  std::ifstream in(Data("marks.txt"));
  for (uint32_t m; in >> m;) marks.push_back(m);
  return marks;
}

}  // namespace

// The child side: runs the second commit with the hook named in CFX_CHILD_MODE.
TEST(OrbCrashChild, Run) {
  const char* mode = std::getenv("CFX_CHILD_MODE");
  if (mode == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  if (std::string(mode) != "none") {
    if (!EnterTestInstallation()) std::_Exit(kChildNoNamespace);
    std::ofstream(cfxtest::TestDir() + "/CFXHooks.ini") << "[Hook]\nName=" << mode << "\nCrash=true\n";
    cfxRefreshHook();
  }
  SecondCommit(ReadMarks());
  std::_Exit(kChildCommitted);
}

TEST(OrbCrash, EveryCommitPointLeavesTheLastCommittedState) {
  const std::vector<uint32_t> marks = MakeBase();
  {
    std::ofstream out(Data("marks.txt"));
    for (uint32_t m : marks) out << m << "\n";
  }
  const auto before = ReadFile(Data("config3.cfx"));
  const auto otherBefore = ReadFile(Data("other.cfx"));
  // The state after a complete second commit.
  ASSERT_EQ(RunChild("OrbCrashChild.Run", "none"), kChildCommitted);
  const auto after = ReadFile(Data("config3.cfx"));
  ASSERT_NE(after, before);

  for (const char* hook : kHooks) {
    SCOPED_TRACE(hook);
    WriteFile(Data("config3.cfx"), before);
    WriteFile(Data("other.cfx"), otherBefore);
    const int status = RunChild("OrbCrashChild.Run", hook);
    if (status == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
    ASSERT_EQ(status, 0) << "the child did not end at the point";
    for (const char* name : {"config3", "other"}) {
      SCOPED_TRACE(name);
      TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
      ASSERT_EQ(db->open(COrbString(Data(std::string(name) + ".cfx").c_str()), kOrbPermReadWrite, false), 0);
      db->close();
      EXPECT_TRUE(SameBytes(ReadFile(Data(std::string(name) + ".cfx")),
                            std::string(name) == "other" ? otherBefore : before));
      EXPECT_FALSE(Exists(Data(std::string(name) + ".cfx.jnl")) &&
                   !ReadFile(Data(std::string(name) + ".cfx.jnl")).empty());
      EXPECT_FALSE(Exists(Data(std::string(name) + ".jnl.init")));
    }
  }
}

}  // namespace orbtest
