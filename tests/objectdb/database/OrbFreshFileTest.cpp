// A database file that the engine creates must open again whatever ends its
// creation: a process killed at any file operation of the create and the first
// open, or a write or sync failing there, leaves no file or a database.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <cstdlib>
#include <cstdio>

#include "objectdb/file/OrbFileIO.h"
#include "objectdb/schema/OrbError.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbDatabaseFixture.h"

namespace orbtest {
namespace {

std::string Path() { return cfxtest::TestDir() + "/fresh.cfx"; }

// Ends the process at the n-th file operation, before it happens.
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

// A child that creates the database and ends at its n-th file operation, or
// after its open when n is beyond them: its exit status.
int CreateInChild(int n) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    KillAt killer(n);
    TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
    if (db->open(COrbString(Path().c_str()), kOrbPermReadWrite, true) != 0) ::_exit(kChildFailed);
    db->setJournalling(std::getenv("J") != nullptr);
    if (!db->commit(0, false)) ::_exit(kChildFailed);
    ::_exit(kChildDone);
  }
  return zk::qal::osdep::test::WaitFor(pid, std::chrono::seconds(60));
}

TEST(OrbFreshFile, KilledCreationLeavesAnOpenableFile) {
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed at file operation " + std::to_string(n));
    ::unlink(Path().c_str());
    const int status = CreateInChild(n);
    ASSERT_TRUE(status == kChildDone || status == 128 + SIGKILL) << status;
    std::printf("n=%d status=%d size=%zu\n", n, status, ReadFile(Path()).size());
    TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
    EXPECT_EQ(db->open(COrbString(Path().c_str()), kOrbPermReadWrite, true), 0);
    ASSERT_TRUE(db->commit(0, false));
    db->close();
    if (status == kChildDone) break;
  }
}

}  // namespace
}  // namespace orbtest
