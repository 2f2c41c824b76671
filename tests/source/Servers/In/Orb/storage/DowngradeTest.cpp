// The data downgrade over a storage of the core dictionary: the objects of the
// downgraded classes are read into memory, removed and written back under the
// classes the class map lists afterwards. The core library stays loaded, so the
// two halves run here without the unload between them; the downgrade class list
// is set by hand for each half.
//
// The scene: device A (Group 7, Bus -> B, Dependencies [C, B]), PCI bus B (Group 9,
// Dependencies [A]) and a displayed object C whose class is gone after the
// downgrade.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "objectdb/schema/OrbDelegateMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "source/Common/CcfxValue.h"
#include "source/Common/cfxComponent2.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Common/cfxTypeTables.h"
#include "source/Servers/In/Orb/storage/cfxConfigFileVersion.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/source/Servers/In/Orb/classmap/ClassMapFixture.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"
#include "support/Lockdown.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace fs = std::filesystem;

namespace {

// While a point's name is in here, cfxTestHook returns 1 each time that point is reached, not just
// the first time. The allocation test fills it just before a downgrade and clears it straight
// after, so its restores run without a forced failure.
std::string g_failAt;
bool g_recording = false;
// Names in the order reached, repeats included, because a point inside a loop reports once per
// pass. The reader has to drop the duplicates.
std::vector<std::string> g_reached;

}  // namespace

// This program's test points: the one named by CFX_KILL_AT stops the process (it
// leaves a "reached" file and waits for its SIGKILL); the one in g_failAt acts.
extern "C" int32_t cfxTestHook(const char* name) {
  if (name == nullptr) return 0;
  const char* kill = std::getenv("CFX_KILL_AT");
  if (kill != nullptr && std::string(name) == kill) {
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the process goes to sleep. The parent's wait for this file therefore ends with the
    // child already at the point.
    std::ofstream(cfxtest::TestDir() + "/reached") << name;
    // pause() returns after a handled signal, hence the loop: the process must stay at exactly
    // this step until it is killed.
    for (;;) ::pause();
  }
  if (g_recording) g_reached.emplace_back(name);
  return g_failAt == name ? 1 : 0;
}

