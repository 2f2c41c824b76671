// A downgrade of another component's dictionary through two real opens, in a child
// with its own installation: the database is opened with the dictionary at version
// 2 (which fills the Last folder), objects are added, and it is opened again with
// version 1 registered. Then a process killed at each step of that downgrade: the
// next open gives the whole downgrade, never a mix, and loses nothing.
//
// The scene under version 2: widgets W1 (Size 11, Label 21, Extra 31, Group 5,
// Peer -> W2, Gadget -> G, Dependencies [G, W2]) and W2 (Size 12, Label 22, Group 8,
// Peer -> W1, Dependencies [W1]); gadget G (a class version 1 lacks); and a core
// device D (Group 7, Bus -> W1, Dependencies [W2, G]), which is not rewritten but
// refers to objects that are.
#include <gtest/gtest.h>


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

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

struct Scene {
  GUID w1{}, w2{}, g{}, d{};

  std::string Name(const GUID& id) const {
    if (SameGuid(id, kCfxNilID)) return "nil";
    for (const auto& [name, known] : {std::pair{"W1", w1}, {"W2", w2}, {"G", g}, {"D", d}})
      if (SameGuid(id, known)) return name;
    return "?";
  }

  // One line per object with every attribute the scene set; a read that does not
  // answer S_OK shows its result.
  std::map<std::string, std::string> Read(CcfxOrbStorage* storage) const {
    std::map<std::string, std::string> lines;
    for (const auto& [name, id] : {std::pair{"W1", w1}, {"W2", w2}, {"G", g}, {"D", d}}) {
      IcfxObject* object = nullptr;
      if (storage->GetObject(id, &object) != S_OK || object == nullptr) {
        lines[name] = "absent";
        continue;
      }
      std::string line;
      const auto code = [](HRESULT hr) {
        char text[16];
        std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(hr));
        return std::string(text);
      };
      for (const auto& [label, tag] : {std::pair{"Size", kSizeTag}, {"Label", kLabelTag}, {"Extra", kExtraTag},
                                       {"Group", kGroupTag}}) {
        uint32_t value = 0;
        if (object->GetU32(tag, &value) == S_OK) line += std::string(label) + "=" + std::to_string(value) + " ";
      }
      wchar_t* text = nullptr;
      if (object->GetString(kLabelTextTag, &text) == S_OK)
        line += "Label=\"" + std::string(zk::qal::ANSIString(zk::qal::String(text != nullptr ? text : L"")).c_str()) +
                "\" ";
      cfxFree(text);
      for (const auto& [label, tag] : {std::pair{"Peer", kPeerTag}, {"Gadget", kGadgetTag}, {"Bus", kBusTag}}) {
        IcfxObject* target = nullptr;
        const HRESULT hr = object->GetReference(tag, &target);
        // An empty reference answers S_FALSE; a class without the attribute, CFX_E_NOATTRIBUTE.
        if (hr == S_OK || hr == S_FALSE) line += std::string(label) + "=" + Name(IdOf(target)) + " ";
        else if (hr != CFX_E_NOATTRIBUTE) line += std::string(label) + "?" + code(hr) + " ";
        if (target != nullptr) target->Release();
      }
      IcfxObject* items[8] = {};
      uint32_t count = 0;
      const HRESULT hr = object->GetReferenceArray(kDependenciesTag, 8, items, &count);
      line += "Deps=[";
      for (uint32_t k = 0; k < count && k < 8; ++k) {
        line += (k == 0 ? "" : ",") + Name(IdOf(items[k]));
        if (items[k] != nullptr) items[k]->Release();
      }
      line += "]";
      if (hr != S_OK) line += code(hr);
      object->Release();
      lines[name] = line;
    }
    return lines;
  }
};

