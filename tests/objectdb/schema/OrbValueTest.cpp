/*
 * Tests the 64-bit integer and the GUID value types through their text forms, their arithmetic and
 * their stream forms. The integer is kept as a signed high word and a low word of 31 bits, so its
 * value is high * 2147483648 + low. Stream tests write into a RecordingStream and then read from
 * the same object, which checks that tags and order agree on both sides.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbLongLong.h"

namespace {

// Records what the value types write and replays it on reading, as a stream would.
struct RecordingStream {
  // Each write call fills one payload field and leaves the others empty, so a test can tell which
  // call was used.
  struct Item {
    uint32_t tag;
    uint32_t ulong;
    EOrbLongLong longLong;
    std::vector<uint8_t> bytes;
  };
  bool filter = false;
  std::vector<Item> items;
  // Reading has its own cursor and removes nothing, so the items can still be inspected
  // afterwards; at() throws when a read goes past the last item.
  size_t next = 0;

  bool isFilterStream() const { return filter; }
  void writeULong(uint32_t value, uint32_t tag) { items.push_back({tag, value, {}, {}}); }
  void writeLongLong(const EOrbLongLong& value, uint32_t tag) {
    items.push_back({tag, 0, value, {}});
  }
  void writeChunk(const void* data, int32_t length, uint32_t tag) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    items.push_back({tag, 0, {}, std::vector<uint8_t>(bytes, bytes + length)});
  }
  uint32_t readULong(uint32_t tag) {
    EXPECT_EQ(items.at(next).tag, tag);
    return items.at(next++).ulong;
  }
  EOrbLongLong readLongLong(uint32_t tag) {
    EXPECT_EQ(items.at(next).tag, tag);
    return items.at(next++).longLong;
  }
  void readChunk(void* data, int32_t length, uint32_t tag) {
    EXPECT_EQ(items.at(next).tag, tag);
    EXPECT_EQ(items.at(next).bytes.size(), size_t(length));
    memcpy(data, items.at(next++).bytes.data(), size_t(length));
  }
};

std::string Text(const EOrbLongLong& value) {
  char text[EOrbLongLong::kTextSize];
  // With no zero byte in the buffer, get() has to write the terminator itself.
  memset(text, 'x', sizeof text);
  value.get(text);
  return text;
}

TEST(OrbLongLongTest, TextRoundTrips) {
  const struct {
    const char* text;
    int32_t high;
    uint32_t low;
    const char* back;
  } cases[] = {
      {"0", 0, 0, "0"},
      {"", 0, 0, "0"},
      {"7", 0, 7, "7"},
      {"2147483647", 0, 0x7FFFFFFF, "2147483647"},
      {"2147483648", 1, 0, "2147483648"},
      {"4294967296", 2, 0, "4294967296"},
      {"21474836470", 9, 2147483638, "21474836470"},
      {"4611686018427387903", 0x7FFFFFFF, 0x7FFFFFFF, "4611686018427387903"},
      {"007", 0, 7, "7"},
      {"1a", 0, 59, "59"},  // no character is rejected: 'a' adds 49
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A nonzero start shows that set() replaces the old value, even for the empty text.
    EOrbLongLong value(5, 5);
    value.set(c.text);
    EXPECT_EQ(value, EOrbLongLong(c.high, c.low));
    EXPECT_EQ(Text(value), c.back);
  }
}

TEST(OrbLongLongTest, LowWordNeverLeavesItsRange) {
  // A byte below '0' subtracts; the borrow comes from the high word.
  EOrbLongLong value;
  // '/' is the character just below '0', so as a digit it counts as -1.
  value.set("2147483648/");  // 2147483648 * 10 - 1
  EXPECT_EQ(value, EOrbLongLong(9, 0x7FFFFFFF));
  value.set("/");
  // -1 * 2147483648 + 2147483647 is -1, so the borrow made the high word negative while the low
  // word stayed within 31 bits.
  EXPECT_EQ(value, EOrbLongLong(-1, 0x7FFFFFFF));
  EXPECT_EQ(Text(value), "9223372036854775807");  // the high word taken as unsigned
}

TEST(OrbLongLongTest, MultiplyAndDivideByTen) {
  EOrbLongLong value(0, 0x7FFFFFFF);
  value.multiplyByTen();
  // 21474836470 is 9 * 2147483648 + 2147483638.
  EXPECT_EQ(value, EOrbLongLong(9, 2147483638));
  EXPECT_EQ(value.divideByTen(), 0);
  EXPECT_EQ(value, EOrbLongLong(0, 0x7FFFFFFF));

  // The high word's remainder must carry into the low word: 2147483653 / 10 is 214748365 with
  // remainder 3, which is the return value.
  EOrbLongLong carried(1, 5);  // 2147483653
  EXPECT_EQ(carried.divideByTen(), 3);
  EXPECT_EQ(carried, EOrbLongLong(0, 214748365));
}

TEST(OrbLongLongTest, StreamFormsByVersion) {
  const EOrbLongLong value(3, 0x12345678);

  RecordingStream current;
  // From the caller's tag nothing is recorded here; the two words go out under tags of their own,
  // low word first.
  value.writeObject(&current, 5, 0x5EC00000);
  ASSERT_EQ(current.items.size(), 2u);
  EXPECT_EQ(current.items[0].tag, 0x6C6F7720u);  // "low "
  EXPECT_EQ(current.items[0].ulong, 0x12345678u);
  EXPECT_EQ(current.items[1].tag, 0x68696768u);  // "high"
  EXPECT_EQ(current.items[1].ulong, 3u);
  EOrbLongLong read(7, 7);
  read.readObject(&current, 5, 0x5EC00000);
  EXPECT_EQ(read, value);

  // Version 4 carries only the low word; reading keeps the high word as it was.
  RecordingStream old;
  value.writeObject(&old, 4, 0x5EC00000);
  ASSERT_EQ(old.items.size(), 1u);
  EXPECT_EQ(old.items[0].tag, 0x6C6F7720u);
  EOrbLongLong readOld(7, 7);
  readOld.readObject(&old, 4, 0x5EC00000);
  EXPECT_EQ(readOld, EOrbLongLong(7, 0x12345678));
}

TEST(OrbLongLongTest, FilterStreamTakesTheWholeValue) {
  // A negative high word would be lost in the version 4 form, so getting it back shows that a
  // filter stream overrides the version.
  const EOrbLongLong value(-2, 9);
  RecordingStream filter;
  filter.filter = true;
  value.writeObject(&filter, 4, 0x5EC07878);
  ASSERT_EQ(filter.items.size(), 1u);
  EXPECT_EQ(filter.items[0].tag, 0x5EC07878u);
  EOrbLongLong read;
  read.readObject(&filter, 4, 0x5EC07878);
  EXPECT_EQ(read, value);
}

TEST(OrbGuidTest, StoredAsItsSixteenBytes) {
  EOrbGuid guid;
  for (int i = 0; i < EOrbGuid::kSize; ++i) guid.fBytes[i] = uint8_t(0xA0 + i);
  RecordingStream stream;
  guid.writeObject(&stream, 0, 0xE0C10001);
  ASSERT_EQ(stream.items.size(), 1u);
  EXPECT_EQ(stream.items[0].tag, 0xE0C10001u);
  // The bytes keep their order in memory; no group of them is swapped.
  const std::vector<uint8_t> expected = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                         0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  EXPECT_EQ(stream.items[0].bytes, expected);

  EOrbGuid read;
  // Reading with version 3 what was written with version 0 shows that the version does not change
  // the form.
  read.readObject(&stream, 3, 0xE0C10001);
  EXPECT_EQ(memcmp(read.fBytes, guid.fBytes, EOrbGuid::kSize), 0);
}

TEST(OrbGuidTest, HasNoTextForm) {
  EOrbGuid guid;
  guid.fBytes[0] = 1;
  char text[8] = "garbage";
  // The text becomes empty whatever the bytes hold, and set() below leaves them alone.
  guid.get(text);
  EXPECT_STREQ(text, "");
  guid.set("{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(guid.fBytes[0], 1);
}

}  // namespace
