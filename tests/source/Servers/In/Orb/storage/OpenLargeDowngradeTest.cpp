// A downgrade of a realistic configuration at the engine's default cache (the
// registry's "CacheSize" of 4 MiB): widgets of the test dictionary, each referring
// to the one before it (a chain as long as the configuration), every tenth one to a
// gadget (whose class the older dictionary lacks), and core devices referring to
// widgets. After the downgrade every value and reference is checked one by one, and
// the same at a cache far below the default. Then a process killed at each step of
// such a downgrade and at random moments of it: the next opens give the whole
// downgrade, never a part.
//
// 20,000 widgets in CI and 100,000 under CFX_LONG_TESTS=1; the kills run over 2,000
// widgets in CI (a few batches of each pass) and over 20,000 on the flag.
// CFX_LARGE_DOWNGRADE_SEED repeats the random moments.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "objectdb/file/OrbFileIO.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestInstallation.h"
#include "tests/source/Servers/In/Orb/storage/OpenFixture.h"
#include "tests/source/Servers/In/Orb/storage/OpenInstallation.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace cfxtest {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kCacheSize = 4 * 1024 * 1024;
constexpr int kGadgetEvery = 10;
constexpr int kDeviceEvery = 25;

bool LongTests() {
  const char* flag = std::getenv("CFX_LONG_TESTS");
  return flag != nullptr && flag[0] == '1';
}

// The configuration as made under version 2, in the order it was made.
struct Configuration {
  std::vector<GUID> widgets;
  std::map<int, GUID> gadgets;  // by the widget that refers to it
  std::vector<std::pair<GUID, int>> devices;  // and the widget its Bus refers to
};

// The first open of the installation with version 2, and the configuration; the
// registrar keeps the default cache.
Configuration MakeConfiguration(int count) {
  InstallLibraries();
  MakeDatabase(0);
  Configuration made;
  OpenRegistrar registrar(1, kCacheSize);
  Register(registrar, 2);
  CcfxOrbStorage* storage = OpenDefault(registrar);
  if (storage == nullptr) return made;
  IcfxObject* previous = nullptr;
  for (int i = 0; i < count && !testing::Test::HasFailure(); ++i) {
    IcfxObject* widget = nullptr;
    EXPECT_EQ(storage->CreateInstance(kWidget, 1, &widget), S_OK);
    if (widget == nullptr) break;
    made.widgets.push_back(IdOf(widget));
    const auto value = static_cast<uint32_t>(i);
    EXPECT_EQ(widget->SetU32(kSizeTag, value), S_OK);
    EXPECT_EQ(widget->SetU32(kLabelTag, value + 1), S_OK);
    EXPECT_EQ(widget->SetU32(kExtraTag, value + 2), S_OK);
    EXPECT_EQ(widget->SetU32(kGroupTag, value + 3), S_OK);
    if (previous != nullptr) {
      EXPECT_EQ(widget->SetReference(kPeerTag, previous), S_OK);
    }
    if (i % kGadgetEvery == 0) {
      IcfxObject* gadget = nullptr;
      EXPECT_EQ(storage->CreateInstance(kGadget, 1, &gadget), S_OK);
      EXPECT_EQ(widget->SetReference(kGadgetTag, gadget), S_OK);
      made.gadgets[i] = IdOf(gadget);
      if (gadget != nullptr) gadget->Release();
    }
    if (i % kDeviceEvery == 0) {
      IcfxObject* device = nullptr;
      EXPECT_EQ(storage->CreateInstance(kDevice, 1, &device), S_OK);
      EXPECT_EQ(device->SetReference(kBusTag, widget), S_OK);
      IcfxObject* dependencies[] = {widget, previous != nullptr ? previous : widget};
      EXPECT_EQ(device->SetReferenceArray(kDependenciesTag, previous != nullptr ? 2 : 1, dependencies), S_OK);
      made.devices.emplace_back(IdOf(device), i);
      if (device != nullptr) device->Release();
    }
    if (previous != nullptr) previous->Release();
    previous = widget;
    if (i % 500 == 499) {
      EXPECT_EQ(storage->Commit(0, nullptr), S_OK);
    }
  }
  if (previous != nullptr) previous->Release();
  EXPECT_EQ(storage->Commit(0, nullptr), S_OK);
  storage->Release();
  // The open that added the dictionary made a checkpoint, perhaps of this second,
  // which would stop the downgrade's: only the downgrade's is looked at.
  fs::remove_all(DataDirectory() + "cfxCheckpoints");
  return made;
}

