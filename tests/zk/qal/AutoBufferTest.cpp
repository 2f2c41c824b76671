/*
 * Checks a byte buffer whose copies share one block until one of them changes it, by comparing
 * data() pointers, sizes, capacities and content after a sequence of calls. The tests cover the
 * split on write, the growth rule, sources that lie in the buffer's own storage, clearing,
 * ordering and the serialized forms. Those forms hold a 4-byte little-endian count followed by the
 * content, either in a linear range or in a ring where both parts may wrap. Failing calls are also
 * checked for what they leave untouched: cursor, ring and previous content.
 */
#include "zk/qal/AutoBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zk/qal/Exception.h"

namespace zk::qal {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies size() bytes, not capacity(), so reserved but unused room does not enter a comparison. An
// empty buffer gives an empty vector even when data() is null.
Bytes Content(const AutoBuffer& b) { return Bytes(b.data(), b.data() + b.size()); }
// Callers pass temporary vectors that die with the statement, so the tests rely on the buffer
// holding its own copy of the bytes.
AutoBuffer Buffer(const Bytes& bytes) { return AutoBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())); }

TEST(AutoBufferTest, CopiesShareUntilOneWrites) {
  AutoBuffer first(100);
  first.append("0123456789", 10);
  AutoBuffer copy(first);
  EXPECT_EQ(copy.data(), first.data());

  copy.append("x", 1);
  EXPECT_EQ(Content(first), (Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
  EXPECT_EQ(first.capacity(), 100u);
  EXPECT_NE(copy.data(), first.data());
  EXPECT_EQ(copy.size(), 11u);
  // The split copies exactly the content (capacity 10), then the append grows.
  EXPECT_EQ(copy.capacity(), 11u + 128u);

  // The third buffer splits through write() instead of append(). Two bytes at offset 0 fit the 10
  // copied ones, so no growth follows and the capacity shows the bare split.
  AutoBuffer other(first);
  other.write(0, "AB", 2);
  EXPECT_EQ(other.capacity(), 10u) << "a split copies exactly the size";
  EXPECT_EQ(Content(other)[0], 'A');
  EXPECT_EQ(Content(first)[0], '0');

  AutoBuffer shared(first);
  shared.reserve(50);  // fits the shared block: nothing happens
  EXPECT_EQ(shared.data(), first.data());
  // 200 exceeds the shared capacity of 100, so this buffer moves to its own block. The capacity
  // becomes exactly 200, without the margin that append adds.
  shared.reserve(200);
  EXPECT_NE(shared.data(), first.data());
  EXPECT_EQ(shared.capacity(), 200u);
  EXPECT_EQ(Content(shared), Content(first));
}

TEST(AutoBufferTest, GrowthRules) {
  struct Case {
    uint32_t size;      // content before
    uint32_t capacity;  // exclusive capacity before
    uint32_t append;
    uint32_t expected;  // capacity after
  };
  // When an append does not fit, the new capacity is the needed size plus the larger of 128 and a
  // tenth of that size. The two margins meet at 1280, where a tenth is 128; at 1290 the tenth,
  // 129, takes over.
  const Case cases[] = {
      {0, 0, 1, 129},          // needed 1 + 128
      {2000, 2000, 1, 2201},   // needed 2001 + 200
      {10, 20, 10, 20},        // fits
      {0, 0, 1280, 1408},      // 1280 + 128
      {0, 0, 1290, 1419},      // 1290 + 129
  };
  for (const Case& c : cases) {
    AutoBuffer b(c.capacity);
    const Bytes filler(c.size + c.append, 7);
    b.append(filler.data(), c.size);
    // The first append has to fit the reserved block, or the second one would start from a
    // different capacity than the row states.
    ASSERT_EQ(b.capacity(), c.capacity);
    b.append(filler.data(), c.append);
    EXPECT_EQ(b.capacity(), c.expected) << c.size << " + " << c.append;
    EXPECT_EQ(b.size(), c.size + c.append);
  }

  AutoBuffer g;
  // grow also raises the size to 10, which is why shrink(4) leaves 6.
  g.grow(10);
  EXPECT_EQ(g.capacity(), 10u) << "grow reserves exactly";
  g.shrink(4);
  EXPECT_EQ(g.size(), 6u);
  // The write ends at 22, beyond the capacity of 10, so the block grows by the append rule: a
  // tenth of 22 is 2, so the margin is 128.
  g.write(20, "ab", 2);
  EXPECT_EQ(g.size(), 6u) << "write keeps the size";
  EXPECT_EQ(g.capacity(), 22u + 128u);

  AutoBuffer none;
  none.append("x", 0);
  EXPECT_EQ(none.data(), nullptr) << "appending nothing makes no block";
  // The size of 6 plus 0xFFFFFFFF does not fit 32 bits; the sum must be refused and not wrap to 5.
  EXPECT_THROW(g.grow(0xFFFFFFFF), exception::OutOfRange);
}

TEST(AutoBufferTest, AppendFromItsOwnContent) {
  AutoBuffer b;
  b.append("abc", 3);
  // The content doubles eight times, from 3 to 768 bytes. The first append leaves a capacity of
  // 131, so the doublings to 192, 384 and 768 need a new block while the source pointer still
  // points into the old one.
  for (int i = 0; i < 8; ++i) b.append(b.data(), b.size());  // moves the storage on the way
  EXPECT_EQ(b.size(), 3u << 8);
  EXPECT_EQ(std::memcmp(b.data() + b.size() - 3, "abc", 3), 0);
  b.appendReversed(b.data(), 3);
  EXPECT_EQ(std::memcmp(b.data() + b.size() - 3, "cba", 3), 0);

  // A write beyond the capacity moves the storage it copies from.
  AutoBuffer w("abcdef", 6);
  // Deriving the offset from the capacity forces a new block whatever margin the constructor left.
  const uint32_t offset = w.capacity() + 100;
  w.write(offset, w.data() + 1, 4);
  EXPECT_EQ(w.size(), 6u);
  EXPECT_EQ(std::memcmp(w.data(), "abcdef", 6), 0);
  // The written bytes lie beyond size() but inside the capacity, so they are read through data()
  // and not through Content.
  EXPECT_EQ(std::memcmp(w.data() + offset, "bcde", 4), 0);
}

TEST(AutoBufferTest, ClearAndAssignment) {
  AutoBuffer a = Buffer({1, 2, 3});
  AutoBuffer shared(a);
  // Clearing a buffer that shares its block lets go of the block, and the other holder keeps its
  // bytes.
  shared.clear();
  EXPECT_EQ(shared.data(), nullptr);
  EXPECT_EQ(shared.capacity(), 0u);
  EXPECT_EQ(Content(a), (Bytes{1, 2, 3}));

  const uint32_t capacity = a.capacity();
  // Now a is the sole holder, so clear keeps the block for reuse and resets just the size.
  a.clear();
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.capacity(), capacity);

  AutoBuffer b = Buffer({9});
  AutoBuffer c = Buffer({8});
  c = b;
  EXPECT_EQ(c.data(), b.data());
  c = c;
  EXPECT_EQ(Content(c), (Bytes{9}));
  // The temporary behind the view lives until the end of the statement, long enough for assign to
  // copy from it. Because c still shares its block with b, the new bytes must not be written into
  // that block.
  c.assign(Buffer({4, 5}).view());
  EXPECT_EQ(Content(c), (Bytes{4, 5}));
  EXPECT_EQ(Content(b), (Bytes{9}));
}

TEST(AutoBufferTest, Comparison) {
  struct Case {
    Bytes a, b;
    int32_t order;
  };
  // The first differing byte decides, and length counts only when one content is a prefix of the
  // other. So {0x80} sorts after the longer {0x7F, 0xFF}. The result is compared exactly with -1,
  // 0 or 1, not just by sign.
  const Case cases[] = {
      {{}, {}, 0},        {{1, 2}, {1, 2}, 0}, {{1, 2}, {1, 3}, -1},
      {{1, 2}, {1}, 1},   {{}, {0}, -1},       {{0x80}, {0x7F, 0xFF}, 1},  // bytes unsigned
  };
  for (const Case& c : cases) {
    const AutoBuffer a = Buffer(c.a), b = Buffer(c.b);
    EXPECT_EQ(AutoBuffer::CompareViews(a.view(), b.view()), c.order);
    EXPECT_EQ(a < b, c.order < 0);
    EXPECT_EQ(a == b, c.order == 0);
  }
}

TEST(AutoBufferTest, LinearForm) {
  const AutoBuffer b = Buffer({0xAA, 0xBB, 0xCC});
  EXPECT_EQ(b.serializedSize(), 7u);
  EXPECT_EQ(AutoBuffer().serializedSize(), 4u);

  Bytes room(7, 0);
  uint8_t* cursor = room.data();
  // The form needs 4 + 3 = 7 bytes. With 6 it is refused and the cursor stays put, so a caller can
  // retry with more room.
  EXPECT_THROW(b.serialize(cursor, room.data() + 6), exception::BufferOverflow);
  EXPECT_EQ(cursor, room.data());
  b.serialize(cursor, room.data() + 7);
  EXPECT_EQ(room, (Bytes{3, 0, 0, 0, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(cursor, room.data() + 7);

  AutoBuffer back = Buffer({1});
  // A second holder of the block shows that reading new content into back does not alter the bytes
  // it shared.
  const AutoBuffer sharer(back);
  const uint8_t* input = room.data();
  // With 6 bytes the count of 3 is readable but the content is one byte short; with 3 bytes even
  // the count is incomplete.
  EXPECT_THROW(back.deserialize(input, room.data() + 6), exception::DeserializationError);
  EXPECT_THROW(back.deserialize(input, room.data() + 3), exception::DeserializationError);
  EXPECT_EQ(input, room.data());
  EXPECT_EQ(back.deserialize(input, room.data() + 7), 3u);
  EXPECT_EQ(input, room.data() + 7);
  EXPECT_EQ(Content(back), (Bytes{0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(Content(sharer), (Bytes{1}));
}

TEST(AutoBufferTest, CircularForms) {
  struct Case {
    uint32_t ring;
    uint32_t start;
    uint32_t size;
    Bytes image;  // the ring after writing into zeroes; content bytes are 1, 2, ...
    uint32_t end;
  };
  // In the second row the count occupies positions 8, 9, 0 and 1, the content follows at 2 to 4,
  // and the cursor ends at 5. A form that fills the whole ring brings the cursor back to where it
  // started, so start and end positions alone cannot tell a full ring from an empty one.
  const Case cases[] = {
      // Count at the end, content wrapped to the start.
      {16, 12, 6, {1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0}, 6},
      // The count itself wraps.
      {10, 8, 3, {0, 0, 1, 2, 3, 0, 0, 0, 3, 0}, 5},
      // Content split across the end.
      {10, 3, 5, {4, 5, 0, 5, 0, 0, 0, 1, 2, 3}, 2},
      // Fits exactly to the end: the cursor jumps to the start.
      {8, 2, 2, {0, 0, 2, 0, 0, 0, 1, 2}, 0},
      // The whole ring.
      {6, 0, 2, {2, 0, 0, 0, 1, 2}, 0},
      // Empty content.
      {5, 3, 0, {0, 0, 0, 0, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ring " << c.ring << " start " << c.start << " size " << c.size);
    Bytes content(c.size);
    for (uint32_t i = 0; i < c.size; ++i) content[i] = static_cast<uint8_t>(i + 1);
    const AutoBuffer b = Buffer(content);
    Bytes ring(c.ring, 0);
    uint8_t* cursor = ring.data() + c.start;
    b.serialize(ring.data(), ring.data() + ring.size(), cursor);
    Bytes expected = c.image;
    expected.resize(c.ring);
    EXPECT_EQ(ring, expected);
    EXPECT_EQ(cursor - ring.data(), c.end);

    // Reading starts from a buffer with other content, so leftovers of {9, 9} would show in the
    // comparison.
    AutoBuffer back = Buffer({9, 9});
    const uint8_t* input = ring.data() + c.start;
    back.deserialize(ring.data(), ring.data() + ring.size(), input);
    EXPECT_EQ(Content(back), content);
    EXPECT_EQ(input - ring.data(), c.end);
  }
}

TEST(AutoBufferTest, CircularFormsNeedARingLargeEnough) {
  const AutoBuffer b = Buffer({1, 2, 3});
  Bytes ring(6, 0);
  uint8_t* cursor = ring.data() + 2;
  try {
    b.serialize(ring.data(), ring.data() + 6, cursor);
    ADD_FAILURE() << "a 7-byte form fitted a 6-byte ring";
  } catch (const exception::BufferOverflow& e) {
    EXPECT_EQ(e.line(), 508);
  }
  EXPECT_EQ(cursor, ring.data() + 2);
  EXPECT_EQ(ring, Bytes(6, 0));

  struct Case {
    Bytes ring;
    int32_t line;
  };
  // The last row claims 0xFFFFFFFF bytes. Adding the 4 count bytes in 32 bits would give 3, which
  // seems to fit a 5-byte ring, so the size check has to withstand that wrap.
  const Case cases[] = {
      {{1, 0, 0}, 583},                 // no room for the count
      {{3, 0, 0, 0, 1, 2}, 551},        // count claims more than the ring holds
      {{0xFF, 0xFF, 0xFF, 0xFF, 0}, 551},
  };
  for (const Case& c : cases) {
    AutoBuffer back = Buffer({7});
    const uint8_t* input = c.ring.data();
    try {
      back.deserialize(c.ring.data(), c.ring.data() + c.ring.size(), input);
      ADD_FAILURE() << "read a form from a ring of " << c.ring.size();
    } catch (const exception::DeserializationError& e) {
      EXPECT_EQ(e.line(), c.line);
    }
    EXPECT_EQ(input, c.ring.data());
    EXPECT_EQ(Content(back), (Bytes{7}));
  }
}

TEST(AutoBufferTest, ReversedCopies) {
  const uint8_t source[] = {1, 2, 3, 4};
  uint8_t a[4], b[4];
  // Both functions take the count first, then the destination, then the source, and must give the
  // same reversed bytes.
  copyReversed(4, a, source);
  copyReversedFrom(4, b, source);
  EXPECT_EQ(Bytes(a, a + 4), (Bytes{4, 3, 2, 1}));
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{4, 3, 2, 1}));

  AutoBuffer buffer;
  buffer.appendReversed(source, 4);
  EXPECT_EQ(Content(buffer), (Bytes{4, 3, 2, 1}));
}

}  // namespace
}  // namespace zk::qal