// The objects of the class (and its subclasses) as the class index finds them, and
// those whose u32 attribute `tag` is `value` when a tag is given.
std::vector<std::string> Find(CcfxOrbStorage* storage, const Scene& scene, const GUID& classGuid, uint32_t tag = 0,
                              uint32_t value = 0) {
  std::vector<std::string> found;
  IcfxQuery* query = nullptr;
  if (storage->CreateObjectQuery(classGuid, BOOL(1), cfxQueryOperator(0), &query) != S_OK) return {"no query"};
  if (tag != 0) query->AddU32Term(tag, value);
  IcfxEnumID* ids = nullptr;
  const HRESULT hr = storage->EnumObjects(query, &ids);
  query->Release();
  if (FAILED(hr)) return {"no enumerator"};
  cfxID id{};
  uint32_t fetched = 0;
  while (ids->Next(1, &id, &fetched) == S_OK && fetched == 1) {
    IcfxObject* object = nullptr;
    if (storage->GetObject(id, &object) == S_OK && object != nullptr) {
      // Class objects are records of the class too; they carry the class's GUID.
      if (!SameGuid(id, classGuid)) found.push_back(scene.Name(id));
      object->Release();
    }
  }
  ids->Release();
  std::sort(found.begin(), found.end());
  return found;
}

const std::map<std::string, std::string> kBefore = {
    {"W1", "Size=11 Label=21 Extra=31 Group=5 Peer=W2 Gadget=G Deps=[G,W2]"},
    {"W2", "Size=12 Label=22 Extra=0 Group=8 Peer=W1 Gadget=nil Deps=[W1]"},
    {"G", "Group=6 Deps=[]"},
    {"D", "Group=7 Bus=W1 Deps=[W2,G]"},
};
// Label changed type and Extra is gone; G's class is gone, and every reference to G
// with it.
const std::map<std::string, std::string> kAfter = {
    {"W1", "Size=11 Group=5 Label=\"\" Peer=W2 Gadget=nil Deps=[W2]"},
    {"W2", "Size=12 Group=8 Label=\"\" Peer=W1 Gadget=nil Deps=[W1]"},
    {"G", "absent"},
    {"D", "Group=7 Bus=W1 Deps=[W2]"},
};

using Records = std::map<std::string, std::pair<uint32_t, uint32_t>>;
Records DictionaryRecords(uint32_t version) {
  return {{GuidText(kCfxCoreDictionaryID), {1, 1}}, {GuidText(kTestDictionary), {version, version}}};
}

// The state after the downgrade, through every way in: lookups by GUID, the class
// index, an attribute index, the dictionary records.
void ExpectDowngraded(CcfxOrbStorage* storage, const Scene& scene) {
  EXPECT_EQ(scene.Read(storage), kAfter);
  EXPECT_EQ(Find(storage, scene, kWidget), (std::vector<std::string>{"W1", "W2"})) << "each widget written once";
  EXPECT_EQ(Find(storage, scene, kWidget, kSizeTag, 12), std::vector<std::string>{"W2"});
  EXPECT_EQ(Find(storage, scene, kDevice), std::vector<std::string>{"D"});
  const FileState state = ReadState(storage);
  EXPECT_TRUE(state.lookupsAgree);
  EXPECT_EQ(state.dictionaries, DictionaryRecords(1));
}