GUID ReferenceOf(IcfxObject* object, uint32_t tag) {
  IcfxObject* target = nullptr;
  const HRESULT hr = object->GetReference(tag, &target);
  EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
  const GUID id = IdOf(target);
  if (target != nullptr) target->Release();
  return id;
}

// Every widget and device as the downgrade must leave them: values of unchanged
// type kept, "Label" a text now, "Extra" gone, the chain whole, every reference to a
// gadget gone with the gadget. Checked one object at a time.
void ExpectDowngraded(CcfxOrbStorage* storage, const Configuration& made) {
  for (size_t i = 0; i < made.widgets.size(); ++i) {
    IcfxObject* widget = nullptr;
    ASSERT_EQ(storage->GetObject(made.widgets[i], &widget), S_OK) << "widget " << i;
    uint32_t size = 0, group = 0, extra = 0;
    EXPECT_EQ(widget->GetU32(kSizeTag, &size), S_OK);
    EXPECT_EQ(widget->GetU32(kGroupTag, &group), S_OK);
    EXPECT_EQ(size, i) << "widget " << i;
    EXPECT_EQ(group, i + 3) << "widget " << i;
    EXPECT_EQ(widget->GetU32(kExtraTag, &extra), CFX_E_NOATTRIBUTE);
    wchar_t* label = nullptr;
    EXPECT_EQ(widget->GetString(kLabelTextTag, &label), S_OK);
    cfxFree(label);
    EXPECT_TRUE(SameGuid(ReferenceOf(widget, kPeerTag), i == 0 ? kCfxNilID : made.widgets[i - 1])) << "widget " << i;
    EXPECT_TRUE(SameGuid(ReferenceOf(widget, kGadgetTag), kCfxNilID)) << "widget " << i;
    widget->Release();
    if (testing::Test::HasFailure()) return;
  }
  for (const auto& [gadgetOf, gadget] : made.gadgets) {
    IcfxObject* gone = nullptr;
    EXPECT_EQ(storage->GetObject(gadget, &gone), CFX_E_NOOBJECT) << "gadget of widget " << gadgetOf;
    if (gone != nullptr) gone->Release();
  }
  for (const auto& [id, widget] : made.devices) {
    IcfxObject* device = nullptr;
    ASSERT_EQ(storage->GetObject(id, &device), S_OK);
    EXPECT_TRUE(SameGuid(ReferenceOf(device, kBusTag), made.widgets[static_cast<size_t>(widget)]));
    IcfxObject* items[2] = {};
    uint32_t count = 0;
    EXPECT_EQ(device->GetReferenceArray(kDependenciesTag, 2, items, &count), S_OK);
    EXPECT_EQ(count, widget == 0 ? 1u : 2u);
    if (count >= 1) {
      EXPECT_TRUE(SameGuid(IdOf(items[0]), made.widgets[static_cast<size_t>(widget)]));
    }
    if (count == 2) {
      EXPECT_TRUE(SameGuid(IdOf(items[1]), made.widgets[static_cast<size_t>(widget) - 1]));
    }
    for (IcfxObject* item : items)
      if (item != nullptr) item->Release();
    device->Release();
    if (testing::Test::HasFailure()) return;
  }
  // Each widget was written once: the class holds them and its class object only.
  IcfxQuery* query = nullptr;
  ASSERT_EQ(storage->CreateObjectQuery(kWidget, BOOL(0), cfxQueryOperator(0), &query), S_OK);
  IcfxEnumID* ids = nullptr;
  ASSERT_EQ(storage->EnumObjects(query, &ids), S_OK);
  query->Release();
  size_t found = 0;
  cfxID id{};
  uint32_t fetched = 0;
  while (ids->Next(1, &id, &fetched) == S_OK && fetched == 1) found += SameGuid(id, kWidget) ? 0 : 1;
  ids->Release();
  EXPECT_EQ(found, made.widgets.size());
}


