// Lookups by GUID against a plain model through creates (through the storage and
// behind its back), GUID changes, removals, commits, reverts and reopens, with the
// ID caches emptied now and then so that lookups go to the file. The seed is
// printed; CFX_GUID_SEED repeats a run, CFX_LONG_TESTS=1 makes it long.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <vector>

#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace cfxtest {
namespace {

struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};
using Model = std::map<GUID, bool, GuidLess>;  // GUID -> found by a lookup

uint32_t LookupSeed() {
  if (const char* text = std::getenv("CFX_GUID_SEED")) return uint32_t(std::strtoul(text, nullptr, 10));
  return std::random_device{}();
}

int LookupSteps() {
  const char* flag = std::getenv("CFX_LONG_TESTS");
  return flag != nullptr && flag[0] == '1' ? 20000 : 300;
}

GUID RandomGuid(std::mt19937& rng) {
  GUID guid{};
  for (size_t i = 0; i < sizeof guid; i += 4) {
    const uint32_t word = rng();
    std::memcpy(reinterpret_cast<unsigned char*>(&guid) + i, &word, 4);
  }
  return guid;
}

class StorageGuidLookupTest : public StorageTest {
 protected:
  // The storage's answer for the GUID, checked to be the object asked for.
  bool Found(const GUID& guid) {
    IcfxObject* object = nullptr;
    const HRESULT hr = storage->GetObject(guid, &object);
    if (hr != S_OK) {
      EXPECT_EQ(hr, CFX_E_NOOBJECT);
      return false;
    }
    GUID id{};
    object->GetID(&id);
    EXPECT_EQ(std::memcmp(&id, &guid, sizeof id), 0) << "a lookup found another object";
    object->Release();
    return true;
  }

  // A GUID the model holds as found, picked at random; false when there is none.
  static bool PickLive(const Model& model, std::mt19937& rng, GUID* out) {
    std::vector<GUID> live;
    for (const auto& [guid, found] : model)
      if (found) live.push_back(guid);
    if (live.empty()) return false;
    *out = live[rng() % live.size()];
    return true;
  }
};

TEST_F(StorageGuidLookupTest, LookupsByGuidAgreeWithAPlainModel) {
  const uint32_t seed = LookupSeed();
  std::cout << "CFX_GUID_SEED=" << seed << "\n";
  std::mt19937 rng(seed);
  Commit();  // a file to reopen from the start
  Model current, committed;
  const int steps = LookupSteps();
  for (int step = 0; step < steps; ++step) {
    const uint32_t action = rng() % 100;
    GUID guid{};
    if (action < 25) {
      IcfxObject* object = nullptr;
      ASSERT_EQ(storage->CreateInstance(CoreClassGuid(kDeviceID), 1, &object), S_OK);
      object->GetID(&guid);
      object->Release();
      current[guid] = true;
    } else if (action < 30) {
      AddRecord(kDeviceID, &guid);
      current[guid] = true;
    } else if (action < 37) {
      if (!PickLive(current, rng, &guid)) continue;
      IcfxObject* object = nullptr;
      ASSERT_EQ(storage->GetObject(guid, &object), S_OK);
      // The object model may refuse to change an object's identity; then nothing changes.
      const GUID next = RandomGuid(rng);
      const bool changed = object->SetGuid(CcfxOrbStorage::kIdentifierTag, next) == S_OK;
      object->Release();
      if (changed) {
        current[guid] = false;
        current[next] = true;
      }
    } else if (action < 47) {
      if (!PickLive(current, rng, &guid)) continue;
      IcfxObject* object = nullptr;
      ASSERT_EQ(storage->GetObject(guid, &object), S_OK);
      // S_FALSE when the list also holds the object's add; a removal the list
      // cannot record is not made.
      const bool removed = SUCCEEDED(static_cast<IcfxFastStorage*>(storage)->RemoveObject(object));
      object->Release();
      if (removed) current[guid] = false;
    } else if (action < 53) {
      // The configuration's commit: hand the list over, then purge the removals.
      IcfxChangeList* taken = nullptr;
      ASSERT_EQ(storage->CommitChanges(nullptr, &taken), S_OK);
      taken->Release();
      ASSERT_EQ(storage->PurgeRemovedObjects(), S_OK);
      committed = current;
    } else if (action < 57) {
      ASSERT_EQ(storage->Revert(), S_OK);
      current = committed;
    } else if (action < 59) {
      Reopen();
      current = committed;
    } else if (action < 67) {
      StorageTestAccess::ForgetIdCaches(*storage);
    } else {
      // Known GUIDs, live or not, and now and then one that never existed.
      if (current.empty() || rng() % 8 == 0) {
        guid = RandomGuid(rng);
        current.emplace(guid, false);
      } else {
        auto at = current.begin();
        std::advance(at, rng() % current.size());
        guid = at->first;
      }
      ASSERT_EQ(Found(guid), current[guid]) << "step " << step << ", seed " << seed;
    }
  }
  StorageTestAccess::ForgetIdCaches(*storage);
  for (const auto& [guid, found] : current) EXPECT_EQ(Found(guid), found) << "seed " << seed;
  Reopen();
  for (const auto& [guid, found] : committed) EXPECT_EQ(Found(guid), found) << "after reopening, seed " << seed;
}

}  // namespace
}  // namespace cfxtest