// The file as the session under version 2 leaves it, with the scene in it.
Scene MakeScene() {
  InstallLibraries();
  MakeDatabase(0);
  Scene scene;
  OpenRegistrar registrar(1);
  Register(registrar, 2);
  CcfxOrbStorage* storage = OpenDefault(registrar);
  if (storage == nullptr) return scene;
  IcfxObject *w1 = nullptr, *w2 = nullptr, *g = nullptr, *d = nullptr;
  EXPECT_EQ(storage->CreateInstance(kWidget, 1, &w1), S_OK);
  EXPECT_EQ(storage->CreateInstance(kWidget, 1, &w2), S_OK);
  EXPECT_EQ(storage->CreateInstance(kGadget, 1, &g), S_OK);
  EXPECT_EQ(storage->CreateInstance(kDevice, 1, &d), S_OK);
  if (w1 != nullptr && w2 != nullptr && g != nullptr && d != nullptr) {
    scene = {IdOf(w1), IdOf(w2), IdOf(g), IdOf(d)};
    for (const auto& [object, tag, value] :
         {std::tuple{w1, kSizeTag, 11u}, {w1, kLabelTag, 21u}, {w1, kExtraTag, 31u}, {w1, kGroupTag, 5u},
          {w2, kSizeTag, 12u}, {w2, kLabelTag, 22u}, {w2, kGroupTag, 8u}, {g, kGroupTag, 6u}, {d, kGroupTag, 7u}})
      EXPECT_EQ(object->SetU32(tag, value), S_OK);
    EXPECT_EQ(w1->SetReference(kPeerTag, w2), S_OK);
    EXPECT_EQ(w2->SetReference(kPeerTag, w1), S_OK);
    EXPECT_EQ(w1->SetReference(kGadgetTag, g), S_OK);
    EXPECT_EQ(d->SetReference(kBusTag, w1), S_OK);
    IcfxObject* fromW1[] = {g, w2};
    IcfxObject* fromW2[] = {w1};
    IcfxObject* fromD[] = {w2, g};
    EXPECT_EQ(w1->SetReferenceArray(kDependenciesTag, 2, fromW1), S_OK);
    EXPECT_EQ(w2->SetReferenceArray(kDependenciesTag, 1, fromW2), S_OK);
    EXPECT_EQ(d->SetReferenceArray(kDependenciesTag, 2, fromD), S_OK);
    EXPECT_EQ(storage->Commit(0, nullptr), S_OK);
  }
  for (IcfxObject* object : {w1, w2, g, d})
    if (object != nullptr) object->Release();
  EXPECT_EQ(scene.Read(storage), kBefore);
  EXPECT_EQ(ReadState(storage).dictionaries, DictionaryRecords(2));
  storage->Release();
  EXPECT_TRUE(fs::exists(LastDirectory() + "libcfxtest_downgrade_v2.so")) << "the Last folder keeps version 2";
  // The open that added the dictionary made a checkpoint, perhaps of this second,
  // which would stop the downgrade's: only the downgrade's is looked at.
  fs::remove_all(DataDirectory() + "cfxCheckpoints");
  return scene;
}

void DowngradeTheSceneThroughTheOpen() {
  const Scene scene = MakeScene();
  ASSERT_FALSE(testing::Test::HasFailure());
  const std::string before = ReadFile(DatabasePath());

  OpenRegistrar registrar(1);
  Register(registrar, 1);
  CcfxOrbStorage* storage = OpenDefault(registrar);
  ASSERT_NE(storage, nullptr);
  ExpectDowngraded(storage, scene);
  ExpectDowngradeInfo(storage, kTestDictionary, 2, 1);
  storage->Release();

  std::vector<std::string> checkpoints;
  for (const auto& entry : fs::directory_iterator(DataDirectory() + "cfxCheckpoints")) {
    checkpoints.push_back(entry.path().filename().string());
    EXPECT_TRUE(ReadFile(entry.path().string() + "/config3.cfx") == before) << "the checkpoint holds the file before";
  }
  EXPECT_EQ(checkpoints.size(), 1u);

  // A later session (no downgrade, every in-memory map of the open gone) reads the
  // same.
  storage = OpenDefault(registrar);
  ASSERT_NE(storage, nullptr);
  ExpectDowngraded(storage, scene);
  storage->Release();
}

