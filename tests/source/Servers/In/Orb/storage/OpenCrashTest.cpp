// A process killed at each of the engine's commit points, in a commit the open makes
// (an upgrade's, inside the initialisation window, without a journal) and in the
// first journalled commit after it: the next open gives back every committed object
// and dictionary record, a complete backup and no marked checkpoint.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/source/Servers/In/Orb/storage/OpenFixture.h"

namespace cfxtest {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kUpgradedVersion = 2;

// "open": an open that upgrades the core dictionary; "commit": an open, the end of
// its initialisation, then one commit that changes every object and adds three.
TEST(OpenCrashChild, Run) {
  const char* phase = std::getenv("CFX_CRASH_PHASE");
  if (phase == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  if (std::string(phase) == "open") {
    OpenRegistrar registrar(kUpgradedVersion);
    HRESULT hr = E_FAIL;
    OpenStorage(registrar, hr);
  } else {
    OpenRegistrar registrar(1);
    CcfxOrbStorage* storage = OpenDefault(registrar);
    if (storage != nullptr) {
      SetAllGroups(storage, 777, false);
      AddObjects(storage, 3, 900);
    }
  }
  std::_Exit(1);  // the point was never reached
}

TEST(OpenCrash, KilledAtEveryCommitPointTheNextOpenGivesTheCommittedState) {
  struct Case {
    const char* phase;
    const char* point;
  } cases[] = {
      {"open", "PreTransactionCommit"}, {"open", "PartialDBWrite"},   {"open", "PostTransactionCommit"},
      {"open", "PreDBSetLength"},       {"open", "PreDBFlush"},       {"commit", "PreBeginCommit"},
      {"commit", "IncompleteJournal"},  {"commit", "PostBeginCommit"}, {"commit", "PreTransactionCommit"},
      {"commit", "PartialDBWrite"},     {"commit", "PostTransactionCommit"}, {"commit", "PreDBSetLength"},
      {"commit", "PreDBFlush"},         {"commit", "PreJournalCleanse"},
  };
  const std::string good = MakeDatabase(6);
  FileState committed;
  {
    OpenRegistrar registrar(1);
    CcfxOrbStorage* storage = OpenDefault(registrar);
    ASSERT_NE(storage, nullptr);
    committed = ReadState(storage);
    storage->Release();
  }
  ASSERT_EQ(committed.objects.size(), 6u);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + " " + c.point);
    fs::remove_all(DataDirectory());
    Plant({{"config3.cfx", good}});
    fs::remove(TestDir() + "/reached");
    const pid_t pid = zk::qal::osdep::test::StartSelf("OpenCrashChild.Run",
                                                      {{"CFX_CRASH_PHASE", c.phase}, {"CFX_KILL_AT", c.point}});
    ASSERT_TRUE(zk::qal::osdep::test::WaitForFile(TestDir() + "/reached"));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(zk::qal::osdep::test::WaitFor(pid), 128 + SIGKILL);

    const bool upgrade = std::string(c.phase) == "open";
    OpenRegistrar registrar(upgrade ? kUpgradedVersion : 1);
    CcfxOrbStorage* storage = OpenAfterCrash(registrar);
    ASSERT_NE(storage, nullptr);
    FileState expected = committed;
    if (upgrade) {
      for (auto& [id, versions] : expected.dictionaries) versions = {kUpgradedVersion, kUpgradedVersion};
    }
    EXPECT_EQ(ReadState(storage), expected);
    storage->Release();

    const Tree files = Snapshot();
    for (const auto& [name, bytes] : files) EXPECT_FALSE(name.ends_with(".mrk")) << name;
    // The backup is a whole database: opened in place of the file, it gives the same.
    ASSERT_EQ(files.count("config3.cfx.bak"), 1u);
    fs::remove_all(DataDirectory());
    Plant({{"config3.cfx", files.at("config3.cfx.bak")}});
    storage = OpenDefault(registrar);
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(ReadState(storage), expected);
    storage->Release();
  }
}

}  // namespace
}  // namespace cfxtest
