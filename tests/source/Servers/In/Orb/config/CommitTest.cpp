// Commit and CommitChanges: the cascade loop over real expert plug-ins, what is
// delivered and what the file holds after a success, a failed cycle, a full disk
// (at the purge, at each write, on a real small file system) and the commit after
// it, and a commit that meets another one.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "objectdb/file/OrbFileIO.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbConsistency.h"
#include "tests/source/Servers/In/Orb/config/CommitFixture.h"
#include "tests/source/Servers/In/Orb/config/LockFixture.h"
#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"

namespace cfxtest {
namespace {

using namespace catalogue;
using expertscript::Action;

TEST_F(CycleTest, NothingPendingCallsNoExpertAndDeliversNothing) {
  Watch();
  EXPECT_EQ(CommitNow(), S_OK);
  EXPECT_EQ(script.Count(kPciBus, "Update"), 0);
  SetGroup(bus, 4);
  EXPECT_EQ(CommitNow(), S_OK);
  const std::vector<IcfxChangeList*> lists = delivered.WaitFor(1);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(ChangeLog::Of(lists[0]).front().what, "modify");
}

TEST_F(CycleTest, ThreeCyclesNestInOrderAndAllIsDurable) {
  Watch();
  Answering(1);
  SetGroup(bus, 4);
  EXPECT_EQ(CommitNow(), S_OK);
  EXPECT_EQ(script.Count(kPciBus, "Update"), 2);
  EXPECT_EQ(script.Count(kDeviceA, "Update"), 1);
  const std::vector<IcfxChangeList*> lists = delivered.WaitFor(1);
  ASSERT_EQ(lists.size(), 1u);
  const std::vector<SeenChange> seen = ChangeLog::Of(lists[0]);
  ASSERT_EQ(seen.size(), 3u);
  const cfxID busID = IdOf(bus), deviceID = IdOf(device);
  EXPECT_TRUE(cfxIsEqualGuid(seen[0].object, busID));
  EXPECT_EQ(seen[0].sourceKind, 8u);
  EXPECT_TRUE(cfxIsEqualGuid(seen[1].object, deviceID));
  EXPECT_EQ(seen[1].sourceKind, 5u);
  EXPECT_TRUE(cfxIsEqualGuid(seen[1].sourceID, kPciBus));
  EXPECT_TRUE(cfxIsEqualGuid(seen[2].object, busID));
  EXPECT_TRUE(cfxIsEqualGuid(seen[2].sourceID, kDeviceA));
  EXPECT_EQ(DurableGroup(bus), 201u);
  EXPECT_EQ(DurableGroup(device), 101u);
}

TEST_F(CycleTest, AFailedCycleLeavesTheStateBeforeTheCommit) {
  struct Case {
    const char* what;
    int times;
    HRESULT busAnswer, deviceAnswer;
    HRESULT result;
    bool busToo;
  };
  const Case cases[] = {
      {"the first cycle fails after its change", 1, E_ACCESSDENIED, S_OK, E_ACCESSDENIED, false},
      {"the second cycle fails after its change", 1, S_OK, CFX_E_NOPNPHANDLERS, CFX_E_NOPNPHANDLERS, false},
      // Undone newest first, or the bus would keep the clients' value.
      {"an expert changed what the clients changed", 1, S_OK, E_ACCESSDENIED, E_ACCESSDENIED, true},
      {"experts answering each other stop at the limit", 1000, S_OK, S_OK, E_FAIL, false},
  };
  Watch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t busBefore = Group(bus), deviceBefore = Group(device);
    Answering(c.times, c.busAnswer, c.deviceAnswer, 100, c.busToo);
    SetGroup(bus, 4);
    EXPECT_EQ(CommitNow(), c.result);
    EXPECT_EQ(Group(bus), busBefore);
    EXPECT_EQ(Group(device), deviceBefore);
    EXPECT_EQ(DurableGroup(bus), busBefore);
    EXPECT_EQ(DurableGroup(device), deviceBefore);
  }
  EXPECT_LE(script.Count(kPciBus, "Update") + script.Count(kDeviceA, "Update"),
            int(5 + CcfxCfgConfiguration::kMaxCascadeCycles));
  // Nothing of the failed commits is delivered: the next list is the next commit's.
  Answering(0);
  SetGroup(device, 9);
  EXPECT_EQ(CommitNow(), S_OK);
  const std::vector<IcfxChangeList*> lists = delivered.WaitFor(1);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(cfxIsEqualGuid(ChangeLog::Of(lists[0]).front().object, IdOf(device)));
}

TEST_F(CycleTest, AFullDiskAtThePurgeIsReturnedAndNothingIsDelivered) {
  Watch();
  orbtestpoints::ArmPoint("CcfxCfgConfiguration::Purge");
  SetGroup(bus, 4);
  EXPECT_EQ(CommitNow(), CFX_E_DISKFULL);
  orbtestpoints::ArmPoint("none");
  SetGroup(device, 5);
  EXPECT_EQ(CommitNow(), S_OK);
  const std::vector<IcfxChangeList*> lists = delivered.WaitFor(1);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(cfxIsEqualGuid(ChangeLog::Of(lists[0]).front().object, IdOf(device)));
}

// Fails the n-th write or sync of any file from its making on, as a full disk:
// that one only, or every one from it on.
class FullDiskAt final : public COrbFileIOObserver {
 public:
  FullDiskAt(int n, bool fromThenOn) : n_(n), fromThenOn_(fromThenOn), former_(OrbSetFileIOObserver(this)) {}
  ~FullDiskAt() override { OrbSetFileIOObserver(former_); }
  int32_t before(OrbFileOp op, const char*, uint32_t, uint32_t) override {
    if (op != OrbFileOp::kWrite && op != OrbFileOp::kSync) return 0;
    ++seen;
    if (seen < n_ || (seen > n_ && !fromThenOn_)) return 0;
    failed = true;
    return ENOSPC;
  }
  int seen = 0;
  bool failed = false;

