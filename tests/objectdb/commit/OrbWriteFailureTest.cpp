// A commit whose writes fail (a full file system) must throw, keep the process
// alive, put the file back as last committed and the objects in memory with it.
// The child process mounts a small tmpfs in its own mount namespace.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/commit/OrbFreeList.h"
#include "objectdb/schema/OrbError.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbDataFolder.h"
#include "tests/objectdb/OrbDatabaseFixture.h"

namespace orbtest {
namespace {

std::string Mount() { return cfxtest::TestDir() + "/small"; }

bool MountSmallFileSystem() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  std::filesystem::create_directories(Mount());
  return ::mount("tmpfs", Mount().c_str(), "tmpfs", 0, "size=256k") == 0;
}

// Fills the file system, then gives back `slack` bytes.
void Fill(const std::string& path, off_t slack) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::vector<char> block(4096, 'x');
  off_t size = 0;
  for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) size += n;
  ASSERT_EQ(::ftruncate(fd, size > slack ? size - slack : 0), 0);
  ::close(fd);
}

// The marks of the free list's nodes, children before parents.
std::vector<uint32_t> NodeMarks(COrbDatabaseBase* db) {
  std::vector<uint32_t> marks;
  COrbFreeList::ForEachNode(db->getFreeRoot(), [&marks](COrbCollection* node) { marks.push_back(node->getMark()); });
  return marks;
}

// The child: a committed base of ten objects, then a commit that changes five of
// them and adds enough objects to need more space than is left. Compacting: the
// committed base also holds a deep free list at the end of the file, and the
// failing commit frees space at the front, so it moves the list's nodes there.
void FailingCommit(off_t slack, bool compacting) {
  const std::string path = Mount() + "/config3.cfx";
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
  db->setJournalling(true);
  std::vector<TOrbSwizzler<COrbPersist>> base;
  for (int i = 0; i < 10; ++i) base.push_back(Add(db));
  std::vector<uint32_t> extents;
  if (compacting) {
    for (int i = 0; i < 400; ++i) extents.push_back(db->getSpace(16));
    db->getSpace(8);
    ASSERT_TRUE(db->commit(0, false));
    for (size_t i = 0; i < extents.size(); i += 2) db->freeSpace(extents[i], 16);
  }
  ASSERT_TRUE(db->commit(0, false));
  const auto committed = ReadFile(path);
  const uint32_t marks0 = base[0]->getMark();
  const int32_t nextID = db->getNextID();
  const std::vector<uint32_t> nodes = NodeMarks(db);
  const uint32_t front = compacting ? extents[120] : 0;
  if (compacting) {
    ASSERT_GT(*std::min_element(nodes.begin(), nodes.end()), front);
  }

  Fill(Mount() + "/filler", slack);
  for (int i = 0; i < 5; ++i) {
    COrbPersistGate gate(base[size_t(i)], kOrbWriteGate);
    base[size_t(i)]->setVersion(uint32_t(100 + i));
  }
  // The added objects come from the end of the file, so the freed front is left
  // to the moved nodes.
  std::vector<TOrbSwizzler<COrbPersist>> added;
  db->setFastAllocation(true);
  for (int i = 0; i < 12000; ++i) added.push_back(Add(db));
  db->setFastAllocation(false);
  for (size_t i = 1; compacting && i < 120; i += 2) db->freeSpace(extents[i], 16);
  const uint16_t compactRequest = compacting ? 1 : 0;
  try {
    db->commit(compactRequest, false);
    ADD_FAILURE() << "the commit reported success on a full file system";
  } catch (int32_t code) {
    EXPECT_NE(code, 0);
  }
  // Memory follows the file: changed objects are back, added ones unstored.
  EXPECT_EQ(db->getDirtyCount(), 0);
  EXPECT_FALSE(db->isCommitting());
  EXPECT_EQ(db->getNextID(), nextID);
  for (auto& object : base) EXPECT_EQ(object->getVersion(), 1u);
  EXPECT_EQ(added.front()->getMark(), 0u);
  EXPECT_EQ(ReadFile(path), committed);
  EXPECT_FALSE(Exists(Mount() + "/config3.jnl.init"));
  EXPECT_EQ(NodeMarks(db), nodes);

  // With room again the database goes on working and reopens to the new state.
  // A commit that failed after it wrote the file leaves commits refused until a
  // reopen: then the change is made again on the reopened database.
  std::filesystem::remove(Mount() + "/filler");
  auto change = [&] {
    {
      COrbPersistGate gate(base[0], kOrbWriteGate);
      base[0]->setVersion(7);
    }
    for (size_t i = 1; compacting && i < 120; i += 2) db->freeSpace(extents[i], 16);
    return db->commit(compactRequest, false);
  };
  try {
    EXPECT_TRUE(change());
  } catch (int32_t code) {
    EXPECT_EQ(code, kOrbErrJournal);
    EXPECT_NE(slack, 0) << "a commit that failed before it wrote the file is not refused";
    base.clear();
    db->close();
    ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, false), 0);
    db->setJournalling(true);
    EXPECT_EQ(ReadFile(path), committed);
    base.push_back(TOrbSwizzler<COrbPersist>(new COrbPersist));
    base[0]->setParent(db);
    base[0]->setMark(marks0);
    db->getStream()->readObject(base[0], kOrbObjectTag);
    base[0]->setDirtyBits(0);
    EXPECT_TRUE(change());
  }
  db->close();
  ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, false), 0);
  EXPECT_EQ(db->getNextID(), nextID);
  EXPECT_EQ(base[0]->getVersion(), 7u);
  if (compacting) {
    const std::vector<uint32_t> moved = NodeMarks(db);
    EXPECT_LT(*std::min_element(moved.begin(), moved.end()), front);
  }
  db->close();
}

int RunChild(const std::string& slack, bool compacting) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("CFX_FULL_DISK_SLACK", slack.c_str(), 1);
    if (compacting) ::setenv("CFX_FULL_DISK_COMPACTING", "1", 1);
    ::execl("/proc/self/exe", "child", "--gtest_filter=OrbWriteFailureChild.Run", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(OrbWriteFailureChild, Run) {
  const char* slack = std::getenv("CFX_FULL_DISK_SLACK");
  if (slack == nullptr) GTEST_SKIP() << "runs only as the child of a write-failure test";
  if (!MountSmallFileSystem()) std::_Exit(kChildNoNamespace);
  FailingCommit(off_t(std::atol(slack)), std::getenv("CFX_FULL_DISK_COMPACTING") != nullptr);
  std::_Exit(testing::Test::HasFailure() ? kChildFailed : kChildDone);
}

TEST(OrbWriteFailure, AFullFileSystemFailsTheCommitAndKeepsTheLastCommittedState) {
  // No room at all: the journal cannot grow. Room for the journal only: the
  // database file itself cannot grow, after the journal is complete. Each also as
  // a compacting commit that has moved the free list's nodes when it fails.
  for (bool compacting : {false, true}) {
    for (const char* slack : {"0", "16384"}) {
      SCOPED_TRACE(testing::Message() << "slack " << slack << (compacting ? ", compacting" : ""));
      const int status = RunChild(slack, compacting);
      if (status == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
      EXPECT_EQ(status, kChildDone);
    }
  }
}

}  // namespace orbtest
