// A random run over real opens of the default storage, compared with a plain model
// of what was committed and what is being changed: objects created, their values
// set, their reference arrays set, removed, purged; commits, reverts, change lists
// that apply and lists that fail part-way (an unknown object, or a reference to an
// object whose removal is pending), reads of classes by GUID and by class ID, and
// reopens. After every step the file agrees with the model through every lookup,
// the ID cache names only the objects' own IDs, each cached class stands for the
// one class object of its class; after every reopen the class-map cache is trusted
// (its digest follows every entry, nothing is set aside).
//
// CFX_OPEN_MODEL_SEED repeats a run; CFX_OPEN_MODEL_STEPS (or CFX_LONG_TESTS=1, 5,000
// steps) makes it longer than the 300 steps CI runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/CcfxValue.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/objects/CcfxOrbClass.h"
#include "tests/source/Servers/In/Orb/storage/OpenFixture.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace cfxtest {
namespace {

namespace fs = std::filesystem;

// Core classes whose objects the run makes, and the classes it reads.
constexpr int32_t kObjectClasses[] = {kDeviceID, kPCIBusID};
constexpr int32_t kReadClasses[] = {kDeviceID, kPCIBusID, kDisplayedID, 36, 30};
constexpr uint32_t kMaxObjects = 40;

enum class State { kLive, kPending };

struct Entry {
  int32_t classID = 0;
  int32_t id = 0;
  uint32_t group = 1;
  std::vector<GUID> dependencies;
  State state = State::kLive;
};
using View = std::map<GUID, Entry, CfxGuidLess>;

uint32_t Seed() {
  const char* text = std::getenv("CFX_OPEN_MODEL_SEED");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : std::random_device{}();
}

int Steps() {
  if (const char* text = std::getenv("CFX_OPEN_MODEL_STEPS")) return std::atoi(text);
  const char* longTests = std::getenv("CFX_LONG_TESTS");
  return longTests != nullptr && longTests[0] == '1' ? 5000 : 300;
}

bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

GUID IdOf(IcfxObject* object) {
  GUID id{};
  object->GetID(&id);
  return id;
}

// The list as a client sends it: records by GUID only.
CcfxChangeList* Detached(CcfxChangeList* list) {
  CcfxOutputStream out;
  EXPECT_EQ(list->Save(&out), S_OK);
  CcfxInputStream in(out.Size(), out.Data());
  auto* copy = new CcfxChangeList(8, kCfxNilID, L"test");
  copy->AddRef();
  EXPECT_EQ(copy->Load(&in), S_OK);
  return copy;
}

class OpenModel {
 public:
  explicit OpenModel(uint32_t seed) : rng(seed) {
    MakeDatabase(0);
    Open();
  }
  ~OpenModel() {
    if (storage != nullptr) storage->Release();
  }

  void Step() {
    const uint32_t roll = rng() % 100;
    if (roll < 16)
      Create();
    else if (roll < 28)
      SetGroup();
    else if (roll < 34)
      SetDependencies();
    else if (roll < 44)
      Remove();
    else if (roll < 50)
      Commit();
    else if (roll < 55)
      Purge();
    else if (roll < 60)
      Revert();
    else if (roll < 68)
      Apply(true);
    else if (roll < 76)
      Apply(false);
    else if (roll < 88)
      ReadClass();
    else
      Reopen();
    ExpectAgreement();
  }

 private:
  GUID ClassGuid(int32_t classID) {
    CcfxOrbClassMap::ClassData* data = nullptr;
    EXPECT_EQ(storage->GetClassMap().FindClassData(classID, false, &data), S_OK);
    return data != nullptr ? data->classGuid : GUID{};
  }

  // A GUID of the working view in the state, or none.
  const GUID* Pick(State state) {
    std::vector<const GUID*> matching;
    for (const auto& [guid, entry] : working)
      if (entry.state == state) matching.push_back(&guid);
    return matching.empty() ? nullptr : matching[rng() % matching.size()];
  }

  IcfxObject* Get(const GUID& guid) {
    IcfxObject* object = nullptr;
    EXPECT_EQ(storage->GetObject(guid, &object), S_OK);
    return object;
  }

  void Open() {
    storage = OpenDefault(registrar);
    ASSERT_NE(storage, nullptr);
    int quarantined = 0;
    for (const auto& entry : fs::directory_iterator(DataDirectory()))
      quarantined += entry.path().extension() == ".bad" ? 1 : 0;
    EXPECT_EQ(quarantined, 0) << "the class-map cache was set aside";
  }

  void Create() {
    if (working.size() >= kMaxObjects) return;
    const int32_t classID = kObjectClasses[rng() % 2];
    IcfxObject* object = nullptr;
    ASSERT_EQ(storage->CreateInstance(ClassGuid(classID), 1, &object), S_OK);
    Entry entry;
    entry.classID = classID;
    static_cast<IcfxObjectWithOrbID*>(object)->GetOrbID(&entry.id);
    working[IdOf(object)] = entry;
    object->Release();
  }