 private:
  int n_;
  bool fromThenOn_;
  COrbFileIOObserver* former_;
};

// A cascading commit with a removal, its disk full at each write in turn, once or
// from then on: the file holds the state before or after, whole, and a failing
// once answers which. Then, space back and the storage never opened again, the
// next change and commit go through (a failure after the file was being written
// leaves the engine refusing until the storage reads its file again in place);
// the file opened again holds that commit over the state the failure left.
TEST_F(CycleTest, ADiskFullAtAnyWriteLeavesTheFileBeforeOrAfterTheCommit) {
  auto groupOf = [&](const cfxID& id) {
    IcfxObject* object = nullptr;
    uint32_t group = 0;
    EXPECT_EQ(storage->GetObject(id, &object), S_OK);
    if (object != nullptr) {
      EXPECT_EQ(object->GetU32(kGroupTag, &group), S_OK);
      object->Release();
    }
    return group;
  };
  for (const bool fromThenOn : {false, true}) {
    SCOPED_TRACE(fromThenOn ? "failing from then on" : "failing once");
    bool completed = false;
    int failedSteps = 0, refusedSteps = 0;
    for (int n = 1; n < 400 && !completed; ++n) {
      SCOPED_TRACE(n);
      IcfxObject* doomed = Create(kDeviceID);
      ASSERT_EQ(storage->Commit(8, nullptr), S_OK);
      const cfxID busID = IdOf(bus), deviceID = IdOf(device);
      const std::pair<uint32_t, uint32_t> before{DurableGroup(bus), DurableGroup(device)};
      const int32_t devicesBefore = CountOf(kDeviceID);
      const uint32_t base = 1000 * uint32_t(n);
      Answering(1, S_OK, S_OK, base);
      SetGroup(bus, base);
      EXPECT_EQ(storage->RemoveObject(IdOf(doomed), nullptr), S_OK);
      doomed->Release();
      HRESULT result;
      {
        FullDiskAt full(n, fromThenOn);
        result = CommitNow();
        completed = !full.failed;
        failedSteps += full.failed ? 1 : 0;
        if (database->isRefusingCommits()) {
          // The disk still failing: the store stays open and refusing, and tries again.
          ++refusedSteps;
          EXPECT_EQ(storage->Commit(8, nullptr), CFX_E_DISKFULL);
          EXPECT_TRUE(database->isRefusingCommits());
          EXPECT_TRUE(database->isOpen());
        }
      }
      if (SUCCEEDED(result)) {
        EXPECT_TRUE(orbtest::CheckConsistency(database, {kConfiguredID, kDeviceID, kPCIBusID}));
        EXPECT_EQ((std::pair{DurableGroup(bus), DurableGroup(device)}),
                  (std::pair<uint32_t, uint32_t>{base + 101, base + 1}));
        EXPECT_EQ(CountOf(kDeviceID), devicesBefore - 1) << "the removal was not purged";
        continue;
      }
      // Space back, nothing reopened: the next change and commit go through.
      Answering(0);
      SetGroup(bus, base + 7);
      EXPECT_EQ(CommitNow(), S_OK);
      EXPECT_FALSE(database->isRefusingCommits());
      // What the failure left, read through the storage and then from the file.
      auto expectWhole = [&](const char* where, int32_t madeSince) {
        SCOPED_TRACE(where);
        EXPECT_TRUE(orbtest::CheckConsistency(database, {kConfiguredID, kDeviceID, kPCIBusID}));
        EXPECT_EQ(groupOf(busID), base + 7);
        // A failure answered means the commit is not there, also when every
        // write failed from its journal's end on.
        EXPECT_EQ(groupOf(deviceID), before.second);
        EXPECT_EQ(CountOf(kDeviceID) - madeSince, devicesBefore) << "the removal was purged by a failed commit";
      };
      expectWhole("in the storage kept open", 0);
      TearDown();
      SetUp();  // the file opened again, and a new bus and device made in it
      expectWhole("in the file opened again", 1);
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(failedSteps, 3) << "the commit wrote nothing that could fail";
    if (fromThenOn) {
      EXPECT_GT(refusedSteps, 0) << "no rollback failed with the disk";
    }
  }
}

// The same commit on a real small file system, with new devices that make the file
// grow: full at each amount of room left in turn, the commit fails whole (the answer
// saying so) or goes through whole; with the room back the next change and commit go
// through without a reopen, and the file opened again holds them.
class SmallFileSystemCycle : public CycleTest {
 public:
  using CycleTest::SetUp;
  using CycleTest::TearDown;
  void TestBody() override {}

  void Run() {
    const std::string filler = TestDir() + "/filler";
    for (const off_t slack : {off_t(0), off_t(16384), off_t(65536), off_t(262144)}) {
      SCOPED_TRACE(testing::Message() << "room for " << slack << " bytes");
      const cfxID busID = IdOf(bus), deviceID = IdOf(device);
      const std::pair<uint32_t, uint32_t> before{DurableGroup(bus), DurableGroup(device)};
      IcfxObject* doomed = Create(kDeviceID);
      ASSERT_EQ(storage->Commit(8, nullptr), S_OK);
      const int32_t devicesBefore = CountOf(kDeviceID);
      const uint32_t base = 1000 * uint32_t(slack / 4096 + 1);
      Answering(1, S_OK, S_OK, base);
      SetGroup(bus, base);
      EXPECT_EQ(storage->RemoveObject(IdOf(doomed), nullptr), S_OK);
      doomed->Release();
      for (int i = 0; i < 300; ++i) Create(kDeviceID)->Release();
      Fill(filler, slack);
      const HRESULT result = CommitNow();
      std::filesystem::remove(filler);
      const bool committed = SUCCEEDED(result);
      if (!committed) {
        EXPECT_EQ(result, CFX_E_DISKFULL);
      }
      Answering(0);
      SetGroup(bus, base + 7);
      EXPECT_EQ(CommitNow(), S_OK);
      auto expectWhole = [&](const char* where, int32_t madeSince) {
        SCOPED_TRACE(where);
        EXPECT_TRUE(orbtest::CheckConsistency(database, {kConfiguredID, kDeviceID, kPCIBusID}));
        EXPECT_EQ(Group(busID), base + 7);
        EXPECT_EQ(Group(deviceID), committed ? base + 1 : before.second);
        EXPECT_EQ(CountOf(kDeviceID) - madeSince, committed ? devicesBefore + 299 : devicesBefore);
      };
      expectWhole("in the storage kept open", 0);
      TearDown();
      SetUp();  // the file opened again, and a new bus and device made in it
      expectWhole("in the file opened again", 1);
      bus = Held(busID);
      device = Held(deviceID);
      if (testing::Test::HasFailure()) return;
    }
  }

 private:
  uint32_t Group(const cfxID& id) {
    IcfxObject* object = Held(id);
    uint32_t group = 0;
    if (object != nullptr) {
      EXPECT_EQ(object->GetU32(kGroupTag, &group), S_OK);
    }
    return group;
  }
  // The object by ID, kept for the fixture to release.
  IcfxObject* Held(const cfxID& id) {
    IcfxObject* object = nullptr;
    EXPECT_EQ(storage->GetObject(id, &object), S_OK);
    if (object != nullptr) made.push_back(object);
    return object;
  }
  // Fills the file system, then gives back `slack` bytes.
  static void Fill(const std::string& path, off_t slack) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), std::streamsize(block.size()))) {
    }
    out.close();
    const auto size = std::filesystem::file_size(path);
    std::filesystem::resize_file(path, size > uintmax_t(slack) ? size - uintmax_t(slack) : 0);
  }
};

