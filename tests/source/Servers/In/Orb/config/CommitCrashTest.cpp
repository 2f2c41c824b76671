// A configuration commit killed at each of its steps and at random moments. A
// child process commits through the experts and stops where the test kills it:
// - a cascading commit: a change of a bus whose batch expert changes a device
//   whose batch expert changes the bus (three cycles), or whose second cycle fails;
// - new devices through a per-object expert that sets the group of each one, or
//   that fails part-way.
// Reopened, the file passes the consistency walk and holds the state before the
// commit or after it, whole: the groups each expert sets, and the count of the
// class, never a part of them.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "source/Common/cfxGuidText.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbConsistency.h"
#include "tests/source/Servers/In/Orb/config/CommitFixture.h"
#include "tests/source/Servers/In/Orb/experts/ExpertCatalogue.h"

namespace cfxtest {
namespace {

namespace fs = std::filesystem;

constexpr char kFailingVariable[] = "CFX_CRASH_FAILING_CYCLE";
// The number of new devices the per-object child commits.
constexpr int kNewDevices = 40;
// The group the per-object expert gives each new device.
constexpr uint32_t kExpertGroup = 77;

std::string ObjectsFile() { return TestDir() + "/objects"; }
std::string StartedFile() { return TestDir() + "/started"; }

// The child: commits through the batch experts and is killed at CFX_KILL_AT.
TEST_F(CycleTest, CrashChild) {
  if (std::getenv("CFX_KILL_AT") == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  std::ofstream(ObjectsFile()) << GuidString(IdOf(bus)) << "\n" << GuidString(IdOf(device)) << "\n";
  const bool failing = std::getenv(kFailingVariable) != nullptr;
  Answering(1, S_OK, failing ? E_ACCESSDENIED : S_OK);
  SetGroup(bus, 4);
  std::ofstream(StartedFile()) << "started";
  CommitNow();
  // Not killed: the point was never reached.
  std::_Exit(kChildDone);
}

// The child: new devices through a per-object expert, killed at CFX_KILL_AT.
TEST_F(CommitTest, PerObjectCrashChild) {
  if (std::getenv("CFX_KILL_AT") == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  const bool failing = std::getenv(kFailingVariable) != nullptr;
  std::ofstream objects(ObjectsFile());
  for (int i = 0; i < kNewDevices; ++i) {
    IcfxObject* object = nullptr;
    ASSERT_EQ(storage->CreateInstance(CoreClassGuid(kDeviceID), 1, &object), S_OK);
    objects << GuidString(IdOf(object)) << "\n";
    object->Release();
  }
  objects.close();
  int calls = 0;
  OnCall(catalogue::kDeviceA, "Add", [&](IUnknown* subject) {
    if (failing && ++calls == kNewDevices / 2) return E_ACCESSDENIED;
    return static_cast<IcfxObject*>(subject)->SetU32(kGroupTag, kExpertGroup);
  });
  std::ofstream(StartedFile()) << "started";
  CommitNow();
  std::_Exit(kChildDone);
}

class CommitCrashTest : public StorageTest {
 protected:
  // The objects the child named, in its order.
  std::vector<cfxID> Named() {
    std::vector<cfxID> ids;
    std::ifstream in(ObjectsFile());
    for (std::string text; std::getline(in, text);) ids.push_back(cfxGuidFromString(zk::qal::String(text.c_str())));
    return ids;
  }
  // The group of each object the child named; 0 for one the file does not hold.
  std::vector<uint32_t> Groups() {
    std::vector<uint32_t> groups;
    for (const cfxID& id : Named()) {
      IcfxObject* object = nullptr;
      uint32_t group = 0;
      if (storage->GetObject(id, &object) == S_OK && object != nullptr) {
        EXPECT_EQ(object->GetU32(kGroupTag, &group), S_OK);
        object->Release();
      }
      groups.push_back(group);
    }
    return groups;
  }

  // Starts `child` with the environment and ends it: killed at its point once it
  // reached it, or, with `randomDelay`, that long after it began to commit (it may
  // have finished by then). Then the storage is opened again.
  void RunChild(const char* child, zk::qal::osdep::test::Environment environment,
                std::chrono::microseconds randomDelay = {}) {
    for (const auto& entry : fs::directory_iterator(TestDir())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("storage") || name == "reached" || name == "started" || name == "objects")
        fs::remove(entry.path());
    }
    const pid_t pid = zk::qal::osdep::test::StartSelf(child, environment);
    if (randomDelay.count() == 0) {
      ASSERT_TRUE(zk::qal::osdep::test::WaitForFile(TestDir() + "/reached"));
      ::kill(pid, SIGKILL);
      ASSERT_EQ(zk::qal::osdep::test::WaitFor(pid), 128 + SIGKILL);
    } else {
      ASSERT_TRUE(zk::qal::osdep::test::WaitForFile(StartedFile()));
      std::this_thread::sleep_for(randomDelay);
      ::kill(pid, SIGKILL);
      const int status = zk::qal::osdep::test::WaitFor(pid);
      ASSERT_TRUE(status == 128 + SIGKILL || status == kChildDone) << status;
    }
    MakeStorage();
    EXPECT_TRUE(orbtest::CheckConsistency(database, {kConfiguredID, kDeviceID, kPCIBusID}));
  }

  // Of the per-object child: no new device, or all of them with the expert's group.
  void ExpectPerObjectBeforeOrAfter(bool after) {
    const int32_t count = CountOf(kDeviceID);
    const std::vector<uint32_t> groups = Groups();
    ASSERT_EQ(groups.size(), size_t(kNewDevices));
    // The class object comes with the class's first instance.
    EXPECT_EQ(count, after ? kNewDevices + 1 : 0);
    for (uint32_t group : groups) EXPECT_EQ(group, after ? kExpertGroup : 0u);
  }
};

TEST_F(CommitCrashTest, EachStepOfACascadingCommit) {
  struct Case {
    const char* point;
    int skip;
    bool failing;
    const char* after;  // the point that arms `point`, or none
    uint32_t bus, device;  // what the file holds afterwards
  };
  // Before the commit: bus 1 and device 1; after it: 201 and 101.
  const Case cases[] = {
      {"CcfxCfgConfiguration::HandOver", 0, false, "", 1, 1},
      {"CcfxCfgConfiguration::Take", 0, false, "", 1, 1},  // the bus's expert changed the device
      {"CcfxCfgConfiguration::Take", 1, false, "", 1, 1},  // the device's expert changed the bus
      {"CcfxCfgConfiguration::Take", 2, false, "", 1, 1},  // the third cycle changed nothing
      {"CcfxCfgConfiguration::Purge", 0, false, "", 1, 1},
      {"CcfxCfgConfiguration::Durable", 0, false, "", 1, 1},
      // Inside the one durable commit.
      {"PreBeginCommit", 0, false, "CcfxCfgConfiguration::Durable", 1, 1},
      {"PostBeginCommit", 0, false, "CcfxCfgConfiguration::Durable", 1, 1},
      {"PostTransactionCommit", 0, false, "CcfxCfgConfiguration::Durable", 1, 1},
      {"PreJournalCleanse", 0, false, "CcfxCfgConfiguration::Durable", 1, 1},
      {"CcfxCfgConfiguration::Committed", 0, false, "", 201, 101},
      // The second cycle failed: rolled back, nothing of it committed.
      {"CcfxCfgConfiguration::Rollback", 0, true, "", 1, 1},
  };
  TearDown();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " after " + std::to_string(c.skip) + " " + c.after);
    zk::qal::osdep::test::Environment environment = {
        {"CFX_KILL_AT", c.point}, {"CFX_KILL_SKIP", std::to_string(c.skip)}, {"CFX_KILL_AFTER", c.after}};
    if (c.failing) environment.push_back({kFailingVariable, "1"});
    RunChild("CycleTest.CrashChild", environment);
    EXPECT_EQ(Groups(), (std::vector<uint32_t>{c.bus, c.device}));
    TearDown();
  }
  MakeStorage();
}

TEST_F(CommitCrashTest, EachStepOfACommitThroughAPerObjectExpert) {
  struct Case {
    const char* point;
    int skip;
    bool failing;
    const char* after;
    bool committed;
  };
  const Case cases[] = {
      {"CcfxCfgConfiguration::Take", kNewDevices / 2, false, "", false},
      {"CcfxCfgConfiguration::Durable", 0, false, "", false},
      {"PreJournalCleanse", 0, false, "CcfxCfgConfiguration::Durable", false},
      {"CcfxCfgConfiguration::Committed", 0, false, "", true},
      {"CcfxCfgConfiguration::Rollback", 0, true, "", false},
  };
  TearDown();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " after " + std::to_string(c.skip) + " " + c.after);
    zk::qal::osdep::test::Environment environment = {
        {"CFX_KILL_AT", c.point}, {"CFX_KILL_SKIP", std::to_string(c.skip)}, {"CFX_KILL_AFTER", c.after}};
    if (c.failing) environment.push_back({kFailingVariable, "1"});
    RunChild("CommitTest.PerObjectCrashChild", environment);
    ExpectPerObjectBeforeOrAfter(c.committed);
    TearDown();
  }
  MakeStorage();
}

// Killed at random moments of the commit: the file is before or after, whole.
TEST_F(CommitCrashTest, RandomMomentsOfACommitThroughAPerObjectExpert) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const int rounds = std::getenv("CFX_LONG_TESTS") != nullptr ? 40 : 3;
  TearDown();
  for (int round = 0; round < rounds; ++round) {
    const auto delay = std::chrono::microseconds(1 + random() % 150000);
    SCOPED_TRACE("kill after " + std::to_string(delay.count()) + " µs");
    RunChild("CommitTest.PerObjectCrashChild", {{"CFX_KILL_AT", "never"}}, delay);
    ExpectPerObjectBeforeOrAfter(CountOf(kDeviceID) != 0);
    TearDown();
  }
  MakeStorage();
}

}  // namespace
}  // namespace cfxtest
