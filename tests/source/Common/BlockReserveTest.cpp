// The reserve of large value blocks, against a plain model, and a change list that
// copies into its blocks and gives it back the blocks it lets go of. The random run
// prints its seed; CFX_RESERVE_SEED repeats one, CFX_LONG_TESTS=1 runs long.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "source/Common/CcfxBlockReserve.h"
#include "source/Common/CcfxValue.h"
#include "tests/source/Common/ChangeListSummary.h"

namespace cfxtest {
namespace {

constexpr size_t kSmallest = CcfxBlockReserve::kSmallest;

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? uint32_t(std::strtoul(text, nullptr, 10)) : fallback;
}

// A block the test owns, its first and last bytes marked with its tag so that a
// write by anyone else shows.
struct Owned {
  unsigned char* items;
  size_t size;
  unsigned char tag;
};

void Mark(const Owned& block) {
  block.items[0] = block.tag;
  block.items[block.size - 1] = block.tag;
}

bool Marked(const Owned& block) { return block.items[0] == block.tag && block.items[block.size - 1] == block.tag; }

TEST(BlockReserve, KeepsAndHandsOutAsAPlainModelDoesNeverALiveBlock) {
  const uint32_t seed = EnvNumber("CFX_RESERVE_SEED", std::random_device()());
  const uint32_t steps = std::getenv("CFX_LONG_TESTS") != nullptr ? 200000 : 4000;
  std::printf("block reserve seed %u, %u steps\n", seed, steps);
  std::mt19937 random(seed);
  // Room for a few blocks only, so that the capacity refuses often; sizes below the
  // smallest kept, at it, just above it and multiples.
  const size_t capacity = 5 * kSmallest + 100;
  const size_t sizes[] = {kSmallest / 2, kSmallest, kSmallest + 8, 2 * kSmallest, 3 * kSmallest};
  CcfxBlockReserve reserve(capacity);
  std::multiset<size_t> model;
  size_t modelBytes = 0;
  std::vector<Owned> live;
  unsigned char nextTag = 1;

  for (uint32_t step = 0; step < steps; ++step) {
    const size_t size = sizes[random() % std::size(sizes)];
    const bool give = random() % 2 == 0;
    if (give) {
      Owned block{};
      if (!live.empty() && random() % 3 != 0) {
        const size_t at = random() % live.size();
        block = live[at];
        live.erase(live.begin() + std::ptrdiff_t(at));
        ASSERT_TRUE(Marked(block)) << "a live block was written by another, step " << step << " of seed " << seed;
      } else {
        block = {static_cast<unsigned char*>(std::malloc(size)), size, 0};
        ASSERT_NE(block.items, nullptr);
      }
      if (block.size >= kSmallest && model.size() < CcfxBlockReserve::kSlots &&
          modelBytes + block.size <= capacity) {
        model.insert(block.size);
        modelBytes += block.size;
      }
      reserve.Give(block.items, block.size);
    } else {
      auto* items = static_cast<unsigned char*>(reserve.Take(size));
      const auto kept = model.find(size);
      ASSERT_EQ(items != nullptr, kept != model.end()) << "take of " << size << ", step " << step << " of seed "
                                                       << seed;
      if (items != nullptr) {
        for (const Owned& other : live)
          ASSERT_NE(other.items, items) << "a live block handed out, step " << step << " of seed " << seed;
        model.erase(kept);
        modelBytes -= size;
        live.push_back({items, size, nextTag});
        Mark(live.back());
        nextTag = static_cast<unsigned char>(nextTag % 250 + 1);
      }
    }
    ASSERT_EQ(reserve.KeptBytes(), modelBytes) << "step " << step << " of seed " << seed;
    ASSERT_LE(modelBytes, capacity);
  }
  for (const Owned& block : live) {
    EXPECT_TRUE(Marked(block));
    std::free(block.items);
  }
  // The reserve frees what it still keeps; the leak check sees any it lost.
}

TEST(BlockReserve, ClosedItKeepsNothingAndFreesWhatItIsGiven) {
  CcfxBlockReserve reserve;
  reserve.Give(std::malloc(kSmallest), kSmallest);
  reserve.Give(std::malloc(2 * kSmallest), 2 * kSmallest);
  EXPECT_EQ(reserve.KeptBytes(), 3 * kSmallest);
  reserve.Close();
  EXPECT_EQ(reserve.KeptBytes(), 0u);
  reserve.Give(std::malloc(kSmallest), kSmallest);
  EXPECT_EQ(reserve.KeptBytes(), 0u);
  EXPECT_EQ(reserve.Take(kSmallest), nullptr);
  reserve.Give(nullptr, kSmallest);
}

// A value over the elements of items, not owning them.
cfxValue Over(std::vector<int32_t>& items) {
  cfxValue value{};
  value.type = cfxI32ArrayType;
  value.payload.i32Array = {uint32_t(items.size()), items.data()};
  return value;
}

std::vector<int32_t> Numbers(size_t count, int32_t first) {
  std::vector<int32_t> numbers(count);
  for (size_t i = 0; i < count; ++i) numbers[i] = first + int32_t(i);
  return numbers;
}

bool Holds(const cfxValue& value, const std::vector<int32_t>& items) {
  const auto& block = value.payload.i32Array;
  return block.count == items.size() && std::memcmp(block.items, items.data(), items.size() * 4) == 0;
}

TEST(BlockReserve, AListCopiesIntoKeptBlocksAndGivesBackWhatItDrops) {
  constexpr size_t kCount = 100000;  // 400,000 bytes a value
  auto reserve = std::make_shared<CcfxBlockReserve>();
  Objects objects;
  ListHolder list;
  list->SetBlockReserve(reserve);
  std::vector<int32_t> first = Numbers(kCount, 1), second = Numbers(kCount, 2), shorter = Numbers(kCount / 2, 3);
  const cfxValue firstValue = Over(first), secondValue = Over(second), shorterValue = Over(shorter);

  ASSERT_EQ(list->AppendModifyObject(objects['A'], 1, &firstValue, &secondValue, 0), S_OK);
  EXPECT_EQ(reserve->KeptBytes(), 0u);
  ASSERT_EQ(list->Clear(), S_OK);
  EXPECT_EQ(reserve->KeptBytes(), 2 * kCount * 4) << "the old and the new value's copies";

  // Both copies of a fresh record come from the reserve, each a block of its own.
  ASSERT_EQ(list->AppendModifyObject(objects['A'], 1, &firstValue, &secondValue, 0), S_OK);
  EXPECT_EQ(reserve->KeptBytes(), 0u);
  const auto* record = static_cast<const CcfxModifyObjectChange*>(list->Modifies().begin()->second.get());
  const cfxValue& oldHeld = record->OldValues()[0];
  const cfxValue& newHeld = record->NewValues()[0];
  EXPECT_TRUE(Holds(oldHeld, first));
  EXPECT_TRUE(Holds(newHeld, second));
  const std::set<const void*> blocks = {oldHeld.payload.i32Array.items, newHeld.payload.i32Array.items,
                                        first.data(), second.data()};
  EXPECT_EQ(blocks.size(), 4u) << "a value shares a block";

  // A new value of another size replaces the held one, whose block goes back; the
  // first old value stays.
  ASSERT_EQ(list->AppendModifyObject(objects['A'], 1, &secondValue, &shorterValue, 0), S_OK);
  EXPECT_EQ(reserve->KeptBytes(), kCount * 4);
  EXPECT_TRUE(Holds(record->OldValues()[0], first));
  EXPECT_TRUE(Holds(record->NewValues()[0], shorter));
}

}  // namespace
}  // namespace cfxtest
