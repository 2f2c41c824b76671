// The class proxy's attribute-ID enumerator: walking, skipping, cloning, its
// hold on its owner, and that it keeps walking what it was made over after
// the class it came from is reloaded.
#include <gtest/gtest.h>

#include <vector>

#include "source/Servers/Out/Client/configuration/CcfxClientEnumAttribute.h"
#include "source/Servers/Out/Client/configuration/cfxClientClassBody.h"
#include "tests/source/Servers/Out/Client/ClassBuffer.h"
#include "tests/source/Servers/Out/Client/configuration/CountingOwner.h"

namespace {


// Holds the one reference that Create hands out and drops it at the end of the scope, so the owner
// counts checked in the tests follow this object's lifetime.
struct Enumerator {
  explicit Enumerator(CountingOwner& owner, std::vector<cfxAttributeID> ids) {
    EXPECT_EQ(CcfxClientEnumAttribute::Create(
                  &owner, std::make_shared<const std::vector<cfxAttributeID>>(std::move(ids)), "test", &it),
              S_OK);
  }
  ~Enumerator() {
    if (it != nullptr) it->Release();
  }
  // Next(count) as the IDs fetched and the result.
  std::pair<std::vector<cfxAttributeID>, HRESULT> Next(uint32_t count) const {
    // The extra slot keeps data() non-null when count is 0; a null buffer could otherwise be
    // refused with E_POINTER. The 0xdead filler shows up in the comparison if fetched counts a
    // slot that was never written.
    std::vector<cfxAttributeID> got(count + 1, 0xdead);
    // If Next left this unset, the resize would give 99 elements and the comparison would fail.
    uint32_t fetched = 99;
    const HRESULT result = it->Next(count, got.data(), &fetched);
    got.resize(fetched);
    return {got, result};
  }
  IcfxEnumAttributeID* it = nullptr;
};

using IDs = std::vector<cfxAttributeID>;

TEST(ClientEnumAttribute, WalksSkipsAndResets) {
  CountingOwner owner;
  Enumerator e(owner, {3, 5, 8, 13});
  struct Step {
    char op;  // 'n' Next, 's' Skip, 'r' Reset
    uint32_t count;
    IDs ids;
    HRESULT result;
  };
  // S_FALSE means fewer than asked. After 3, 5 and 8 are taken, Next(3) gets only 13. Skip(3) from
  // the start leaves 13 for Next(5), while Skip(9) runs past the four IDs and stops at the end.
  // Next(4) from the start takes exactly all four and so answers S_OK; a count of 0 is S_OK even
  // at the end.
  const Step steps[] = {
      {'n', 0, {}, S_OK},       {'n', 1, {3}, S_OK},     {'n', 2, {5, 8}, S_OK}, {'n', 3, {13}, S_FALSE},
      {'n', 1, {}, S_FALSE},    {'s', 0, {}, S_OK},      {'r', 0, {}, S_OK},     {'s', 3, {}, S_OK},
      {'n', 5, {13}, S_FALSE},  {'r', 0, {}, S_OK},      {'s', 9, {}, S_FALSE},  {'n', 1, {}, S_FALSE},
      {'r', 0, {}, S_OK},       {'n', 4, {3, 5, 8, 13}, S_OK},
  };
  int i = 0;
  for (const Step& s : steps) {
    if (s.op == 'n') {
      EXPECT_EQ(e.Next(s.count), std::make_pair(s.ids, s.result)) << "step " << i;
    } else if (s.op == 's') {
      EXPECT_EQ(e.it->Skip(s.count), s.result) << "step " << i;
    } else {
      EXPECT_EQ(e.it->Reset(), S_OK) << "step " << i;
    }
    ++i;
  }
  uint32_t fetched = 0;
  cfxAttributeID one = 0;
  // The walk stands at its end here, so E_POINTER rather than S_FALSE shows that null arguments
  // are refused before the position matters.
  EXPECT_EQ(e.it->Next(1, nullptr, &fetched), E_POINTER);
  EXPECT_EQ(e.it->Next(1, &one, nullptr), E_POINTER);
}

TEST(ClientEnumAttribute, ClonesStartAtTheFirstAndAllHoldTheOwner) {
  CountingOwner owner;
  {
    Enumerator e(owner, {1, 2});
    EXPECT_EQ(owner.count, 2u);
    // Moves the original past 1 before cloning, so a clone that copied the position would start at
    // 2 and be noticed.
    e.Next(1);
    IcfxEnumAttributeID* clone = nullptr;
    ASSERT_EQ(e.it->Clone(&clone), S_OK);
    EXPECT_EQ(owner.count, 3u);
    uint32_t fetched = 0;
    cfxAttributeID got[2] = {};
    EXPECT_EQ(clone->Next(2, got, &fetched), S_OK);
    EXPECT_EQ(IDs(got, got + 2), (IDs{1, 2}));
    // The original goes on from its own position: the clone's walk to the end didn't move it.
    EXPECT_EQ(e.Next(2), std::make_pair(IDs{2}, S_FALSE));
    clone->Release();
    EXPECT_EQ(e.it->Clone(nullptr), E_POINTER);
  }
  // The scope's end released the enumerator and the clone went before it, so only the test's own
  // count remains.
  EXPECT_EQ(owner.count, 1u);
}

TEST(ClientEnumAttribute, AnswersItsIdentitiesOnly) {
  CountingOwner owner;
  Enumerator e(owner, {});
  for (const IID* iid : {&IID_IUnknown, &IID_IcfxEnumAttributeID, &IID_IcfxClientPrivate}) {
    void* got = nullptr;
    EXPECT_EQ(e.it->QueryInterface(*iid, &got), S_OK);
    EXPECT_EQ(got, static_cast<void*>(e.it));
    if (got != nullptr) e.it->Release();
  }
  void* got = &owner;
  EXPECT_EQ(e.it->QueryInterface(IID_IcfxEnumID, &got), E_NOINTERFACE);
  EXPECT_EQ(got, nullptr);
  // Over an empty list, the first Next is already at the end.
  EXPECT_EQ(e.Next(3), std::make_pair(IDs{}, S_FALSE));
}

TEST(ClientEnumAttribute, KeepsWalkingWhatItWasMadeOverAfterAReload) {
  using cfxtest::ClassBytes;
  const auto load = [](CcfxClientClassBody& body, const ClassBytes& b) {
    CcfxInputStream stream(uint32_t(b.bytes.size()), b.bytes.data());
    return body.Load(stream);
  };
  CcfxClientClassBody body;
  ClassBytes first;
  // The meta attributes come first behind their count of 2, then the values behind their count of
  // 3.
  first.Head(1, 1, u"C", 0, 1).U32(2).Meta(7, u"m", 1, 0).Meta(9, u"n", 1, 0).U32(3);
  first.I32Entry(1, 0).I32Entry(2, 0).I32Entry(4, 0);
  ASSERT_EQ(load(body, first), S_OK);
  CountingOwner owner;
  IcfxEnumAttributeID* values = nullptr;
  IcfxEnumAttributeID* metas = nullptr;
  // The enumerator gets a vector built from the body's list, not a view into the body, so a later
  // Load can replace that list without disturbing the walk.
  ASSERT_EQ(CcfxClientEnumAttribute::Create(&owner, std::make_shared<const IDs>(body.Values().IDs()), "t", &values),
            S_OK);
  ASSERT_EQ(CcfxClientEnumAttribute::Create(&owner, std::make_shared<const IDs>(body.MetaAttributeIDs()), "t", &metas),
            S_OK);
  cfxAttributeID got[4] = {};
  uint32_t fetched = 0;
  // Takes 1 before the reload, so the walk is caught halfway, with 2 and 4 still to come.
  ASSERT_EQ(values->Next(1, got, &fetched), S_OK);
  ClassBytes second;
  // No meta attributes and the single value 50: an enumerator that read the body live would give
  // 50, or nothing.
  second.Head(1, 1, u"C", 0, 1).U32(0).U32(1).I32Entry(50, 0);
  ASSERT_EQ(load(body, second), S_OK);
  EXPECT_EQ(values->Next(4, got, &fetched), S_FALSE);
  EXPECT_EQ(IDs(got, got + fetched), (IDs{2, 4}));
  EXPECT_EQ(metas->Next(4, got, &fetched), S_FALSE);
  EXPECT_EQ(IDs(got, got + fetched), (IDs{7, 9}));
  values->Release();
  metas->Release();
  EXPECT_EQ(owner.count, 1u);
}

}  // namespace
