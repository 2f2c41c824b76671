// Blobs in a database file: every length through create, grow, shrink and rewrite,
// each surviving commit and reopen; where the bytes go when they change; and the
// value's own operations (chunks, steal, purge, revert).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "objectdb/blob/OrbBlobMember.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "tests/objectdb/blob/OrbBlobFixtures.h"
#include "tests/objectdb/OrbIndexFixtures.h"

namespace orbtest {
namespace {

// Commits, closes and reopens the database; answers the blob stored at mark.
TOrbSwizzler<COrbBlob> CommitAndReopen(TOrbSwizzler<COrbDatabaseBase>& db, const std::string& path, uint32_t mark) {
  EXPECT_TRUE(db->commit(0, false));
  db->close();
  db = OpenBlobDatabase(path, false);
  if (!db) {
    ADD_FAILURE() << "the database does not reopen";
    return {};
  }
  return LoadBlob(db, mark);
}

// A class whose blob array field is described member by member.
class Arrayed : public COrbPersist {
 public:
  static constexpr int32_t kClassID = 0x43;
  Arrayed() : array(this) {}
  int32_t getClassID() const override { return kClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  static COrbRecordMember* FMembers;
  EOrbBlobArrayBase array;
};

COrbRecordMember* Arrayed::FMembers = COrbPersistBase::CreateMetadata(
    COrbRecordMember::JoinMembers(
        EOrbBlobArrayBase::CreateMetadata(OrbOffsetOf(Arrayed, array), 0xE2C06172, "Array", nullptr), nullptr),
    Arrayed::kClassID);

}  // namespace

TEST(OrbBlobFile, EveryLengthIsCreatedGrownShrunkAndRewrittenAcrossReopens) {
  const size_t big = UnderEmulator() ? size_t(3) << 20 : size_t(24) << 20;
  for (size_t length : {size_t(1), size_t(8), size_t(4095), size_t(4096), size_t(4097), size_t(70001), big}) {
    SCOPED_TRACE(length);
    const std::string path = BlobPath("blobs" + std::to_string(length) + ".cfx");
    auto db = OpenBlobDatabase(path, true);
    ASSERT_TRUE(db);
    auto blob = AddBlob(db, Pattern(length, 1));
    const uint32_t mark = blob->getMark();
    blob.clear();
    blob = CommitAndReopen(db, path, mark);
    ASSERT_TRUE(blob);
    EXPECT_EQ(BytesOf(blob->getBlob()), Pattern(length, 1));

    struct Step {
      const char* what;
      size_t length;
      uint32_t seed;
    } steps[] = {{"grow", length * 2 + 5, 2}, {"shrink", length / 3 + 1, 3}, {"rewrite", length / 3 + 1, 4}};
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      SetBytes(blob->getBlob(), Pattern(step.length, step.seed));
      blob.clear();
      blob = CommitAndReopen(db, path, mark);
      ASSERT_TRUE(blob);
      EXPECT_EQ(blob->getBlob().getLength(), int32_t(step.length));
      EXPECT_EQ(BytesOf(blob->getBlob()), Pattern(step.length, step.seed));
    }

    // The empty value keeps no extent and reads back as nothing.
    blob->getBlob().setBlob(nullptr, 0);
    EXPECT_EQ(blob->getBlob().getMark(), 0u);
    blob.clear();
    blob = CommitAndReopen(db, path, mark);
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->getBlob().getLength(), 0);
    EXPECT_EQ(blob->getBlob().getBlob(), nullptr);
    blob.clear();
    db->close();
  }
}

TEST(OrbBlobFile, TheSameLengthIsRewrittenInPlaceAnotherMovesAndFreesTheOldExtentAtOnce) {
  const std::string path = BlobPath("extents.cfx");
  auto db = OpenBlobDatabase(path, true);
  ASSERT_TRUE(db);
  auto blob = AddBlob(db, Pattern(100, 1));
  auto after = AddBlob(db, Pattern(40, 2));  // keeps the first extent off the end of the file
  ASSERT_TRUE(db->commit(0, false));
  EOrbBlob& value = blob->getBlob();
  const uint32_t first = value.getMark();
  ASSERT_NE(first, 0u);

  SetBytes(value, Pattern(100, 3));
  EXPECT_EQ(value.getMark(), first);
  EXPECT_TRUE(value.isDirty());

  SetBytes(value, Pattern(200, 4));
  EXPECT_NE(value.getMark(), first);
  EXPECT_NE(value.getMark(), 0u);
  // The old extent is free again: an exact fit takes it.
  EXPECT_EQ(db->getSpace(100), first);
  db->freeSpace(first, 100);

  ASSERT_TRUE(db->commit(0, false));
  EXPECT_FALSE(value.isDirty());
  const uint32_t mark = blob->getMark();
  blob.clear();
  after.clear();
  db->close();
  db = OpenBlobDatabase(path, false);
  ASSERT_TRUE(db);
  EXPECT_EQ(BytesOf(LoadBlob(db, mark)->getBlob()), Pattern(200, 4));
  db->close();
}