  void SetGroup() {
    const GUID* guid = Pick(State::kLive);
    if (guid == nullptr) return;
    const uint32_t group = rng() % 1000;
    IcfxObject* object = Get(*guid);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->SetU32(kGroupTag, group), S_OK);
    object->Release();
    working[*guid].group = group;
  }

  void SetDependencies() {
    const GUID* guid = Pick(State::kLive);
    if (guid == nullptr) return;
    std::vector<GUID> targets;
    std::vector<IcfxObject*> objects;
    for (int i = 0, count = 1 + static_cast<int>(rng() % 3); i < count; ++i) {
      const GUID* target = Pick(State::kLive);
      if (target == nullptr || std::find_if(targets.begin(), targets.end(),
                                            [&](const GUID& known) { return Same(known, *target); }) != targets.end())
        continue;
      targets.push_back(*target);
      objects.push_back(Get(*target));
    }
    IcfxObject* object = Get(*guid);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->SetReferenceArray(kDependenciesTag, static_cast<uint32_t>(objects.size()), objects.data()), S_OK);
    object->Release();
    for (IcfxObject* target : objects) target->Release();
    working[*guid].dependencies = targets;
  }

  void Remove() {
    const GUID* guid = Pick(State::kLive);
    if (guid == nullptr) return;
    // S_FALSE: the removal cancelled the object's add in the pending list.
    const HRESULT hr = storage->RemoveObject(*guid, nullptr);
    EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
    working[*guid].state = State::kPending;
  }

  void Commit() {
    ASSERT_EQ(storage->Commit(8, nullptr), S_OK);
    committed = working;
  }

  // The purge removes every pending record and commits everything else with it.
  void Purge() {
    ASSERT_EQ(storage->PurgeRemovedObjects(), S_OK);
    std::erase_if(working, [](const auto& entry) { return entry.second.state == State::kPending; });
    committed = working;
  }

  void Revert() {
    ASSERT_EQ(storage->Revert(), S_OK);
    working = committed;
  }

  // A list of new groups and removals, as a client sends it; one that is to fail
  // ends with a change the storage refuses, after the others applied.
  void Apply(bool succeed) {
    auto* list = new CcfxChangeList(8, kCfxNilID, L"test");
    list->AddRef();
    View applied = working;
    for (int i = 0, count = 1 + static_cast<int>(rng() % 3); i < count; ++i) {
      const GUID* guid = Pick(State::kLive);
      if (guid == nullptr) break;
      Entry& entry = applied[*guid];
      if (entry.state != State::kLive) continue;
      if (rng() % 3 == 0) {
        ASSERT_EQ(list->AppendRemoveObjectID(*guid, ClassGuid(entry.classID)), S_OK);
        entry.state = State::kPending;
      } else {
        entry.group = rng() % 1000;
        const CcfxValue value(entry.group);
        IcfxObject* object = Get(*guid);
        ASSERT_NE(object, nullptr);
        ASSERT_EQ(list->AppendModifyObject(object, kGroupTag, nullptr, &value, 0), S_OK);
        object->Release();
      }
    }
    if (!succeed) {
      const GUID* pending = Pick(State::kPending);
      const GUID* holder = Pick(State::kLive);
      if (pending != nullptr && holder != nullptr && rng() % 2 == 0) {
        // Cached or not, a pending removal is no target for a reference.
        if (rng() % 2 == 0) StorageTestAccess::ForgetIdCaches(*storage);
        cfxReference reference{};
        reference.id = *pending;
        const CcfxValue value(1, static_cast<cfxReference*>(std::memcpy(cfxAlloc(sizeof reference), &reference,
                                                                         sizeof reference)));
        IcfxObject* object = Get(*holder);
        ASSERT_NE(object, nullptr);
        ASSERT_EQ(list->AppendModifyObject(object, kDependenciesTag, nullptr, &value, 0), S_OK);
        object->Release();
      } else {
        GUID unknown{};
        ASSERT_EQ(cfxCreateGuid(&unknown), S_OK);
        ASSERT_EQ(list->AppendRemoveObjectID(unknown, ClassGuid(kDeviceID)), S_OK);
      }
    }
    if (list->HasChanges() != S_OK) {
      list->Release();
      return;
    }
    CcfxChangeList* sent = Detached(list);
    list->Release();
    const HRESULT hr = storage->CommitChanges(sent, nullptr);
    sent->Release();
    if (succeed) {
      EXPECT_EQ(hr, S_OK);
      working = applied;
      committed = working;
    } else {
      EXPECT_EQ(hr, CFX_E_NOOBJECT);
      // Rolled back to the last commit, as Revert does.
      working = committed;
    }
  }

  void ReadClass() {
    const int32_t classID = kReadClasses[rng() % std::size(kReadClasses)];
    IcfxClass* first = nullptr;
    IcfxClass* second = nullptr;
    if (rng() % 2 == 0) {
      ASSERT_EQ(storage->GetClass(ClassGuid(classID), &first), S_OK);
      ASSERT_EQ(storage->GetClass(ClassGuid(classID), &second), S_OK);
      EXPECT_EQ(first, second) << "one wrapper per class";
    } else {
      ASSERT_EQ(storage->GetClassByID(classID, &first), S_OK);
      ASSERT_EQ(storage->GetClass(ClassGuid(classID), &second), S_OK);
      EXPECT_EQ(static_cast<CcfxOrbClass*>(first)->GetRecord(), static_cast<CcfxOrbClass*>(second)->GetRecord())
          << "one class object per class";
    }
    first->Release();
    second->Release();
  }

  // The process ends without a commit; removals whose marks reached the file were
  // never purged, so the open makes their objects live again.
  void Reopen() {
    storage->Release();
    storage = nullptr;
    for (auto& [guid, entry] : committed) entry.state = State::kLive;
    working = committed;
    Open();
  }

  void ExpectAgreement() {
    COrbDatabaseBase* db = storage->GetDatabase();
    for (const auto& [guid, entry] : working) {
      const bool live = entry.state == State::kLive;
      IcfxObject* object = nullptr;
      EXPECT_EQ(storage->GetObject(guid, &object), live ? S_OK : CFX_E_NOOBJECT);
      if (object != nullptr) {
        uint32_t group = 0;
        EXPECT_EQ(object->GetU32(kGroupTag, &group), S_OK);
        EXPECT_EQ(group, entry.group);
        // Targets removed (pending or purged) are skipped by the read.
        std::vector<GUID> expected;
        for (const GUID& target : entry.dependencies) {
          const auto found = working.find(target);
          if (found != working.end() && found->second.state == State::kLive) expected.push_back(target);
        }
        const CcfxValue read(object, kDependenciesTag, cfxReferenceArrayType);
        std::vector<GUID> found;
        for (uint32_t i = 0; i < read.payload.referenceArray.count && read.payload.referenceArray.items != nullptr; ++i)
          found.push_back(read.payload.referenceArray.items[i].id);
        EXPECT_EQ(found.size(), expected.size());
        for (size_t i = 0; i < found.size() && i < expected.size(); ++i) EXPECT_TRUE(Same(found[i], expected[i]));
        object->Release();
      }
      object = nullptr;
      EXPECT_EQ(storage->GetObjectNoTemporaryChecking(guid, &object), S_OK);
      if (object != nullptr) object->Release();
      EXPECT_EQ(storage->GetObjectByID(entry.id, &object), live ? S_OK : CFX_E_NOOBJECT);
      if (object != nullptr) object->Release();
    }
    for (const GUID& guid : seen) {
      IcfxObject* object = nullptr;
      if (working.count(guid) == 0) {
        EXPECT_EQ(storage->GetObjectNoTemporaryChecking(guid, &object), CFX_E_NOOBJECT);
      }
      if (object != nullptr) object->Release();
    }
    for (const auto& [guid, entry] : working) seen.insert(guid);
    // The ID cache names each object by its own ID.
    for (const auto& [guid, id] : StorageTestAccess::GuidCache(*storage)) {
      const auto found = working.find(guid);
      if (found != working.end()) {
        EXPECT_EQ(id, found->second.id);
      }
    }
    // Each cached class stands for the class object of its class, and there is one.
    for (const auto& [classGuid, orbClass] : StorageTestAccess::ClassCache(*storage)) {
      const COrbPersistBase* record = orbClass->GetRecord();
      const int32_t classID = record->getClassID();
      EXPECT_TRUE(Same(CcfxOrbStorage::ReadIdentifier(const_cast<COrbPersistBase*>(record)), classGuid));
      EXPECT_NE(record->getFlags() & CcfxOrbStorage::kClassObjectFlag, 0);
      int32_t objects = 0;
      for (const auto& [guid, entry] : working) objects += entry.classID == classID ? 1 : 0;
      EXPECT_EQ(db->getObjectCount(classID, false), objects + 1) << "class " << classID;
    }
  }

  std::mt19937 rng;
  OpenRegistrar registrar{1};
  CcfxOrbStorage* storage = nullptr;
  View committed, working;
  // Every object the run made, to look for those that are gone.
  std::set<GUID, CfxGuidLess> seen;
};

TEST(OpenModel, CachesDigestsAndFileAgreeWithAPlainModel) {
  const uint32_t seed = Seed();
  const int steps = Steps();
  std::printf("open model: seed %u, %d steps (CFX_OPEN_MODEL_SEED=%u repeats it)\n", seed, steps, seed);
  OpenModel model(seed);
  for (int step = 0; step < steps && !testing::Test::HasFailure(); ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    model.Step();
  }
}

}  // namespace
}  // namespace cfxtest
