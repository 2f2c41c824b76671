// A transaction that spills may place its records and nodes wherever its spills
// choose; the file it leaves must still be one of the stored layout, and read back
// as committed. One transaction of adds, changes of both numbers (one indexed by a
// tree the hierarchy shares, one by a class's own) and removals, of committed
// objects and of its own (some through copies held across spills), then the removal
// of a third of what lives, under a cache so small that it spills many times, is
// committed and the file closed. The independent layout reader then walks the
// file's bytes and must find every record and node sound and exactly the objects of
// a plain model; the engine, opening it again, must read the same. Along the way,
// the journal's sealed block, read on its own, must put the file back to the last
// commit, byte for byte. An abort after spills must do so too, and the commit after
// it leave a sound file.
//
// 20,000 objects in CI (5,000 on the emulated ARM build), 100,000 with
// CFX_LONG_TESTS=1; CFX_SEED repeats a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "objectdb/file/OrbByteOrder.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "objectdb/schema/OrbString.h"
#include "tests/objectdb/OrbClassObjectsFixture.h"
#include "tests/objectdb/OrbConsistency.h"
#include "tests/objectdb/OrbStoredLayout.h"

namespace orbtest {
namespace {

using Model = std::map<int32_t, StoredObject>;

std::vector<char> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The ARM build's tests run under an emulator: smaller there.
bool UnderEmulator() {
#if defined(__arm__)
  return true;
#else
  return false;
#endif
}

uint32_t Seed() {
  const char* given = std::getenv("CFX_SEED");
  return given != nullptr ? uint32_t(std::strtoul(given, nullptr, 10)) : std::random_device{}();
}

// Word 0 of the journal: the block a crash would roll back (0: none).
uint32_t JournalBlock(const std::string& path) {
  std::ifstream in(path + ".jnl", std::ios::binary);
  unsigned char word[4] = {};
  return in.read(reinterpret_cast<char*>(word), 4) ? OrbGetBE32(word) : 0;
}

// Names the first differences of what was read from what was committed.
testing::AssertionResult SameObjects(const Model& got, const Model& want) {
  if (got == want) return testing::AssertionSuccess();
  testing::AssertionResult result = testing::AssertionFailure();
  result << got.size() << " objects read, " << want.size() << " committed";
  int shown = 0;
  for (const auto& [id, object] : want) {
    const auto found = got.find(id);
    if (found == got.end()) {
      if (shown++ < 10) result << "\n  object " << id << " missing";
    } else if (!(found->second == object)) {
      if (shown++ < 10) result << "\n  object " << id << " differs";
    }
  }
  for (const auto& [id, object] : got)
    if (want.count(id) == 0 && shown++ < 10) result << "\n  object " << id << " never committed";
  return result;
}

class SpillLayoutTest : public CacheSizeKeepingTest {
 protected:
  TOrbSwizzler<Item> made(int32_t classID, int32_t number, int32_t size) {
    TOrbSwizzler<Item> item = add(classID, number, size);
    model[item->getID()] = StoredObject{classID, {number, size}};
    live.push_back(item->getID());
    return item;
  }

  // What the engine reads back: each class's extent, each object found by ID.
  Model readBack() {
    Model read;
    for (const int32_t classID : {kClassA, kClassB, kClassC}) {
      for (const int32_t id : walk(classID, false, nullptr, 0)) {
        TOrbSwizzler<Item> item = byID(id);
        if (item) read[id] = StoredObject{item->getClassID(), {item->number, item->size}};
      }
    }
    return read;
  }

  // The journal reader is no formality either: a byte changed in the sealed
  // records of a copy of the journal breaks the seal of their stretch.
  void namesATornJournal() {
    const std::string copy = path + ".torn";
    std::vector<char> journal = FileBytes(path + ".jnl");
    ASSERT_GT(journal.size(), 64u);
    journal[40] = char(~journal[40]);  // in the header's record
    std::ofstream(copy + ".jnl", std::ios::binary | std::ios::trunc)
        .write(journal.data(), std::streamsize(journal.size()));
    const std::vector<char> file = FileBytes(path);
    std::ofstream(copy, std::ios::binary | std::ios::trunc).write(file.data(), std::streamsize(file.size()));
    std::vector<std::string> faults;
    RolledBackByJournal(copy, faults);
    EXPECT_FALSE(faults.empty()) << "a torn stretch of the journal passed";
  }

  uint32_t seed() {
    const uint32_t value = Seed();
    std::printf("seed %u (CFX_SEED repeats it)\n", value);
    random.seed(value);
    // Every other run, numbers that repeat: index leaves full of equal keys.
    numbers = random() % 2 == 0 ? 7 : 2000;
    return value;
  }
  int32_t anyClass() { return kClassA + int32_t(random() % 3); }
  int32_t anyNumber() { return int32_t(random() % numbers) - 1000; }

