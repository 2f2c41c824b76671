#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "objectdb/commit/OrbLaundry.h"
#include "objectdb/commit/OrbTransaction.h"
#include "objectdb/schema/OrbError.h"
#include "source/Utilities/cfxTestHook.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbDataFolder.h"
#include "tests/objectdb/OrbDatabaseFixture.h"

namespace orbtest {

std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

namespace {

// A database held by a counted reference, opened read-write on a path.
struct OpenDB {
  explicit OpenDB(const std::string& path, bool journalling = true) : db(new FileDatabase) {
    EXPECT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
    db->setJournalling(journalling);
  }
  ~OpenDB() {
    if (db->isOpen()) db->close();
  }
  FileDatabase* operator->() const { return static_cast<FileDatabase*>(db.getObject()); }
  TOrbSwizzler<COrbDatabaseBase> db;
};

// Stored objects of the tests: their record is the flags word and the version.
TOrbSwizzler<COrbPersist> AddObject(COrbDatabaseBase* db) {
  TOrbSwizzler<COrbPersist> object(new COrbPersist);
  object->setParent(db);
  object->add(db);
  return object;
}

void ChangeObject(COrbPersist* object, uint32_t version) {
  COrbPersistGate gate(object, kOrbWriteGate);
  object->setVersion(version);
}

// The object at a mark, read back from the file.
TOrbSwizzler<COrbPersist> LoadObject(COrbDatabaseBase* db, uint32_t mark) {
  TOrbSwizzler<COrbPersist> object(new COrbPersist);
  object->setParent(db);
  object->setMark(mark);
  db->getStream()->readObject(object, kOrbObjectTag);
  object->setDirtyBits(0);
  return object;
}

}  // namespace

TEST(OrbDatabaseHeader, NewFileHoldsItsHeaderFromTheOpenOnThenExactlyTheHeader) {
  const std::string path = DataPath("config3.cfx");
  {
    OpenDB db(path);
    // A crash before the first commit must leave a database, not a file of zeros.
    const auto made = ReadFile(path);
    ASSERT_EQ(made.size(), 256u);
    EXPECT_EQ(Big32(made, 16), 1u);      // next ID
    EXPECT_EQ(Big32(made, 20), 0x600u);  // version
    EXPECT_EQ(db->getLength(), 256u);
    EXPECT_EQ(db->getUniqueID(5), 1);
    ASSERT_TRUE(db->commit(0, false));
    const auto bytes = ReadFile(path);
    ASSERT_EQ(bytes.size(), 256u);
    EXPECT_EQ(Big32(bytes, 0), 0u);       // user format
    EXPECT_EQ(Big32(bytes, 4), 0u);       // free-list root
    EXPECT_EQ(Big32(bytes, 8), 0u);       // class directory root
    EXPECT_EQ(Big32(bytes, 12), 0u);      // class count
    EXPECT_EQ(Big32(bytes, 16), 6u);      // next ID
    EXPECT_EQ(Big32(bytes, 20), 0x600u);  // version
    EXPECT_EQ(bytes[24], 0);              // mark size 4
    EXPECT_EQ(bytes[25], 4);
    EXPECT_EQ(int32_t(Big32(bytes, 26)), db->getID());
    // The format record: header length 256 first.
    EXPECT_EQ(bytes[30], 1);
    EXPECT_EQ(bytes[31], 0);
  }
  OpenDB again(path);
  EXPECT_EQ(again->getNextID(), 6);
  EXPECT_EQ(again->getVersion(), 0x600u);
}

TEST(OrbDatabaseHeader, FilesThatAreNoDatabaseAreRefusedWithTheirCode) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    int32_t code;
  };
  std::vector<unsigned char> foreign(300, 0x41);
  std::vector<unsigned char> old(256, 0);
  old[20] = 0x03; old[21] = 0x01; old[22] = 0x12; old[23] = 0x34;  // 0x0301xxxx: version 0x301
  const Case cases[] = {
      {"short", std::vector<unsigned char>(255, 0), kOrbErrNotDatabase},
      {"foreign", foreign, kOrbErrNotDatabase},
  };
  // A journal beside a refused file is not the engine's to empty or remove.
  const std::vector<unsigned char> journal{0x5A};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = DataPath(std::string(c.name) + ".cfx");
    WriteFile(path, c.bytes);
    WriteFile(path + ".jnl", journal);
    TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
    EXPECT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, false), c.code);
    EXPECT_FALSE(db->isOpen());
    EXPECT_EQ(ReadFile(path), c.bytes);
    EXPECT_EQ(ReadFile(path + ".jnl"), journal);
  }
  // The short header of version 0x301 is recognised by the type check.
  WriteFile(DataPath("old.cfx"), old);
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  db->setFileSpec(COrbString(DataPath("old.cfx").c_str()));
  EXPECT_TRUE(db->isOrbDB(0, 0x301));
  EXPECT_FALSE(db->isOpen());
}