namespace cfxtest {
namespace {

constexpr uint32_t kReferenceArrayType = 12;

// Reads in binary, so that two results can be compared byte for byte. A file that cannot be opened
// yields an empty string rather than an error.
std::string Read(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void Write(const std::string& file, const std::string& bytes) {
  fs::create_directories(fs::path(file).parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Whether an allocation failure was reported; the lockdown is lifted again.
bool TakeLockdown() {
  zk::qal::osdep::NamedEvent lockdown(zk::qal::String(kLockdownEventName), true, false);
  const bool set = lockdown.isSet();
  // Without the reset, the event set by one failure point would still be set at the next one, and
  // the check there would pass whether or not the failure had been reported.
  lockdown.reset();
  return set;
}

std::string DataDirectory() { return TestDir() + "/data/cfx/Data/"; }

// A short form for failure messages, showing only the first 10 of the 16 bytes: {0x5e1d0002,
// 0x0001, 0x4000, {0x80, 0, ...}} prints as 5E1D0002-0001-4000-8000. That is 23 characters and the
// terminator, well within the buffer.
std::string Text(const GUID& id) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X", static_cast<unsigned>(id.Data1), id.Data2, id.Data3,
                id.Data4[0], id.Data4[1]);
  return text;
}

class DowngradeTest : public StorageTest {
 protected:
  // The caller owns the returned reference and has to release it. On failure the result is null,
  // the guid is left as it was, and the test is marked failed without being stopped.
  IcfxObject* Create(int32_t classID, GUID* guid) {
    IcfxObject* object = nullptr;
    EXPECT_EQ(storage->CreateInstance(CoreClassGuid(classID), 1, &object), S_OK);
    if (object != nullptr) object->GetID(guid);
    return object;
  }

  // Returns 0 when the GUID does not resolve, so the result can be compared without a separate
  // error path.
  int32_t DatabaseID(const GUID& guid) {
    CcfxOrbObject* object = nullptr;
    int32_t id = 0;
    if (storage->InternalGetObject(guid, &object) != S_OK) return 0;
    object->GetOrbID(&id);
    object->Release();
    return id;
  }

  // All three objects exist before the first reference is set, since A and B refer to each other
  // and neither could be completed first. The database IDs and the record counts are taken after
  // the commit and serve as the baseline for the checks that follow a downgrade.
  void Populate() {
    IcfxObject* objectA = Create(kDeviceID, &a);
    IcfxObject* objectB = Create(kPCIBusID, &b);
    IcfxObject* objectC = Create(kDisplayedID, &c);
    ASSERT_EQ(objectA->SetU32(kGroupTag, 7), S_OK);
    ASSERT_EQ(objectB->SetU32(kGroupTag, 9), S_OK);
    ASSERT_EQ(objectA->SetReference(kBusTag, objectB), S_OK);
    // C comes first on purpose of the checks: when C's class vanishes, [C, B] must become [B], so
    // the surviving entry has to move from index 1 to index 0.
    IcfxObject* fromA[] = {objectC, objectB};
    ASSERT_EQ(objectA->SetReferenceArray(kDependenciesTag, 2, fromA), S_OK);
    IcfxObject* fromB[] = {objectA};
    ASSERT_EQ(objectB->SetReferenceArray(kDependenciesTag, 1, fromB), S_OK);
    objectA->Release();
    objectB->Release();
    objectC->Release();
    Commit();
    idA = DatabaseID(a);
    idB = DatabaseID(b);
    devices = CountOf(kDeviceID);
    buses = CountOf(kPCIBusID);
    displayed = CountOf(kDisplayedID);
    StorageTestAccess::Pending(*storage)->Clear();
  }

  // The two halves of the downgrade over the file at `file`: classes 42, 56 and 24
  // are downgraded, and `after` is what the registered libraries still hold.
  HRESULT RunDowngrade(const std::string& file, const std::vector<int32_t>& after) {
    storage->CloseDatabase();
    database.clear();
    CcfxOrbClassMap& map = StorageTestAccess::Map(*storage);
    // The first half gets all three classes whatever `after` says. A class vanishes by being in
    // this list and missing from the second one.
    ClassMapTestAccess::SetDowngradeClasses(map, {kDeviceID, kPCIBusID, kDisplayedID});
    std::wstring name(file.begin(), file.end());
    cfxStartupOptions options{};
    options.size = kCfxStartupOptionsSize;
    // The options hold a pointer into `name`, which therefore has to outlive both halves.
    options.storageName = name.data();
    uint32_t version = 0;
    // The version is read once, before the first half touches the file, and the same value goes to
    // both halves. An unreadable version counts as 0.
    if (FAILED(ReadConfigFileVersion(zk::qal::String(name.c_str()), &version))) version = 0;
    HRESULT hr = storage->SaveDowngradedObjectsFromDiskToMemory(&options, version);
    // A failed first half leaves the three classes set in the map. The next call overwrites that
    // list before it uses it.
    if (FAILED(hr)) return hr;
    StorageTestAccess::ForgetObjectIDs(*storage);
    ClassMapTestAccess::SetDowngradeClasses(map, after);
    hr = storage->SaveDowngradedObjectsFromMemoryToDisk(&options, version);
    // The list is emptied whether or not the second half succeeded, so that what the test does
    // next does not run with classes still marked for downgrade.
    ClassMapTestAccess::SetDowngradeClasses(map, {});
    return hr;
  }

  // The value is built while the object is held and is read by the callers after the release. If
  // the object is missing, the test is marked failed and a value made from the type alone comes
  // back.
  CcfxValue Value(const GUID& guid, uint32_t tag, cfxAttributeType type) {
    IcfxObject* object = nullptr;
    EXPECT_EQ(storage->GetObject(guid, &object), S_OK);
    if (object == nullptr) return CcfxValue(type);
    CcfxValue value(object, tag, type);
    object->Release();
    return value;
  }

  // Copies the target GUIDs in array order, which the tests rely on when they compare by index. An
  // array without items gives an empty vector.
  std::vector<GUID> References(const GUID& guid, uint32_t tag) {
    const CcfxValue value = Value(guid, tag, static_cast<cfxAttributeType>(kReferenceArrayType));
    std::vector<GUID> out;
    for (uint32_t i = 0; i < value.payload.referenceArray.count && value.payload.referenceArray.items != nullptr; ++i)
      out.push_back(value.payload.referenceArray.items[i].id);
    return out;
  }

  // A missing object gives 0, which cannot be mistaken for a kept value, because the scene uses 7
  // and 9.
  uint32_t Group(const GUID& guid) {
    IcfxObject* object = nullptr;
    uint32_t group = 0;
    if (storage->GetObject(guid, &object) != S_OK) return 0;
    object->GetU32(kGroupTag, &group);
    object->Release();
    return group;
  }

  // A zero GUID stands for a missing object as well as for a device without a bus. A test that
  // expects no bus needs another check to show that the device itself is there.
  GUID Bus(const GUID& guid) {
    IcfxObject* object = nullptr;
    GUID id{};
    if (storage->GetObject(guid, &object) != S_OK) return id;
    IcfxObject* bus = nullptr;
    if (object->GetReference(kBusTag, &bus) == S_OK && bus != nullptr) {
      bus->GetID(&id);
      bus->Release();
    }
    object->Release();
    return id;
  }

  // Only S_OK counts as present; a different success code is treated as absent.
  bool Exists(const GUID& guid) {
    IcfxObject* object = nullptr;
    const HRESULT hr = storage->GetObject(guid, &object);
    if (object != nullptr) object->Release();
    return hr == S_OK;
  }

  // The scene exactly as Populate left it.
  void ExpectScene() {
    // A failed ASSERT here leaves only this helper, not the test that called it.
    ASSERT_TRUE(Exists(a) && Exists(b) && Exists(c));
    EXPECT_EQ(CountOf(kDeviceID), devices);
    EXPECT_EQ(CountOf(kPCIBusID), buses);
    EXPECT_EQ(CountOf(kDisplayedID), displayed);
    EXPECT_EQ(Group(a), 7u);
    EXPECT_EQ(Group(b), 9u);
    EXPECT_TRUE(SameGuid(Bus(a), b));
    const std::vector<GUID> fromA = References(a, kDependenciesTag);
    ASSERT_EQ(fromA.size(), 2u);
    EXPECT_TRUE(SameGuid(fromA[0], c) && SameGuid(fromA[1], b));
    const std::vector<GUID> fromB = References(b, kDependenciesTag);
    ASSERT_EQ(fromB.size(), 1u);
    EXPECT_TRUE(SameGuid(fromB[0], a));
  }

  // The GUIDs identify the objects across a downgrade. The database IDs below are those from
  // before it and may differ afterwards.
  GUID a{}, b{}, c{};
  int32_t idA = 0, idB = 0;
  // Records of each class, class objects included.
  int32_t devices = 0, buses = 0, displayed = 0;
};

TEST_F(DowngradeTest, ObjectsAreWrittenBackUnderTheRegisteredClasses) {
  Populate();
  ASSERT_EQ(RunDowngrade(path, {kDeviceID, kPCIBusID}), S_OK);
  // The old database IDs are kept as requested IDs, translated to the new ones.
  const int32_t newA = storage->TranslateObjectID(idA);
  const int32_t newB = storage->TranslateObjectID(idB);
  Reopen();

  EXPECT_TRUE(Exists(a));
  EXPECT_TRUE(Exists(b));
  EXPECT_FALSE(Exists(c)) << "an object whose class is gone is not written back";
  // A is reached directly and again through B's dependencies. If it were created on both paths,
  // the count would be `devices` + 1.
  EXPECT_EQ(CountOf(kDeviceID), devices) << "each object is created once, cycle or not";
  EXPECT_EQ(CountOf(kPCIBusID), buses);
  // The translation was asked for before the reopen, while this ID comes from the reopened
  // database, so the two must agree on where the object ended up.
  EXPECT_EQ(DatabaseID(a), newA);
  EXPECT_EQ(DatabaseID(b), newB);
  EXPECT_EQ(Group(a), 7u) << "an attribute of unchanged type keeps its value";
  EXPECT_EQ(Group(b), 9u);
  EXPECT_TRUE(SameGuid(Bus(a), b));
  const std::vector<GUID> fromA = References(a, kDependenciesTag);
  ASSERT_EQ(fromA.size(), 1u) << "an array holds no nil reference: the vanished object's entry goes";
  EXPECT_TRUE(SameGuid(fromA[0], b));
  const std::vector<GUID> fromB = References(b, kDependenciesTag);
  ASSERT_EQ(fromB.size(), 1u);
  EXPECT_TRUE(SameGuid(fromB[0], a));
}

// Here B's class is the one that goes. A single reference to it turns nil, while an array closes
// the gap: A's [C, B] becomes [C].
TEST_F(DowngradeTest, AReferenceToAVanishedClassBecomesNil) {
  Populate();
  ASSERT_EQ(RunDowngrade(path, {kDeviceID, kDisplayedID}), S_OK);
  Reopen();
  EXPECT_FALSE(Exists(b));
  EXPECT_TRUE(SameGuid(Bus(a), kCfxNilID));
  const std::vector<GUID> fromA = References(a, kDependenciesTag);
  ASSERT_EQ(fromA.size(), 1u);
  EXPECT_TRUE(SameGuid(fromA[0], c));
  // Also shows that A itself was written back; a missing A would have given a nil bus too, but a
  // group of 0.
  EXPECT_EQ(Group(a), 7u);
}

// Every allocation failure fails the downgrade with E_OUTOFMEMORY (and the open with
// it, so the copy taken before is restored); the downgrade then runs whole over the
// restored file. Runs in a child: a reported allocation failure holds the lockdown
// event until the process ends.
TEST_F(DowngradeTest, AllocationChild) {
  if (std::getenv("CFX_ALLOCATION_CHILD") == nullptr) GTEST_SKIP() << "runs only as the allocation test's child";
  Populate();
  storage->CloseDatabase();
  database.clear();
  // Taken after the database is closed, so that these bytes can be put back as a complete file
  // before each run.
  const std::string original = Read(path);

  // A first, successful run only collects the points the downgrade passes. The loop further down
  // then fails them one at a time, so a new allocation site is covered without being listed here.
  g_recording = true;
  g_reached.clear();
  ASSERT_EQ(RunDowngrade(path, {kDeviceID, kPCIBusID}), S_OK);
  g_recording = false;
  std::vector<std::string> points;
  // Keeps the matching names in the order first reached. A name recorded three times is tested
  // once, because failing it stops the run at its first occurrence anyway.
  for (const std::string& name : g_reached)
    if (name.rfind("TestHookNT\"", 0) == 0 && name.find("Downgrade") != std::string::npos &&
        std::find(points.begin(), points.end(), name) == points.end())
      points.push_back(name);
  // With no points found, the loop below would have nothing to do and the test would pass without
  // testing anything.
  ASSERT_GE(points.size(), 5u) << "allocation sites of both halves";

  // Puts the fixture back on the original file from whatever state a run left behind. The file is
  // replaced only between a close and the next open, never under an open database.
  const auto restore = [&] {
    Reopen();
    storage->CloseDatabase();
    database.clear();
    Write(path, original);
    // A journal left by the previous run belongs to the bytes just replaced and must not be there
    // when the restored file is opened. Removing one that does not exist is no error.
    fs::remove(path + ".jnl");
    Reopen();
  };
  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    restore();
    g_failAt = point;
    const HRESULT hr = RunDowngrade(path, {kDeviceID, kPCIBusID});
    g_failAt.clear();
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_TRUE(TakeLockdown());
    restore();
    ExpectScene();
    // The same process repeats the downgrade with no point failing, which shows that the failed
    // attempt left nothing in memory that spoils a later one.
    ASSERT_EQ(RunDowngrade(path, {kDeviceID, kPCIBusID}), S_OK);
    Reopen();
    EXPECT_TRUE(Exists(a) && Exists(b));
    EXPECT_FALSE(Exists(c));
    EXPECT_TRUE(SameGuid(Bus(a), b));
  }
  // Called by hand because _Exit ends the process at once, without the test framework's own
  // teardown.
  TearDown();
  // 3 means passed and 5 means failed. A child that was skipped or left early through an ASSERT
  // exits normally with 0 or 1, so the parent cannot take it for a success.
  std::_Exit(testing::Test::HasFailure() ? 5 : 3);
}

TEST(DowngradeFailure, EachAllocationFailureFailsTheDowngradeWithItsOwnResult) {
  const pid_t pid = zk::qal::osdep::test::StartSelf("DowngradeTest.AllocationChild", {{"CFX_ALLOCATION_CHILD", "1"}});
  EXPECT_EQ(zk::qal::osdep::test::WaitFor(pid), 3);
}

// A child dies at each step of the downgrade, inside the open's initialisation
// window; the recovery of the next open brings back the file as it was before.
TEST_F(DowngradeTest, CrashChild) {
  const char* point = std::getenv("CFX_KILL_AT");
  if (point == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  // Parent and child have to arrive at the same path: the parent places the file here and later
  // looks for the marker beside it.
  const std::string file = DataDirectory() + "config3.cfx";
  if (storage->RecoverDefaultDatabase(nullptr, zk::qal::String(std::wstring(file.begin(), file.end()).c_str())) !=
      S_OK)
    std::_Exit(1);
  // The result is ignored because the process should be killed inside this call. Getting past it
  // means that the named point was not reached, and the parent's wait for the "reached" file
  // fails.
  RunDowngrade(file, {kDeviceID, kPCIBusID});
  std::_Exit(2);
}

TEST_F(DowngradeTest, DeathAtEveryStepIsUndoneByTheNextOpen) {
  Populate();
  storage->CloseDatabase();
  database.clear();
  const std::string original = Read(path);
  const std::string file = DataDirectory() + "config3.cfx";
  const zk::qal::String wideFile(std::wstring(file.begin(), file.end()).c_str());
  for (const char* point :
       {"CcfxOrbStorage::PerformDataDowngrade_ObjectsRead", "CcfxOrbStorage::PerformDataDowngrade_RemovalCommitted",
        "CcfxOrbStorage::PerformDataDowngrade_ObjectWritten", "CcfxOrbStorage::PerformDataDowngrade_WrittenBack"}) {
    SCOPED_TRACE(point);
    // Each point starts with a fresh directory, so a marker or copy left by the previous round
    // cannot influence the recovery.
    fs::remove_all(TestDir() + "/data");
    Write(file, original);
    // A file left by the previous child would end the wait below at once, and the new child would
    // be killed before it got to its point.
    fs::remove(TestDir() + "/reached");
    const pid_t pid = zk::qal::osdep::test::StartSelf("DowngradeTest.CrashChild", {{"CFX_KILL_AT", point}});
    ASSERT_TRUE(zk::qal::osdep::test::WaitForFile(TestDir() + "/reached"));
    ::kill(pid, SIGKILL);
    // Death by a signal is reported as 128 plus its number, so SIGKILL gives 128 + 9 = 137. The
    // child's own exit codes 1 and 2 would show that it ended by itself.
    ASSERT_EQ(zk::qal::osdep::test::WaitFor(pid), 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(DataDirectory() + "config3.cfx.init"));

    // Starts as a failure, so a constructor that does not set it is noticed.
    HRESULT hr = E_FAIL;
    // A second storage object plays the part of the next start. It ends its initialisation and is
    // released before the file is compared.
    CcfxOrbStorage* next = new CcfxOrbStorage(hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(next->RecoverDefaultDatabase(nullptr, wideFile), S_OK);
    EXPECT_EQ(next->EndInitialization(nullptr), S_OK);
    next->Release();
    EXPECT_TRUE(Read(file) == original) << "the file as it was before the downgrade, byte for byte";
  }
  // And the restored file reads as the scene.
  path = file;
  Reopen();
  ExpectScene();
}

// Random references among objects of the downgraded classes (devices and PCI buses
// kept, displayed objects gone) and of a class the downgrade does not touch (scales),
// against a plain model: after each downgrade every reference, single or in an
// array, names the same object by GUID as before, or is gone with its target.
TEST_F(DowngradeTest, RandomReferencesFollowTheirObjectsThroughEveryDowngrade) {
  // This class is not in the downgrade list, but its objects refer to ones that are removed and
  // rewritten, so their references have to be carried over as well.
  constexpr int32_t kScaleID = 36;
  const char* seedText = std::getenv("CFX_DOWNGRADE_REFERENCES_SEED");
  const uint32_t seed =
      seedText != nullptr ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10)) : std::random_device{}();
  const char* longTests = std::getenv("CFX_LONG_TESTS");
  const int rounds = longTests != nullptr && longTests[0] == '1' ? 40 : 3;
  std::printf("downgrade references: seed %u, %d rounds (CFX_DOWNGRADE_REFERENCES_SEED=%u repeats it)\n", seed,
              rounds, seed);
  std::mt19937 rng(seed);

  struct Modelled {
    int32_t classID;
    std::vector<GUID> dependencies;
    GUID bus{};  // devices only
  };
  // Keyed by GUID, since database IDs may change. It lives across the rounds, so survivors of one
  // downgrade go through the following ones too.
  std::map<GUID, Modelled, CfxGuidLess> model;
  const auto pick = [&](std::vector<GUID>& from) { return from[rng() % from.size()]; };
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::pair<GUID, IcfxObject*>> made;
    const int32_t classes[] = {kDeviceID, kPCIBusID, kDisplayedID, kScaleID};
    // Between 4 and 15 objects per round, so the list that `pick` draws from is never empty.
    for (int i = 0, count = 4 + static_cast<int>(rng() % 12); i < count; ++i) {
      const int32_t classID = classes[rng() % 4];
      GUID guid{};
      IcfxObject* object = Create(classID, &guid);
      ASSERT_NE(object, nullptr);
      made.emplace_back(guid, object);
      model[guid] = Modelled{classID, {}, {}};
    }
    // Holds the survivors of earlier rounds as well as the new objects, so a new object may refer
    // to an old one, to itself, or to something about to vanish.
    std::vector<GUID> all;
    for (const auto& [guid, entry] : model) all.push_back(guid);
    for (auto& [guid, object] : made) {
      Modelled& entry = model[guid];
      std::vector<IcfxObject*> targets;
      // Draws 0 to 4 targets and skips repeats, so an array may end up shorter than the count
      // drawn and may be empty.
      for (int k = 0, count = static_cast<int>(rng() % 5); k < count; ++k) {
        const GUID target = pick(all);
        if (std::find_if(entry.dependencies.begin(), entry.dependencies.end(),
                         [&](const GUID& known) { return SameGuid(known, target); }) != entry.dependencies.end())
          continue;
        IcfxObject* held = nullptr;
        ASSERT_EQ(storage->GetObject(target, &held), S_OK);
        targets.push_back(held);
        entry.dependencies.push_back(target);
      }
      ASSERT_EQ(object->SetReferenceArray(kDependenciesTag, static_cast<uint32_t>(targets.size()), targets.data()),
                S_OK);
      // About three devices in four get a bus, and the target may be of any of the four classes.
      // The rest keep the zero GUID, which covers the unset reference.
      if (entry.classID == kDeviceID && rng() % 4 != 0) {
        entry.bus = pick(all);
        IcfxObject* held = nullptr;
        ASSERT_EQ(storage->GetObject(entry.bus, &held), S_OK);
        ASSERT_EQ(object->SetReference(kBusTag, held), S_OK);
        held->Release();
      }
      for (IcfxObject* held : targets) held->Release();
    }
    for (auto& [guid, object] : made) object->Release();
    Commit();
    StorageTestAccess::Pending(*storage)->Clear();

    ASSERT_EQ(RunDowngrade(path, {kDeviceID, kPCIBusID}), S_OK);
    Reopen();
    // The model's downgrade: displayed objects go, and every reference to them.
    const auto gone = [&](const GUID& guid) { return model.count(guid) == 0; };
    // The displayed objects must leave the model first, because `gone` decides by looking a GUID
    // up in it.
    for (auto it = model.begin(); it != model.end();) it = it->second.classID == kDisplayedID ? model.erase(it) : ++it;
    // Drops entries without reordering the others: with X and Y displayed, [X, B, Y, A] becomes
    // [B, A]. A bus that was never set is left alone, as its zero GUID would otherwise look like a
    // vanished target.
    for (auto& [guid, entry] : model) {
      std::erase_if(entry.dependencies, gone);
      if (!SameGuid(entry.bus, GUID{}) && gone(entry.bus)) entry.bus = GUID{};
    }
    for (const auto& [guid, entry] : model) {
      ASSERT_TRUE(Exists(guid)) << Text(guid);
      const CcfxValue value =
          Value(guid, kDependenciesTag, static_cast<cfxAttributeType>(kReferenceArrayType));
      std::vector<GUID> read;
      for (uint32_t i = 0; i < value.payload.referenceArray.count && value.payload.referenceArray.items != nullptr; ++i)
        read.push_back(value.payload.referenceArray.items[i].id);
      EXPECT_EQ(read.size(), entry.dependencies.size()) << Text(guid);
      for (size_t i = 0; i < read.size() && i < entry.dependencies.size(); ++i)
        EXPECT_TRUE(SameGuid(read[i], entry.dependencies[i])) << Text(guid) << " entry " << i;
      if (entry.classID == kDeviceID) {
        EXPECT_TRUE(SameGuid(Bus(guid), entry.bus)) << Text(guid);
      }
    }
    // The next round would build on a storage that no longer matches the model, and its failures
    // would hide the first one.
    if (HasFailure()) return;
  }
}

TEST_F(StorageTest, DowngradeInfoFollowsTheBufferProtocol) {
  const GUID dictionary = {0x5e1d0003, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
  StorageTestAccess::SetDowngradeInfo(*storage, {{dictionary, 2, 1}});
  _cfxStorageDowngrade buffer[2]{};
  // 99 is a value the call would not produce here, so it shows whether the count was written. With
  // a null argument it must still be 99 afterwards.
  uint32_t count = 99;
  struct Case {
    uint32_t capacity;
    bool buffer, count;
    HRESULT hr;
    uint32_t counted;
  } cases[] = {{1, false, true, E_POINTER, 99}, {1, true, false, E_POINTER, 99}, {0, true, true, S_FALSE, 1},
               {1, true, true, S_OK, 1},         {2, true, true, S_OK, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    count = 99;
    buffer[0] = {};
    EXPECT_EQ(storage->GetDowngradeInfo(c.capacity, c.buffer ? buffer : nullptr, c.count ? &count : nullptr), c.hr);
    EXPECT_EQ(count, c.counted);
    // Only S_OK may fill the buffer. With capacity 0 the call returns S_FALSE and the count 1, and
    // the entry cleared above must still be empty.
    const bool filled = c.hr == S_OK;
    EXPECT_EQ(SameGuid(buffer[0].dictionaryID, dictionary) && buffer[0].oldSchemaVersion == 2 &&
                  buffer[0].newSchemaVersion == 1,
              filled);
  }
}

// A class with three members of the dictionary's own: an attribute wrapped in a
// format member, an engine-style member (marker 1) wrapped the same way, and a plain
// attribute.
TEST_F(StorageTest, PatchingMovesOnlyTheDictionarysFormatMembers) {
  constexpr int32_t kClassID = 7002;
  constexpr uint32_t kOwnTag = 0x58C00101;
  constexpr uint32_t kEngineTag = 0x58C00102;
  constexpr uint32_t kPlainTag = 0x58C00103;
  const GUID missingDictionary = {0x5e1d0002, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
  const GUID classGuid = {0x5e1d0002, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x70, 0x02}};
  CcfxOrbClassMap& map = StorageTestAccess::Map(*storage);
  CcfxOrbClassMap::DictionaryData* dictionary = nullptr;
  ASSERT_EQ(map.FindDictionaryData(missingDictionary, false, &dictionary), S_OK);
  ClassMapTestAccess::AddClass(map, dictionary, classGuid, kClassID, 0);

  // The members are valid for formats 5 to 9 and the patch is called with 12. Installed version 4
  // lies below 5, so the minimum rises to 12, above the maximum of 9, and no format is left in the
  // range. Versions 5 and 9 have reached the member, and its minimum stays 5. 0xFFFFFFFF is
  // expected to behave like 4, although it is the larger number.
  struct Case {
    uint32_t installed;
    uint32_t ownMinimum;
  } cases[] = {{0xFFFFFFFFu, 12}, {4, 12}, {5, 5}, {9, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed);
    // The upper half of the tag is the data type: 0x58C00101 >> 16 is 0x58C0. The second argument
    // places the three members 4 bytes apart.
    COrbMember* own = COrbMember::GetByDataType(uint16_t(kOwnTag >> 16), 0, kOwnTag, "own");
    COrbMember* engine = COrbMember::GetByDataType(uint16_t(kEngineTag >> 16), 4, kEngineTag, "engine");
    COrbMember* plain = COrbMember::GetByDataType(uint16_t(kPlainTag >> 16), 8, kPlainTag, "plain");
    // Only `own` and `plain` are marked. `engine` gets the same format range further down, so the
    // missing mark is the one thing that protects it from the patch.
    own->markDictionaryMember();
    plain->markDictionaryMember();
    own->setNext(engine);
    engine->setNext(plain);
    // The metaclass receives the address of this pointer, not the record itself, so the variable
    // must stay in place for as long as the class is registered.
    static COrbRecordMember* members = nullptr;
    members = COrbRecordMember::JoinMembers(own, nullptr);
    members->setMemberFormat(kOwnTag, 5, 9, 0, 0xFFFFFFFFu);
    members->setMemberFormat(kEngineTag, 5, 9, 0, 0xFFFFFFFFu);
    auto meta = std::make_unique<COrbMetaSwizzler>(
        new COrbMetaClass(kClassID, kOrbPersistClassID, "Patched", &members, nullptr, nullptr, false));

    cfxComponent2 component{};
    component.id = missingDictionary;
    component.lastInstalledSchemaVersion = c.installed;
    EXPECT_EQ(storage->PatchDataDictionary(12, component), S_OK);
    // The lookup by tag has to return the format wrapper. The cast gives null for a bare
    // attribute, which the ASSERT catches before the ranges are read.
    auto* ownFormat = dynamic_cast<COrbFormatMember*>(members->getEmbeddedMemberByTag(kOwnTag));
    auto* engineFormat = dynamic_cast<COrbFormatMember*>(members->getEmbeddedMemberByTag(kEngineTag));
    ASSERT_NE(ownFormat, nullptr);
    ASSERT_NE(engineFormat, nullptr);
    EXPECT_EQ(ownFormat->getMinUserFormat(), c.ownMinimum);
    EXPECT_EQ(ownFormat->getMaxUserFormat(), 9u);
    EXPECT_EQ(engineFormat->getMinUserFormat(), 5u) << "a member of the engine is never patched";

    // Taking the class out of the table drops its hold on the record, never the
    // record itself, which was not registered.
    COrbRecordMember* record = members;
    meta.reset();
    COrbMetaClassBase::SortMetaClasses();
    // The record goes last, when the metaclass that pointed to it is out of the table. The next
    // case registers the same class ID again with a new record.
    delete record;
    members = nullptr;
  }
}

}  // namespace
}  // namespace cfxtest
