// The enumeration batch reader over hand-written batches: the records it hands
// out, and the lengths it refuses without reading past the batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Client/configuration/cfxClientBatch.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Puts the most significant byte first: Length(4) is 0, 0, 0, 4.
Bytes Length(uint32_t length) {
  return {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
          static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

// A length followed by the body, the length not counting its own four bytes: Record("abc") is 0,
// 0, 0, 3, 'a', 'b', 'c', seven bytes in all.
Bytes Record(const std::string& body) {
  // Sized once: growing the four-byte length in place trips the armhf
  // compiler's bounds warning.
  Bytes bytes(4 + body.size());
  const Bytes length = Length(static_cast<uint32_t>(body.size()));
  std::copy(length.begin(), length.end(), bytes.begin());
  std::copy(body.begin(), body.end(), bytes.begin() + 4);
  return bytes;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each batch lives in a block of its own size, so a read past it is a sanitizer finding.
std::vector<std::string> Walk(const Bytes& bytes, HRESULT* last, uint32_t* left) {
  std::vector<unsigned char> own(bytes);
  // An empty batch goes in as null with size 0, so the reader is tried on that pair too.
  CcfxClientBatch batch(own.empty() ? nullptr : own.data(), static_cast<uint32_t>(own.size()));
  std::vector<std::string> bodies;
  cfxBatchRecord record;
  // Runs until the first answer other than S_OK, which stays in last: S_FALSE for a clean end, an
  // error for a refused length.
  while ((*last = batch.Next(&record)) == S_OK) {
    EXPECT_GE(record.data, own.data());
    EXPECT_LE(record.data + record.size, own.data() + own.size());
    bodies.emplace_back(reinterpret_cast<const char*>(record.data), record.size);
  }
  // The record is cleared by the call that ends the walk, so no pointer to an earlier body is left
  // in it.
  EXPECT_EQ(record.data, nullptr);
  EXPECT_EQ(record.size, 0u);
  *left = batch.Left();
  // A refused batch stays refused; an ended one stays ended.
  EXPECT_EQ(batch.Next(&record), *last);
  return bodies;
}

TEST(ClientBatch, HandsOutEachRecordAndRefusesLengthsPastTheBatch) {
  const std::string id(16, '\x07');
  // The length 0xFFFFFFFC is there for its sum: added to the 4 bytes already read it wraps to 0 in
  // 32 bits, which would pass a check made by adding. The little-endian 3 reads as 0x03000000, far
  // more than the 3 bytes that follow.
  const struct {
    const char* name;
    Bytes bytes;
    HRESULT last;
    std::vector<std::string> bodies;
  } cases[] = {
      {"empty", {}, S_FALSE, {}},
      {"one record", Record("abc"), S_FALSE, {"abc"}},
      {"records in order, an empty one", Record("first") + Record("") + Record(id), S_FALSE, {"first", "", id}},
      {"length one past the end", Record("ok") + Length(4) + Bytes{'a', 'b', 'c'}, CFX_E_INVALIDOBJECT, {"ok"}},
      {"length all ones", Record("ok") + Length(0xFFFFFFFFu) + Bytes{'a'}, CFX_E_INVALIDOBJECT, {"ok"}},
      {"length past the end by 2^32 - 4", Length(0xFFFFFFFCu) + Bytes{'a', 'b', 'c', 'd'}, CFX_E_INVALIDOBJECT, {}},
      {"cut length", Record("ok") + Bytes{0, 0, 0}, CFX_E_INVALIDOBJECT, {"ok"}},
      {"one stray byte", Bytes{0}, CFX_E_INVALIDOBJECT, {}},
      {"little-endian length", Bytes{3, 0, 0, 0, 'a', 'b', 'c'}, CFX_E_INVALIDOBJECT, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HRESULT last = S_OK;
    uint32_t left = 1;
    EXPECT_EQ(Walk(c.bytes, &last, &left), c.bodies);
    EXPECT_EQ(last, c.last);
    // Holds for refused batches as well: the bytes after a bad length are given up, not offered
    // again.
    EXPECT_EQ(left, 0u);
  }
}

// The count and the bytes must run out together. The two records take 14 bytes, so a count of 1
// leaves 7 over and a count of 3 finds nothing for the third.
TEST(ClientBatch, FramingHoldsOnlyForTheExactCountOfWholeRecords) {
  const Bytes two = Record("one") + Record("two");
  const struct {
    const char* name;
    Bytes bytes;
    uint32_t count;
    HRESULT expected;
  } cases[] = {
      {"exact", two, 2, S_OK},
      {"empty, none", {}, 0, S_OK},
      {"fewer records than said", two, 3, CFX_E_INVALIDOBJECT},
      {"bytes after the records", two, 1, CFX_E_INVALIDOBJECT},
      {"a bad length after the good ones", two + Length(9), 2, CFX_E_INVALIDOBJECT},
      {"a bad length among them", Record("one") + Length(100) + Record("two"), 2, CFX_E_INVALIDOBJECT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes own(c.bytes);
    const CcfxClientBatch batch(own.data(), static_cast<uint32_t>(own.size()));
    EXPECT_EQ(batch.CheckFraming(c.count), c.expected);
    // The batch is still whole after the check, so it can be walked from its first record.
    EXPECT_EQ(batch.Left(), own.size()) << "the check moves nothing";
  }
}

}  // namespace