  // One transaction under a cache of one to two times cacheKiB (the seed draws it,
  // and so moves the points where it spills): objects adds mixed with changes and
  // removals, then a third of what lives removed, scattered (many free extents, and
  // trees that shrink, combine and collapse). checkpoint runs at each quarter of the
  // adds and after the removals.
  void spill(int32_t objects, int32_t cacheKiB, const std::function<void(const std::string&)>& checkpoint) {
    COrbRecyclable::SetCacheSize((cacheKiB + int32_t(random() % uint32_t(cacheKiB))) << 10, 0);
    std::vector<TOrbSwizzler<Item>> held;
    int32_t added = 0;
    while (added < objects) {
      const uint32_t what = random() % 100;
      if (what < 60 || live.empty()) {
        made(anyClass(), anyNumber(), anyNumber());
        if (++added % (objects / 4) != 0) continue;
        // However the cache counts on this target, at least one spill.
        if (added == objects / 4) forceSpill();
        checkpoint(std::to_string(added) + " objects added");
        continue;
      }
      int32_t id = live[random() % live.size()];
      TOrbSwizzler<Item> item;
      // Some changes through copies held since before spills wrote them.
      if (!held.empty() && random() % 4 == 0) {
        item = held[random() % held.size()];
        id = item->getID();
      }
      if (model.count(id) == 0) continue;  // a held copy of a removed object
      if (!item) item = byID(id);
      ASSERT_TRUE(item) << "object " << id << " of the model is not found";
      if (held.size() < 64 && random() % 16 == 0) held.push_back(item);
      if (what < 75) {
        const int32_t number = anyNumber();
        ASSERT_TRUE(item->setValue(kNumberTag, kOrbLongType, &number));
        model[id].values[0] = number;
      } else if (what < 88) {
        const int32_t size = anyNumber();
        ASSERT_TRUE(item->setValue(kSizeTag, kOrbLongType, &size));
        model[id].values[1] = size;
      } else {
        db->removeObject(item, true);
        model.erase(id);
        live.erase(std::find(live.begin(), live.end(), id));
      }
    }
    held.clear();
    for (size_t n = live.size() / 3; n > 0; --n) {
      const size_t at = random() % live.size();
      TOrbSwizzler<Item> item = byID(live[at]);
      ASSERT_TRUE(item) << "object " << live[at] << " of the model is not found";
      db->removeObject(item, true);
      model.erase(live[at]);
      live[at] = live.back();
      live.pop_back();
    }
    checkpoint("after the removals");
  }

  // A spill asked for outright, as the recycler's last resort makes one.
  void forceSpill() {
    const OrbDesperation saved = COrbRecyclable::GetDesperation();
    COrbRecyclable::SetDesperation(kOrbDesperationDesperate);
    int32_t amount = 1;
    try {
      db->recycle(amount);
    } catch (...) {
      COrbRecyclable::SetDesperation(saved);
      throw;
    }
    COrbRecyclable::SetDesperation(saved);
    EXPECT_NE(JournalBlock(path), 0u) << "no spill when asked for";
  }

  // The closed file, read byte by byte, is sound and holds the model; the engine,
  // opening it again, reads the model too.
  void checkClosedFile() {
    const StoredLayout layout = ReadStoredLayout(path, ItemForms());
    std::printf("%zu objects, file of %u bytes: %u live, %u free, %u lost, %u nodes\n", layout.objects.size(),
                layout.length, layout.liveBytes, layout.freeBytes, layout.lostBytes, layout.nodes);
    EXPECT_TRUE(LayoutIsSound(layout));
    EXPECT_EQ(layout.lostBytes, 0u) << "space neither live nor free";
    EXPECT_TRUE(SameObjects(layout.objects, model)) << "in the stored bytes";
    ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, false), 0);
    EXPECT_TRUE(SameObjects(readBack(), model)) << "as the engine reads the file";
    EXPECT_TRUE(CheckConsistency(db.getObject(), {kClassA, kClassB, kClassC}));
    ASSERT_EQ(db->close(), 0);
  }

  Model model;
  std::vector<int32_t> live;
  std::mt19937 random;
  uint32_t numbers = 2000;  // how many values a number takes
};

