// The multi-object reply's codec: hand-written golden bytes both ways, every
// shape the reader must refuse, and random replies written and read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Interface/cfxMultiObjectReply.h"
#include "tests/source/Servers/Out/Server/RpcWireBytes.h"

namespace {

using Bytes = std::vector<unsigned char>;

using svrtest::Put32;

// An ID whose 16 bytes on the wire are first, first+1, ... (Data1..3 little-endian).
cfxID IdOf(unsigned char first) {
  // IdOf(0x10) gives Data1 0x13121110, Data2 0x1514, Data3 0x1716 and Data4 18 to 1F, which is
  // what a little-endian reader makes of the bytes PutId(to, 0x10) appends.
  unsigned char raw[16];
  for (int i = 0; i < 16; ++i) raw[i] = static_cast<unsigned char>(first + i);
  cfxID id{};
  // The top byte is widened before its shift because a value of 0x80 or more, promoted to int,
  // would be shifted into the sign bit.
  id.Data1 = raw[0] | raw[1] << 8 | raw[2] << 16 | static_cast<uint32_t>(raw[3]) << 24;
  id.Data2 = static_cast<uint16_t>(raw[4] | raw[5] << 8);
  id.Data3 = static_cast<uint16_t>(raw[6] | raw[7] << 8);
  std::memcpy(id.Data4, raw + 8, 8);
  return id;
}

// Must stay in step with IdOf: both wrap past 0xFF, so a first byte of 0xF8 gives F8 to FF and
// then 00 to 07.
void PutId(Bytes& to, unsigned char first) {
  for (int i = 0; i < 16; ++i) to.push_back(static_cast<unsigned char>(first + i));
}

// A body of `size` bytes (at least 20): a word, the ID, then filler.
Bytes Body(unsigned char first, uint32_t size) {
  // The word places the ID at offset 4, and 4 + 16 gives the 20-byte minimum. Filler bytes hold
  // their own offset modulo 256, so a byte lost or moved shows up in a comparison.
  Bytes body = {0xB0, 0xB1, 0xB2, 0xB3};
  PutId(body, first);
  while (body.size() < size) body.push_back(static_cast<unsigned char>(body.size()));
  return body;
}

bool SameId(const cfxID& a, const cfxID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Owns the buffer the writer's Take hands out and releases it with std::free. It is passed by
// reference, since a copy would free the same data a second time.
struct Taken {
  unsigned char* data = nullptr;
  uint32_t size = 0;
  ~Taken() { std::free(data); }
  Bytes AsBytes() const { return data == nullptr ? Bytes{} : Bytes(data, data + size); }
};

// The random test compares these with cfxReplyRecordKind as integers, so the enumerators of both
// must keep the same order.
enum class RecordKind { kEmpty, kBody, kId };
// A body's bytes include its word and ID, an ID record's are the 16 ID bytes, and an empty record
// has none.
struct Written {
  RecordKind kind;
  Bytes bytes;
};

// Counted mode is told the number of records up front, open mode is not; both must give the same
// bytes. The first failure is returned and leaves `out` unfilled.
HRESULT Write(bool counted, const std::vector<Written>& records, Taken& out) {
  CcfxMultiObjectReplyWriter writer;
  HRESULT result = counted ? writer.StartCounted(static_cast<uint32_t>(records.size()), 8) : writer.StartOpen(8);
  for (const Written& record : records) {
    if (FAILED(result)) return result;
    // Called for an empty record too: it still needs its table entry, though nothing is written
    // before EndRecord.
    writer.BeginRecord();
    for (const unsigned char byte : record.bytes)
      if (SUCCEEDED(result)) result = writer.Records().WriteByte(byte);
    // The flag alone marks an ID record, seen as the top bit of its table entry. Body and empty
    // records both pass false and differ just in whether bytes were written.
    if (SUCCEEDED(result)) result = writer.EndRecord(record.kind == RecordKind::kId);
  }
  if (FAILED(result)) return result;
  EXPECT_EQ(writer.Count(), records.size());
  return writer.Take("test", &out.data, &out.size);
}

// Body, ID only, empty, body running to the end: table 00000000, 80000018,
// 00000028, 00000028, then 24 + 16 + 0 + 20 record bytes.
TEST(ReplyCodec, GoldenBytesBothWaysInBothWriterModes) {
  const std::vector<Written> records = {
      {RecordKind::kBody, Body(0x10, 24)},
      {RecordKind::kId, Bytes()},
      {RecordKind::kEmpty, {}},
      {RecordKind::kBody, Body(0x40, 20)}};
  // The ID's bytes are appended to a copy because the initializer above leaves that record without
  // them.
  std::vector<Written> withIds = records;
  PutId(withIds[1].bytes, 0x20);
  Bytes golden;
  // Offsets count from the end of the table: 24 body bytes put the ID at 0x18, and its 16 bytes
  // put the next record at 0x28. The empty record takes no room, so the last entry repeats 0x28.
  Put32(golden, 0x00000000), Put32(golden, 0x80000018), Put32(golden, 0x00000028), Put32(golden, 0x00000028);
  const Bytes first = Body(0x10, 24), last = Body(0x40, 20);
  golden.insert(golden.end(), first.begin(), first.end());
  PutId(golden, 0x20);
  golden.insert(golden.end(), last.begin(), last.end());

  for (const bool counted : {true, false}) {
    SCOPED_TRACE(counted ? "counted" : "open");
    Taken reply;
    ASSERT_EQ(Write(counted, withIds, reply), S_OK);
    EXPECT_EQ(reply.AsBytes(), golden);
  }

  CcfxMultiObjectReplyReader reader;
  // The reply carries no record count, so the caller supplies it: 4 entries make a 16-byte table,
  // followed by 60 record bytes.
  ASSERT_EQ(reader.Open(4, static_cast<uint32_t>(golden.size()), golden.data(), true), S_OK);
  ASSERT_EQ(reader.Count(), 4u);
  const cfxReplyRecord body = reader.At(0), id = reader.At(1), empty = reader.At(2), end = reader.At(3);
  EXPECT_EQ(body.kind, cfxReplyRecordKind::kBody);
  EXPECT_TRUE(SameId(body.id, IdOf(0x10)));
  // The record points into the caller's buffer, just past the table, so that buffer must outlive
  // the use of the record.
  EXPECT_EQ(body.bytes, golden.data() + 16);
  EXPECT_EQ(body.size, 24u);
  EXPECT_EQ(id.kind, cfxReplyRecordKind::kIdOnly);
  EXPECT_TRUE(SameId(id.id, IdOf(0x20)));
  EXPECT_EQ(id.size, 16u);
  EXPECT_EQ(empty.kind, cfxReplyRecordKind::kEmpty);
  EXPECT_EQ(empty.bytes, nullptr);
  EXPECT_EQ(end.kind, cfxReplyRecordKind::kBody);
  EXPECT_TRUE(SameId(end.id, IdOf(0x40)));
  EXPECT_EQ(end.size, 20u) << "the last record runs to the end of the reply";

  // Reopening the same reader also shows that the refusal drops the four records it held.
  EXPECT_EQ(reader.Open(4, static_cast<uint32_t>(golden.size()), golden.data(), false), CFX_E_INVALIDOBJECT)
      << "a reply that may not name missing objects refuses the empty record";
  EXPECT_EQ(reader.Count(), 0u);
}

// Two empty records would need an 8-byte table, yet the writer succeeds with a null buffer and
// size 0. Reading that back gives a count of 0 whatever n was asked for, even with empty records
// disallowed, so callers cannot index up to n.
TEST(ReplyCodec, NoRecordBytesMeansNoReplyAndNoObjects) {
  for (const bool counted : {true, false}) {
    Taken reply;
    EXPECT_EQ(Write(counted, {{RecordKind::kEmpty, {}}, {RecordKind::kEmpty, {}}}, reply), S_OK);
    EXPECT_EQ(reply.data, nullptr);
    EXPECT_EQ(reply.size, 0u);
  }
  CcfxMultiObjectReplyReader reader;
  for (const uint32_t n : {0u, 1u, 7u}) {
    EXPECT_EQ(reader.Open(n, 0, nullptr, false), S_OK);
    EXPECT_EQ(reader.Count(), 0u);
  }
}

// The table takes 12 bytes and the IDs 48, at offsets 0, 16 and 32 under the top bit. ID records
// pass with empty records disallowed.
TEST(ReplyCodec, EveryRecordAnIdIsTheTableAndTheIds) {
  Bytes reply;
  Put32(reply, 0x80000000), Put32(reply, 0x80000010), Put32(reply, 0x80000020);
  PutId(reply, 1), PutId(reply, 2), PutId(reply, 3);
  CcfxMultiObjectReplyReader reader;
  ASSERT_EQ(reader.Open(3, static_cast<uint32_t>(reply.size()), reply.data(), false), S_OK);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reader.At(i).kind, cfxReplyRecordKind::kIdOnly);
    EXPECT_TRUE(SameId(reader.At(i).id, IdOf(static_cast<unsigned char>(i + 1))));
  }
}

