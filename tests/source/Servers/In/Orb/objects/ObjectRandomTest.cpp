// Random writes and reads of array, string and blob attributes through stored
// objects, and class reference arrays over records that come and go, each
// against a plain in-memory model. The seed is printed; CFX_OBJECT_SEED repeats a
// run, CFX_LONG_TESTS=1 makes it long.
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "source/Common/cfxMemory.h"
#include "tests/source/Servers/In/Orb/objects/ObjectModelFixture.h"

namespace cfxtest {
namespace {

// The variable is read as a decimal number, and text that is no number gives seed 0. Without the
// variable, each call draws a new seed, so each test calls this once and prints the result.
uint32_t Seed() {
  if (const char* text = std::getenv("CFX_OBJECT_SEED")) return uint32_t(std::strtoul(text, nullptr, 10));
  return std::random_device{}();
}

// Only the first character counts, so any text starting with 1 selects the long run.
int Steps() {
  const char* flag = std::getenv("CFX_LONG_TESTS");
  return flag != nullptr && flag[0] == '1' ? 20000 : 400;
}

TEST_F(ObjectModelTest, RandomArrayAndBlobWritesMatchAPlainModel) {
  const uint32_t seed = Seed();
  std::cout << "CFX_OBJECT_SEED=" << seed << "\n";
  std::mt19937 rng(seed);
  // Two objects of the same class, so that a write to one that reached the other would show up
  // against the model.
  std::vector<CcfxOrbObject*> objects = {NewObject(kResourceExpertID), NewObject(kResourceExpertID)};
  std::vector<IcfxBlob*> blobs;
  // The blobs stay open for the whole run. Writes made through the object as i32 elements must
  // therefore be visible through a blob obtained long before.
  for (CcfxOrbObject* o : objects) {
    IcfxBlob* blob = nullptr;
    ASSERT_EQ(o->GetBlob(kPnPGuidsTag, &blob), S_OK);
    blobs.push_back(blob);
  }
  // Per object: the GUID-array blob's bytes and the string array.
  std::vector<std::vector<unsigned char>> bytes(objects.size());
  std::vector<std::vector<std::wstring>> strings(objects.size());
  for (int step = 0; step < Steps(); ++step) {
    const size_t which = rng() % objects.size();
    CcfxOrbObject* object = objects[which];
    switch (rng() % 6) {
      case 0: {  // the blob's bytes through the blob
        std::vector<unsigned char> next(rng() % 40);
        for (unsigned char& b : next) b = static_cast<unsigned char>(rng());
        ASSERT_EQ(blobs[which]->SetBytes(uint32_t(next.size()), next.empty() ? nullptr : next.data()), S_OK);
        bytes[which] = next;
        break;
      }
      case 1: {  // the same attribute as i32 elements
        // Up to 8 elements, or 32 bytes, written to the attribute that the blob case also writes.
        // The model keeps raw bytes, so either way of writing can be checked by either way of
        // reading.
        std::vector<int32_t> next(rng() % 9);
        for (int32_t& v : next) v = int32_t(rng());
        ASSERT_EQ(object->SetI32Array(kPnPGuidsTag, uint32_t(next.size()), next.empty() ? nullptr : next.data()), S_OK);
        bytes[which].assign(reinterpret_cast<unsigned char*>(next.data()),
                            reinterpret_cast<unsigned char*>(next.data() + next.size()));
        break;
      }
      case 2: {  // strings
        std::vector<std::wstring> next(rng() % 5);
        // Strings are 0 to 3 copies of one letter. Empty ones matter, because only their
        // terminator shows that they are there.
        for (std::wstring& s : next) s.assign(rng() % 4, wchar_t(L'a' + rng() % 26));
        std::vector<wchar_t*> items;
        // The pointers lead into next, which must stay unchanged until the set has returned.
        for (std::wstring& s : next) items.push_back(s.data());
        ASSERT_EQ(object->SetStringArray(kPnPNamesTag, uint32_t(items.size()), items.empty() ? nullptr : items.data()),
                  S_OK);
        strings[which] = next;
        break;
      }
      case 3: {  // read the blob with a random capacity
        const uint32_t capacity = uint32_t(rng() % 48);
        // The extra element keeps the buffer non-null at capacity 0, where only the reported size
        // is checked.
        std::vector<unsigned char> out(capacity + 1);
        uint32_t size = 0;
        const HRESULT hr = blobs[which]->GetBytes(capacity, out.data(), &size);
        const size_t n = bytes[which].size();
        if (capacity == 0) {
          EXPECT_EQ(size, n);
        } else {
          // With 39 bytes stored and a capacity of 16, the result is S_FALSE and the size 16; with
          // a capacity of 39 or more, it is S_OK and 39.
          EXPECT_EQ(hr, n > capacity ? S_FALSE : S_OK);
          ASSERT_EQ(size, std::min<size_t>(n, capacity));
          EXPECT_TRUE(std::equal(out.begin(), out.begin() + size, bytes[which].begin()));
        }
        break;
      }
      case 4: {  // read GUID and i32 elements with a random capacity
        const uint32_t capacity = uint32_t(rng() % 12);
        std::vector<int32_t> out(capacity + 1);
        uint32_t count = 0;
        ASSERT_EQ(object->GetI32Array(kPnPGuidsTag, capacity, capacity == 0 ? nullptr : out.data(), &count), S_OK);
        // Byte lengths need not be multiples of the element size, and the rest is dropped: 39
        // bytes make 9 integers or 2 GUIDs.
        const uint32_t n = uint32_t(bytes[which].size() / 4);
        EXPECT_EQ(count, capacity == 0 ? n : std::min(n, capacity));
        ASSERT_EQ(object->GetGuidArray(kPnPGuidsTag, 0, nullptr, &count), S_OK);
        EXPECT_EQ(count, bytes[which].size() / 16);
        break;
      }
      default: {  // read the strings with a random capacity
        const uint32_t capacity = uint32_t(rng() % 6);
        std::vector<wchar_t*> out(capacity + 1, nullptr);
        uint32_t count = 0;
        ASSERT_EQ(object->GetStringArray(kPnPNamesTag, capacity, capacity == 0 ? nullptr : out.data(), &count), S_OK);
        const size_t n = strings[which].size();
        if (capacity == 0) {
          EXPECT_EQ(count, n);
        } else {
          // This has to be fatal, because the loop reads as many strings as count says, and slots
          // past the filled ones are null.
          ASSERT_EQ(count, std::min<size_t>(n, capacity));
          for (uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(std::wstring(out[i]), strings[which][i]);
            cfxFree(out[i]);
          }
        }
      }
    }
    // Stops at the first mismatch, adding the step and seed needed to repeat it, instead of
    // reporting the same difference at every later step.
    if (HasFatalFailure() || HasFailure()) {
      ADD_FAILURE() << "at step " << step << ", seed " << seed;
      break;
    }
  }
  for (IcfxBlob* b : blobs) b->Release();
  for (CcfxOrbObject* o : objects) o->Release();
}

TEST_F(ObjectModelTest, RandomClassReferenceArraysMatchAPlainModel) {
  const uint32_t seed = Seed();
  std::cout << "CFX_OBJECT_SEED=" << seed << "\n";
  std::mt19937 rng(seed);
  CcfxOrbClass* displayed = ClassOf(kDisplayedID);
  std::vector<TOrbSwizzler<COrbPersistBase>> live;
  std::vector<int32_t> gone;
  for (int i = 0; i < 6; ++i) live.push_back(AddRecord(kDisplayedID));
  const int steps = Steps() / 4;
  for (int step = 0; step < steps; ++step) {
    // The last live record is kept, because the choice of ids below takes a remainder by
    // live.size() and must not divide by zero.
    if (rng() % 4 == 0 && live.size() > 1) {  // a record leaves
      const size_t at = rng() % live.size();
      // The id is noted before the record is removed. The model relies on such ids not being given
      // to records added later.
      gone.push_back(live[at]->getID());
      database->removeObject(live[at], true);
      live.erase(live.begin() + std::ptrdiff_t(at));
    } else if (rng() % 3 == 0) {
      live.push_back(AddRecord(kDisplayedID));
    }
    // Zero to six ids, where the same one may occur more than once; the model expects repeats to
    // come back as repeats.
    std::vector<int32_t> ids(rng() % 7);
    for (int32_t& id : ids)
      id = (rng() % 3 == 0 && !gone.empty()) ? gone[rng() % gone.size()] : live[rng() % live.size()]->getID();
    SetDependencies(displayed->GetRecord(), ids);
    std::vector<int32_t> expected;
    const uint32_t capacity = uint32_t(rng() % 8) + 1;
    // The capacity cuts the stored list before missing records are dropped. For ids {A, gone, B}
    // and capacity 2, only A is expected, and B does not move up into the free place.
    for (size_t i = 0; i < ids.size() && i < capacity; ++i)
      if (std::find(gone.begin(), gone.end(), ids[i]) == gone.end()) expected.push_back(ids[i]);
    std::vector<IcfxObject*> out(capacity, nullptr);
    uint32_t count = 0;
    const HRESULT hr = displayed->GetReferenceArray(0xEEC00005, capacity, out.data(), &count);
    const size_t asked = std::min<size_t>(ids.size(), capacity);
    // S_FALSE means that a record among those asked for is missing. A list merely cut by the
    // capacity, such as six live ids with room for three, still gives S_OK.
    EXPECT_EQ(hr, expected.size() == asked ? S_OK : S_FALSE) << "step " << step << ", seed " << seed;
    ASSERT_EQ(count, expected.size()) << "step " << step << ", seed " << seed;
    for (uint32_t i = 0; i < count; ++i) {
      int32_t id = 0;
      // The casts are unchecked and go through IcfxObjectWithOrbID, so every returned element must
      // really be a CcfxOrbObject.
      static_cast<CcfxOrbObject*>(static_cast<IcfxObjectWithOrbID*>(out[i]))->GetOrbID(&id);
      EXPECT_EQ(id, expected[i]) << "step " << step << ", seed " << seed;
      // Each returned object carries a reference that the caller has to release.
      out[i]->Release();
    }
  }
  displayed->Release();
}

}  // namespace
}  // namespace cfxtest
