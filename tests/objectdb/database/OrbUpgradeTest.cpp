// Conversion of files read in a format other than the one they are written in, and
// the upgrade of files of older versions on open.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <tuple>
#include <utility>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "objectdb/schema/OrbError.h"
#include "source/Utilities/cfxTestHook.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestInstallation.h"
#include "tests/objectdb/OrbClassObjectsFixture.h"
#include "tests/objectdb/OrbFileDatabase.h"
#include "tests/objectdb/OrbOldFiles.h"

namespace orbtest {
namespace {

std::string Data(const std::string& name) { return cfxtest::TestDir() + "/data/" + name; }

std::vector<unsigned char> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

uint32_t Big32(const std::vector<unsigned char>& bytes, size_t at) {
  return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
}

// The databases of the upgrade tests: the engine's own.
COrbDatabaseBase* newDatabase() { return new COrbDatabaseBase; }

// The notifications sent to a database's callback while the recorder lives (the
// cookie is only 32 bits wide, so the recorder is found through a static).
struct Notes {
  std::vector<uint32_t> codes;
  Notes() { FCurrent = this; }
  ~Notes() { FCurrent = nullptr; }
  void listen(COrbDatabaseBase* db) { db->setNotify(&Record, 0); }
  static int32_t Record(uint32_t code, const COrbDatabase*, void*, uint32_t) {
    if (FCurrent != nullptr) FCurrent->codes.push_back(code);
    return 0;
  }
  static Notes* FCurrent;
};
Notes* Notes::FCurrent = nullptr;

// Three extents between stored ones go to the free list; answers their marks.
std::vector<uint32_t> WriteFreeList(COrbDatabaseBase* db) {
  std::vector<uint32_t> gaps;
  for (int i = 0; i < 3; ++i) {
    gaps.push_back(db->getSpace(40 + 8 * i));
    db->getSpace(16);
  }
  EXPECT_TRUE(db->commit(0, false));
  for (int i = 0; i < 3; ++i) db->freeSpace(gaps[size_t(i)], 40 + 8 * i);
  EXPECT_TRUE(db->commit(0, false));
  EXPECT_NE(db->getFreeListMark(), 0u);
  return gaps;
}

// A file holding a free list, written in the current formats.
std::vector<uint32_t> WriteFreeListFile(const std::string& path) {
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  EXPECT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
  const auto gaps = WriteFreeList(db);
  db->close();
  return gaps;
}

TEST(OrbConvert, AFileInTheOutputFormatIsNotConverted) {
  const std::string path = Data("same.cfx");
  WriteFreeListFile(path);
  const auto before = Bytes(path);
  Notes notes;
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  notes.listen(db);
  ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, false), 0);
  EXPECT_EQ(notes.codes, (std::vector<uint32_t>{kOrbNotifyOpened}));
  db->close();
  EXPECT_EQ(Bytes(path), before);
}

// A file written without object versions is read by its own layout and written
// back in the program's: the free list's nodes are rewritten, the header follows.
TEST(OrbConvert, AFileOfAnotherLayoutHasItsTreesRewrittenOnOpen) {
  const std::string path = Data("noversions.cfx");
  std::vector<uint32_t> gaps;
  {
    FixedFormats formats(kOrbCurrentFormatVersion, false);
    gaps = WriteFreeListFile(path);
  }
  ASSERT_EQ(Bytes(path)[32], 0);  // the stored record's versions flag
  for (const bool converts : {true, false}) {
    SCOPED_TRACE(converts ? "first open" : "second open");
    Notes notes;
    TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
    notes.listen(db);
    ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, false), 0);
    const std::vector<uint32_t> converted{kOrbNotifyConvertStart, kOrbNotifyConvertEnd, kOrbNotifyOpened};
    EXPECT_EQ(notes.codes, converts ? converted : std::vector<uint32_t>{kOrbNotifyOpened});
    EXPECT_EQ(db->getMode(), kOrbModeNormal);
    db->close();
  }
  EXPECT_EQ(Bytes(path)[32], 0xFF);
  // The list still holds the three extents: each size fits only its own.
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, false), 0);
  EXPECT_EQ(db->getSpace(56), gaps[2]);
  EXPECT_EQ(db->getSpace(48), gaps[1]);
  EXPECT_EQ(db->getSpace(40), gaps[0]);
  db->close();
}

// A file of another user format gets its class directory rewritten (announced even
// when there is none) and is then read in the program's own format.
TEST(OrbConvert, AnotherUserFormatIsAnnouncedAndTakesTheOutputFormat) {
  const std::string path = Data("user.cfx");
  WriteFreeListFile(path);
  auto bytes = Bytes(path);
  bytes[3] = 5;  // user format 5
  WriteBytes(path, bytes);
  Notes notes;
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  notes.listen(db);
  ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, false), 0);
  EXPECT_EQ(notes.codes, (std::vector<uint32_t>{kOrbNotifyConvertStart, kOrbNotifyConvertEnd, kOrbNotifyOpened}));
  EXPECT_EQ(db->getStream()->getReadFormat()->getUserFormat(), db->getOutputFormat()->getUserFormat());
  db->close();
}

