// The process-wide database lock: critical-section objects and many threads
// working on objects of one record.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "source/Servers/In/Orb/objects/CcfxOrbGlobalCriticalSection.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "tests/source/Servers/In/Orb/objects/ObjectModelFixture.h"

namespace cfxtest {
namespace {

// The new object starts with no reference of its own. The one QueryInterface adds is therefore the
// only one, and the caller's single Release returns 0 and destroys the section.
IcfxCriticalSection* NewSection() {
  auto* made = new CcfxOrbGlobalCriticalSection;
  IcfxCriticalSection* section = nullptr;
  EXPECT_EQ(made->QueryInterface(IID_IcfxCriticalSection, reinterpret_cast<void**>(&section)), S_OK);
  return section;
}

// Whether another thread can take the database mutex right now.
bool OtherThreadGetsIn() {
  bool got = false;
  // The mutex is recursive, so trying it on the calling thread would succeed even while that
  // thread holds it; only a separate thread shows whether it is free. The join comes before the
  // return, so got is already written when it is read.
  std::thread([&] {
    got = cfxOrbDatabaseMutex().tryLock();
    if (got) cfxOrbDatabaseMutex().unlock();
  }).join();
  return got;
}

TEST(DatabaseLock, SectionsShareOneMutexAndNestedLocksNeedAsManyUnlocks) {
  IcfxCriticalSection* first = NewSection();
  IcfxCriticalSection* second = NewSection();
  EXPECT_EQ(first->Lock(), S_OK);
  EXPECT_EQ(second->Lock(), S_OK);
  EXPECT_FALSE(OtherThreadGetsIn());
  EXPECT_EQ(second->Unlock(), S_OK);
  EXPECT_FALSE(OtherThreadGetsIn()) << "one level is still held";
  EXPECT_EQ(first->Unlock(), S_OK);
  EXPECT_TRUE(OtherThreadGetsIn());

  // The pointer starts as its own address, a value that is neither null nor an interface, so both
  // a cleared and a filled output would show.
  void* out = &out;
  EXPECT_EQ(first->QueryInterface(IID_IcfxObject, &out), E_NOINTERFACE);
  EXPECT_EQ(out, &out) << "an unknown interface leaves the output alone";
  EXPECT_EQ(first->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  // Destroying a section does not release what its caller holds.
  EXPECT_EQ(first->Lock(), S_OK);
  EXPECT_EQ(first->Release(), 0u);
  EXPECT_FALSE(OtherThreadGetsIn());
  // The level was taken through first, which is gone. Held levels belong to the mutex and the
  // locking thread, so second can give it back.
  EXPECT_EQ(second->Unlock(), S_OK);
  EXPECT_EQ(second->Release(), 0u);
  EXPECT_TRUE(OtherThreadGetsIn());
}

TEST_F(ObjectModelTest, ObjectOperationsWaitForAHeldSection) {
  CcfxOrbObject* object = NewObject(kDisplayedID);
  IcfxCriticalSection* section = NewSection();
  section->Lock();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    object->SetU32(kGroupTag, 5);
    done = true;
  });
  // The pause gives the writer time to reach the lock inside SetU32. The flag is atomic because
  // this thread reads it while the writer may still be running.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  section->Unlock();
  // The join has to follow the Unlock, or both threads would wait for each other for good.
  writer.join();
  EXPECT_TRUE(done.load());
  section->Release();
  object->Release();
}

TEST_F(ObjectModelTest, EightThreadsReadWriteAndReleaseObjectsOfOneRecord) {
  TOrbSwizzler<COrbPersistBase> record;
  CcfxOrbObject* shared = NewObject(kDataID, &record);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto* own = new CcfxOrbObject(storage, record);
        shared->AddRef();
        uint32_t value = 0;
        EXPECT_EQ(own->SetU32(kGroupTag, uint32_t(t * 1000 + i)), S_OK);
        // The value itself is not compared, since another thread may have written the shared
        // record after this thread's SetU32.
        EXPECT_EQ(shared->GetU32(kGroupTag, &value), S_OK);
        // Every thread writes three elements, and this thread has written before it reads, so the
        // count below is 3 whichever thread wrote last.
        int32_t items[3] = {t, i, t + i};
        EXPECT_EQ(own->SetI32Array(kCurrentValueTag, 3, items), S_OK);
        uint32_t count = 0;
        EXPECT_EQ(shared->GetI32Array(kCurrentValueTag, 0, nullptr, &count), S_OK);
        EXPECT_EQ(count, 3u);
        IcfxClass* c = nullptr;
        EXPECT_EQ(own->GetClass(&c), S_OK);
        c->Release();
        shared->Release();
        own->Release();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  shared->Release();
}

}  // namespace
}  // namespace cfxtest