TEST_F(SpillLayoutTest, ASpillingTransactionLeavesASoundFileThatReadsAsCommitted) {
  const int32_t objects = LongRun() ? 100000 : UnderEmulator() ? 5000 : 20000;
  SCOPED_TRACE("seed " + std::to_string(seed()));
  // Committed objects for the transaction to change and remove.
  for (int32_t i = 0; i < objects / 4; ++i) made(anyClass(), anyNumber(), anyNumber());
  commit();
  ASSERT_EQ(JournalBlock(path), 0u);
  const std::vector<char> committed = FileBytes(path);
  // A crash at any moment of the transaction rolls the file back to this.
  bool tornTried = false;
  const auto rollsBack = [&](const std::string& when) {
    if (!tornTried && JournalBlock(path) != 0) {
      namesATornJournal();
      tornTried = true;
    }
    std::vector<std::string> faults;
    const bool same = RolledBackByJournal(path, faults) == committed;
    EXPECT_TRUE(faults.empty() && same) << when << ": " << (same ? "" : "a crash would not restore the commit; ")
                                        << faults.size() << " faults in the journal"
                                        << (faults.empty() ? "" : ", the first: " + faults[0]);
  };
  const int32_t cacheSize = COrbRecyclable::GetCacheSize();
  const int32_t reserve = COrbRecyclable::GetReserveSize();
  // Some twenty spills (fewer on the emulated build, with fewer objects).
  spill(objects, UnderEmulator() ? 192 : 768, rollsBack);
  EXPECT_TRUE(tornTried);
  commit();
  ASSERT_EQ(db->close(), 0);
  COrbRecyclable::SetCacheSize(cacheSize, reserve);
  checkClosedFile();
}

// An abort after spills puts the file back; what the next transaction commits then
// leaves a sound file as well.
TEST_F(SpillLayoutTest, AnAbortAfterSpillsLeavesASoundFile) {
  const int32_t objects = UnderEmulator() ? 2000 : 5000;
  SCOPED_TRACE("seed " + std::to_string(seed()));
  for (int32_t i = 0; i < objects / 4; ++i) made(anyClass(), anyNumber(), anyNumber());
  commit();
  const Model committed = model;
  const std::vector<int32_t> committedLive = live;
  const std::vector<char> committedBytes = FileBytes(path);
  const int32_t cacheSize = COrbRecyclable::GetCacheSize();
  const int32_t reserve = COrbRecyclable::GetReserveSize();
  spill(objects, 192, [](const std::string&) {});
  db->revert(true);
  EXPECT_TRUE(FileBytes(path) == committedBytes) << "the abort left other bytes than the last commit's";
  model = committed;
  live = committedLive;
  for (int32_t i = 0; i < 200; ++i) made(anyClass(), anyNumber(), anyNumber());
  commit();
  ASSERT_EQ(db->close(), 0);
  COrbRecyclable::SetCacheSize(cacheSize, reserve);
  checkClosedFile();
}

// The reader is no formality: each kind of damage to a sound file is named.
TEST_F(SpillLayoutTest, TheReaderNamesDamage) {
  std::vector<TOrbSwizzler<Item>> items;
  for (int32_t i = 0; i < 300; ++i) items.push_back(made(kClassA + i % 3, 10000 + i, 20000 + i));
  commit();
  const int32_t gone = items[150]->getID();
  const uint32_t goneMark = items[150]->getMark();
  db->removeObject(items[150], true);
  commit();
  const int32_t id = items[151]->getID();
  const uint32_t mark = items[151]->getMark();
  const uint32_t otherMark = items[60]->getMark();
  items.clear();
  ASSERT_EQ(db->close(), 0);
  ASSERT_NE(goneMark, 0u);

  std::ifstream in(path, std::ios::binary);
  const std::vector<char> sound((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(LayoutIsSound(ReadStoredLayout(path, ItemForms())));
  // The extent's entry of the object: its ID, then its mark.
  unsigned char entry[8];
  OrbPutBE32(entry, uint32_t(id));
  OrbPutBE32(entry + 4, mark);
  const auto found = std::search(sound.begin(), sound.end(), entry, entry + 8,
                                 [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
  ASSERT_NE(found, sound.end());
  const auto entryAt = uint32_t(found - sound.begin());

  struct Damage {
    const char* name;
    uint32_t at;
    uint32_t word;
    const char* named;
  };
  const Damage damages[] = {
      {"a record's number changed behind its index", mark + 6, 7, "its record"},
      {"an extent entry naming another object's record", entryAt + 4, otherMark, "overlaps"},
      {"an extent entry naming free space", entryAt + 4, goneMark, "overlaps"},
      {"an extent entry with another ID", entryAt, uint32_t(gone), "misses object"},
      {"a class too many in the header", 12, OrbGetBE32(reinterpret_cast<const unsigned char*>(sound.data()) + 12) + 1,
       "classes"},
      {"the next ID below those handed out", 16, 1, "outside the IDs handed out"},
  };
  const std::string damaged = path + ".damaged";
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    std::vector<char> bytes = sound;
    OrbPutBE32(reinterpret_cast<unsigned char*>(bytes.data()) + d.at, d.word);
    std::ofstream(damaged, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    const StoredLayout layout = ReadStoredLayout(damaged, ItemForms());
    const bool named = std::any_of(layout.faults.begin(), layout.faults.end(),
                                   [&](const std::string& fault) { return fault.find(d.named) != std::string::npos; });
    EXPECT_TRUE(named) << "no fault names \"" << d.named << "\"\n" << LayoutIsSound(layout).message();
  }
}

}  // namespace
}  // namespace orbtest