TEST(OrbDatabaseHeader, AFormatRecordWithSizesThisEngineNeverWritesIsRefusedUntouched) {
  const std::string path = DataPath("format.cfx");
  { OpenDB db(path); ASSERT_TRUE(db->commit(0, false)); }
  const std::vector<unsigned char> sound = ReadFile(path);
  // Offsets of the record's sizes (header length, index count, ID, tag, class entry).
  struct Field {
    const char* name;
    size_t at;
  } fields[] = {{"header length", 30}, {"index count", 33}, {"ID size", 35}, {"tag size", 37}, {"entry size", 39}};
  for (const uint32_t version : {0x600u, 0x500u}) {
    for (const Field& field : fields) {
      for (const uint16_t value : {uint16_t(0), uint16_t(0x7FFF), uint16_t(0xFFFF)}) {
        SCOPED_TRACE(std::string(field.name) + " " + std::to_string(value) + " in version " + std::to_string(version));
        std::vector<unsigned char> bytes = sound;
        bytes[22] = uint8_t(version >> 8);
        bytes[23] = uint8_t(version);
        bytes[field.at] = uint8_t(value >> 8);
        bytes[field.at + 1] = uint8_t(value);
        WriteFile(path, bytes);
        TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
        EXPECT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, false), kOrbErrBadData);
        EXPECT_FALSE(db->isOpen());
        db.clear();
        EXPECT_EQ(ReadFile(path), bytes);
      }
    }
  }
}

TEST(OrbDatabaseRing, PositionsRunFromTheNewestThenOldestFirst) {
  TOrbSwizzler<COrbDatabaseBase> a(new FileDatabase), b(new FileDatabase), c(new FileDatabase);
  EXPECT_EQ(COrbDatabaseBase::FindDBByPosition(0), nullptr);
  EXPECT_EQ(COrbDatabaseBase::FindDBByPosition(1), c.getObject());
  EXPECT_EQ(COrbDatabaseBase::FindDBByPosition(2), a.getObject());
  EXPECT_EQ(COrbDatabaseBase::FindDBByPosition(3), b.getObject());
  EXPECT_EQ(COrbDatabaseBase::FindDBByPosition(4), nullptr);
}

TEST(OrbDatabaseOpen, OnlyTheLastCloseClosesTheFile) {
  const std::string path = DataPath("twice.cfx");
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
  ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
  db->close();
  EXPECT_TRUE(db->isOpen());
  db->close();
  EXPECT_FALSE(db->isOpen());
}

