// The object-sequence enumerator over counted stand-in objects: what it hands
// out, where it stands, its clones, and that every reference it takes is given
// back.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Client/CcfxEnumObjectSequence.h"
#include "tests/source/Common/InterfaceStubs.h"

// The n-th point passed from the moment it is set (counting from 1) acts, as
// an exhausted heap would; 0 leaves every point alone.
static int g_failAt = 0;
// Advances only while g_failAt is nonzero, because the && in the hook stops before the increment.
static int g_passed = 0;

// Throws at exactly one pass per arming. With g_failAt at 2, the first pass makes g_passed 1 and
// returns 0, the second makes it 2 and throws, and later passes go beyond 2 and return 0 again.
extern "C" int32_t cfxTestHook(const char*) {
  if (g_failAt != 0 && ++g_passed == g_failAt) throw std::bad_alloc();
  return 0;
}

namespace {

// The count starts at 0 and Release never deletes, so it holds just the references others have
// taken and not yet returned.
class CountedObject : public cfxtest::ObjectStub {
 public:
  // The tag becomes Data1 of the ID, which lets the ID walk tell the objects apart.
  explicit CountedObject(uint32_t tag) : id_{tag, 1, 2, {3}} {}
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return uint32_t(++count); }
  uint32_t Release() override { return uint32_t(--count); }
  HRESULT GetID(cfxID* out) override {
    *out = id_;
    return S_OK;
  }
  HRESULT GetClass(IcfxClass**) override { return E_NOTIMPL; }
  HRESULT IsType(uint32_t, cfxID*, int32_t*) override { return E_NOTIMPL; }
  int count = 0;

 private:
  cfxID id_;
};

// Owns the objects by value, so a World must outlive every enumerator made over its list.
struct World {
  CountedObject a{1}, b{2}, c{3};
  // Four elements, with a null second so that the tests cover an empty slot. The list itself takes
  // no references.
  std::vector<IcfxObject*> list() { return {&a, nullptr, &b, &c}; }
  bool AllGivenBack() const { return a.count == 0 && b.count == 0 && c.count == 0; }
};

TEST(EnumObjectSequence, HandsOutEachElementOnceWithAReferenceAndKnowsWhatIsLeft) {
  World world;
  IcfxEnumObject* sequence = nullptr;
  ASSERT_EQ(CcfxEnumObjectSequence::Create(world.list(), 0, "test", &sequence), S_OK);
  EXPECT_EQ(world.a.count, 1);
  uint32_t fetched = 99;
  // Asking for zero elements with no array reports how many are left and does not move the
  // position.
  EXPECT_EQ(sequence->Next(0, nullptr, &fetched), S_OK);
  EXPECT_EQ(fetched, 4u);
  IcfxObject* out[3] = {};
  EXPECT_EQ(sequence->Next(0, out, nullptr), E_INVALIDARG);
  EXPECT_EQ(sequence->Next(2, nullptr, &fetched), E_INVALIDARG);
  // The count is written even when the call is refused.
  EXPECT_EQ(fetched, 0u);
  ASSERT_EQ(sequence->Next(3, out, &fetched), S_OK);
  EXPECT_EQ(fetched, 3u);
  EXPECT_EQ(out[0], &world.a);
  EXPECT_EQ(out[1], nullptr);
  EXPECT_EQ(out[2], &world.b);
  // One reference belongs to the sequence and one to the caller who received the element.
  EXPECT_EQ(world.a.count, 2);
  out[0]->Release();
  out[2]->Release();
  // Only c is left of the three asked for, so a short answer is S_FALSE with the true count.
  EXPECT_EQ(sequence->Next(3, out, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  EXPECT_EQ(out[0], &world.c);
  out[0]->Release();
  EXPECT_EQ(sequence->Next(1, out, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  sequence->Release();
  EXPECT_TRUE(world.AllGivenBack());
}

TEST(EnumObjectSequence, SkipResetClonesAndTheIdWalk) {
  World world;
  IcfxEnumObject* sequence = nullptr;
  ASSERT_EQ(CcfxEnumObjectSequence::Create(world.list(), 0, "test", &sequence), S_OK);
  EXPECT_EQ(sequence->Skip(1), S_OK);
  IcfxEnumObject* clone = nullptr;
  // Cloned at position 1, past a, so the clone still has the null, b and c ahead of it whatever
  // the original does next.
  ASSERT_EQ(sequence->Clone(&clone), S_OK);
  EXPECT_EQ(sequence->Skip(3), S_FALSE);  // exactly the rest
  EXPECT_EQ(sequence->Skip(0), S_FALSE);
  EXPECT_EQ(sequence->Reset(), S_OK);

  // The clone stands where its original stood and walks IDs too.
  IcfxEnumID* ids = nullptr;
  ASSERT_EQ(clone->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(&ids)), S_OK);
  cfxID got[4] = {};
  uint32_t fetched = 0;
  EXPECT_EQ(ids->Next(4, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 3u);
  EXPECT_EQ(std::memcmp(&got[0], &kCfxNilID, 16), 0);  // the null element
  EXPECT_EQ(got[1].Data1, 2u);
  EXPECT_EQ(got[2].Data1, 3u);
  IcfxEnumID* idClone = nullptr;
  ASSERT_EQ(ids->Clone(&idClone), S_OK);
  EXPECT_EQ(idClone->Next(1, got, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  idClone->Release();
  ids->Release();
  clone->Release();
  // The clone and both ID enumerators are gone, leaving only the original sequence's reference.
  EXPECT_EQ(world.a.count, 1);
  sequence->Release();
  EXPECT_TRUE(world.AllGivenBack());
}

TEST(EnumObjectSequence, AFailedCopyCountsNothing) {
  World world;
  for (int point = 1; point <= 2; ++point) {
    // Starts as a non-null junk pointer, so the null check below proves that Create cleared it.
    IcfxEnumObject* sequence = reinterpret_cast<IcfxEnumObject*>(1);
    g_failAt = point;
    // Without this reset, a count left at 1 by the first round would reach 2 on the next pass and
    // fire one point early.
    g_passed = 0;
    EXPECT_EQ(CcfxEnumObjectSequence::Create(world.list(), 0, "test", &sequence), E_OUTOFMEMORY) << point;
    g_failAt = 0;
    EXPECT_EQ(sequence, nullptr);
    EXPECT_TRUE(world.AllGivenBack()) << point;
  }
}

}  // namespace