void KilledAtEachStep() {
  const Scene scene = MakeScene();
  ASSERT_FALSE(testing::Test::HasFailure());
  const Files saved = SaveFiles();
  // A kill point, and the point after which it counts (the commits' points are
  // reached at every commit: the removal's and the write-back's).
  struct Case {
    const char* point;
    const char* after;
  } cases[] = {
      {"CcfxOrbStorage::PerformDataDowngrade_ObjectsRead", ""},
      {"PreTransactionCommit", "CcfxOrbStorage::PerformDataDowngrade_ObjectsRead"},
      {"PartialDBWrite", "CcfxOrbStorage::PerformDataDowngrade_ObjectsRead"},
      {"PostTransactionCommit", "CcfxOrbStorage::PerformDataDowngrade_ObjectsRead"},
      {"PreDBSetLength", "CcfxOrbStorage::PerformDataDowngrade_ObjectsRead"},
      {"PreDBFlush", "CcfxOrbStorage::PerformDataDowngrade_ObjectsRead"},
      {"CcfxOrbStorage::PerformDataDowngrade_RemovalCommitted", ""},
      {"PartialDBWrite", "CcfxOrbStorage::PerformDataDowngrade_RemovalCommitted"},  // the purge's
      {"CcfxOrbStorage::PerformDataDowngrade_Unloaded", ""},
      {"CcfxOrbStorage::PerformDataDowngrade_ObjectWritten", ""},
      {"PreTransactionCommit", "CcfxOrbStorage::PerformDataDowngrade_Unloaded"},
      {"PartialDBWrite", "CcfxOrbStorage::PerformDataDowngrade_Unloaded"},
      {"PostTransactionCommit", "CcfxOrbStorage::PerformDataDowngrade_Unloaded"},
      {"PreDBSetLength", "CcfxOrbStorage::PerformDataDowngrade_Unloaded"},
      {"PreDBFlush", "CcfxOrbStorage::PerformDataDowngrade_Unloaded"},
      {"CcfxOrbStorage::PerformDataDowngrade_WrittenBack", ""},
      {"PreDBFlush", "CcfxOrbStorage::PerformDataDowngrade_WrittenBack"},
  };
  OpenRegistrar registrar(1);
  Register(registrar, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " after " + c.after);
    RestoreFiles(saved);
    KillOpenChild("OpenOtherDowngradeChild.Run", "CFX_OTHER_DOWNGRADE_CHILD", c.point, c.after);
    CcfxOrbStorage* storage = OpenDefault(registrar);
    ASSERT_NE(storage, nullptr);
    ExpectDowngraded(storage, scene);
    storage->Release();
    for (const auto& [name, bytes] : Snapshot()) EXPECT_FALSE(name.ends_with(".mrk")) << name;
  }
}

// The open lists the registered dictionaries only for an installation: the child
// gets one of its own, and its own "/var/local" for the registry. "open" is a
// grandchild inside that installation: one open with version 1, killed on the way.
TEST(OpenOtherDowngradeChild, Run) {
  const char* part = std::getenv("CFX_OTHER_DOWNGRADE_CHILD");
  if (part == nullptr) GTEST_SKIP() << "runs only as the downgrade tests' child";
  if (std::string(part) == "open") {
    OpenRegistrar registrar(1);
    Register(registrar, 1);
    HRESULT hr = E_FAIL;
    OpenStorage(registrar, hr);
    std::_Exit(1);  // the point was never reached
  }
  if (!EnterTestInstallation()) std::_Exit(kChildNoNamespace);
  if (std::string(part) == "scene") DowngradeTheSceneThroughTheOpen();
  if (std::string(part) == "kills") KilledAtEachStep();
  std::_Exit(testing::Test::HasFailure() ? kChildFailed : kChildDone);
}

TEST(OpenDowngrade, AnotherComponentsObjectsAreRewrittenUnderTheOlderClasses) {
  RunInstallationChild("OpenOtherDowngradeChild.Run", "CFX_OTHER_DOWNGRADE_CHILD", "scene");
}

TEST(OpenDowngrade, KilledAtEachStepTheNextOpenGivesTheWholeDowngrade) {
  RunInstallationChild("OpenOtherDowngradeChild.Run", "CFX_OTHER_DOWNGRADE_CHILD", "kills");
}

}  // namespace
}  // namespace cfxtest