TEST(OrbBlobValue, ANewBlobIsEmptyAndChunksComeFromMemoryOrStraightFromTheFile) {
  EOrbBlob empty;
  EXPECT_EQ(empty.getMark(), 0u);
  EXPECT_EQ(empty.getLength(), 0);
  EXPECT_EQ(empty.getBlob(), nullptr);
  unsigned char out[8] = {};
  EXPECT_FALSE(empty.getBlobChunk(0, 1, out));

  const std::string path = BlobPath("chunks.cfx");
  auto db = OpenBlobDatabase(path, true);
  ASSERT_TRUE(db);
  const ByteVector bytes = Pattern(10000, 5);
  auto blob = AddBlob(db, bytes);
  ASSERT_TRUE(db->commit(0, false));
  EOrbBlob& value = blob->getBlob();
  for (bool loaded : {true, false}) {
    SCOPED_TRACE(loaded ? "in memory" : "from the file");
    if (!loaded) {
      int32_t amount = 1;
      EXPECT_TRUE(value.purge(&amount));
    }
    EXPECT_EQ(value.isLoaded(), loaded);
    unsigned char chunk[64];
    std::memset(chunk, 0xEE, sizeof chunk);
    EXPECT_TRUE(value.getBlobChunk(4090, 10, chunk));
    EXPECT_EQ(0, std::memcmp(chunk, bytes.data() + 4090, 10));
    // Past the end: only up to the end is copied.
    EXPECT_TRUE(value.getBlobChunk(9990, 64, chunk));
    EXPECT_EQ(0, std::memcmp(chunk, bytes.data() + 9990, 10));
    EXPECT_EQ(chunk[10], 0xEE);
    EXPECT_FALSE(value.getBlobChunk(10000, 1, chunk));
    EXPECT_EQ(value.isLoaded(), loaded);
  }
  blob.clear();
  db->close();
}

TEST(OrbBlobValue, DirtyOrLockedBytesStayRevertAndStealLeaveTheRightState) {
  const std::string path = BlobPath("values.cfx");
  auto db = OpenBlobDatabase(path, true);
  ASSERT_TRUE(db);
  auto blob = AddBlob(db, Pattern(300, 6));
  EOrbBlob& value = blob->getBlob();
  int32_t amount = 1;
  EXPECT_FALSE(value.purge(&amount));  // dirty
  ASSERT_TRUE(db->commit(0, false));
  value.setLocked(true);
  EXPECT_FALSE(value.purge(&amount));
  value.setLocked(false);
  EXPECT_TRUE(value.purge(&amount));
  EXPECT_FALSE(value.isLoaded());

  // A stolen blob moves whole: the source is left without bytes or extent.
  const uint32_t mark = value.getMark();
  COrbBlob* owner = blob;
  EOrbBlob taker(owner);
  taker.steal(value);
  EXPECT_EQ(taker.getMark(), mark);
  EXPECT_EQ(taker.getLength(), 300);
  EXPECT_TRUE(taker.isDirty());
  EXPECT_EQ(value.getMark(), 0u);
  EXPECT_EQ(value.getLength(), 0);
  EXPECT_EQ(BytesOf(taker), Pattern(300, 6));
  value.steal(taker);

  // Revert drops unwritten bytes; the record read again brings the stored ones back.
  SetBytes(value, Pattern(300, 7));
  db->revert(true);
  db->getStream()->readObject(blob, kOrbObjectTag);
  EXPECT_FALSE(value.isDirty());
  EXPECT_EQ(BytesOf(value), Pattern(300, 6));
  blob.clear();
  db->close();
}