// All 128 cells: (D, S, code) -> new dirty code and whether the object is listed.
TEST(OrbLaundry, TransitionTableMovesObjectsInAndOutOfTheList) {
  static const uint8_t kExpected[16][8] = {
      {0x10, 0x05, 0x19, 0x1D, 0x10, 0x05, 0x19, 0x1D}, {0x10, 0x04, 0x18, 0x1C, 0x12, 0x17, 0x14, 0x12},
      {0x10, 0x13, 0x18, 0x1C, 0x12, 0x1B, 0x18, 0x1C}, {0x10, 0x13, 0x18, 0x1C, 0x12, 0x18, 0x1C, 0x1F},
      {0x12, 0x17, 0x14, 0x12, 0x10, 0x04, 0x18, 0x1C}, {0x10, 0x17, 0x14, 0x10, 0x10, 0x17, 0x14, 0x10},
      {0x10, 0x17, 0x14, 0x10, 0x10, 0x1B, 0x18, 0x1C}, {0x10, 0x17, 0x14, 0x10, 0x10, 0x18, 0x1C, 0x1F},
      {0x12, 0x1B, 0x18, 0x1C, 0x10, 0x14, 0x18, 0x1C}, {0x10, 0x1B, 0x18, 0x1C, 0x10, 0x1B, 0x14, 0x10},
      {0x10, 0x1B, 0x18, 0x1C, 0x10, 0x1B, 0x18, 0x1C}, {0x10, 0x1B, 0x18, 0x1C, 0x10, 0x08, 0x1C, 0x1F},
      {0x02, 0x08, 0x0C, 0x0F, 0x00, 0x04, 0x08, 0x1C}, {0x00, 0x08, 0x0C, 0x0F, 0x00, 0x07, 0x04, 0x00},
      {0x00, 0x08, 0x0C, 0x1C, 0x00, 0x0B, 0x08, 0x1C}, {0x00, 0x08, 0x0C, 0x0F, 0x00, 0x08, 0x0C, 0x0F},
  };
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  for (uint8_t d = 0; d < 4; ++d) {
    for (uint8_t s = 0; s < 4; ++s) {
      for (uint8_t code = 0; code < 8; ++code) {
        SCOPED_TRACE(testing::Message() << "D=" << int(d) << " S=" << int(s) << " code=" << int(code));
        const uint8_t entry = kExpected[d * 4 + s][code];
        TOrbSwizzler<COrbTransaction> t(new COrbTransaction(db, nullptr, nullptr, 0));
        TOrbSwizzler<COrbPersist> object(new COrbPersist);
        object->setMark(512);
        // A listed object starts in the list, counted.
        if (d != 0) {
          COrbLaundry::Append(t->getLaundryHead(), t, object);
          db->incrementDirtyCount();
        }
        object->setFlags(uint16_t((object->getFlags() & ~0x0F) | s << 2 | d));
        const int32_t before = db->getDirtyCount();
        COrbLaundry::AddObject(db, t->getLaundryHead(), t, object, code);
        EXPECT_EQ(object->getDirtyLevel(), (entry >> 2) & 3);
        const bool listed = t->getDirtyListCount() != 0;
        const int32_t delta = db->getDirtyCount() - before;
        switch (entry & 3) {
          case orb::kLaundryEnter: EXPECT_TRUE(listed); EXPECT_EQ(delta, 1); break;
          case orb::kLaundryTakeOut: EXPECT_FALSE(listed); EXPECT_EQ(delta, -1); break;
          default: EXPECT_EQ(listed, d != 0); EXPECT_EQ(delta, 0); break;
        }
        while (db->getDirtyCount() > 0) db->decrementDirtyCount();
      }
    }
  }
}

TEST(OrbLaundry, UnstoredObjectsAreTrackedOnlyWhenAdded) {
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  TOrbSwizzler<COrbTransaction> t(new COrbTransaction(db, nullptr, nullptr, 0));
  TOrbSwizzler<COrbPersist> object(new COrbPersist);
  object->setFlags(uint16_t(object->getFlags() & ~0x0F));
  t->objectChanged(object, 2);
  EXPECT_EQ(t->getDirtyListCount(), 0);
  t->objectChanged(object, 1);
  EXPECT_EQ(t->getDirtyListCount(), 1);
  object->setMark(512);  // removing gives the space back after reporting the change
  t->objectChanged(object, 3);  // added then removed: nothing to write
  EXPECT_EQ(t->getDirtyListCount(), 0);
  EXPECT_EQ(object->getDirtyLevel(), 0);
}