// Each reply is out of shape in one way; nothing of it may be handed out.
TEST(ReplyCodec, ARepliedTableOutOfShapeIsRefusedWhole) {
  struct Case {
    const char* what;
    uint32_t n;
    std::vector<uint32_t> table;
    uint32_t recordBytes;
    bool emptyAllowed;
  };
  // Sizes are chosen so that one rule is broken at a time: offsets 0 and 19 in 39 bytes give a
  // first body of 19 but a valid last one of 20. Empty records are disallowed just in the two
  // cases about them, so elsewhere the refusal has another cause.
  const Case cases[] = {
      {"size below the table", 3, {0, 20}, 0, true},
      {"bytes but no table", 0, {}, 20, true},
      {"first record not at the start", 2, {4, 24}, 44, true},
      {"offsets falling", 3, {0, 40, 20}, 60, true},
      {"offset past the records", 2, {0, 41}, 40, true},
      {"ID record offset past the records", 2, {0, 0x80000000u | 60}, 40, true},
      {"body of 19 bytes", 2, {0, 19}, 39, true},
      {"last body of 19 bytes", 2, {0, 20}, 39, true},
      {"ID record of 15 bytes", 2, {0x80000000u, 15}, 35, true},
      {"ID record of 17 bytes", 2, {0x80000000u, 17}, 37, true},
      {"empty ID record", 2, {0x80000000u, 0}, 20, true},
      {"empty record in the middle", 3, {0, 20, 20}, 40, false},
      {"empty last record", 2, {0, 20}, 20, false},
      {"offset with every bit set", 1, {0xFFFFFFFFu}, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes reply;
    for (const uint32_t entry : c.table) Put32(reply, entry);
    reply.resize(reply.size() + c.recordBytes, 0xEE);
    CcfxMultiObjectReplyReader reader;
    // A sound reply read first: a refusal must also clear what it held.
    Bytes sound;
    // One table entry and one ID make the 20 bytes passed to Open.
    Put32(sound, 0x80000000u), PutId(sound, 9);
    ASSERT_EQ(reader.Open(1, 20, sound.data(), false), S_OK);
    EXPECT_EQ(reader.Open(c.n, static_cast<uint32_t>(reply.size()), reply.data(), c.emptyAllowed), CFX_E_INVALIDOBJECT);
    EXPECT_EQ(reader.Count(), 0u);
  }
  CcfxMultiObjectReplyReader reader;
  // A null buffer with a nonzero size is a pointer error, not a malformed reply; with size 0 it is
  // accepted.
  EXPECT_EQ(reader.Open(1, 20, nullptr, true), E_POINTER);
}

// Random replies of every record kind and size, written in both modes, read
// back the same. CFX_REPLY_SEED repeats a run; CFX_LONG_TESTS runs longer.
TEST(ReplyCodec, RandomRepliesReadBackAsWritten) {
  const char* fixed = std::getenv("CFX_REPLY_SEED");
  const uint32_t seed =
      fixed != nullptr ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
  // Printed on passing runs too, so the seed is at hand whenever a run has to be repeated.
  std::printf("reply codec seed %u\n", seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  // The variable's presence decides, not its value: setting it to 0 also selects the 20000 rounds.
  const int rounds = std::getenv("CFX_LONG_TESTS") != nullptr ? 20000 : 400;
  for (int round = 0; round < rounds; ++round) {
    std::vector<Written> records(random() % 8);
    bool anyEmpty = false;
    for (size_t i = 0; i < records.size(); ++i) {
      const auto first = static_cast<unsigned char>(random());
      switch (random() % 3) {
        case 0:
          records[i] = {RecordKind::kEmpty, {}};
          anyEmpty = true;
          break;
        case 1:
          // Sizes run from 20, the smallest valid body, to 59.
          records[i] = {RecordKind::kBody, Body(first, 20 + random() % 40)};
          break;
        default:
          records[i] = {RecordKind::kId, {}};
          PutId(records[i].bytes, first);
      }
    }
    const bool counted = random() % 2 == 0;
    Taken reply;
    ASSERT_EQ(Write(counted, records, reply), S_OK);
    CcfxMultiObjectReplyReader reader;
    const auto n = static_cast<uint32_t>(records.size());
    ASSERT_EQ(reader.Open(n, reply.size, reply.data, true), S_OK);
    // No bytes come back when there are no records or when all of them are empty. The reader then
    // counts 0 instead of n, and would accept the reply even with empty records disallowed, so the
    // checks below do not apply.
    if (reply.size == 0) {
      for (const Written& record : records) ASSERT_EQ(record.kind, RecordKind::kEmpty);
      continue;
    }
    ASSERT_EQ(reader.Count(), n);
    for (uint32_t i = 0; i < n; ++i) {
      const cfxReplyRecord got = reader.At(i);
      const Written& want = records[i];
      ASSERT_EQ(static_cast<int>(got.kind), static_cast<int>(want.kind)) << "record " << i;
      ASSERT_EQ(Bytes(got.bytes, got.bytes + got.size), want.bytes) << "record " << i;
      if (want.kind != RecordKind::kEmpty) {
        // The ID's first byte, from which IdOf rebuilds the rest, follows the 4-byte word in a
        // body and opens an ID record.
        ASSERT_TRUE(SameId(got.id, IdOf(want.bytes[want.kind == RecordKind::kBody ? 4 : 0])));
      }
    }
    // The same bytes are read again with empty records disallowed: a single empty one among the
    // others must turn success into refusal.
    EXPECT_EQ(reader.Open(n, reply.size, reply.data, false), anyEmpty ? CFX_E_INVALIDOBJECT : S_OK);
  }
}

}  // namespace
