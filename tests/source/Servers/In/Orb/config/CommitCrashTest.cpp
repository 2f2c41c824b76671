// A cascading commit killed at each of its steps: a child process commits a
// change of a bus whose expert changes a device whose expert changes the bus
// (three cycles), and stops at the hand-over, each take of an expert's changes,
// the purge, or the undo of a failed cycle, where the test kills it. Reopened,
// the file passes the consistency walk and holds exactly what was committed
// before the kill.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "source/Common/cfxGuidText.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbConsistency.h"
#include "tests/source/Servers/In/Orb/config/CommitFixture.h"

namespace cfxtest {
namespace {

namespace fs = std::filesystem;

constexpr char kFailingVariable[] = "CFX_CRASH_FAILING_CYCLE";

std::string ObjectsFile() { return TestDir() + "/objects"; }

// The child: commits through the experts and is killed at CFX_KILL_AT.
TEST_F(CycleTest, CrashChild) {
  if (std::getenv("CFX_KILL_AT") == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  std::ofstream(ObjectsFile()) << GuidString(IdOf(bus)) << "\n" << GuidString(IdOf(device)) << "\n";
  const bool failing = std::getenv(kFailingVariable) != nullptr;
  Answering(1, S_OK, failing ? E_ACCESSDENIED : S_OK);
  SetGroup(bus, 4);
  CommitNow();
  // Not killed: the point was never reached.
  std::_Exit(kChildDone);
}

class CommitCrashTest : public StorageTest {
 protected:
  // The group of the object named on line `line` of the child's objects file.
  uint32_t GroupOf(int line) {
    std::ifstream in(ObjectsFile());
    std::string text;
    for (int i = 0; i <= line; ++i) std::getline(in, text);
    const cfxID id = cfxGuidFromString(zk::qal::String(text.c_str()));
    IcfxObject* object = nullptr;
    EXPECT_EQ(storage->GetObject(id, &object), S_OK);
    uint32_t group = 0;
    if (object != nullptr) {
      EXPECT_EQ(object->GetU32(kGroupTag, &group), S_OK);
      object->Release();
    }
    return group;
  }
};

TEST_F(CommitCrashTest, EachStepOfACascadingCommit) {
  struct Case {
    const char* point;
    int skip;
    bool failing;
    uint32_t bus, device;  // what the file holds afterwards
  };
  const Case cases[] = {
      {"CcfxCfgConfiguration::HandOver", 0, false, 1, 1},
      {"CcfxCfgConfiguration::Take", 0, false, 4, 1},      // the bus's expert changed the device
      {"CcfxCfgConfiguration::Take", 1, false, 4, 101},    // the device's expert changed the bus
      {"CcfxCfgConfiguration::Take", 2, false, 201, 101},  // the third cycle changed nothing
      {"CcfxCfgConfiguration::Purge", 0, false, 201, 101},
      {"CcfxCfgConfiguration::Undo", 0, true, 4, 101},     // the second cycle failed
  };
  TearDown();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " after " + std::to_string(c.skip));
    for (const auto& entry : fs::directory_iterator(TestDir()))
      if (entry.path().filename().string().starts_with("storage") || entry.path().filename() == "reached")
        fs::remove(entry.path());
    zk::qal::osdep::test::Environment environment = {{"CFX_KILL_AT", c.point},
                                                     {"CFX_KILL_SKIP", std::to_string(c.skip)}};
    if (c.failing) environment.push_back({kFailingVariable, "1"});
    const pid_t pid = zk::qal::osdep::test::StartSelf("CycleTest.CrashChild", environment);
    ASSERT_TRUE(zk::qal::osdep::test::WaitForFile(TestDir() + "/reached"));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(zk::qal::osdep::test::WaitFor(pid), 128 + SIGKILL);

    MakeStorage();
    EXPECT_TRUE(orbtest::CheckConsistency(database, {kConfiguredID, kDeviceID, kPCIBusID}));
    EXPECT_EQ(GroupOf(0), c.bus);
    EXPECT_EQ(GroupOf(1), c.device);
    TearDown();
  }
  MakeStorage();
}

}  // namespace
}  // namespace cfxtest
