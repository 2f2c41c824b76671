// References by database ID between stored records and the object cache: records
// that refer to each other go when the database closes, a reference of a record the
// recycler dropped still leads to its target, and a purge keeps a target the
// recycler may not free.
#include <algorithm>
#include <string>
#include <vector>

#include "objectdb/schema/OrbRecyclable.h"
#include "tests/source/Servers/In/Orb/objects/RecordDatabase.h"

namespace orbrecord {
namespace {

// Sets the object cache's size for a scope.
class CacheSize {
 public:
  CacheSize(int32_t size, int32_t reserve)
      : fSize(COrbRecyclable::GetCacheSize()), fReserve(COrbRecyclable::GetReserveSize()) {
    COrbRecyclable::SetCacheSize(size, reserve);
  }
  ~CacheSize() { COrbRecyclable::SetCacheSize(fSize, fReserve); }
  CacheSize(const CacheSize&) = delete;
  CacheSize& operator=(const CacheSize&) = delete;

 private:
  int32_t fSize;
  int32_t fReserve;
};

class RecordReferenceTest : public RecordDatabaseTest {
 protected:
  static void Link(Record* from, uint32_t tag, Record* to) { ASSERT_TRUE(from->adopt(tag, to)); }
  static TOrbSwizzler<Record> Follow(Record* from) {
    return TOrbSwizzler<Record>(static_cast<Record*>(from->first.get()));
  }
  static void SetNumber(Record* record, int32_t number) {
    ASSERT_TRUE(record->setValue(kNumberTag, kOrbLongType, &number));
  }
};

TEST_F(RecordReferenceTest, RecordsThatReferToEachOtherGoWhenTheDatabaseCloses) {
  for (const bool committed : {true, false}) {
    SCOPED_TRACE(committed ? "committed and loaded through the references" : "never committed");
    {
      // A ring a -> b -> c -> a, and c also refers to itself.
      TOrbSwizzler<Record> a = add();
      TOrbSwizzler<Record> b = add();
      TOrbSwizzler<Record> c = add();
      Link(a, kFirstRefTag, b);
      Link(b, kFirstRefTag, c);
      Link(c, kFirstRefTag, a);
      Link(c, kSecondRefTag, c);
      if (committed) {
        const int32_t first = a->getID();
        a.clear();
        b.clear();
        c.clear();
        commitAndReopen();
        TOrbSwizzler<Record> at = Follow(Follow(byID(first)));
        ASSERT_EQ(at->second.get(), at.getObject());
        ASSERT_EQ(Follow(at)->getID(), first);
      }
    }
    ASSERT_EQ(db->close(), 0);
    EXPECT_EQ(Record::live, 0) << "records still referenced";
    open();
  }
}

// Under a small object cache a walk twice round a ring of records, each referring
// to the next, finds every target by its number: the second time round the records
// have been dropped and read again.
TEST_F(RecordReferenceTest, ARecycledRecordsReferenceStillLeadsToItsTarget) {
  constexpr int32_t kRecords = 3000;
  int32_t first = 0;
  {
    std::vector<TOrbSwizzler<Record>> ring;
    for (int32_t n = 0; n < kRecords; ++n) {
      ring.push_back(add());
      SetNumber(ring.back(), n);
    }
    for (int32_t n = 0; n < kRecords; ++n) Link(ring[n], kFirstRefTag, ring[(n + 1) % kRecords]);
    first = ring[0]->getID();
  }
  commitAndReopen();
  const CacheSize small(256 * 1024, 16 * 1024);
  TOrbSwizzler<Record> at = byID(first);
  int32_t fewest = Record::live;
  for (int32_t step = 1; step <= 2 * kRecords; ++step) {
    at = Follow(at);
    ASSERT_TRUE(at) << "step " << step;
    ASSERT_EQ(at->number, step % kRecords) << "step " << step;
    if (step > kRecords) fewest = std::min(fewest, Record::live);
  }
  EXPECT_LT(fewest, kRecords) << "the recycler dropped no record";
}

// Both kinds of reference follow one rule: the field by ID of a stored record, and
// a reference by odd ID.
TEST_F(RecordReferenceTest, APurgeKeepsATargetTheRecyclerMayNotFree) {
  struct Case {
    const char* name;
    bool changed;
    bool busy;
    bool dropped;
  };
  const Case cases[] = {
      {"clean", false, false, true},
      {"changed, not yet written", true, false, false},
      {"busy", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TOrbSwizzler<Record> owner = add();
    TOrbSwizzler<Record> target = add(kWithSet);
    SetNumber(target, 5);
    Link(owner, kFirstRefTag, target);
    TOrbOddIDSwizzler<SetRecord> odd;
    odd.setObject(static_cast<SetRecord*>(target.getObject()), nullptr);
    commit();
    if (c.changed) SetNumber(target, 6);
    const bool wasBusy = c.busy && target->setBusy(true);
    EXPECT_EQ(owner->first.purge(), c.dropped);
    EXPECT_EQ(odd.purge(), c.dropped) << "by odd ID";
    if (c.busy) target->setBusy(wasBusy);
    EXPECT_EQ(owner->first.isLoaded(), !c.dropped);
    EXPECT_EQ(odd.isBound(), !c.dropped) << "by odd ID";
    EXPECT_EQ(owner->first.getTargetID(), target->getID());
    EXPECT_EQ(odd.getID(), target->getID()) << "by odd ID";
    EXPECT_EQ(Follow(owner).getObject(), target.getObject());
    EXPECT_EQ(odd.getObject(db.getObject()), target.getObject()) << "by odd ID";
    commit();
  }
}

}  // namespace
}  // namespace orbrecord
