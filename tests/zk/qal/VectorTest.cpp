/*
 * Exercises the growth, copying, moving, erasing and failure handling of Vector. Most tests store
 * Tracked elements, whose static counters record copies, moves and live objects. SetUp clears the
 * counters before a test, and TearDown expects the live count to be back at 0 once the vectors of
 * the test are gone. CopyOnly forces growth to copy, so a copy that throws partway can be
 * provoked.
 */
#include "zk/qal/Vector.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "zk/qal/Exception.h"

namespace zk::qal {
namespace {

// Counts copies, moves and live objects; a copy can be made to throw.
struct Tracked {
  // Shared by all Tracked and CopyOnly objects. copiesUntilThrow at -1 turns throwing off; at n,
  // the next n copies succeed and the one after throws.
  static inline int live = 0, copies = 0, moves = 0, copiesUntilThrow = -1;
  int value;

  explicit Tracked(int v = 0) : value(v) { ++live; }
  Tracked(const Tracked& other) : value(other.value) {
    // Throws before live is raised: a constructor that throws gets no matching destructor call, so
    // counting first would leave live one too high.
    if (copiesUntilThrow == 0) throw std::runtime_error("copy failed");
    if (copiesUntilThrow > 0) --copiesUntilThrow;
    ++copies;
    ++live;
  }
  Tracked(Tracked&& other) noexcept : value(other.value) {
    // The -1 exposes code that reads an element after moving from it. The source still counts as
    // live, because its destructor runs later.
    other.value = -1;
    ++moves;
    ++live;
  }
  // Assignment neither starts nor ends an object's life, so live stays as it is.
  Tracked& operator=(const Tracked&) = default;
  Tracked& operator=(Tracked&&) noexcept = default;
  ~Tracked() { --live; }