// The versions before the current one that a file may carry.
constexpr uint32_t kOldVersions[] = {0x200, 0x300, 0x301, 0x400, 0x500, 0x501};

// Writes a file as a program of that version wrote it: every record in that
// version's layout, the short header before 0x500, and from 0x500 on the format
// record with its two set flags as IDs.
void WriteOldFile(const std::string& path, uint32_t version, const std::function<void(COrbDatabaseBase*)>& fill) {
  {
    FixedFormats formats(version, true);
    TOrbSwizzler<COrbDatabaseBase> db(newDatabase());
    ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
    fill(db);
    db->commit(0, false);
    db->close();
  }
  auto bytes = Bytes(path);
  ASSERT_GE(bytes.size(), 256u);
  ASSERT_EQ(Big32(bytes, 20), version);
  if (version < kOrbLongHeaderVersion) {
    ASSERT_TRUE(std::all_of(bytes.begin() + 24, bytes.begin() + 256, [](unsigned char b) { return b == 0; }));
  }
  AsWrittenBy(bytes, version);
  WriteBytes(path, bytes);
}

// What identifies a stored item: ID, class and both numbers.
using ItemRecord = std::tuple<int32_t, int32_t, int32_t, int32_t>;

// Items of the three classes of the hierarchy, and some free space.
std::vector<ItemRecord> FillItems(COrbDatabaseBase* db, int32_t count) {
  std::vector<ItemRecord> records;
  for (int32_t n = 0; n < count; ++n) {
    const int32_t classID = n % 3 == 0 ? kClassA : n % 3 == 1 ? kClassB : kClassC;
    TOrbSwizzler<Item> item(new Item(classID));
    item->number = 1000 - n;
    item->size = n * 7;
    db->addObject(item, true, nullptr);
    records.emplace_back(item->getID(), classID, item->number, item->size);
  }
  WriteFreeList(db);
  std::sort(records.begin(), records.end());
  return records;
}

// Every item of a database file, by a walk over all its objects.
std::vector<ItemRecord> StoredItems(COrbDatabaseBase* db) {
  std::vector<ItemRecord> records;
  TOrbSwizzler<COrbIteratorBase> walk;
  db->createIterator(walk, kOrbPersistClassID, true, nullptr, nullptr, true, -1);
  TOrbSwizzler<COrbPersistBase> object;
  walk->currentObject(object);
  while (object) {
    const auto* item = static_cast<const Item*>(object.getObject());
    records.emplace_back(item->getID(), item->getClassID(), item->number, item->size);
    walk->nextObject(object);
  }
  std::sort(records.begin(), records.end());
  return records;
}

// Opens a file (upgrading an old one); answers the notifications of the open and
// the items it holds.
std::pair<std::vector<uint32_t>, std::vector<ItemRecord>> OpenAndRead(const std::string& path) {
  Notes notes;
  TOrbSwizzler<COrbDatabaseBase> db(newDatabase());
  notes.listen(db);
  EXPECT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, false), 0);
  EXPECT_EQ(db->getVersion(), kOrbCurrentFormatVersion);
  auto items = StoredItems(db);
  db->close();
  return {notes.codes, items};
}

// The class hierarchy and its indices are registered by the objects fixture.
class OrbUpgrade : public ClassObjectsTest {
 protected:
  void SetUp() override {
    ClassObjectsTest::SetUp();
    db->close();
    db.clear();
  }
};

TEST_F(OrbUpgrade, AReadOnlyOldFileIsRefusedAndLeftAsItIs) {
  for (const uint32_t version : kOldVersions) {
    SCOPED_TRACE(version);
    const std::string path = Data("old" + std::to_string(version) + ".cfx");
    WriteOldFile(path, version, [](COrbDatabaseBase* db) { FillItems(db, 10); });
    const auto before = Bytes(path);
    TOrbSwizzler<COrbDatabaseBase> db(newDatabase());
    EXPECT_EQ(db->open(COrbString(path.c_str()), kOrbPermRead, false), kOrbErrBadData);
    EXPECT_FALSE(db->isOpen());
    EXPECT_EQ(Bytes(path), before);
    EXPECT_FALSE(Exists(path + ".tmp6"));
    EXPECT_FALSE(Exists(path + ".old"));
  }
}

TEST_F(OrbUpgrade, AnOldFileIsCopiedIntoTheCurrentVersionAndKeptAsItWas) {
  for (const uint32_t version : kOldVersions) {
    SCOPED_TRACE(version);
    const std::string path = Data("old" + std::to_string(version) + ".cfx");
    std::vector<ItemRecord> items;
    WriteOldFile(path, version, [&items](COrbDatabaseBase* db) {
      items = FillItems(db, 40);
      db->getUniqueID(9);
    });
    const auto before = Bytes(path);
    const auto [notes, upgraded] = OpenAndRead(path);
    EXPECT_EQ(notes, (std::vector<uint32_t>{kOrbNotifyCloneStart, kOrbNotifyCloneEnd, kOrbNotifyOpened}));
    EXPECT_EQ(upgraded, items);
    EXPECT_EQ(Bytes(path + ".old"), before);
    EXPECT_FALSE(Exists(path + ".tmp6"));
    const auto after = Bytes(path);
    ASSERT_GE(after.size(), 256u);
    EXPECT_EQ(Big32(after, 20), kOrbCurrentFormatVersion);
    EXPECT_GE(Big32(after, 16), Big32(before, 16));  // no ID is handed out twice
    // Opened again, it is a file of the current version.
    const auto [again, kept] = OpenAndRead(path);
    EXPECT_EQ(again, std::vector<uint32_t>{kOrbNotifyOpened});
    EXPECT_EQ(kept, items);
    EXPECT_EQ(Bytes(path + ".old"), before);
  }
}