// The list is a tree of 32-entry nodes: large lists keep the order of first change
// through splits, find any object to take out, and a commit's clean-up leaves
// exactly the busy objects listed.
TEST(OrbLaundry, LargeListsKeepTheirOrderAndLoseExactlyTheObjectsTakenOut) {
  for (int n : {1, 32, 33, 100, 1100}) {  // 1100 needs three levels
    SCOPED_TRACE(testing::Message() << "n=" << n);
    TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
    TOrbSwizzler<COrbTransaction> t(new COrbTransaction(db, nullptr, nullptr, 0));
    std::vector<TOrbSwizzler<COrbPersist>> objects;
    for (int i = 0; i < n; ++i) {
      objects.emplace_back(new COrbPersist);
      objects.back()->setMark(uint32_t(256 + 8 * i));
      objects.back()->setFlags(uint16_t(objects.back()->getFlags() & ~0x0F));
      t->objectChanged(objects.back(), 2);
      t->objectChanged(objects.back(), 2);  // a second change enters nothing
    }
    auto listed = [&t] {
      std::vector<COrbPersistBase*> all;
      t->forEachDirty([&all](COrbPersistBase* object) { all.push_back(object); });
      return all;
    };
    auto expect = [&](auto keep) {
      std::vector<COrbPersistBase*> wanted;
      for (int i = 0; i < n; ++i)
        if (keep(i)) wanted.push_back(objects[size_t(i)]);
      EXPECT_EQ(listed(), wanted);
      EXPECT_EQ(t->getDirtyListCount(), int32_t(wanted.size()));
      EXPECT_EQ(db->getDirtyCount(), int32_t(wanted.size()));
    };
    expect([](int) { return true; });
    EXPECT_EQ(t->getLaundryHead()->getLoadedRoot()->isLeaf(), n <= 32);
    // Code 0 takes an object out and leaves it clean, wherever it stands.
    for (int i = n - 1; i >= 0; i -= 3) t->objectChanged(objects[size_t(i)], 0);
    auto kept = [n](int i) { return (n - 1 - i) % 3 != 0; };
    expect(kept);
    for (int i = 0; i < n; ++i) EXPECT_EQ(objects[size_t(i)]->getDirtyLevel(), kept(i) ? 2 : 0);
    // Busy objects stay listed through a commit's clean-up, still changed.
    for (int i = 0; i < n; i += 5) objects[size_t(i)]->setBusy(true);
    t->finishCommit();
    expect([&](int i) { return kept(i) && i % 5 == 0; });
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(objects[size_t(i)]->getDirtyLevel(), kept(i) && i % 5 == 0 ? 2 : 0);
    for (int i = 0; i < n; i += 5) objects[size_t(i)]->setBusy(false);
    t->finishCommit();
    expect([](int) { return false; });
    EXPECT_EQ(t->getLaundryHead()->getLoadedRoot(), nullptr);
  }
}

