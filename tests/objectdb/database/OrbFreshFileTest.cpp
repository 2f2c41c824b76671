// A database file that an open makes must open again whatever ends its making: a
// process killed at any file operation of the creating open, or a write or sync
// failing there (a full disk), leaves no file or a database, never a file that
// every later open refuses. An existing file, or a link planted at the name, is
// never written through by this path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "objectdb/file/OrbFileIO.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbConsistency.h"
#include "tests/objectdb/OrbDatabaseFixture.h"
#include "tests/objectdb/commit/OrbDurableStore.h"

namespace orbtest {
namespace {

std::string FreshPath() { return cfxtest::TestDir() + "/fresh.cfx"; }

void RemoveFiles() {
  ::unlink(FreshPath().c_str());
  ::unlink((FreshPath() + ".jnl").c_str());
}

// The file must be a database without objects: opened without allowNew, it passes
// the consistency walk.
void ExpectEmptyDatabase() {
  int32_t code = 0;
  auto db = OpenStore(FreshPath(), false, &code);
  ASSERT_TRUE(db) << "open failed with " << code;
  EXPECT_EQ(StoreWriter::Committed(db), -1) << "the file holds objects";
  EXPECT_TRUE(CheckConsistency(db, StoreClasses()));
  db->close();
}

// Ends the process at its n-th file operation, before the operation.
class KillAt final : public COrbFileIOObserver {
 public:
  explicit KillAt(int n) : fLeft(n) { OrbSetFileIOObserver(this); }
  int32_t before(OrbFileOp, const char*, uint32_t, uint32_t) override {
    if (--fLeft == 0) ::kill(::getpid(), SIGKILL);
    return 0;
  }

 private:
  int fLeft;
};

// Fails the n-th file operation as a full disk does; hit tells whether it came.
class FailAt final : public COrbFileIOObserver {
 public:
  explicit FailAt(int n) : fLeft(n), fFormer(OrbSetFileIOObserver(this)) {}
  ~FailAt() override { OrbSetFileIOObserver(fFormer); }
  int32_t before(OrbFileOp op, const char*, uint32_t, uint32_t) override {
    if (--fLeft != 0) return 0;
    hit = true;
    return op == OrbFileOp::kWrite || op == OrbFileOp::kSetLength ? ENOSPC : EIO;
  }
  bool hit = false;

 private:
  int fLeft;
  COrbFileIOObserver* fFormer;
};

// A child that makes the database with the journal on or off and is killed at its
// n-th file operation: its exit status (kChildDone when the open came first).
int CreateInChild(int n, bool journalling) {
  RegisterStoreClasses();
  const pid_t pid = ::fork();
  if (pid == 0) {
    KillAt killer(n);
    TOrbSwizzler<COrbDatabaseBase> db(new COrbDatabaseBase);
    db->setJournalling(journalling);
    ::_exit(db->open(COrbString(FreshPath().c_str()), kOrbPermReadWrite, true) == 0 ? kChildDone : kChildFailed);
  }
  return zk::qal::osdep::test::WaitFor(pid, std::chrono::seconds(60));
}

TEST(OrbFreshFile, KilledAtEachStepOfTheCreationLeavesAFileThatOpens) {
  for (const bool journalling : {false, true}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(journalling ? "journalled" : "unjournalled") + ", killed at file operation " +
                   std::to_string(n));
      RemoveFiles();
      const int status = CreateInChild(n, journalling);
      ASSERT_TRUE(status == kChildDone || status == 128 + SIGKILL) << "child ended with " << status;
      // The parent's open makes a new database of what is left, or opens the empty one.
      int32_t code = 0;
      auto db = OpenStore(FreshPath(), true, &code);
      ASSERT_TRUE(db) << "open failed with " << code;
      db->close();
      ExpectEmptyDatabase();
      if (status == kChildDone) break;
    }
  }
}

TEST(OrbFreshFile, AFullDiskAtEachStepOfTheCreationLeavesNoFileOrADatabase) {
  RegisterStoreClasses();
  for (int n = 1;; ++n) try {
    SCOPED_TRACE("failing file operation " + std::to_string(n));
    RemoveFiles();
    bool hit = false;
    int32_t code = 0;
    {
      TOrbSwizzler<COrbDatabaseBase> db(new COrbDatabaseBase);
      {
        FailAt failure(n);
        code = db->open(COrbString(FreshPath().c_str()), kOrbPermReadWrite, true);
        hit = failure.hit;
      }
      if (code == 0) db->close();
    }
    if (code != 0) {
      struct stat st {};
      EXPECT_NE(::lstat(FreshPath().c_str(), &st), 0) << "a failed creation left a file of " << st.st_size << " bytes";
      // Whatever the failure left beside it does not stand in the way of the next try.
      auto db = OpenStore(FreshPath(), true, &code);
      ASSERT_TRUE(db) << "open after the failure failed with " << code;
      db->close();
    }
    ExpectEmptyDatabase();
    if (!hit) break;
  } catch (int32_t code) {
    FAIL() << "error " << code << " at failing operation " << n;
  }
}

TEST(OrbFreshFile, AnExistingFileIsOpenedAsItIs) {
  {
    auto db = OpenStore(FreshPath(), true);
    ASSERT_TRUE(db);
    StoreWriter::Create(db);
    ASSERT_TRUE(db->commit(0, false));
    db->close();
  }
  const auto before = ReadFile(FreshPath());
  auto db = OpenStore(FreshPath(), true);
  ASSERT_TRUE(db);
  EXPECT_EQ(ReadFile(FreshPath()), before);
  EXPECT_TRUE(SameStore(ReadStore(db), StoreWriter(kStoreSeed).modelAfter(0)));
  db->close();
}

TEST(OrbFreshFile, ALinkPlantedAtTheNameIsNotFollowed) {
  RegisterStoreClasses();
  const std::string target = cfxtest::TestDir() + "/elsewhere";
  ASSERT_EQ(::symlink(target.c_str(), FreshPath().c_str()), 0);
  TOrbSwizzler<COrbDatabaseBase> db(new COrbDatabaseBase);
  EXPECT_NE(db->open(COrbString(FreshPath().c_str()), kOrbPermReadWrite, true), 0);
  struct stat st {};
  EXPECT_NE(::lstat(target.c_str(), &st), 0) << "the link's target was made";
  ASSERT_EQ(::lstat(FreshPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
}  // namespace orbtest