// A clone in batches: each call copies at most the count and leaves the walk on
// the next object; the target is committed once, when the walk ends.
TEST_F(OrbUpgrade, ACloneInBatchesGoesOnWhereTheLastOneStopped) {
  TOrbSwizzler<COrbDatabaseBase> source(newDatabase());
  ASSERT_EQ(source->open(COrbString(Data("source.cfx").c_str()), kOrbPermReadWrite, true), 0);
  const auto items = FillItems(source, 25);
  ASSERT_TRUE(source->commit(0, false));
  TOrbSwizzler<COrbDatabaseBase> target(newDatabase());
  ASSERT_EQ(target->open(COrbString(Data("target.cfx").c_str()), kOrbPermReadWrite, true), 0);
  TOrbSwizzler<COrbIteratorBase> walk;
  for (int batch = 0; batch < 3; ++batch) {
    SCOPED_TRACE(batch);
    source->clone(target, walk, 10);
    EXPECT_EQ(target->getMode(), kOrbModeNormal);
    if (batch < 2) {
      ASSERT_TRUE(walk);
      TOrbSwizzler<COrbPersistBase> next;
      walk->currentObject(next);
      ASSERT_TRUE(next);
      EXPECT_TRUE(target->isDirty());  // not committed before the walk ends
    } else {
      EXPECT_FALSE(walk);
      EXPECT_FALSE(target->isDirty());
    }
  }
  EXPECT_EQ(target->getNextID(), source->getNextID());
  EXPECT_EQ(StoredItems(target), items);
  // Copies keep their IDs: references by ID still find them.
  for (const auto& [id, classID, number, size] : items) {
    COrbSwizzler found;
    COrbPersistBase::FindByID(found, target, kClassA, id, true, 0);
    ASSERT_TRUE(found.isSet()) << id;
    EXPECT_EQ(static_cast<Item*>(found.getObject())->number, number);
  }
  target->close();
  source->close();
}

// Crash safety of the upgrade: a child ends at a named point of it; the path then
// still names a database that opens (upgrading again when the swap had not
// happened) with all its objects, and the old file is kept byte for byte.
constexpr const char* kUpgradePoints[] = {
    "PreUpgradeClone", "PreTransactionCommit", "PartialDBWrite", "PostTransactionCommit", "PreDBFlush",
    "PostUpgradeClone", "PreUpgradeSwap",      "MidUpgradeSwap", "PostUpgradeSwap"};
constexpr int kChildOpened = 3;

int RunChild(const std::string& point) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("CFX_UPGRADE_POINT", point.c_str(), 1);
    ::execl("/proc/self/exe", "child", "--gtest_filter=OrbUpgrade.Child", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(OrbUpgrade, Child) {
  const char* point = std::getenv("CFX_UPGRADE_POINT");
  if (point == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  if (!cfxtest::EnterTestInstallation()) std::_Exit(kChildNoNamespace);
  std::ofstream(cfxtest::TestDir() + "/CFXHooks.ini") << "[Hook]\nName=" << point << "\nCrash=true\n";
  cfxRefreshHook();
  TOrbSwizzler<COrbDatabaseBase> db(newDatabase());
  db->open(COrbString(Data("config3.cfx").c_str()), kOrbPermReadWrite, false);
  std::_Exit(kChildOpened);
}

TEST_F(OrbUpgrade, ACrashAtEveryStepLeavesADatabaseThatOpensWithAllItsObjects) {
  const std::string path = Data("config3.cfx");
  std::vector<ItemRecord> items;
  WriteOldFile(path, 0x500, [&items](COrbDatabaseBase* db) { items = FillItems(db, 30); });
  const auto before = Bytes(path);
  for (const char* point : kUpgradePoints) {
    SCOPED_TRACE(point);
    WriteBytes(path, before);
    ::unlink((path + ".old").c_str());
    ::unlink((path + ".tmp6").c_str());
    const int status = RunChild(point);
    if (status == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
    ASSERT_EQ(status, 0) << "the child did not end at the point";
    ASSERT_TRUE(Exists(path));
    EXPECT_EQ(OpenAndRead(path).second, items);
    EXPECT_EQ(Bytes(path + ".old"), before);
    EXPECT_FALSE(Exists(path + ".tmp6"));
    EXPECT_EQ(Big32(Bytes(path), 20), kOrbCurrentFormatVersion);
  }
}

}  // namespace
}  // namespace orbtest
