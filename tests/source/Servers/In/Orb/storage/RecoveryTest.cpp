// What opening the default database does with each set of files an earlier run can
// leave: the result, and every file after it by name and bytes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "source/Common/cfxErrors.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/source/Servers/In/Orb/storage/StorageFiles.h"

namespace fs = std::filesystem;

namespace cfxtest {
namespace {

TEST(RecoverDefaultDatabase, EachStartingStateGivesItsResultAndFiles) {
  const std::string cpt = "cfxCheckpoints/20010101_000000";
  struct Case {
    const char* state;
    Tree before;
    HRESULT hr;
    Tree after;
  } cases[] = {
      {"clean",
       {{"config3.cfx", "db"}},
       S_OK,
       {{"config3.cfx", "db"}, {"config3.cfx.bak", "db"}, {"config3.cfx.init", ""}}},
      {"empty journal",
       {{"config3.cfx", "db"}, {"config3.cfx.jnl", ""}},
       S_OK,
       {{"config3.cfx", "db"}, {"config3.cfx.jnl", ""}, {"config3.cfx.bak", "db"}, {"config3.cfx.init", ""}}},
      // The engine cannot open the file to roll it back (no database in it; it leaves
      // the journal beside a file it refuses): no copy of the file may replace the backup.
      {"journal of 1 byte",
       {{"config3.cfx", "db"}, {"config3.cfx.bak", "good"}, {"config3.cfx.jnl", "j"}},
       CFX_E_DATABASE,
       {{"config3.cfx", "db"}, {"config3.cfx.bak", "good"}, {"config3.cfx.jnl", "j"}, {"config3.cfx.jnl.prev", "j"}}},
      {"init marker",
       {{"config3.cfx", "half initialised"}, {"config3.cfx.bak", "good"}, {"config3.cfx.init", ""}},
       S_OK,
       {{"config3.cfx", "good"}, {"config3.cfx.bak", "good"}, {"config3.cfx.init", ""}}},
      // The journal was written inside the window: it is kept aside and leaves the
      // marker alone, so that the next open restores the backup.
      {"journal and init marker",
       {{"config3.cfx", "db"}, {"config3.cfx.bak", "good"}, {"config3.cfx.jnl", "j"}, {"config3.cfx.init", ""}},
       CFX_E_DATABASE,
       {{"config3.cfx", "db"}, {"config3.cfx.bak", "good"}, {"config3.cfx.jnl.prev", "j"}, {"config3.cfx.init", ""}}},
      {"journal and init marker, nothing to restore",
       {{"config3.cfx", "db"}, {"config3.cfx.jnl", "j"}, {"config3.cfx.init", ""}},
       CFX_E_DATABASE,
       {{"config3.cfx", "db"}, {"config3.cfx.jnl", "j"}, {"config3.cfx.jnl.prev", "j"}, {"config3.cfx.init", ""}}},
      {"checkpoint marker and its folder",
       {{"config3.cfx", "db"}, {cpt + ".mrk", ""}, {cpt + ".cpt/config3.cfx", "half"}},
       S_OK,
       {{"config3.cfx", "db"}, {"config3.cfx.bak", "db"}, {"config3.cfx.init", ""}}},
      {"stale temporary backup",
       {{"config3.cfx", "db"}, {"config3.cfx.bak", "partial"}, {"config3.cfx.tmp", "old"}},
       S_OK,
       {{"config3.cfx", "db"}, {"config3.cfx.bak", "db"}, {"config3.cfx.bak.prev", "old"}, {"config3.cfx.init", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    fs::remove_all(TestDir() + "/data");
    fs::create_directories(DataDirectory());
    Plant(c.before);
    HRESULT hr = E_FAIL;
    CcfxOrbStorage* storage = new CcfxOrbStorage(hr);
    ASSERT_EQ(hr, S_OK);
    const zk::qal::String path((DataDirectory() + "config3.cfx").c_str());
    EXPECT_EQ(storage->RecoverDefaultDatabase(nullptr, path), c.hr);
    EXPECT_EQ(Snapshot(), c.after);
    EXPECT_TRUE(fs::is_directory(DataDirectory() + "cfxCheckpoints"));
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(storage->EndInitialization(nullptr), S_OK);
      EXPECT_FALSE(fs::exists(DataDirectory() + "config3.cfx.init"));
    }
    storage->Release();
  }
}

TEST(RecoverDefaultDatabase, InitMarkerIsNeverWrittenThroughALink) {
  fs::create_directories(DataDirectory());
  const std::string victim = TestDir() + "/victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, DataDirectory() + "config3.cfx.init");
  EXPECT_EQ(CcfxOrbStorage::CreateInitMarker(zk::qal::String((DataDirectory() + "config3.cfx.init").c_str())), E_FAIL);
  std::ifstream in(victim);
  std::string bytes;
  in >> bytes;
  EXPECT_EQ(bytes, "keep");
}

// The child opens, writes into the file without a journal as the start-up passes
// do, and dies inside the initialisation window.
TEST(RecoverDefaultDatabase, InitialisationChild) {
  if (std::getenv("CFX_INIT_CHILD") == nullptr) GTEST_SKIP() << "runs only as the window test's child";
  HRESULT hr = E_FAIL;
  CcfxOrbStorage* storage = new CcfxOrbStorage(hr);
  const zk::qal::String path((DataDirectory() + "config3.cfx").c_str());
  if (hr != S_OK || storage->RecoverDefaultDatabase(nullptr, path) != S_OK) std::_Exit(1);
  std::ofstream(DataDirectory() + "config3.cfx", std::ios::binary | std::ios::app) << " half written";
  ::kill(::getpid(), SIGKILL);
}

TEST(RecoverDefaultDatabase, DeathInsideTheInitialisationWindowIsUndone) {
  fs::create_directories(DataDirectory());
  Plant({{"config3.cfx", "committed"}});
  const pid_t pid = zk::qal::osdep::test::StartSelf("RecoverDefaultDatabase.InitialisationChild",
                                                    {{"CFX_INIT_CHILD", "1"}});
  ASSERT_EQ(zk::qal::osdep::test::WaitFor(pid), 128 + SIGKILL);
  EXPECT_EQ(Snapshot(), (Tree{{"config3.cfx", "committed half written"},
                              {"config3.cfx.bak", "committed"},
                              {"config3.cfx.init", ""}}));
  HRESULT hr = E_FAIL;
  CcfxOrbStorage* storage = new CcfxOrbStorage(hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(storage->RecoverDefaultDatabase(nullptr, zk::qal::String((DataDirectory() + "config3.cfx").c_str())),
            S_OK);
  EXPECT_EQ(storage->EndInitialization(nullptr), S_OK);
  storage->Release();
  EXPECT_EQ(Snapshot(), (Tree{{"config3.cfx", "committed"}, {"config3.cfx.bak", "committed"}}));
}

}  // namespace
}  // namespace cfxtest