// Against a plain list: objects enter, are taken out wherever they stand, enter
// again at the end, and commits' clean-ups keep the busy ones, in lists deep
// enough for every kind of split and merge. CFX_SEED repeats a run; CFX_LONG_TESTS=1
// runs longer.
TEST(OrbLaundry, TakingOutFindsEveryObjectAsAPlainListDoes) {
  const char* given = std::getenv("CFX_SEED");
  const uint32_t seed = given != nullptr ? uint32_t(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::printf("seed %u (CFX_SEED repeats it)\n", seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  const char* longRun = std::getenv("CFX_LONG_TESTS");
  const int steps = longRun != nullptr && longRun[0] == '1' ? 400000 : 40000;
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  TOrbSwizzler<COrbTransaction> t(new COrbTransaction(db, nullptr, nullptr, 0));
  std::vector<TOrbSwizzler<COrbPersist>> objects;
  for (int i = 0; i < 3000; ++i) {
    objects.emplace_back(new COrbPersist);
    objects.back()->setMark(uint32_t(256 + 8 * i));
    objects.back()->setFlags(uint16_t(objects.back()->getFlags() & ~0x0F));
  }
  std::vector<COrbPersistBase*> model;
  size_t longest = 0;
  const auto same = [&] {
    std::vector<COrbPersistBase*> listed;
    t->forEachDirty([&listed](COrbPersistBase* object) { listed.push_back(object); });
    return listed == model && t->getDirtyListCount() == int32_t(model.size()) &&
           db->getDirtyCount() == int32_t(model.size());
  };
  for (int step = 0; step < steps; ++step) {
    // Phases of growth and of shrinking, so the list deepens and collapses again.
    const bool growing = (step / 5000) % 2 == 0;
    const uint32_t what = random() % 8000;
    if (what == 0) {
      // A clean-up with some objects busy.
      std::vector<COrbPersistBase*> busy;
      for (COrbPersistBase* object : model) {
        if (random() % 64 == 0) {
          object->setBusy(true);
          busy.push_back(object);
        }
      }
      t->finishCommit();
      model.swap(busy);
      for (COrbPersistBase* object : model) object->setBusy(false);
    } else {
      COrbPersist* object = objects[random() % objects.size()];
      const bool listed = std::find(model.begin(), model.end(), object) != model.end();
      if (!listed && (growing || what % 3 == 0)) {
        t->objectChanged(object, 2);
        model.push_back(object);
        longest = std::max(longest, model.size());
      } else if (listed && (!growing || what % 3 == 0)) {
        t->objectChanged(object, 0);
        model.erase(std::find(model.begin(), model.end(), object));
      }
      const bool now = std::find(model.begin(), model.end(), object) != model.end();
      ASSERT_EQ(object->getDirtyLevel(), now ? 2 : 0) << "step " << step;
    }
    if (step % 997 == 0) {
      ASSERT_TRUE(same()) << "step " << step;
    }
  }
  ASSERT_TRUE(same());
  EXPECT_GT(longest, 32u * 32u) << "the list never grew three levels deep";
  for (COrbPersistBase* object : model) t->objectChanged(object, 0);
  EXPECT_EQ(t->getDirtyListCount(), 0);
  EXPECT_EQ(db->getDirtyCount(), 0);
}

TEST(OrbLaundry, EndingATransactionClearsTheFlagsOfObjectsStillListed) {
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  std::vector<TOrbSwizzler<COrbPersist>> objects;
  {
    TOrbSwizzler<COrbTransaction> t(new COrbTransaction(db, nullptr, nullptr, 0));
    for (int i = 0; i < 40; ++i) {  // two leaves under an inner node
      objects.emplace_back(new COrbPersist);
      objects.back()->setMark(uint32_t(256 + 8 * i));
      objects.back()->setFlags(uint16_t(objects.back()->getFlags() & ~0x0F));
      t->objectChanged(objects.back(), 3);
      objects.back()->setFlags(uint16_t(objects.back()->getFlags() | 1 << 2));  // S = 1
    }
    EXPECT_EQ(t->getDirtyListCount(), 40);
  }
  for (auto& object : objects) EXPECT_EQ(object->getFlags() & 0x0F, 0);
}

TEST(OrbJournal, ABlockHoldsTheCommittedHeaderThenBeforeImagesAndIsClearedInPlaceByCommit) {
  const std::string path = DataPath("config3.cfx");
  OpenDB db(path);
  auto object = AddObject(db.db);
  ASSERT_TRUE(db->commit(0, false));
  const auto committed = ReadFile(path);
  ChangeObject(object, 77);
  db->getJournal()->flush(false);
  const auto journal = ReadFile(path + ".jnl");
  const uint32_t record = (uint32_t(object->getFileLength(db->getOutputFormat())) + 7) & ~7u;
  // The file grows in steps: past the last record it holds only zeros.
  const size_t end = 8 + 8 + 264 + 8 + record;
  ASSERT_GE(journal.size(), end);
  EXPECT_TRUE(std::all_of(journal.begin() + std::ptrdiff_t(end), journal.end(), [](unsigned char b) { return b == 0; }));
  // While it is filled no word names the block.
  EXPECT_EQ(Big32(journal, 0), 0u);
  EXPECT_EQ(Big32(journal, 8), committed.size());  // the committed length
  const uint32_t salt = Big32(journal, 12);
  EXPECT_NE(salt, 0u);
  EXPECT_EQ(Big32(journal, 16), 0u);
  EXPECT_EQ(Big32(journal, 20), 256u);
  EXPECT_TRUE(std::equal(committed.begin(), committed.begin() + 256, journal.begin() + 24));
  EXPECT_EQ(Big32(journal, 280), object->getMark());
  ASSERT_TRUE(db->commit(0, false));
  // The commit sealed the block after its last record, then cleared word 0 and left
  // the next block's salt: the journal keeps its length, and no marker is made.
  const auto after = ReadFile(path + ".jnl");
  EXPECT_EQ(after.size(), journal.size());
  EXPECT_EQ(Big32(after, 0), 0u);
  EXPECT_NE(Big32(after, 12), 0u);
  EXPECT_NE(Big32(after, 12), salt);
  EXPECT_EQ(Big32(after, end + 4), 0u);  // the seal's terminator
  EXPECT_FALSE(Exists(DataPath("config3.jnl.init")));
  EXPECT_EQ(LoadObject(db.db, object->getMark())->getVersion(), 77u);
}

// Journals written by hand: a block as a commit leaves it (head with the saved
// length, the header record), then records.
struct JournalBytes {
  std::vector<unsigned char> bytes;
  void put(size_t at, uint32_t v) {
    if (bytes.size() < at + 4) bytes.resize(at + 4);
    for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(v >> (24 - 8 * i));
  }
  JournalBytes& block(uint32_t saved, const std::vector<unsigned char>& header) {
    put(0, 8); put(4, 0); put(8, saved); put(12, 0); put(16, 0); put(20, 256);
    bytes.insert(bytes.end(), header.begin(), header.begin() + 256);
    return *this;
  }
  JournalBytes& record(uint32_t mark, uint32_t length, unsigned char fill) {
    const size_t at = bytes.size();
    put(at, mark); put(at + 4, length);
    bytes.resize(at + 8 + ((length + 7) & ~7u), 0);
    std::fill(bytes.begin() + long(at) + 8, bytes.begin() + long(at) + 8 + long(length), fill);
    return *this;
  }
};

std::vector<unsigned char> CommittedFile(const std::string& path) {
  OpenDB db(path);
  AddObject(db.db);
  EXPECT_TRUE(db->commit(0, false));
  db->close();
  return ReadFile(path);
}

TEST(OrbJournal, RecoveryChecksEveryRecordAgainstTheJournal) {
  const std::string path = DataPath("config3.cfx");
  const std::vector<unsigned char> committed = CommittedFile(path);
  const uint32_t size = uint32_t(committed.size());
  struct Case {
    const char* name;
    JournalBytes journal;
    std::vector<unsigned char> expected;
  };
  // Restores the object after the header, then a record longer than the journal is
  // torn off.
  ASSERT_GE(size, 256u + 8u);
  JournalBytes torn;
  torn.block(size, committed).record(256, 8, 0xEE);
  torn.put(torn.bytes.size(), 300); torn.put(torn.bytes.size(), 1000);
  std::vector<unsigned char> restored = committed;
  std::fill(restored.begin() + 256, restored.begin() + 264, 0xEE);
  // A terminator that points back at the journal's own words ends recovery.
  JournalBytes loop;
  loop.block(size, committed).record(0, 0, 0);
  // A block mark beyond the journal does nothing.
  JournalBytes beyond;
  beyond.put(0, 4096); beyond.put(4, 0);
  // The tail a shortening commit cut off comes back with the saved length.
  JournalBytes tail;
  tail.block(size + 16, committed).record(size, 16, 0xAB);
  std::vector<unsigned char> longer = committed;
  longer.resize(size + 16, 0xAB);
  const Case cases[] = {{"torn", torn, restored},
                        {"loop", loop, committed},
                        {"beyond", beyond, committed},
                        {"tail", tail, longer}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, committed);
    WriteFile(path + ".jnl", c.journal.bytes);
    OpenDB db(path);
    EXPECT_EQ(ReadFile(path), c.expected);
    EXPECT_EQ(ReadFile(path + ".jnl").size(), 0u);
  }
}

TEST(OrbJournal, AJournalNoCommitLeavesIsRefusedAndBothFilesStayAsTheyAre) {
  const std::string path = DataPath("config3.cfx");
  const std::vector<unsigned char> committed = CommittedFile(path);
  const uint32_t size = uint32_t(committed.size());
  JournalBytes headless;  // a record where the header record belongs
  headless.put(0, 8); headless.put(4, 0); headless.put(8, size); headless.put(12, 0);
  headless.put(16, 248); headless.put(20, 10); headless.bytes.resize(40, 0xEE);
  JournalBytes huge, few, emptyWithHeader, foreignHeader, gap;
  huge.block(0xF0000000u, committed);
  few.block(100, committed);
  emptyWithHeader.block(0, committed);
  foreignHeader.block(size, std::vector<unsigned char>(256, 0x41));
  gap.block(size + 4096, committed).record(size + 8, 4088, 0xAB);  // does not join the file's end
  const std::pair<const char*, JournalBytes> cases[] = {{"headless", headless},
                                                        {"huge", huge},
                                                        {"few", few},
                                                        {"empty with header", emptyWithHeader},
                                                        {"foreign header", foreignHeader},
                                                        {"gap", gap}};
  for (const auto& [name, journal] : cases) {
    SCOPED_TRACE(name);
    WriteFile(path, committed);
    WriteFile(path + ".jnl", journal.bytes);
    TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
    EXPECT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, false), kOrbErrBadData);
    EXPECT_FALSE(db->isOpen());
    db.clear();
    EXPECT_EQ(ReadFile(path), committed);
    EXPECT_EQ(ReadFile(path + ".jnl"), journal.bytes);
  }
}

TEST(OrbCommit, RefusesWhileClosedOrReadOnly) {
  const std::string path = DataPath("ro.cfx");
  { OpenDB db(path); ASSERT_TRUE(db->commit(0, false)); }
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  db->setFileSpec(COrbString(path.c_str()));
  EXPECT_FALSE(db->commit(0, false));
  ASSERT_EQ(db->open(kOrbPermRead, false), 0);
  db->getUniqueID(1);
  EXPECT_FALSE(db->commit(0, false));
  db->close();
}

}  // namespace orbtest