// An exchange hands the replaced bytes out instead of freeing them, read from the
// file first when they are not in memory; bytes given back in a second exchange are
// the blob's again and reach the file.
TEST(OrbBlobValue, AnExchangeHandsTheReplacedBytesOutAndTakesTheNewOnes) {
  const std::string path = BlobPath("exchange.cfx");
  auto db = OpenBlobDatabase(path, true);
  ASSERT_TRUE(db);
  auto blob = AddBlob(db, Pattern(5000, 1));
  ASSERT_TRUE(db->commit(0, false));
  const uint32_t mark = blob->getMark();
  blob.clear();
  db->close();
  db = OpenBlobDatabase(path, false);
  ASSERT_TRUE(db);
  blob = LoadBlob(db, mark);
  EOrbBlob& value = blob->getBlob();
  ASSERT_FALSE(value.isLoaded());

  const ByteVector fresh = Pattern(700, 2);
  void* bytes = std::malloc(fresh.size());
  std::memcpy(bytes, fresh.data(), fresh.size());
  int32_t oldLength = 0;
  const int32_t used = COrbRecyclable::GetCacheUsed();
  void* old = value.exchangeBlob(bytes, int32_t(fresh.size()), oldLength);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(oldLength, 5000);
  EXPECT_EQ(ByteVector(static_cast<unsigned char*>(old), static_cast<unsigned char*>(old) + oldLength),
            Pattern(5000, 1));
  EXPECT_EQ(value.getLoadedBytes(), bytes);
  // Records the change loads may count; the 5,000 bytes handed out may not.
  EXPECT_LT(COrbRecyclable::GetCacheUsed() - used, 5000) << "the bytes handed out are still counted";

  // Back again: the blob holds its old bytes, the caller gets the new ones.
  int32_t newLength = 0;
  void* back = value.exchangeBlob(old, oldLength, newLength);
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(newLength, 700);
  std::free(back);
  blob.clear();
  blob = CommitAndReopen(db, path, mark);
  ASSERT_TRUE(blob);
  EXPECT_EQ(BytesOf(blob->getBlob()), Pattern(5000, 1));

  // Emptied, it hands its bytes out once more; empty, it hands out nothing.
  void* last = blob->getBlob().exchangeBlob(nullptr, 0, oldLength);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(oldLength, 5000);
  std::free(last);
  EXPECT_EQ(blob->getBlob().exchangeBlob(nullptr, 0, oldLength), nullptr);
  EXPECT_EQ(oldLength, 0);
  blob.clear();
  db->close();
}

TEST(OrbBlobValue, ABlobBeyondTheFileOrWithANegativeLengthIsRefused) {
  const std::string path = BlobPath("bad.cfx");
  auto db = OpenBlobDatabase(path, true);
  ASSERT_TRUE(db);
  auto blob = AddBlob(db, Pattern(16, 1));
  ASSERT_TRUE(db->commit(0, false));
  const uint32_t mark = blob->getMark();
  // The blob's length is the record's last field.
  const uint32_t lengthAt = mark + uint32_t(blob->getFileLength(db->getOutputFormat())) - 4;
  blob.clear();
  db->close();

  ByteVector file = ReadFile(path);
  for (uint32_t length : {0x7FFFFFF0u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(length);
    ByteVector bad = file;
    for (int i = 0; i < 4; ++i) bad[lengthAt + i] = static_cast<unsigned char>(length >> (24 - 8 * i));
    WriteFile(path, bad);
    db = OpenBlobDatabase(path, false);
    ASSERT_TRUE(db);
    const int32_t code = [&] {
      try {
        BytesOf(LoadBlob(db, mark)->getBlob());
      } catch (int32_t thrown) {
        return thrown;
      }
      return 0;
    }();
    EXPECT_EQ(code, kOrbErrBadData);
    db->close();
  }
}

}  // namespace orbtest

namespace orbtest {

TEST(OrbBlobRecord, AnArrayDescribedMemberByMemberStoresItsBytesAndFields) {
  const std::string path = BlobPath("array.cfx");
  auto db = OpenBlobDatabase(path, true);
  ASSERT_TRUE(db);
  TOrbSwizzler<Arrayed> stored(new Arrayed);
  stored->setParent(db);
  stored->add(db);
  SetBytes(stored->array, Pattern(5000, 8));
  stored->array.fDelta = 1;
  stored->array.fCount = -2;
  stored->array.fSlots = 3;
  ASSERT_TRUE(db->commit(0, false));
  const uint32_t mark = stored->getMark();
  stored.clear();
  db->close();

  db = OpenBlobDatabase(path, false);
  ASSERT_TRUE(db);
  TOrbSwizzler<Arrayed> back(new Arrayed);
  back->setParent(db);
  back->setMark(mark);
  db->getStream()->readObject(back, kOrbObjectTag);
  EXPECT_EQ(back->array.fDelta, 1);
  EXPECT_EQ(back->array.fCount, -2);
  EXPECT_EQ(back->array.fSlots, 3);
  EXPECT_EQ(BytesOf(back->array), Pattern(5000, 8));
  back.clear();
  db->close();
}

}  // namespace orbtest
