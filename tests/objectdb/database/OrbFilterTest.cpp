// Filter stream: forwarding and the letter form of blob bytes.
#include <gtest/gtest.h>

#include "objectdb/database/OrbFilter.h"
#include "objectdb/database/OrbFormat.h"
#include "objectdb/schema/OrbError.h"
#include "tests/objectdb/OrbStreamFixtures.h"

using namespace orbtest;

// Puts a COrbFilter over an inner stream and checks both what reaches that stream and what comes
// back. Blob bytes pass through the encoding chosen with setBlobEncoding; in the letter form each
// byte becomes two letters counted from A, high half first, so 7F gives H (7) and P (15). Tags,
// numbers and formats are forwarded.
TEST(OrbFilter, BlobBytesAsLetters) {
  struct {
    const char* bytes;
    const char* letters;
  } cases[] = {{"00", "AA"}, {"7F", "HP"}, {"FF", "PP"}, {"12 AB", "BCKL"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto* inner = new MemoryStream;
    COrbFilter filter(inner);
    filter.setBlobEncoding(COrbFilter::kASCII);
    Bytes data = Hex(c.bytes);
    filter.writeEncodedBlob(data.data(), static_cast<int32_t>(data.size()), 0);
    EXPECT_EQ(std::string(inner->bytes.begin(), inner->bytes.end()), c.letters);
    // Writing and reading share one mark, so it must return to the start before the letters can be
    // read back.
    inner->mark = 0;
    Bytes back(data.size());
    filter.readEncodedBlob(back.data(), static_cast<int32_t>(back.size()), 0);
    EXPECT_EQ(back, data);
  }
}

TEST(OrbFilter, LettersOutsideAToPFail) {
  // Two letters make one byte. Q is one past P, @ is one before A, and lower case is not accepted.
  for (const char* letters : {"AQ", "ap", "A@"}) {
    auto* inner = new MemoryStream;
    inner->bytes.assign(letters, letters + 2);
    COrbFilter filter(inner);
    unsigned char byte = 0x55;
    try {
      filter.readASCIIBlob(&byte, 1, 0);
      FAIL() << letters;
    } catch (int32_t code) {
      EXPECT_EQ(code, kOrbErrBadData) << letters;
    }
  }
}

TEST(OrbFilter, OtherEncodingsMoveNoBlobBytes) {
  auto* inner = new MemoryStream;
  COrbFilter filter(inner);
  filter.setBlobEncoding(2);
  unsigned char data[2] = {1, 2};
  filter.writeEncodedBlob(data, 2, 0);
  EXPECT_TRUE(inner->bytes.empty());
  inner->bytes = {9, 9};
  filter.readEncodedBlob(data, 2, 0);
  EXPECT_EQ(data[0], 1);
  filter.setBlobEncoding(COrbFilter::kBinary);
  filter.writeEncodedBlob(data, 2, 0);
  // The result is 1 2 and not 9 9 1 2: the calls with encoding 2 left the mark at 0, so the binary
  // write replaces the two nines.
  EXPECT_EQ(inner->bytes, (Bytes{1, 2}));
}

TEST(OrbFilter, ForwardsToItsInnerStreamButIsAFilter) {
  std::string path = PathIn("filtered");
  WriteFile(path, Bytes(16, 0));
  COrbString spec(path.c_str());
  COrbFilter filter(&spec);
  EXPECT_TRUE(filter.isFilterStream());
  EXPECT_FALSE(filter.isContainerStream());
  EXPECT_EQ(filter.getClassID(), static_cast<int32_t>(0x87000001));
  filter.open(kOrbPermReadWrite);
  auto* inner = static_cast<COrbContainerStream*>(filter.getInner());
  {
    COrbIOFocus focus(inner, 0, kOrbIOWrite);
    focus.enter();
    filter.writeTag(0x01020304, 0);  // through the forwarded writeULong
    // The second argument comes out first, as 00 00 00 02, then the first; with the 4-byte tag
    // that makes 12 bytes.
    filter.writeLongLong(EOrbLongLong(1, 2), 0);
    EXPECT_EQ(filter.getMark(), 12u);
  }
  filter.close();
  Bytes file = ReadFile(path);
  EXPECT_EQ(ToHex(Bytes(file.begin(), file.begin() + 12)), "01 02 03 04 00 00 00 02 00 00 00 01");
  filter.setFormats(0x600, 3);
  ASSERT_NE(filter.getWriteFormat(), nullptr);
  EXPECT_EQ(filter.getWriteFormat(), inner->getWriteFormat());
  EXPECT_EQ(filter.getReadFormat()->getUserFormat(), 3u);
}
