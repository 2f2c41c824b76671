// Sort orders: matching, comparison and the stored forms of both file versions.
#include <gtest/gtest.h>

#include <memory>

#include "objectdb/database/OrbFormat.h"
#include "objectdb/index/OrbOrder.h"
#include "objectdb/schema/OrbError.h"
#include "tests/objectdb/OrbStreamFixtures.h"

using namespace orbtest;

namespace {

// Builds small orders from tags and checks them first in memory, for matching and comparison, and
// then through a file stream. A tag's place in the list is its rank, so most expectations turn on
// which leading tags agree. The stored forms are checked twice, as raw bytes in the file and as
// the order read back from the same offset.
constexpr uint32_t A = 0x5AC00001, Bt = 0x5AC00002, C = 0x5AC00003;

// The result of addTag is ignored, so a fifth tag would be dropped without notice; an order holds
// four.
COrbOrder Make(std::initializer_list<uint32_t> tags) {
  COrbOrder order;
  for (uint32_t tag : tags) order.addTag(tag);
  return order;
}

}  // namespace

TEST(OrbOrder, TagsAndMatching) {
  COrbOrder full = Make({A, Bt, C, 4});
  EXPECT_FALSE(full.addTag(5));
  EXPECT_EQ(full, Make({A, Bt, C, 4}));
  EXPECT_EQ(full.getTagOffset(C), 2);
  EXPECT_EQ(full.getTagOffset(9), -1);
  EXPECT_EQ(COrbOrder().getTagOffset(kOrbSystemTag), -1);

  COrbOrder abc = Make({A, Bt, C});
  // Superset here means that the other order is a prefix: (A, B, C) covers (A, B) but not (B). The
  // match count likewise stops at the first difference, so (A, B, C) against (A, C) gives 1
  // although C is in both.
  EXPECT_TRUE(abc.isSuperSet(Make({A, Bt})));
  EXPECT_FALSE(abc.isSuperSet(Make({Bt})));
  EXPECT_TRUE(abc.isSuperSet(COrbOrder()));
  EXPECT_FALSE(Make({A}).isSuperSet(abc));
  EXPECT_EQ(abc.getMatchCount(Make({A, C})), 1);

  abc.removeTagAt(0);
  EXPECT_EQ(abc.getCount(), 3);
  EXPECT_EQ(abc.getTag(0), Bt);
  EXPECT_EQ(abc.getTag(2), C);  // the last tag stands twice
}

TEST(OrbOrder, Compare) {
  EXPECT_EQ(COrbOrder::CompareOrders(COrbOrder(), COrbOrder()), 0);
  // An empty first order is settled before its count matters; comparing zero tags would otherwise
  // give 0 here.
  EXPECT_EQ(COrbOrder::CompareOrders(COrbOrder(), Make({A})), -1);
  EXPECT_EQ(COrbOrder::CompareOrders(Make({A}), COrbOrder()), 1);
  EXPECT_EQ(COrbOrder::CompareOrders(Make({A}), Make({A, Bt})), 0);  // a's count decides
  // (A, B) against (A): B meets the shorter order's empty slot, the no-tag.
  EXPECT_EQ(COrbOrder::CompareOrders(Make({A, Bt}), Make({A})), 1);
  // The no-tag is not the lowest value: tag 0x00000001 sorts before it, while B sorted after it
  // above.
  EXPECT_EQ(COrbOrder::CompareOrders(Make({A, 0x00000001}), Make({A})), -1);
  EXPECT_EQ(COrbOrder::CompareOrders(Make({Bt}), Make({A})), 1);
}

TEST(OrbOrder, StoredForms) {
  CountingFileStream stream;
  OpenOn(stream, PathIn("order.db"), Bytes(64, 0));
  const uint32_t tag = 0xEAC00001;
  struct {
    uint32_t version;
    COrbOrder order;
    const char* hex;
    // Differs from the order written where the 0x500 form cannot hold it. That form is one
    // four-byte tag without a count, so (A, B) returns as (A) and an empty order returns as the
    // identity tag.
    COrbOrder readBack;
  } cases[] = {
      {0x600, Make({A, Bt}), "00 02 5A C0 00 01 5A C0 00 02", Make({A, Bt})},
      {0x600, COrbOrder(), "00 00", COrbOrder()},
      {0x500, Make({A, Bt}), "5A C0 00 01", Make({A})},
      {0x500, COrbOrder(), "00 C0 00 00", Make({kOrbIdentityTag})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.hex);
    stream.setWriteFormat(Format(c.version));
    stream.setReadFormat(Format(c.version));
    {
      COrbIOFocus focus(&stream, 8, kOrbIOWrite);
      focus.enter();
      c.order.writeObject(&stream, tag);
    }
    stream.flush(false);
    const Bytes expected = Hex(c.hex);
    Bytes file = ReadFile(PathIn("order.db"));
    EXPECT_EQ(ToHex(Bytes(file.begin() + 8, file.begin() + 8 + long(expected.size()))), ToHex(expected));
    // Starts with a tag in place, so a read that fails to replace the old contents shows up.
    COrbOrder read = Make({C});
    {
      COrbIOFocus focus(&stream, 8, kOrbIORead);
      focus.enter();
      read.readObject(&stream, tag);
    }
    EXPECT_EQ(read, c.readBack);
  }
  stream.close();
}

TEST(OrbOrder, AStoredListOfMoreThanFourTagsIsBadData) {
  CountingFileStream stream;
  // The count says 5 and five whole tags follow, so the error comes from the count and not from
  // the end of the file.
  OpenOn(stream, PathIn("long.db"), Hex("00 05 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00"));
  COrbIOFocus focus(&stream, 0, kOrbIORead);
  focus.enter();
  COrbOrder order;
  try {
    order.readObject(&stream, 0);
    FAIL() << "five tags read into an order of four";
  } catch (int32_t code) {
    EXPECT_EQ(code, kOrbErrBadData);
  }
  // The exception leaves readObject in the middle of a list; the level must be back at its value
  // outside any list.
  EXPECT_EQ(stream.getListLevel(), -1);
}
