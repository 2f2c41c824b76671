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

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "objectdb/commit/OrbTransaction.h"
#include "objectdb/schema/OrbError.h"
#include "source/Utilities/cfxTestHook.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestInstallation.h"
#include "tests/objectdb/OrbCrashChild.h"
#include "tests/objectdb/OrbDataFolder.h"
#include "tests/objectdb/OrbDatabaseFixture.h"

namespace orbtest {
namespace {

// Exit codes of the child.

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
    EXPECT_EQ(db->open(COrbString(DataPath(name).c_str()), kOrbPermReadWrite, true), 0);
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

// The second commit. Both scenarios change half the objects (journalled) and leave
// an unfinished change in the other database. "simple" also adds two objects and
// frees one in the middle of the file, which starts the free-space list; "nested"
// spreads further changes over child transactions of the root one and frees the
// last object, so the commit shortens the file. "compact" frees one object and
// commits with a compact request, which moves the stored free list from the end of
// the file into the large free extent before it.
void SecondCommit(const std::vector<uint32_t>& marks, const std::string& scenario) {
  TOrbSwizzler<COrbDatabaseBase> other(new FileDatabase);
  if (other->open(COrbString(DataPath("other.cfx").c_str()), kOrbPermReadWrite, false) != 0) std::_Exit(kChildFailed);
  other->setJournalling(true);
  auto pending = Load(other, marks[0]);
  { COrbPersistGate gate(pending, kOrbWriteGate); pending->setVersion(99); }

  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  if (db->open(COrbString(DataPath("config3.cfx").c_str()), kOrbPermReadWrite, false) != 0) std::_Exit(kChildFailed);
  db->setJournalling(true);
  std::vector<TOrbSwizzler<COrbPersist>> held;
  for (size_t i = 0; i < marks.size(); i += 2) {
    held.push_back(Load(db, marks[i]));
    COrbPersistGate gate(held.back(), kOrbWriteGate);
    held.back()->setVersion(uint32_t(1000 + i));
  }
  if (scenario == "compact") {
    held.push_back(Load(db, marks[5]));
    held.back()->remove(db);
  } else if (scenario == "simple") {
    held.push_back(Add(db));
    held.push_back(Add(db));
    held.push_back(Load(db, marks[5]));
    held.back()->remove(db);
  } else {
    COrbTransaction* root = db->getTransaction();
    TOrbSwizzler<COrbTransaction> first(new COrbTransaction(db, nullptr, root, 0));
    TOrbSwizzler<COrbTransaction> second(new COrbTransaction(db, nullptr, root, 0));
    TOrbSwizzler<COrbTransaction> inner(new COrbTransaction(db, nullptr, first, 0));
    const std::pair<COrbTransaction*, size_t> changes[] = {{first, 1}, {second, 3}, {inner, 5}, {inner, 7}};
    for (const auto& [transaction, index] : changes) {
      held.push_back(Load(db, marks[index]));
      db->journalObject(held.back());
      transaction->objectChanged(held.back(), 2);
      held.back()->setVersion(uint32_t(2000 + index));
    }
    held.push_back(Load(db, marks[9]));
    held.back()->remove(db);
  }
  db->getUniqueID(7);
  if (!db->commit(scenario == "compact" ? 1 : 0, false)) std::_Exit(kChildFailed);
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

// The committed state a scenario starts from, written to "config3.cfx". For
// "compact": a large free extent, one object after it, then the free list's node at
// the end of the file.
std::vector<unsigned char> ScenarioBase(const std::string& scenario, const std::vector<unsigned char>& before) {
  WriteFile(DataPath("config3.cfx"), before);
  if (scenario != "compact") return before;
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  EXPECT_EQ(db->open(COrbString(DataPath("config3.cfx").c_str()), kOrbPermReadWrite, false), 0);
  db->setJournalling(true);
  const uint32_t gap = db->getSpace(600);
  auto keep = Add(db);
  EXPECT_TRUE(db->commit(0, false));
  db->freeSpace(gap, 600);
  EXPECT_TRUE(db->commit(0, false));
  EXPECT_GT(db->getFreeListMark(), keep->getMark());
  db->close();
  return ReadFile(DataPath("config3.cfx"));
}

int RunChild(const std::string& filter, const std::string& mode, const std::string& scenario) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("CFX_CHILD_MODE", mode.c_str(), 1);
    ::setenv("CFX_CHILD_SCENARIO", scenario.c_str(), 1);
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
  std::ifstream in(DataPath("marks.txt"));
  for (uint32_t m; in >> m;) marks.push_back(m);
  return marks;
}

// What the commit ended at hook left on disk, before any open: from the seal on the
// journal names its block, and once the file is flushed the file holds the new
// commit, so the recovery that follows has a change to undo.
void ExpectLeftOnDisk(const std::string& hook, const std::vector<unsigned char>& base) {
  static const std::vector<std::string> kUnsealed = {"PreBeginCommit", "IncompleteJournal"};
  const bool sealed = std::find(kUnsealed.begin(), kUnsealed.end(), hook) == kUnsealed.end();
  const auto journal =
      Exists(DataPath("config3.cfx.jnl")) ? ReadFile(DataPath("config3.cfx.jnl")) : std::vector<unsigned char>();
  const uint32_t word0 = journal.size() < 4 ? 0
                                            : uint32_t(journal[0]) << 24 | uint32_t(journal[1]) << 16 |
                                                  uint32_t(journal[2]) << 8 | journal[3];
  EXPECT_EQ(word0, sealed ? 8u : 0u) << "the journal's block is named only from the seal on";
  const auto file = ReadFile(DataPath("config3.cfx"));
  if (!sealed) {
    EXPECT_TRUE(SameBytes(file, base)) << "the file changed before its undo was sealed";
  }
  if (hook == "PreJournalCleanse") {
    EXPECT_FALSE(SameBytes(file, base)) << "the commit had not reached the file";
  }
}

}  // namespace

// The child side: runs the second commit with the hook named in CFX_CHILD_MODE.
TEST(OrbCrashChild, Run) {
  const char* mode = std::getenv("CFX_CHILD_MODE");
  if (mode == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  if (std::string(mode) != "none") {
    if (!cfxtest::EnterTestInstallation()) std::_Exit(kChildNoNamespace);
    std::ofstream(cfxtest::TestDir() + "/CFXHooks.ini") << "[Hook]\nName=" << mode << "\nCrash=true\n";
    cfxRefreshHook();
  }
  const char* scenario = std::getenv("CFX_CHILD_SCENARIO");
  SecondCommit(ReadMarks(), scenario != nullptr ? scenario : "simple");
  std::_Exit(kChildDone);
}

TEST(OrbCrash, EveryCommitPointLeavesTheLastCommittedState) {
  const std::vector<uint32_t> marks = MakeBase();
  {
    std::ofstream out(DataPath("marks.txt"));
    for (uint32_t m : marks) out << m << "\n";
  }
  const auto before = ReadFile(DataPath("config3.cfx"));
  const auto otherBefore = ReadFile(DataPath("other.cfx"));
  for (const char* scenario : {"simple", "nested", "compact"}) {
    SCOPED_TRACE(scenario);
    const auto base = ScenarioBase(scenario, before);
    // The state after a complete second commit.
    ASSERT_EQ(RunChild("OrbCrashChild.Run", "none", scenario), kChildDone);
    ASSERT_NE(ReadFile(DataPath("config3.cfx")), base);
    if (std::string(scenario) == "compact") {
      // The list's node moved to the front and the file lost the space it left.
      TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
      ASSERT_EQ(db->open(COrbString(DataPath("config3.cfx").c_str()), kOrbPermReadWrite, false), 0);
      const uint32_t baseRoot = uint32_t(base[4]) << 24 | uint32_t(base[5]) << 16 | uint32_t(base[6]) << 8 | base[7];
      EXPECT_LT(db->getFreeListMark(), baseRoot);
      EXPECT_LT(db->getLength(), base.size());
      db->close();
    }
    if (std::string(scenario) == "nested") {
      // Child transactions commit with the root one; the freed last object went.
      TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
      ASSERT_EQ(db->open(COrbString(DataPath("config3.cfx").c_str()), kOrbPermReadWrite, false), 0);
      for (size_t index : {1, 3, 5, 7}) EXPECT_EQ(Load(db, marks[index])->getVersion(), 2000 + index);
      EXPECT_EQ(db->getLength(), marks[9]);
      db->close();
    }

    for (const char* hook : kCommitPoints) {
      SCOPED_TRACE(hook);
      WriteFile(DataPath("config3.cfx"), base);
      WriteFile(DataPath("other.cfx"), otherBefore);
      const int status = RunChild("OrbCrashChild.Run", hook, scenario);
      if (status == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
      ASSERT_EQ(status, 0) << "the child did not end at the point";
      ExpectLeftOnDisk(hook, base);
      for (const char* name : {"config3", "other"}) {
        SCOPED_TRACE(name);
        TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
        ASSERT_EQ(db->open(COrbString(DataPath(std::string(name) + ".cfx").c_str()), kOrbPermReadWrite, false), 0);
        db->close();
        EXPECT_TRUE(SameBytes(ReadFile(DataPath(std::string(name) + ".cfx")),
                              std::string(name) == "other" ? otherBefore : base));
        EXPECT_FALSE(Exists(DataPath(std::string(name) + ".cfx.jnl")) &&
                     !ReadFile(DataPath(std::string(name) + ".cfx.jnl")).empty());
        EXPECT_FALSE(Exists(DataPath(std::string(name) + ".jnl.init")));
      }
    }
  }
}

}  // namespace orbtest