  static void reset() { live = copies = moves = 0, copiesUntilThrow = -1; }
};

// Like Tracked, but its move may throw, so growth must copy.
struct CopyOnly : Tracked {
  using Tracked::Tracked;
  CopyOnly(const CopyOnly&) = default;
  // The cast to a const reference selects the copying constructor of Tracked, so even a move
  // counts as a copy and can throw.
  CopyOnly(CopyOnly&& other) noexcept(false) : Tracked(static_cast<const Tracked&>(other)) {}
};

struct Record24 {
  uint32_t words[6];
};
static_assert(sizeof(Record24) == 24);

class VectorTest : public ::testing::Test {
 protected:
  void SetUp() override { Tracked::reset(); }
  // Runs after the locals of the test body are destroyed. A positive count means a leak, a
  // negative one a double destruction.
  void TearDown() override { EXPECT_EQ(Tracked::live, 0) << "leaked or double-destroyed"; }
};

TEST_F(VectorTest, GrowthDoublesPlusOne) {
  Vector<int> v;
  EXPECT_EQ(v.begin(), nullptr);
  EXPECT_EQ(v.capacity(), 0u);
  // A full vector goes from capacity c to 2c + 1: 0, 1, 3, 7, 15. The fourth append finds 3 slots
  // full and makes 7; the eighth makes 15.
  const uint32_t expected[] = {1, 3, 3, 7, 7, 7, 7, 15, 15};
  for (uint32_t i = 0; i < std::size(expected); ++i) {
    v.push_back(static_cast<int>(i));
    EXPECT_EQ(v.capacity(), expected[i]) << "after " << i + 1 << " appends";
  }
  for (uint32_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], static_cast<int>(i));
}

TEST_F(VectorTest, CopyHasExactlyTheSourceSize) {
  Vector<Tracked> v;
  for (int i = 0; i < 5; ++i) v.push_back(Tracked(i));
  ASSERT_EQ(v.capacity(), 7u);
  const Vector<Tracked> copy(v);
  EXPECT_EQ(copy.size(), 5u);
  EXPECT_EQ(copy.capacity(), 5u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(copy[i].value, static_cast<int>(i));

  const Vector<Tracked> empty;
  const Vector<Tracked> emptyCopy(empty);
  // Copying an empty vector allocates no block.
  EXPECT_EQ(emptyCopy.begin(), nullptr);
}

TEST_F(VectorTest, GrowthMovesElementsThatMoveSafely) {
  Vector<Tracked> v;
  for (int i = 0; i < 4; ++i) v.push_back(Tracked(i));  // grows at 1, 2 and 4
  EXPECT_EQ(Tracked::copies, 0);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(v[i].value, static_cast<int>(i));
}

TEST_F(VectorTest, AppendingOwnElementWhenFull) {
  Vector<Tracked> v;
  for (int i = 0; i < 3; ++i) v.push_back(Tracked(i));
  ASSERT_EQ(v.size(), v.capacity());
  // The argument lies in the block that this append replaces. If the old elements were moved out
  // first, the new one would be built from a moved-from value and read -1 instead of 1.
  v.push_back(v[1]);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[3].value, 1);
  EXPECT_EQ(v[1].value, 1);

  Vector<std::string> s;
  // Forty characters are too long for the usual inline storage of std::string, so the text is on
  // the heap and a use after release can show.
  s.push_back(std::string(40, 'x'));
  s.push_back(s[0]);
  EXPECT_EQ(s[1], std::string(40, 'x'));
}

TEST_F(VectorTest, FailedCopyDuringGrowthLeavesVectorUnchanged) {
  Vector<CopyOnly> v;
  for (int i = 0; i < 3; ++i) v.push_back(CopyOnly(i));
  ASSERT_EQ(v.capacity(), 3u);
  const CopyOnly* before = v.begin();
  const int live = Tracked::live;

  // The third copy throws while the new block is partly filled. The copies made so far have to be
  // destroyed and the old block kept, so live count, address, size and capacity all match the
  // values from before.
  Tracked::copiesUntilThrow = 2;  // the new element and two old ones, then fail
  EXPECT_THROW(v.push_back(CopyOnly(9)), std::runtime_error);
  Tracked::copiesUntilThrow = -1;
  EXPECT_EQ(Tracked::live, live);
  EXPECT_EQ(v.begin(), before);
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v.capacity(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(v[i].value, static_cast<int>(i));

  Tracked::copiesUntilThrow = 1;  // the second copy of a vector copy fails
  // No destructor runs for a vector whose constructor throws, so the constructor itself must
  // destroy the one copy it made.
  EXPECT_THROW(Vector<CopyOnly>{v}, std::runtime_error);
  EXPECT_EQ(Tracked::live, live);
}

TEST_F(VectorTest, ResizeGrowsExactlyAndShrinksInPlace) {
  Vector<Tracked> v;
  v.push_back(Tracked(1));
  // Appending to a full vector of 1 would give capacity 3; resize allocates just the 4 asked for.
  v.resize(4, Tracked(7));
  EXPECT_EQ(v.size(), 4u);
  EXPECT_EQ(v.capacity(), 4u);
  EXPECT_EQ(v[0].value, 1);
  EXPECT_EQ(v[3].value, 7);

  v.resize(2, Tracked());
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v.capacity(), 4u);
  EXPECT_EQ(Tracked::live, 2);
}

TEST_F(VectorTest, SizesBeyondTheElementLimitThrowAndChangeNothing) {
  Vector<Record24> records;
  records.push_back(Record24{{1, 2, 3, 4, 5, 6}});
  try {
    // 178956971 records of 24 bytes are 2^32 + 8 bytes, which would wrap to 8 in 32 bits. One
    // record fewer still fits.
    records.resize(178956971u, Record24{});
    FAIL() << "nothing thrown";
  } catch (const exception::OutOfRange& e) {
    EXPECT_EQ(e.line(), SafeInteger::kProductLine);
  }
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(records.capacity(), 1u);
  EXPECT_EQ(records[0].words[5], 6u);

  Vector<uint32_t> words;
  // 0x40000000 elements of 4 bytes are 2^32 bytes, which would wrap to 0.
  EXPECT_THROW(words.reserve(0x40000000u), exception::OutOfRange);
  EXPECT_EQ(words.begin(), nullptr);
}

TEST_F(VectorTest, ReserveAndErase) {
  Vector<Tracked> v;
  v.reserve(5);
  EXPECT_EQ(v.capacity(), 5u);
  for (int i = 0; i < 5; ++i) v.push_back(Tracked(i));
  EXPECT_EQ(v.capacity(), 5u);
  v.reserve(2);
  EXPECT_EQ(v.capacity(), 5u);

  Tracked* next = v.erase(v.begin() + 1);
  EXPECT_EQ(next->value, 2);
  // The vector now holds 0, 2, 3, 4. Erasing from index 2 to the end leaves 0 and 2, and the
  // returned position is the new end.
  next = v.erase(v.begin() + 2, v.end());
  EXPECT_EQ(next, v.end());
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].value, 0);
  EXPECT_EQ(v[1].value, 2);
  EXPECT_EQ(Tracked::live, 2);

  v.clear();
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.capacity(), 5u);
}

TEST_F(VectorTest, AssignmentAndDestructionReleaseEveryElement) {
  Vector<Tracked> a, b;
  for (int i = 0; i < 3; ++i) a.push_back(Tracked(i));
  b.push_back(Tracked(9));
  // The old element 9 of b must be destroyed, which leaves 3 + 3 live objects.
  b = a;
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(Tracked::live, 6);
  // The move takes over the block of a and leaves a null, so the block is released only once.
  Vector<Tracked> c(std::move(a));
  EXPECT_EQ(a.begin(), nullptr);
  EXPECT_EQ(c.size(), 3u);
}

}  // namespace
}  // namespace zk::qal