// Ends the process at the n-th write or sync of any file.
class KillAtFileOp final : public COrbFileIOObserver {
 public:
  explicit KillAtFileOp(long n) : left(n) { OrbSetFileIOObserver(this); }
  int32_t before(OrbFileOp, const char*, uint32_t, uint32_t) override {
    if (--left == 0) ::kill(::getpid(), SIGKILL);
    return 0;
  }

 private:
  long left;
};

// The process's resident kilobytes: "VmRSS" now or "VmHWM", the peak since the last
// ResetPeak.
long ResidentKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The downgrading open and the session after it at `cacheSize`.
void Downgrade(int count, uint32_t cacheSize) {
  const Configuration made = MakeConfiguration(count);
  ASSERT_FALSE(testing::Test::HasFailure());
  OpenRegistrar registrar(1, cacheSize);
  Register(registrar, 1);
  // What the downgrading open holds beyond what the process held before it, for a
  // look at how it grows with the configuration.
  const long before = ResidentKiB("VmRSS:");
  ResetPeak();
  CcfxOrbStorage* storage = OpenDefault(registrar);
  std::printf("downgrade of %d objects at a %u KiB cache: peak resident %ld KiB, %ld KiB before the open\n", count,
              cacheSize / 1024, ResidentKiB("VmHWM:"), before);
  std::fflush(stdout);
  ASSERT_NE(storage, nullptr);
  ExpectDowngraded(storage, made);
  ExpectDowngradeInfo(storage, kTestDictionary, 2, 1);
  storage->Release();
  // A later session, with nothing of the downgrade in memory, reads the same.
  storage = OpenDefault(registrar);
  ASSERT_NE(storage, nullptr);
  ExpectDowngraded(storage, made);
  storage->Release();
}

void KilledDuringTheDowngrade(int count) {
  const Configuration made = MakeConfiguration(count);
  ASSERT_FALSE(testing::Test::HasFailure());
  const Files saved = SaveFiles();
  // A kill point, and the point after which it counts (a commit's points are
  // reached at every commit: of the removal's batches, the write-back's, the
  // references').
  struct Case {
    const char* point;
    const char* after;
  } cases[] = {
      {"CcfxOrbStorage::PerformDataDowngrade_ObjectsRead", ""},
      {"PostTransactionCommit", "CcfxOrbStorage::PerformDataDowngrade_ObjectsRead"},
      {"CcfxOrbStorage::PerformDataDowngrade_RemovalCommitted", ""},
      {"CcfxOrbStorage::PerformDataDowngrade_Unloaded", ""},
      {"CcfxOrbStorage::PerformDataDowngrade_ObjectWritten", ""},
      {"PartialDBWrite", "CcfxOrbStorage::PerformDataDowngrade_ObjectWritten"},
      {"CcfxOrbStorage::PerformDataDowngrade_ObjectsWritten", ""},
      {"PreDBFlush", "CcfxOrbStorage::PerformDataDowngrade_ObjectsWritten"},
      {"CcfxOrbStorage::PerformDataDowngrade_WrittenBack", ""},
  };
  const char* seedText = std::getenv("CFX_LARGE_DOWNGRADE_SEED");
  const uint32_t seed =
      seedText != nullptr ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10)) : std::random_device{}();
  std::printf("large downgrade kills: seed %u (CFX_LARGE_DOWNGRADE_SEED=%u repeats it)\n", seed, seed);
  std::fflush(stdout);
  std::mt19937 rng(seed);
  // How many writes and syncs a whole downgrading open makes, for the random moments.
  long ops = 0;
  {
    struct Count final : COrbFileIOObserver {
      long& n;
      explicit Count(long& n) : n(n) { OrbSetFileIOObserver(this); }
      ~Count() override { OrbSetFileIOObserver(nullptr); }
      int32_t before(OrbFileOp, const char*, uint32_t, uint32_t) override {
        ++n;
        return 0;
      }
    } counting(ops);
    OpenRegistrar registrar(1, kCacheSize);
    Register(registrar, 1);
    CcfxOrbStorage* storage = OpenDefault(registrar);
    ASSERT_NE(storage, nullptr);
    storage->Release();
  }
  struct Kill {
    std::string point, after;
    long op;
  };
  std::vector<Kill> kills;
  for (const Case& c : cases) kills.push_back({c.point, c.after, 0});
  for (int i = 0, moments = LongTests() ? 12 : 3; i < moments; ++i)
    kills.push_back({"", "", 1 + static_cast<long>(rng() % static_cast<uint32_t>(ops))});

  OpenRegistrar registrar(1, kCacheSize);
  Register(registrar, 1);
  for (const Kill& kill : kills) {
    SCOPED_TRACE(kill.point + " after " + kill.after + " at op " + std::to_string(kill.op));
    RestoreFiles(saved);
    KillOpenChild("LargeDowngradeChild.Run", "CFX_LARGE_DOWNGRADE_CHILD", kill.point, kill.after, kill.op);
    CcfxOrbStorage* storage = OpenAfterCrash(registrar);
    ASSERT_NE(storage, nullptr);
    ExpectDowngraded(storage, made);
    storage->Release();
    for (const auto& [name, bytes] : Snapshot()) EXPECT_FALSE(name.ends_with(".mrk")) << name;
    if (testing::Test::HasFailure()) return;
  }
}

