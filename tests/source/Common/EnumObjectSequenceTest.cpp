// The object-sequence enumerator through both of its interfaces: one table of
// steps run through IcfxEnumObject and again through IcfxEnumID, clones, and
// the references it holds and hands out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/Common/CcfxEnumObjectSequence.h"
#include "tests/source/Common/FakeObject.h"

namespace {

using cfxtest::FakeObject;

// The letter sits in Data1 and the rest is zero, so Id('a') has Data1 0x61 and LetterOf can read
// the letter back.
GUID Id(char letter) { return {static_cast<uint32_t>(letter), 0, 0, {}}; }

// A nil ID reads as '.', the same mark the step table uses for a null item.
char LetterOf(const GUID& id) { return id.Data1 == 0 ? '.' : static_cast<char>(id.Data1); }

// Items a, (null), c, d, e.
class Sequence : public testing::Test {
 protected:
  void SetUp() override {
    for (char letter : std::string("a.cde")) {
      // A new FakeObject starts with one reference, which items_ keeps until TearDown, so the
      // items outlive the enumerators of a test.
      FakeObject* item = letter == '.' ? nullptr : new FakeObject(Id(letter));
      items_.push_back(item);
    }
  }
  void TearDown() override {
    for (IcfxObject* item : items_)
      if (item != nullptr) item->Release();
    // Zero is reached only when each enumerator and each handed-out object has been released
    // before the test body ends.
    EXPECT_EQ(FakeObject::Live(), 0) << "a reference was not given back";
  }

  // A new enumerator with the caller's one reference.
  IcfxEnumObject* Make() {
    auto* made = new CcfxEnumObjectVector(items_);
    IcfxEnumObject* out = nullptr;
    // QueryInterface takes the first reference: the tests release the returned pointer once and
    // expect 0, so a new enumerator has to start with a count of zero.
    EXPECT_EQ(made->QueryInterface(IID_IcfxEnumObject, reinterpret_cast<void**>(&out)), S_OK);
    return out;
  }

  // Item 1 is null and must not be asked for its count.
  int32_t References(size_t i) const { return static_cast<FakeObject*>(items_[i])->references(); }

  zk::qal::Vector<IcfxObject*> items_;
};

enum class Op { Next, Skip, Reset };

struct SequenceStep {
  Op op;
  uint32_t count;
  // These choose whether Next gets a null pointer in place of the buffer or of the fetched count.
  bool nullBuffer, nullFetched;
  HRESULT result;
  // Not compared when nullFetched is set, so such rows hold 0 even where an item is handed out.
  uint32_t fetched;
  const char* items;  // handed out, '.' for a null item
};

// The rows share one enumerator, so each depends on the position left by those before it. After
// "a." the position is 2 and 3 items are left; Skip(1) passes c, and Next(5) then finds only d and
// e and answers S_FALSE. A row put in the middle shifts all results up to the next Reset.
const SequenceStep kSteps[] = {
    {Op::Next, 0, false, false, S_OK, 5, ""},  // the number left; nothing moves
    {Op::Next, 0, false, true, E_INVALIDARG, 0, ""},
    {Op::Next, 2, true, false, E_INVALIDARG, 0, ""},
    {Op::Next, 2, false, false, S_OK, 2, "a."},
    {Op::Next, 0, false, false, S_OK, 3, ""},
    {Op::Skip, 1, false, false, S_OK, 0, ""},
    {Op::Next, 5, false, false, S_FALSE, 2, "de"},
    {Op::Next, 1, false, false, S_FALSE, 0, ""},
    {Op::Next, 1, false, true, S_FALSE, 0, ""},
    {Op::Reset, 0, false, false, S_OK, 0, ""},
    {Op::Next, 1, false, true, S_OK, 0, "a"},
    {Op::Skip, 4, false, false, S_FALSE, 0, ""},  // exactly the items left
    {Op::Next, 1, false, false, S_FALSE, 0, ""},
    {Op::Reset, 0, false, false, S_OK, 0, ""},
    {Op::Skip, 4, false, false, S_OK, 0, ""},
    {Op::Skip, 0, false, false, S_OK, 0, ""},
    {Op::Next, 3, false, false, S_FALSE, 1, "e"},
    {Op::Reset, 0, false, false, S_OK, 0, ""},
    {Op::Skip, 0xFFFFFFFF, false, false, S_FALSE, 0, ""},
    {Op::Next, 0, false, false, S_OK, 0, ""},
};

// Runs the steps through an enumerator whose Next hands out elements of type
// Element; `letter` reads one element and gives it back. An ID enumerator hands
// out no null item (it has no ID): it passes over it, so a Next that met one
// hands out one fewer and answers S_FALSE.
template <class Enumerator, class Element, class Letter>
void RunSteps(Enumerator* enumerator, Letter letter, bool nullsHandedOut) {
  for (size_t i = 0; i < sizeof kSteps / sizeof kSteps[0]; ++i) {
    // A copy, because the expectations are adjusted below for the ID interface while the table
    // serves both runs.
    SequenceStep step = kSteps[i];
    std::string expected = step.items;
    // For the row "a." the ID run expects "a", a fetched count of 1 and S_FALSE. The null item is
    // still consumed, so the later rows hold unchanged.
    if (!nullsHandedOut && step.op == Op::Next && expected.find('.') != std::string::npos) {
      std::erase(expected, '.');
      step.fetched = uint32_t(expected.size());
      step.result = S_FALSE;
    }
    // Points into expected, so it is set after the erase and expected must not change again in
    // this round.
    step.items = expected.c_str();
    SCOPED_TRACE(i);
    if (step.op == Op::Reset) {
      EXPECT_EQ(enumerator->Reset(), step.result);
      continue;
    }
    if (step.op == Op::Skip) {
      EXPECT_EQ(enumerator->Skip(step.count), step.result);
      continue;
    }
    // The extra element keeps data() non-null when count is 0, so only nullBuffer rows pass a null
    // buffer.
    std::vector<Element> buffer(step.count + 1);
    // No row expects 99, so a Next that leaves the count unwritten is noticed, on the E_INVALIDARG
    // rows too.
    uint32_t fetched = 99;
    const HRESULT result = enumerator->Next(step.count, step.nullBuffer ? nullptr : buffer.data(),
                                            step.nullFetched ? nullptr : &fetched);
    EXPECT_EQ(result, step.result);
    if (!step.nullFetched) {
      EXPECT_EQ(fetched, step.fetched);
    }
    std::string got;
    // The number to read comes from the expected text, since fetched is not written in the
    // nullFetched rows.
    const size_t handedOut = std::string(step.items).size();
    for (size_t k = 0; k < handedOut; ++k) got += letter(buffer[k]);
    EXPECT_EQ(got, step.items);
  }
}

TEST_F(Sequence, NextSkipAndResetFollowTheRulesAsObjects) {
  IcfxEnumObject* enumerator = Make();
  RunSteps<IcfxEnumObject, IcfxObject*>(enumerator, [](IcfxObject* object) {
    if (object == nullptr) return '.';
    GUID id;
    object->GetID(&id);
    // Gives back the reference that Next added for the caller; without it TearDown would find the
    // object alive.
    object->Release();
    return LetterOf(id);
  }, true);
  enumerator->Release();
}

TEST_F(Sequence, NextSkipAndResetFollowTheRulesAsIDs) {
  IcfxEnumObject* primary = Make();
  IcfxEnumID* enumerator = nullptr;
  ASSERT_EQ(primary->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(&enumerator)), S_OK);
  // The ID pointer holds its own reference, so the enumerator lives on after the primary one is
  // released.
  primary->Release();
  RunSteps<IcfxEnumID, cfxID>(enumerator, [](const cfxID& id) { return LetterOf(id); }, false);
  enumerator->Release();
}

