// Counted lists and key headers of the container stream.
#include <gtest/gtest.h>

#include "objectdb/schema/OrbError.h"
#include "tests/objectdb/OrbStreamFixtures.h"

using namespace orbtest;

namespace {
}

// The outer count is 2 because one item is announced by incrementListCount and the nested list
// counts itself as one on opening. The count is rewritten in place when the list closes, so 'b',
// written without an increment, follows as plain data.
TEST(OrbList, CountsAreRewrittenInPlaceAndNestedListsCountAsOneItem) {
  std::string path = PathIn("list");
  CountingFileStream stream;
  OpenOn(stream, path, Bytes(64, 0xEE));
  {
    COrbIOFocus focus(&stream, 0, kOrbIOWrite);
    focus.enter();
    stream.openList(kOrbListTag);          // outer: two items
    stream.incrementListCount();
    stream.writeChar('a', kTag);
    stream.openList(kOrbListTag);          // inner: stays empty
    // The inner close gives 0 because the outer list is still open; closing the last open list
    // gives -1.
    EXPECT_EQ(stream.closeList(), 0);
    stream.writeChar('b', kTag);           // data beyond the count
    EXPECT_EQ(stream.closeList(), -1);
    stream.openComparision(0x825A0000, 2, 0x5AC10000, false, kOrbListTag);
    stream.incrementListCount();
    stream.writeLong(7, kTag);
    stream.closeComparision();
    stream.openLogical(0x8200216E, 0);
  }
  stream.close();
  Bytes file = ReadFile(path);
  // The first two bytes are the outer count, 00 02, then 'a', the inner count 00 00 and 'b'. The
  // comparison's own count, 00 01, lies between its tags and the value 7.
  EXPECT_EQ(ToHex(Bytes(file.begin(), file.begin() + 37)),
            "00 02 61 00 00 62 "                           // list, nested empty list
            "82 5A 00 00 00 00 00 02 5A C1 00 00 00 01 00 "  // comparison header
            "00 00 00 07 82 00 21 6E 00 00 00 02 82 00 21 6E");
  CountingFileStream reader;
  COrbString spec(path.c_str());
  reader.setFileSpec(&spec);
  reader.open(kOrbPermRead);
  COrbIOFocus focus(&reader, 0, kOrbIORead);
  focus.enter();
  reader.openList(kOrbListTag);
  EXPECT_EQ(reader.countItems(), 2);
  // With a count of 2, firstItem and one nextItem succeed and the second nextItem fails, though no
  // data has been read yet.
  EXPECT_TRUE(reader.firstItem());
  EXPECT_EQ(reader.getCurrentTag(), kOrbListTag);
  EXPECT_TRUE(reader.nextItem());
  EXPECT_FALSE(reader.nextItem());
  reader.readChar(kTag);
  reader.openList(kOrbListTag);
  EXPECT_EQ(reader.countItems(), 0);  // nothing read while counting the outer list
  reader.closeList();
  reader.readChar(kTag);
  reader.closeList();
  EXPECT_EQ(reader.getKeyTag(kTag), 0x825A0000u);
  EXPECT_EQ(reader.getMark(), 6u);  // a peek
}

TEST(OrbList, EmptyListKeepsItsCountWithoutASecondWrite) {
  CountingFileStream stream;
  OpenOn(stream, PathIn("empty"), Bytes(16, 0xEE));
  COrbIOFocus focus(&stream, 0, kOrbIOWrite);
  focus.enter();
  stream.openList(kOrbListTag);
  stream.closeList();
  focus.leave();
  stream.flush(false);
  // Only one pair may be recorded: closing a list whose count stayed zero must not write it again.
  EXPECT_EQ(stream.writes, (std::vector<std::pair<uint32_t, int32_t>>{{0, 8}}));
}

TEST(OrbList, TooDeepNestingAndUnbalancedClosingAreErrorsNotCrashes) {
  CountingFileStream stream;
  OpenOn(stream, PathIn("deep"), Bytes(64, 0));
  COrbIOFocus focus(&stream, 0, kOrbIOWrite);
  focus.enter();
  for (int i = 0; i < COrbContainerStream::kMaxListDepth; ++i) stream.openList(kOrbListTag);
  try {
    stream.openList(kOrbListTag);
    FAIL() << "an eleventh level was accepted";
  } catch (int32_t code) {
    EXPECT_EQ(code, kOrbErrLimit);
  }
  // The refused open must not use up a level, so exactly as many closes as accepted opens empty
  // the nesting, and the next one gives -1.
  for (int i = 0; i < COrbContainerStream::kMaxListDepth; ++i) stream.closeList();
  EXPECT_EQ(stream.closeList(), -1);
  EXPECT_EQ(stream.countItems(), 0);
  EXPECT_FALSE(stream.nextItem());
}
