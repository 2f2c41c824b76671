// Stored objects and blobs read on eight threads while another writes, reverts and
// commits under them: a revert replaces the records the objects stand for, and no
// reader may see a freed record or a wrong ID. Taken lists released on threads of
// their own while the storage writes and goes. Run under AddressSanitizer (host
// build) and ThreadSanitizer (scripts/tsan). CFX_LONG_TESTS=1 runs longer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "tests/source/Servers/In/Orb/objects/ObjectModelFixture.h"

namespace cfxtest {
namespace {

constexpr int kReaders = 8;
constexpr int kObjects = 8;

// Runs each body on a thread of its own and waits for all of them, at most ten
// minutes.
void RunTogether(const std::vector<std::function<void()>>& bodies) {
  std::mutex mutex;
  std::condition_variable ended;
  size_t running = bodies.size();
  std::vector<std::thread> threads;
  for (const std::function<void()>& body : bodies) {
    threads.emplace_back([&, body] {
      body();
      std::lock_guard<std::mutex> hold(mutex);
      --running;
      ended.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> hold(mutex);
    if (!ended.wait_for(hold, std::chrono::minutes(10), [&] { return running == 0; })) {
      std::fprintf(stderr, "threads still running after 10 minutes\n");
      std::abort();
    }
  }
  for (std::thread& thread : threads) thread.join();
}

TEST_F(ObjectModelTest, EightReadersWhileAnotherThreadRevertsAndCommits) {
  const bool longRun = std::getenv("CFX_LONG_TESTS") != nullptr;
  const int rounds = longRun ? 2000 : 60;
  std::vector<CcfxOrbObject*> objects;
  std::vector<int32_t> ids;
  std::vector<GUID> guids;
  for (int i = 0; i < kObjects; ++i) {
    CcfxOrbObject* object = NewObject(kDataID);
    int32_t values[] = {i, i + 1};
    ASSERT_EQ(object->SetI32Array(kCurrentValueTag, 2, values), S_OK);
    ASSERT_EQ(object->SetString(kDisplayNameTag, L"reader"), S_OK);
    objects.push_back(object);
    ids.push_back(object->GetRecord()->getID());
    GUID guid{};
    ASSERT_EQ(object->GetID(&guid), S_OK);
    guids.push_back(guid);
  }
  ASSERT_EQ(storage->Commit(0, nullptr), S_OK);
  std::vector<IcfxBlob*> blobs;
  for (CcfxOrbObject* object : objects) {
    IcfxBlob* blob = nullptr;
    ASSERT_EQ(object->GetBlob(kCurrentValueTag, &blob), S_OK);
    blobs.push_back(blob);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::function<void()>> bodies;
  for (int r = 0; r < kReaders; ++r) {
    bodies.emplace_back([&, r] {
      for (int n = 0; !stop.load(std::memory_order_acquire); ++n) {
        const int i = (n + r) % kObjects;
        // IDs are read without the lock, so most often: a revert replaces records
        // between any two reads.
        int32_t id = 0;
        for (int k = 0; k < 64; ++k)
          if (objects[(i + k) % kObjects]->GetOrbID(&id) != S_OK || id != ids[(i + k) % kObjects]) ++failures;
        uint32_t group = 0;
        if (objects[i]->GetU32(kGroupTag, &group) != S_OK) ++failures;
        wchar_t* name = nullptr;
        if (objects[i]->GetString(kDisplayNameTag, &name) != S_OK) ++failures;
        cfxFree(name);
        unsigned char bytes[8] = {};
        uint32_t size = 0;
        if (FAILED(blobs[i]->GetBytes(sizeof bytes, bytes, &size))) ++failures;
        // An object of its own, made and released on this thread.
        IcfxObject* found = nullptr;
        if (storage->GetObject(guids[i], &found) != S_OK) {
          ++failures;
        } else {
          IcfxObjectWithOrbID* own = nullptr;
          if (found->QueryInterface(IID_IcfxObjectWithOrbID, reinterpret_cast<void**>(&own)) != S_OK ||
              own->GetOrbID(&id) != S_OK || id != ids[i])
            ++failures;
          if (own != nullptr) own->Release();
          found->Release();
        }
      }
    });
  }
  bodies.emplace_back([&] {
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < kObjects; ++i) {
        if (objects[i]->SetU32(kGroupTag, uint32_t(round)) != S_OK) ++failures;
        unsigned char bytes[] = {uint8_t(round), uint8_t(i)};
        if (blobs[i]->SetBytes(sizeof bytes, bytes) != S_OK) ++failures;
      }
      // Mostly reverts, which replace the records under the readers.
      const HRESULT hr = round % 4 == 3 ? storage->Commit(0, nullptr) : storage->Revert();
      if (hr != S_OK) ++failures;
    }
    stop.store(true, std::memory_order_release);
  });
  RunTogether(bodies);
  EXPECT_EQ(failures.load(), 0);
  for (IcfxBlob* blob : blobs) blob->Release();
  for (CcfxOrbObject* object : objects) object->Release();
}

// Taken lists give the blocks of their large values back to the storage's reserve on
// the threads that release them, while another thread sets large arrays from it; the
// storage's last release, on a thread of its own, frees what is kept while a list it
// made (empty, holding no object) goes on another.
TEST_F(ObjectModelTest, TakenListsGiveBlocksBackOnTheirThreadsAndTheStorageGoesOnAnother) {
  const int rounds = std::getenv("CFX_LONG_TESTS") != nullptr ? 200 : 6;
  constexpr uint32_t kCount = 100000;
  std::vector<int32_t> items(kCount, 7);
  std::vector<int32_t> others(kCount, 8);
  CcfxOrbObject* objects[] = {NewObject(kDataID), NewObject(kDataID)};
  ASSERT_EQ(storage->Commit(0, nullptr), S_OK);
  std::atomic<int> failures{0};
  for (int round = 0; round < rounds; ++round) {
    IcfxChangeList* taken[2] = {};
    for (IcfxChangeList*& list : taken) {
      for (CcfxOrbObject* object : objects) {
        items[0] = round;
        ASSERT_EQ(object->SetI32Array(kCurrentValueTag, kCount, items.data()), S_OK);
      }
      ASSERT_EQ(storage->CommitChanges(nullptr, &list), S_OK);
    }
    RunTogether({[&] { taken[0]->Release(); },
                 [&] { taken[1]->Release(); },
                 [&] {
                   for (CcfxOrbObject* object : objects)
                     if (object->SetI32Array(kCurrentValueTag, kCount, others.data()) != S_OK) ++failures;
                 }});
    for (CcfxOrbObject* object : objects) {
      int32_t first = 0;
      uint32_t count = 0;
      if (object->GetI32Array(kCurrentValueTag, 1, &first, &count) != S_OK || first != 8) ++failures;
    }
  }
  DropPending();
  for (CcfxOrbObject* object : objects) object->Release();
  IcfxChangeList* empty = nullptr;
  ASSERT_EQ(storage->CommitChanges(nullptr, &empty), S_OK);
  CcfxOrbStorage* going = storage;
  storage = nullptr;
  RunTogether({[&] { going->Release(); }, [&] { empty->Release(); }});
  database.clear();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace cfxtest