TEST_F(Sequence, AnswersItsInterfacesFromEitherPointer) {
  IcfxEnumObject* primary = Make();
  void* out = nullptr;
  ASSERT_EQ(primary->QueryInterface(IID_IcfxEnumID, &out), S_OK);
  auto* ids = static_cast<IcfxEnumID*>(out);
  // The two interfaces have different addresses in one object, yet IUnknown must come out the same
  // from either, which is how COM tells identity.
  EXPECT_NE(out, static_cast<void*>(primary));
  ASSERT_EQ(ids->QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<void*>(primary));
  static_cast<IUnknown*>(out)->Release();
  ASSERT_EQ(ids->QueryInterface(IID_IcfxEnumObject, &out), S_OK);
  EXPECT_EQ(out, static_cast<void*>(primary));
  static_cast<IUnknown*>(out)->Release();

  // Starts non-null so that the reset to null on a refused interface can be seen.
  out = primary;
  EXPECT_EQ(ids->QueryInterface(IID_IcfxObject, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(primary->QueryInterface(IID_IcfxEnumID, nullptr), E_POINTER);
  // Both interfaces share one count: 1 is left for primary after ids goes, then 0.
  EXPECT_EQ(ids->Release(), 1u);
  EXPECT_EQ(primary->Release(), 0u);
}

TEST_F(Sequence, AClonePicksUpAtThePositionWithItsOwnReferences) {
  IcfxEnumObject* original = Make();
  IcfxObject* taken[2] = {};
  uint32_t fetched = 0;
  ASSERT_EQ(original->Next(1, taken, &fetched), S_OK);
  // Given back at once, so that the counts below show only the test's and the enumerators'
  // references.
  taken[0]->Release();
  ASSERT_EQ(original->Next(1, taken, &fetched), S_OK);  // the null item
  EXPECT_EQ(References(0), 2);                          // the test's and the enumerator's

  IcfxEnumObject* clone = nullptr;
  ASSERT_EQ(original->Clone(&clone), S_OK);
  EXPECT_EQ(References(0), 3);
  // The original goes with this release and drops its hold on the items, taking a from 3
  // references to 2; the clone keeps its own.
  EXPECT_EQ(original->Release(), 0u);
  EXPECT_EQ(References(0), 2);

  IcfxEnumID* ids = nullptr;
  IcfxEnumID* idClone = nullptr;
  ASSERT_EQ(clone->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(&ids)), S_OK);
  ASSERT_EQ(ids->Clone(&idClone), S_OK);
  cfxID left[4] = {};
  // The position was 2 of 5 when cloned, so 4 are asked for and 3 come.
  ASSERT_EQ(idClone->Next(4, left, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 3u);
  EXPECT_EQ(std::string() + LetterOf(left[0]) + LetterOf(left[1]) + LetterOf(left[2]), "cde");
  EXPECT_EQ(clone->Next(0, nullptr, &fetched), S_OK);
  EXPECT_EQ(fetched, 3u);  // the clone's clone moved on alone

  EXPECT_EQ(clone->Clone(static_cast<IcfxEnumObject**>(nullptr)), E_POINTER);
  EXPECT_EQ(ids->Clone(static_cast<IcfxEnumID**>(nullptr)), E_POINTER);
  idClone->Release();
  ids->Release();
  clone->Release();
  // Only the reference in items_ is left once both clones are gone.
  EXPECT_EQ(References(0), 1);
}

}  // namespace
