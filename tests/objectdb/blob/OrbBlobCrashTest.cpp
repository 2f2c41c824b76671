// Crash safety of blob rewrites: a child process ends at each named point of a
// commit that rewrites one blob in place (same length), grows another (its extent
// is freed) and gives a new blob exactly the freed extent. The parent reopens the
// file and must find the last committed bytes, byte for byte.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "source/Utilities/cfxTestHook.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestInstallation.h"
#include "tests/objectdb/blob/OrbBlobFixtures.h"
#include "tests/objectdb/OrbCrashChild.h"
#include "tests/objectdb/OrbIndexFixtures.h"

namespace orbtest {
namespace {

// Blob lengths: the first spans whole blocks, so that part of it goes straight to
// the file.
size_t RewrittenLength() { return UnderEmulator() ? 20000 : 200000; }
constexpr size_t kGrownLength = 5000;
constexpr size_t kKeptLength = 3000;

std::string DatabasePath() { return BlobPath("config3.cfx"); }

// The committed state: three blobs; answers their marks.
std::vector<uint32_t> MakeBase() {
  auto db = OpenBlobDatabase(DatabasePath(), true);
  std::vector<TOrbSwizzler<COrbBlob>> blobs;
  blobs.push_back(AddBlob(db, Pattern(RewrittenLength(), 1)));
  blobs.push_back(AddBlob(db, Pattern(kGrownLength, 2)));
  blobs.push_back(AddBlob(db, Pattern(kKeptLength, 3)));
  EXPECT_TRUE(db->commit(0, false));
  std::vector<uint32_t> marks;
  for (auto& blob : blobs) marks.push_back(blob->getMark());
  blobs.clear();
  db->close();
  return marks;
}

// The second commit: the first blob rewritten in place, the second grown (its
// extent freed), and a new blob of the second's old length, which takes that
// extent at once.
void SecondCommit(const std::vector<uint32_t>& marks) {
  auto db = OpenBlobDatabase(DatabasePath(), false);
  if (!db) std::_Exit(kChildFailed);
  auto rewritten = LoadBlob(db, marks[0]);
  auto grown = LoadBlob(db, marks[1]);
  const uint32_t freed = grown->getBlob().getMark();
  const uint32_t inPlace = rewritten->getBlob().getMark();
  SetBytes(rewritten->getBlob(), Pattern(RewrittenLength(), 11));
  if (rewritten->getBlob().getMark() != inPlace) std::_Exit(kChildFailed);
  // The new object's record is placed first, so that its bytes fit the freed
  // extent exactly.
  auto added = AddBlob(db, {});
  SetBytes(grown->getBlob(), Pattern(kGrownLength * 3, 12));
  SetBytes(added->getBlob(), Pattern(kGrownLength, 13));
  if (added->getBlob().getMark() != freed) std::_Exit(kChildFailed);
  if (!db->commit(0, false)) std::_Exit(kChildFailed);
  db->close();
}

int RunChild(const std::string& mode) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("CFX_BLOB_CHILD_MODE", mode.c_str(), 1);
    const std::string arg = "--gtest_filter=OrbBlobCrashChild.Run";
    ::execl("/proc/self/exe", "child", arg.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<uint32_t> ReadMarks() {
  std::vector<uint32_t> marks;
  std::ifstream in(BlobPath("marks.txt"));
  for (uint32_t m; in >> m;) marks.push_back(m);
  return marks;
}

testing::AssertionResult SameBytes(const ByteVector& got, const ByteVector& want) {
  if (got == want) return testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size()
                                     << ", first difference at " << at;
}

}  // namespace

// The child side: runs the second commit, ending at the point named in the mode.
TEST(OrbBlobCrashChild, Run) {
  const char* mode = std::getenv("CFX_BLOB_CHILD_MODE");
  if (mode == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  if (std::string(mode) != "none") {
    if (!cfxtest::EnterTestInstallation()) std::_Exit(kChildNoNamespace);
    std::ofstream(cfxtest::TestDir() + "/CFXHooks.ini") << "[Hook]\nName=" << mode << "\nCrash=true\n";
    cfxRefreshHook();
  }
  SecondCommit(ReadMarks());
  std::_Exit(kChildDone);
}

TEST(OrbBlobCrash, EveryCommitPointRollsABlobRewriteBackToTheOldBytes) {
  const std::vector<uint32_t> marks = MakeBase();
  {
    std::ofstream out(BlobPath("marks.txt"));
    for (uint32_t m : marks) out << m << "\n";
  }
  const ByteVector base = ReadFile(DatabasePath());

  // A complete second commit changes all three.
  ASSERT_EQ(RunChild("none"), kChildDone);
  {
    auto db = OpenBlobDatabase(DatabasePath(), false);
    ASSERT_TRUE(db);
    EXPECT_EQ(BytesOf(LoadBlob(db, marks[0])->getBlob()), Pattern(RewrittenLength(), 11));
    EXPECT_EQ(BytesOf(LoadBlob(db, marks[1])->getBlob()), Pattern(kGrownLength * 3, 12));
    db->close();
  }

  for (const char* hook : kCommitPoints) {
    SCOPED_TRACE(hook);
    WriteFile(DatabasePath(), base);
    const int status = RunChild(hook);
    if (status == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
    ASSERT_EQ(status, 0) << "the child did not end at the point";
    auto db = OpenBlobDatabase(DatabasePath(), false);
    ASSERT_TRUE(db);
    const std::pair<size_t, uint32_t> expected[] = {{RewrittenLength(), 1}, {kGrownLength, 2}, {kKeptLength, 3}};
    for (size_t i = 0; i < marks.size(); ++i)
      EXPECT_EQ(BytesOf(LoadBlob(db, marks[i])->getBlob()), Pattern(expected[i].first, expected[i].second)) << i;
    db->close();
    EXPECT_TRUE(SameBytes(ReadFile(DatabasePath()), base));
    EXPECT_FALSE(Exists(DatabasePath() + ".jnl") && !ReadFile(DatabasePath() + ".jnl").empty());
  }
}

}  // namespace orbtest