// The child: a tmpfs of its own over the test directory, in its own mount
// namespace, made before any thread of the storage starts.
TEST(SmallFileSystemChild, Run) {
  if (std::getenv("CFX_SMALL_FS_CHILD") == nullptr) GTEST_SKIP() << "runs only as the small file system test's child";
  const std::string dir = TestDir();
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m") != 0)
    std::_Exit(kChildNoNamespace);
  for (const char* sub : {"/data", "/shared", "/tmp"}) std::filesystem::create_directory(dir + sub);
  {
    SmallFileSystemCycle cycle;
    cycle.SetUp();
    if (!testing::Test::HasFatalFailure()) cycle.Run();
    cycle.TearDown();
  }
  std::_Exit(testing::Test::HasFailure() ? kChildFailed : kChildDone);
}

TEST(SmallFileSystem, ACommitFailsOrGoesThroughWholeAndTheNextOneGoesThrough) {
  const pid_t pid = zk::qal::osdep::test::StartSelf("SmallFileSystemChild.Run", {{"CFX_SMALL_FS_CHILD", "1"}});
  const int status = zk::qal::osdep::test::WaitFor(pid);
  if (status == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
  EXPECT_EQ(status, kChildDone);
}

TEST_F(CycleTest, ACommitDuringACascadeIsSkippedAtOnce) {
  script.SetStep(kPciBus, "Update", {Action::kBlock, S_OK});
  SetGroup(bus, 4);
  HRESULT first = E_FAIL;
  std::thread committing([&] { first = CommitNow(); });
  ASSERT_TRUE(WaitUntil([&] { return script.Blocked() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CommitNow(), CFX_S_COMMITSKIPPED);
  EXPECT_EQ(config->Revert(), S_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the second commit waited";
  script.Open();
  committing.join();
  EXPECT_EQ(first, S_OK);
  EXPECT_EQ(DurableGroup(bus), 4u) << "the revert during the cascade undid something";
}

// A managed thread asks for the quantum while an expert of the commit runs: it
// gets it only once the commit is over, so the expert never works beside another
// owner, and the commit keeps its work.
TEST_F(CycleTest, AQuantumTakeOverWaitsForTheRunningCommit) {
  CcfxQuantumLock& lock = *ConfigurationTestAccess::QuantumLock(*configuration);
  QuantumLockTestAccess::SetSlice(lock, 20);
  std::atomic<bool> inExpert{false}, managedAsked{false}, twoOwners{false};
  zk::qal::osdep::ThreadID committer;
  OnCall(kPciBus, "Update", [&](IUnknown*) {
    committer = zk::qal::osdep::GetCurrentThreadID();
    SetGroup(device, 7);
    inExpert = true;
    // Many slices pass while the managed thread waits: no take-over meanwhile.
    WaitUntil([&] { return managedAsked.load(); });
    for (int i = 0; i < 15; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!(QuantumLockTestAccess::Owner(lock) == committer)) twoOwners = true;
    }
    SetGroup(device, 8);
    return S_OK;
  });
  SetGroup(bus, 4);
  HRESULT committed = E_FAIL;
  std::thread committing([&] { committed = CommitNow(); });
  ASSERT_TRUE(WaitUntil([&] { return inExpert.load(); }));
  const cfxID holder = ExpertID(42);
  ASSERT_EQ(configuration->GetTransactionLock(holder), S_OK);
  managedAsked = true;
  EXPECT_EQ(lock.QLock(), S_OK);
  EXPECT_FALSE(twoOwners.load()) << "the managed thread took the quantum over during the expert's call";
  committing.join();
  EXPECT_EQ(committed, S_OK);
  EXPECT_EQ(lock.QUnlock(), S_OK);
  EXPECT_EQ(configuration->ReleaseTransactionLock(holder), S_OK);
  EXPECT_EQ(DurableGroup(bus), 4u);
  EXPECT_EQ(DurableGroup(device), 8u);
}

TEST_F(CycleTest, AnExpertsCommitThroughTheViewIsAnsweredAndTheQuantumStays) {
  IcfxConfiguration* view = ConfigurationTestAccess::View(*configuration);
  HRESULT fromExpert = E_FAIL;
  OnCall(kPciBus, "Update", [&](IUnknown*) {
    fromExpert = view->Commit(0, nullptr);
    SetGroup(device, 7);
    return S_OK;
  });
  SetGroup(bus, 4);
  EXPECT_EQ(CommitNow(), S_OK);
  EXPECT_EQ(fromExpert, S_OK);
  EXPECT_EQ(DurableGroup(device), 7u);
  // The commit let go of the quantum: another thread commits at once.
  HRESULT other = E_FAIL;
  std::thread([&] { other = CommitNow(); }).join();
  EXPECT_EQ(other, S_OK);
}

TEST_F(CycleTest, ACommitIsRecordedUnderTheActiveGroup) {
  Watch();
  ASSERT_EQ(configuration->SetActiveGroup(L"rack"), S_OK);
  EXPECT_EQ(CommitNow(), S_OK) << "nothing pending: nothing to record";
  SetGroup(bus, 4);
  EXPECT_EQ(CommitNow(), S_FALSE) << "no client transaction of the group's name";
  BOOL available = 0;
  uint32_t count = 0;
  ASSERT_EQ(configuration->IsClientTransactionAvailable(L"rack", 1, 1, &available, &count), S_OK);
  SetGroup(bus, 5);
  EXPECT_EQ(CommitNow(), S_OK);
  const std::vector<IcfxChangeList*> lists = delivered.WaitFor(2);
  ASSERT_EQ(lists.size(), 2u) << "a commit whose group had no transaction is delivered too";
  for (const auto& [list, cookie] : {std::pair{lists[0], 0u}, std::pair{lists[1], 1u}}) {
    wchar_t* name = nullptr;
    ASSERT_EQ(list->GetGroupName(&name), S_OK);
    EXPECT_EQ(std::wstring(name != nullptr ? name : L""), L"rack");
    cfxFree(name);
    uint32_t seen = 99;
    EXPECT_EQ(list->GetCookie(&seen), S_OK);
    EXPECT_EQ(seen, cookie);
  }
  EXPECT_EQ(DurableGroup(bus), 5u);
}

// A plug-in that throws at any of its call sites never wedges the server: the
// call answers, and a commit from another thread completes at once after it.
struct ThrowingCall {
  const char* what;
  GUID component;
  const char* step;
  bool startUpRun;  // thrown in the run at attach, not in a commit
};

class ThrowingPlugInTest : public CycleTest, public ::testing::WithParamInterface<ThrowingCall> {};

TEST_P(ThrowingPlugInTest, TheServerAnswersAndCommitsGoOn) {
  const ThrowingCall& c = GetParam();
  const cfxID busID = IdOf(bus);
  auto setBusGroup = [&](uint32_t group) {
    IcfxObject* stored = nullptr;
    ASSERT_EQ(storage->GetObject(busID, &stored), S_OK);
    EXPECT_EQ(stored->SetU32(kGroupTag, group), S_OK);
    stored->Release();
  };
  script.SetStep(c.component, c.step, {Action::kThrow, S_OK});
  if (c.startUpRun) {
    // What the attach runs when its mode asks for the start-up run.
    const HRESULT ran = configuration->RunResourceExperts2(0, nullptr, 0, nullptr);
    EXPECT_TRUE(FAILED(ran) || ran == CFX_S_SOMEEXPERTSFAILED) << std::hex << ran;
  } else {
    setBusGroup(4);
    const HRESULT answered = CommitNow();
    EXPECT_TRUE(answered == S_OK || answered == E_UNEXPECTED) << std::hex << answered;
  }
  wchar_t name[260] = {};
  EXPECT_EQ(configuration->GetCurrentExpert(name), S_FALSE) << "a current expert was left behind";
  setBusGroup(9);
  auto other = std::async(std::launch::async, [&] { return CommitNow(); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the server is wedged";
  // A disabled expert's class may refuse the commit; either way the answer
  // matches the file.
  const HRESULT committed = other.get();
  EXPECT_TRUE(committed == S_OK || committed == CFX_E_EXPERTDISABLED) << std::hex << committed;
  EXPECT_EQ(DurableGroup(bus), committed == S_OK ? 9u : 1u);
  EXPECT_EQ(configuration->GetCurrentExpert(name), S_FALSE);
}

INSTANTIATE_TEST_SUITE_P(EachCallSite, ThrowingPlugInTest,
                         ::testing::Values(ThrowingCall{"create", kPciBus, "Create", false},
                                           ThrowingCall{"batch update", kPciBus, "Update", false},
                                           ThrowingCall{"object expert create", kObjectPciBus, "Create", false},
                                           ThrowingCall{"object expert attach", kObjectPciBus, "Attach", false},
                                           ThrowingCall{"start-up run", kPciBus, "Synchronize", true},
                                           ThrowingCall{"create at the start-up run", kPciBus, "Create", true}),
                         [](const auto& info) {
                           std::string name = info.param.what;
                           std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
                           return name;
                         });

// Counts the syncs of every file, and apart those of journals.
class SyncCounter final : public COrbFileIOObserver {
 public:
  SyncCounter() : former_(OrbSetFileIOObserver(this)) {}
  ~SyncCounter() override { OrbSetFileIOObserver(former_); }
  int32_t before(OrbFileOp op, const char* path, uint32_t, uint32_t) override {
    if (op != OrbFileOp::kSync) return 0;
    ++syncs;
    const size_t length = path != nullptr ? std::strlen(path) : 0;
    if (length > 4 && std::strcmp(path + length - 4, ".jnl") == 0) ++journalSyncs;
    return 0;
  }
  // A spill syncs the journal once and the database not at all; a full commit syncs
  // the journal twice and the database once.
  int spills() const { return journalSyncs - 2 * (syncs - journalSyncs); }
  int syncs = 0;
  int journalSyncs = 0;

 private:
  COrbFileIOObserver* former_;
};

// One large transaction at the default caches: 20,000 new devices (100,000 with
// CFX_LONG_TESTS=1) pass a per-object expert that changes each, one lookup serving
// them all; the commit syncs no more often than the storage's own commit of the
// same objects with the same changes made in the same order (the objects first,
// then each one's group), counted from the first change of a group, spills no
// more often. The takes add nothing, and the lists the commit keeps do not pin
// their objects' records: a transaction larger than the object cache spills on
// both sides, alike (the cascade's cycles add full commits of their own).
TEST_F(CommitTest, ALargeCommitThroughAPerObjectExpert) {
  const int n = std::getenv("CFX_LONG_TESTS") != nullptr ? 100000 : 20000;
  const GUID deviceClass = CoreClassGuid(kDeviceID);
  Made(kDeviceID);
  auto createAll = [&](std::vector<cfxID>* ids) {
    for (int i = 0; i < n; ++i) {
      IcfxObject* object = nullptr;
      ASSERT_EQ(storage->CreateInstance(deviceClass, 1, &object), S_OK);
      if (ids != nullptr) ids->push_back(IdOf(object));
      object->Release();
    }
  };
  int plainSpills = 0;
  {
    std::vector<cfxID> ids;
    ids.reserve(size_t(n));
    createAll(&ids);
    SyncCounter counter;
    for (const cfxID& id : ids) {
      IcfxObject* object = nullptr;
      ASSERT_EQ(storage->GetObject(id, &object), S_OK);
      ASSERT_EQ(object->SetU32(kGroupTag, 5), S_OK);
      object->Release();
    }
    ASSERT_EQ(storage->Commit(8, nullptr), S_OK);
    plainSpills = counter.spills();
  }
  const int32_t before = CountOf(kDeviceID);
  createAll(nullptr);
  OnCall(kDeviceA, "Add", [](IUnknown* subject) { return static_cast<IcfxObject*>(subject)->SetU32(kGroupTag, 5); });
  const int lookups = registrar->lookups;
  int spills = 0;
  {
    SyncCounter counter;
    EXPECT_EQ(CommitNow(), S_OK);
    spills = counter.spills();
  }
  EXPECT_EQ(script.Count(kDeviceA, "Add"), n);
  // The added devices share one lookup; each changed one is looked up again (its
  // resource and its object expert) when the next cycle cascades the changes.
  EXPECT_LE(registrar->lookups - lookups, 2 * n + 4);
  EXPECT_GT(plainSpills, 0) << "the storage's own commit did not spill";
  EXPECT_LE(spills, plainSpills) << "the storage's own commit spilled " << plainSpills << " times";
  EXPECT_EQ(storage->Revert(), S_OK);
  EXPECT_EQ(CountOf(kDeviceID) - before, n);
}

// A list of the bus's group going from `from` to `to`.
IcfxChangeList* GroupList(IcfxObject* stored, uint32_t from, uint32_t to) {
  auto* list = new CcfxChangeList(7, cfxID{}, nullptr);
  list->AddRef();
  cfxValue before{}, after{};
  before.type = after.type = cfxU32Type;
  before.payload.u32 = from;
  after.payload.u32 = to;
  EXPECT_EQ(list->AppendModifyObject(stored, kGroupTag, &before, &after, 0), S_OK);
  return list;
}

// A registry without resource experts: a commit that only adds objects reaches no
// expert and spares its cycles, but changed objects still reach their object
// expert, whether the list holds their changes or nests them.
TEST_F(CommitTest, WithoutResourceExpertsChangedObjectsStillReachTheirObjectExpert) {
  registrar->resourceExperts = false;
  Watch();
  IcfxObject* bus = Made(kPCIBusID);
  IcfxObject* device = Made(kDeviceID);
  OnCall(kObjectPciBus, "Commit", [this, device](IUnknown*) {
    SetGroup(device, Group(device) + 1);
    return S_OK;
  });
  IcfxObject* stored = StoredOf(bus);
  IcfxAtomicCommit* atomic = nullptr;
  ASSERT_EQ(config->QueryInterface(IID_IcfxAtomicCommit, reinterpret_cast<void**>(&atomic)), S_OK);
  // The bus's group one up, in a client's list nested in another list.
  auto nestedChange = [&] {
    auto* inner = new CcfxChangeList(1, cfxID{}, nullptr);
    auto* outer = new CcfxChangeList(7, cfxID{}, nullptr);
    inner->AddRef();
    outer->AddRef();
    cfxValue before{}, after{};
    before.type = after.type = cfxU32Type;
    before.payload.u32 = Group(bus);
    after.payload.u32 = before.payload.u32 + 1;
    EXPECT_EQ(inner->AppendModifyObject(stored, kGroupTag, &before, &after, 0), S_OK);
    EXPECT_EQ(outer->AppendChanges(inner), S_OK);
    inner->Release();
    const HRESULT result = atomic->CommitChanges(outer, nullptr);
    outer->Release();
    return result;
  };
  struct Case {
    const char* name;
    std::function<HRESULT()> commit;
    int added;
    int expertCalls;
    size_t deliveries;  // CommitChanges delivers the caller's list and the experts' apart
  };
  const Case cases[] = {
      {"new objects only",
       [&] {
         for (int i = 0; i < 3; ++i) made.push_back(Create(kDeviceID));
         return CommitNow();
       },
       3, 0, 1},
      {"a pending change",
       [&] {
         SetGroup(bus, Group(bus) + 1);
         return CommitNow();
       },
       0, 1, 1},
      {"a nested change", nestedChange, 0, 1, 2},
  };
  const cfxID deviceID = IdOf(device);
  size_t deliveries = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t devices = CountOf(kDeviceID);
    const int calls = script.Count(kObjectPciBus, "Commit");
    const uint32_t busGroup = Group(bus), deviceGroup = Group(device);
    EXPECT_EQ(c.commit(), S_OK);
    EXPECT_EQ(script.Count(kObjectPciBus, "Commit") - calls, c.expertCalls);
    EXPECT_EQ(DurableGroup(device), deviceGroup + uint32_t(c.expertCalls)) << "the expert's change";
    EXPECT_EQ(DurableGroup(bus), busGroup + (c.added == 0 ? 1u : 0u));
    EXPECT_EQ(CountOf(kDeviceID) - devices, c.added);
    const std::vector<IcfxChangeList*> lists = delivered.WaitFor(deliveries + c.deliveries);
    ASSERT_EQ(lists.size(), deliveries + c.deliveries);
    int adds = 0, deviceChanges = 0;
    for (size_t i = deliveries; i < lists.size(); ++i)
      for (const SeenChange& change : ChangeLog::Of(lists[i])) {
        adds += change.what == "add";
        deviceChanges += change.what == "modify" && cfxIsEqualGuid(change.object, deviceID);
      }
    EXPECT_EQ(adds, c.added);
    EXPECT_EQ(deviceChanges, c.expertCalls);
    deliveries = lists.size();
  }
  stored->Release();
  atomic->Release();
}

TEST_F(CycleTest, CommitChangesAppliesCascadesAndHandsBackWhatItCannotApply) {
  Watch();
  Answering(1);
  IcfxObject* stored = StoredOf(bus);
  IcfxChangeList* list = GroupList(stored, Group(bus), 4);
  IcfxAtomicCommit* atomic = nullptr;
  ASSERT_EQ(config->QueryInterface(IID_IcfxAtomicCommit, reinterpret_cast<void**>(&atomic)), S_OK);

  // Applied and cascaded: the follow-on list is returned, both are delivered.
  IcfxChangeList* out = nullptr;
  EXPECT_EQ(atomic->CommitChanges(list, &out), S_OK);
  ASSERT_NE(out, nullptr);
  cfxChangeSource info{};
  EXPECT_EQ(out->GetInfo(&info), S_OK);
  EXPECT_EQ(info.kind, 7u);
  EXPECT_EQ(ChangeLog::Of(out).size(), 2u);
  out->Release();
  EXPECT_EQ(delivered.WaitFor(2).size(), 2u);
  EXPECT_EQ(DurableGroup(bus), 201u);
  EXPECT_EQ(DurableGroup(device), 101u);
  list->Release();

  // Without an output the follow-on changes are still committed.
  Answering(1, S_OK, S_OK, 300);
  list = GroupList(stored, Group(bus), 5);
  EXPECT_EQ(atomic->CommitChanges(list, nullptr), S_OK);
  EXPECT_EQ(DurableGroup(device), 301u);
  EXPECT_EQ(DurableGroup(bus), 401u);
  list->Release();

  // A failed cascade rolls both lists back: nothing of them reaches the file.
  Answering(1, E_ACCESSDENIED);
  const uint32_t busBefore = Group(bus), deviceBefore = Group(device);
  list = GroupList(stored, busBefore, 6);
  out = nullptr;
  EXPECT_EQ(atomic->CommitChanges(list, &out), E_ACCESSDENIED);
  if (out != nullptr) out->Release();
  EXPECT_EQ(DurableGroup(bus), busBefore);
  EXPECT_EQ(DurableGroup(device), deviceBefore);
  list->Release();

  // A list the storage refuses comes back; a null list is refused, nothing changed.
  auto* refused = new CcfxChangeList(7, cfxID{}, nullptr);
  refused->AddRef();
  EXPECT_EQ(refused->AppendRemoveObjectID(ExpertID(99), CoreClassGuid(kDeviceID)), S_OK);
  out = nullptr;
  EXPECT_TRUE(FAILED(atomic->CommitChanges(refused, &out)));
  EXPECT_EQ(out, refused);
  if (out != nullptr) out->Release();
  refused->Release();
  out = reinterpret_cast<IcfxChangeList*>(0x1234);
  EXPECT_EQ(atomic->CommitChanges(nullptr, &out), E_POINTER);
  EXPECT_EQ(out, nullptr);
  stored->Release();
  atomic->Release();
}

// An expert that calls back into a changing operation of the configuration
// during the commit's cascade: the call is refused, its list handed back and
// nothing of it applied; the running commit keeps its flags and its quantum, and
// ends with its own work.
TEST_F(CycleTest, AnOperationAskedFromInsideTheCommitIsRefusedAndTheCommitGoesOn) {
  CcfxQuantumLock& lock = *ConfigurationTestAccess::QuantumLock(*configuration);
  IcfxObject* stored = StoredOf(device);
  IcfxChangeList* list = GroupList(stored, Group(device), 9);
  IcfxAtomicCommit* atomic = nullptr;
  ASSERT_EQ(config->QueryInterface(IID_IcfxAtomicCommit, reinterpret_cast<void**>(&atomic)), S_OK);
  HRESULT nested = S_OK, run = S_OK, afterwards = S_OK;
  IcfxChangeList* handedBack = nullptr;
  bool stillOwner = false;
  OnCall(kPciBus, "Update", [&](IUnknown*) {
    const zk::qal::osdep::ThreadID self = zk::qal::osdep::GetCurrentThreadID();
    nested = atomic->CommitChanges(list, &handedBack);
    run = configuration->RunResourceExperts(0, nullptr);
    stillOwner = QuantumLockTestAccess::Owner(lock) == self;
    afterwards = CommitNow();
    SetGroup(device, 7);
    return S_OK;
  });
  SetGroup(bus, 4);
  EXPECT_EQ(CommitNow(), S_OK);
  EXPECT_TRUE(FAILED(nested)) << std::hex << nested;
  EXPECT_EQ(handedBack, list);
  cfxReleaseIf(handedBack);
  EXPECT_TRUE(FAILED(run)) << std::hex << run;
  EXPECT_TRUE(stillOwner) << "the refused call gave the commit's quantum away";
  EXPECT_EQ(afterwards, CFX_S_COMMITSKIPPED) << "the refused call cleared the commit's flags";
  EXPECT_EQ(DurableGroup(bus), 4u);
  EXPECT_EQ(DurableGroup(device), 7u);
  EXPECT_TRUE(QuantumLockTestAccess::Owner(lock) == zk::qal::osdep::ThreadID());
  list->Release();
  atomic->Release();
  stored->Release();
}

}  // namespace
}  // namespace cfxtest