// The open lists the registered dictionaries only for an installation: the child
// gets one of its own. "open" is a grandchild inside it: one open with version 1,
// stopped on the way.
TEST(LargeDowngradeChild, Run) {
  const std::string part = std::getenv("CFX_LARGE_DOWNGRADE_CHILD") != nullptr ? std::getenv("CFX_LARGE_DOWNGRADE_CHILD") : "";
  if (part.empty()) GTEST_SKIP() << "runs only as the large downgrade tests' child";
  if (part == "open") {
    const long op = std::atol(std::getenv("CFX_KILL_AT_OP"));
    static KillAtFileOp killer(op > 0 ? op : -1);
    OpenRegistrar registrar(1, kCacheSize);
    Register(registrar, 1);
    HRESULT hr = E_FAIL;
    OpenStorage(registrar, hr);
    std::_Exit(1);  // the point was never reached
  }
  if (!EnterTestInstallation()) std::_Exit(kChildNoNamespace);
  if (part == "downgrade") Downgrade(LongTests() ? 100000 : 20000, kCacheSize);
  // A cache far below the default, too small for the engine's own removals: the
  // downgrade still finishes.
  if (part == "small cache") Downgrade(2000, 32 * 1024);
  if (part == "kills") KilledDuringTheDowngrade(LongTests() ? 20000 : 2000);
  std::_Exit(testing::Test::HasFailure() ? kChildFailed : kChildDone);
}

TEST(LargeDowngrade, EveryValueAndReferenceOfALongChainComesThrough) {
  RunInstallationChild("LargeDowngradeChild.Run", "CFX_LARGE_DOWNGRADE_CHILD", "downgrade");
}

TEST(LargeDowngrade, ASmallCacheStillDowngradesEverything) {
  RunInstallationChild("LargeDowngradeChild.Run", "CFX_LARGE_DOWNGRADE_CHILD", "small cache");
}

TEST(LargeDowngrade, KilledAtEachStepOrAnyMomentTheNextOpensGiveTheWholeDowngrade) {
  RunInstallationChild("LargeDowngradeChild.Run", "CFX_LARGE_DOWNGRADE_CHILD", "kills");
}

}  // namespace
}  // namespace cfxtest
