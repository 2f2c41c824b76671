// A random run of creating, removing, undoing, purging, committing and reopening,
// with every lookup compared against a plain model of which objects are live,
// pending removal or gone. Reopening empties the storage's ID caches, so lookups go
// both through the caches and around them.
//
// CFX_STORAGE_MODEL_SEED repeats a run; CFX_STORAGE_MODEL_STEPS (or CFX_LONG_TESTS=1,
// 20,000 steps) makes it longer than the 400 steps CI runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "source/Servers/In/Orb/objects/CcfxOrbClass.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace cfxtest {
namespace {

// A live object is found by every lookup in Look, a pending one only by
// GetObjectNoTemporaryChecking, and a gone one by none.
enum class State { kLive, kPending, kGone };

// Entries are never taken out of the model, so objects long gone are still looked up.
struct Entry {
  GUID guid;
  int32_t id;
  State state;
};

uint32_t Seed() {
  const char* text = std::getenv("CFX_STORAGE_MODEL_SEED");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : std::random_device{}();
}

int Steps() {
  // An explicit step count wins over the long-test flag. Text that is not a number gives 0, and
  // then no step runs.
  if (const char* text = std::getenv("CFX_STORAGE_MODEL_STEPS")) return std::atoi(text);
  const char* longTests = std::getenv("CFX_LONG_TESTS");
  return longTests != nullptr && longTests[0] == '1' ? 20000 : 400;
}

// Each operation acts on the storage first and then moves its entry in the model: live to pending
// by Remove, back by Undo, and pending to gone by Purge.
class StorageModelTest : public StorageTest {
 protected:
  void Create(std::mt19937& rng) {
    const int32_t classes[] = {kDeviceID, kPCIBusID, kDisplayedID};
    IcfxObject* object = nullptr;
    ASSERT_EQ(storage->CreateInstance(CoreClassGuid(classes[rng() % 3]), 1, &object), S_OK);
    Entry entry{};
    object->GetID(&entry.guid);
    static_cast<IcfxObjectWithOrbID*>(object)->GetOrbID(&entry.id);
    entry.state = State::kLive;
    object->Release();
    model.push_back(entry);
  }

  // The pointer leads into the model's vector and holds only until the next Create, which may move
  // the entries. With no match the result is null and no random number is drawn.
  Entry* Pick(std::mt19937& rng, State state) {
    std::vector<Entry*> matching;
    for (Entry& entry : model)
      if (entry.state == state) matching.push_back(&entry);
    return matching.empty() ? nullptr : matching[rng() % matching.size()];
  }

  void Remove(std::mt19937& rng) {
    Entry* entry = Pick(rng, State::kLive);
    if (entry == nullptr) return;
    const HRESULT hr = storage->RemoveObject(entry->guid, nullptr);
    // S_FALSE is a success too: the removal was made, but the pending list also holds the object's
    // add.
    ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
    entry->state = State::kPending;
  }

  void Undo(std::mt19937& rng) {
    Entry* entry = Pick(rng, State::kPending);
    if (entry == nullptr) return;
    IcfxObject* object = nullptr;
    // The plain GetObject does not find an object whose removal is pending, so the undo needs this
    // lookup.
    ASSERT_EQ(storage->GetObjectNoTemporaryChecking(entry->guid, &object), S_OK);
    EXPECT_EQ(storage->UndoRemoveObjectChange(object), S_OK);
    object->Release();
    entry->state = State::kLive;
  }

  void Purge() {
    ASSERT_EQ(storage->PurgeRemovedObjects(), S_OK);
    StorageTestAccess::Pending(*storage)->Clear();
    for (Entry& entry : model)
      if (entry.state == State::kPending) entry.state = State::kGone;
  }

  // A commit with removals pending would write their marks; the owner purges first.
  void CommitAndReopen() {
    // No commit is called here, yet the model keeps its live entries over the reopen, so the test
    // counts on the purge to have written them to the file.
    Purge();
    Reopen();
  }

  void Look(std::mt19937& rng) {
    Entry probe{};
    if (!model.empty() && rng() % 8 != 0) {
      probe = model[rng() % model.size()];
    } else {
      // An object that was never created. Its ID lies between 100000 and 199999, far above the
      // roughly 6,000 objects that a run of 20,000 steps creates.
      probe = {GUID{static_cast<uint32_t>(rng()), 1, 2, {3}}, static_cast<int32_t>(rng() % 100000) + 100000,
               State::kGone};
    }
    const bool live = probe.state == State::kLive;
    // For a pending entry live is false and present is true, so the three lookups below must give
    // CFX_E_NOOBJECT, S_OK and CFX_E_NOOBJECT in turn.
    const bool present = live || probe.state == State::kPending;
    IcfxObject* object = nullptr;
    EXPECT_EQ(storage->GetObject(probe.guid, &object), live ? S_OK : CFX_E_NOOBJECT);
    if (object != nullptr) {
      int32_t id = 0;
      static_cast<IcfxObjectWithOrbID*>(object)->GetOrbID(&id);
      EXPECT_EQ(id, probe.id);
      object->Release();
    }
    // The pointer was released above; without the reset, a lookup that leaves it alone would lead
    // to a second release.
    object = nullptr;
    EXPECT_EQ(storage->GetObjectNoTemporaryChecking(probe.guid, &object), present ? S_OK : CFX_E_NOOBJECT);
    if (object != nullptr) object->Release();
    object = nullptr;
    EXPECT_EQ(storage->GetObjectByID(probe.id, &object), live ? S_OK : CFX_E_NOOBJECT);
    if (object != nullptr) {
      GUID guid{};
      object->GetID(&guid);
      EXPECT_EQ(std::memcmp(&guid, &probe.guid, sizeof guid), 0);
      object->Release();
    }
  }

  std::vector<Entry> model;
};

TEST_F(StorageModelTest, LookupsAgreeWithAModelOfLiveAndRemovedObjects) {
  const uint32_t seed = Seed();
  const int steps = Steps();
  std::printf("storage model: seed %u, %d steps (CFX_STORAGE_MODEL_SEED=%u repeats it)\n", seed, steps, seed);
  std::mt19937 rng(seed);
  // Stops at the first failure, since the model and the storage may disagree from then on. A
  // failed assertion in a helper only leaves that helper.
  for (int step = 0; step < steps && !HasFailure(); ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Out of 100 rolls, about 30 create, 15 remove, 8 undo, 4 purge, 3 reopen and 40 look. A roll
    // of 56, for example, purges.
    const uint32_t roll = rng() % 100;
    if (roll < 30)
      Create(rng);
    else if (roll < 45)
      Remove(rng);
    else if (roll < 53)
      Undo(rng);
    else if (roll < 57)
      Purge();
    else if (roll < 60)
      CommitAndReopen();
    else
      Look(rng);
  }
  StorageTestAccess::Pending(*storage)->Clear();
}

}  // namespace
}  // namespace cfxtest
