// The structural check over files whose extents overlap: the result, the two lines
// appended to the schema error log, and the switch that turns the check off.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "objectdb/commit/OrbFreeList.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "source/Common/cfxErrors.h"
#include "tests/common/TestDir.h"
#include "tests/source/Servers/In/Orb/classmap/ClassMapFixture.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace cfxtest {
namespace {

// Each test commits real records, then makes extents overlap by editing marks or lengths of loaded
// objects, and compares the check's result and log with what those edits should give. Setup turns
// the check on; one test turns it off again itself.
class IntegrityTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    dataDir = TestDir() + "/public/";
    ::setenv("ZKPUBAPPDATADIR", dataDir.c_str(), 1);
    logPath = dataDir + "cfx/DataDictionaries/cfxSchemaError.log";
    // A log left by an earlier run would upset the tests that count lines, and the one that
    // expects no log at all.
    std::remove(logPath.c_str());
    StorageTestAccess::SetValidateStructure(*storage, 1);
  }
  void TearDown() override {
    // Marks go back before the base class tears the storage down. They are restored in the order
    // saved, so a record may go through MoveRecord once per test: after two moves the intermediate
    // mark would be the last one written.
    for (auto& [record, mark] : savedMarks) record->setMark(mark);
    savedMarks.clear();
    StorageTest::TearDown();
  }

  // Moves a loaded record to another file position, in memory only.
  void MoveRecord(COrbPersistBase* record, uint32_t mark) {
    savedMarks.emplace_back(TOrbSwizzler<COrbPersistBase>(record), record->getMark());
    record->setMark(mark);
  }
  static std::string ClassName(COrbPersistBase* record) { return record->getMetaClass()->getName(); }
  // The size depends on the database's output format. The tests use it both to place neighbours
  // and as the number in brackets in the expected log text.
  static uint32_t Length(COrbDatabaseBase* db, COrbPersistBase* record) {
    return static_cast<uint32_t>(record->getFileLength(db->getOutputFormat()));
  }
  // The log's lines with their timestamps cut off; each line begins with one.
  std::vector<std::string> LogLines() {
    // A missing log gives no lines. Lines come back whole, and Stamped takes the time off those
    // that have one. A final line feed adds no empty line: "a\nb\n" gives two lines.
    std::ifstream in(logPath);
    std::vector<std::string> lines;
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      lines.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  static std::string Stamped(const std::string& line) {
    // "[mm/dd/yyyy hh:mm:ss] " then the text.
    EXPECT_GE(line.size(), 22u);
    // The date (10), a space and the time (8) fill positions 1 to 19, so the closing bracket is at
    // 20 and the text starts at 22, after one more space.
    EXPECT_EQ(line[0], '[');
    EXPECT_EQ(line[20], ']');
    return line.size() > 22 ? line.substr(22) : "";
  }

  std::string dataDir, logPath;
  std::vector<std::pair<TOrbSwizzler<COrbPersistBase>, uint32_t>> savedMarks;
};

// Removing the middle record leaves a free extent between two objects, which must pass as sound.
// The missing log at the end covers this first check as well as the one with the switch off.
TEST_F(IntegrityTest, DisjointFileIsSoundAndTheSwitchSkipsTheCheck) {
  auto a = AddRecord(kDeviceID);
  auto b = AddRecord(kDisplayedID);
  auto c = AddRecord(kDeviceID);
  Commit();
  database->removeObject(b, true);
  Commit();
  EXPECT_EQ(storage->ValidateDBStructuralIntegrity(), S_OK);

  // Both records now start at the same byte, an overlap the check would report if it ran.
  MoveRecord(c, a->getMark());
  StorageTestAccess::SetValidateStructure(*storage, 0);
  EXPECT_EQ(storage->ValidateDBStructuralIntegrity(), S_OK);
  EXPECT_FALSE(std::ifstream(logPath).good()) << "nothing logged with the check off";
}

// A file opened afresh: its free list is read from the file, not found loaded.
TEST_F(IntegrityTest, AFreeListReadFromTheFileIsChecked) {
  auto a = AddRecord(kDeviceID);
  auto b = AddRecord(kDisplayedID);
  auto c = AddRecord(kDeviceID);
  Commit();
  database->removeObject(b, true);
  b.clear();
  Commit();
  // The swizzlers are emptied first so that the test holds no record of the old database across
  // the reopening.
  a.clear();
  c.clear();
  Reopen();
  EXPECT_EQ(storage->ValidateDBStructuralIntegrity(), S_OK);
}

// An extent covers its mark up to, but not including, mark plus length. With a at 1000 and 40
// bytes long, b may start at 1040; at 1039 the two share one byte.
TEST_F(IntegrityTest, ExtentEndingWhereTheNextBeginsDoesNotCollideOneByteMoreDoes) {
  auto a = AddRecord(kDeviceID);
  auto b = AddRecord(kDeviceID);
  Commit();
  MoveRecord(b, a->getMark() + Length(database, a));
  EXPECT_EQ(storage->ValidateDBStructuralIntegrity(), S_OK);
  // Set directly, because MoveRecord has already saved the original mark.
  b->setMark(a->getMark() + Length(database, a) - 1);
  EXPECT_EQ(storage->ValidateDBStructuralIntegrity(), CFX_E_INCOMPATIBLESCHEMA);
}

TEST_F(IntegrityTest, RecordInsideTheHeaderIsReportedAgainstTheHeader) {
  auto a = AddRecord(kDeviceID);
  Commit();
  // The header takes bytes 0 to 255, so a record at 200 starts inside it. The header is logged as
  // an object with OrbID 0, and the summary line then names no dictionary.
  MoveRecord(a, 200);
  EXPECT_EQ(storage->ValidateDBStructuralIntegrity(), CFX_E_INCOMPATIBLESCHEMA);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);  // the collision text has a line feed of its own
  char expected[400];
  std::snprintf(expected, sizeof expected,
                "OrbID:0 of class Database_Header located at 0 (256) and OrbID:%d of class %s located at 200 (%u)",
                a->getID(), ClassName(a).c_str(), Length(database, a));
  EXPECT_EQ(Stamped(lines[0]), "*** COLLISION DETECTED *** between two objects:");
  EXPECT_EQ(lines[1], expected);
  EXPECT_EQ(Stamped(lines[2]), "Incompatible schema detected, but no specific DD can be identified as the source.");
}

TEST_F(IntegrityTest, ObjectsOfTwoDictionariesNameBothLibraries) {
  auto a = AddRecord(kDeviceID);
  auto b = AddRecord(kDisplayedID);
  Commit();
  CcfxOrbClassMap& map = StorageTestAccess::Map(*storage);
  CcfxOrbClassMap::ClassData* displayed = nullptr;
  ASSERT_EQ(map.FindClassData(kDisplayedID, false, &displayed), S_OK);
  const GUID otherId = {0x0de0de0d, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  auto* other = ClassMapTestAccess::AddDictionary(map, otherId, "/lib/other.so");
  other->schemaVersion = 4;
  CcfxOrbClassMap::DictionaryData* core = displayed->dictionary;
  core->schemaVersion = 9;
  // Both classes belong to the core dictionary. Lending one to the invented dictionary for a
  // single check makes the colliding objects come from two libraries, each with a version of its
  // own to look for in the log.
  displayed->dictionary = other;
  MoveRecord(b, a->getMark() + 8);
  const HRESULT hr = storage->ValidateDBStructuralIntegrity();
  // Put back before the first assertion, since a failing ASSERT leaves the test at once and the
  // class map would keep the invented dictionary.
  displayed->dictionary = core;
  EXPECT_EQ(hr, CFX_E_INCOMPATIBLESCHEMA);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  char expected[600];
  std::snprintf(expected, sizeof expected,
                "OrbID:%d of class %s located at %u (%u) and OrbID:%d of class %s located at %u (%u)", a->getID(),
                ClassName(a).c_str(), a->getMark(), Length(database, a), b->getID(), ClassName(b).c_str(),
                b->getMark(), Length(database, b));
  EXPECT_EQ(lines[1], expected);
  EXPECT_EQ(Stamped(lines[2]), std::string("Incompatible schema detected in \"") + CFX_DD_LIBRARY +
                                   " (version 9)\" and \"/lib/other.so (version 4)\"");
}

// The free extent starts 8 bytes before the object, yet the message must name the object first, so
// the order in the text does not follow the order in the file.
TEST_F(IntegrityTest, ObjectAndFreeExtentNameTheObjectFirst) {
  auto a = AddRecord(kDeviceID);
  auto gone = AddRecord(kDeviceID);
  auto c = AddRecord(kDeviceID);
  Commit();
  // Read now, because the swizzler is cleared after the removal and the mark is needed for the
  // overlap and the expected text.
  const uint32_t freeMark = gone->getMark();
  database->removeObject(gone, true);
  gone.clear();
  Commit();
  // The free extent lies before the object it overlaps.
  MoveRecord(c, freeMark + 8);
  EXPECT_EQ(storage->ValidateDBStructuralIntegrity(), CFX_E_INCOMPATIBLESCHEMA);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string text = Stamped(lines[0]);
  char prefix[300];
  std::snprintf(prefix, sizeof prefix,
                "*** COLLISION DETECTED *** between object with OrbID:%d of class %s located at %u (%u) and "
                "free-list %u (",
                c->getID(), ClassName(c).c_str(), freeMark + 8, Length(database, c), freeMark);
  // The comparison stops at the opening bracket, which leaves the free extent's length out of it.
  EXPECT_EQ(text.substr(0, std::string(prefix).size()), prefix);
  char schema[300];
  std::snprintf(schema, sizeof schema, "Incompatible schema detected in \"%s (version 0)\"", CFX_DD_LIBRARY);
  EXPECT_EQ(Stamped(lines[1]), schema);
}

// Removing records 1 and 3 of five leaves two free extents kept apart by record 2. Their entries
// are then edited in the loaded free list to make them overlap.
TEST_F(IntegrityTest, TwoFreeExtentsAndAWrappingLengthCollide) {
  std::vector<TOrbSwizzler<COrbPersistBase>> records;
  for (int i = 0; i < 5; ++i) records.push_back(AddRecord(kDeviceID));
  Commit();
  database->removeObject(records[1], true);
  database->removeObject(records[3], true);
  records[1].clear();
  records[3].clear();
  Commit();
  TOrbSwizzler<COrbCollection> root;
  database->getFreeHead()->getRoot(root, kOrbFreeListClassID, database, false, 0, nullptr);
  ASSERT_TRUE(root);
  // The entries are read straight from the root, which works only while the root is itself a leaf.
  ASSERT_TRUE(root->isLeaf());
  auto* leaf = static_cast<COrbFreeList*>(root.getObject());
  ASSERT_GE(leaf->getCount(), 2);
  // A reference into the loaded leaf, so changing its length changes what the check sees.
  EOrbFreeListEntry& first = leaf->entryAt(0);
  const EOrbFreeListEntry& next = leaf->entryAt(1);
  const uint32_t savedLength = first.length;
  // The object between the two free extents goes to the end of the file.
  MoveRecord(records[2], 0x40000000u);
  // With marks 1000 and 1080 the first length is 88, ending at 1088, 8 bytes into the next extent.
  // The second makes mark plus length 0xFFFFFFFF + 16, which is 15 in 32 bits: a sum kept in 32
  // bits would seem to end before the next extent and hide the overlap.
  struct Row {
    const char* name;
    uint32_t length;
  } rows[] = {{"overlapping length", next.mark - first.mark + 8},
              {"length that wraps in 32 bits", 0xFFFFFFFFu - first.mark + 16}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::remove(logPath.c_str());
    first.length = row.length;
    const HRESULT hr = storage->ValidateDBStructuralIntegrity();
    // Restored before the assertions, which may leave the test early.
    first.length = savedLength;
    EXPECT_EQ(hr, CFX_E_INCOMPATIBLESCHEMA);
    const auto lines = LogLines();
    // The wrapping extent also covers the record moved to 0x40000000, but only one collision is
    // expected in the log: the first pair found.
    ASSERT_EQ(lines.size(), 2u);
    char expected[200];
    std::snprintf(expected, sizeof expected, "*** COLLISION DETECTED *** between free-list at \"%u (%u)\" and \"%u (%u)\"",
                  first.mark, row.length, next.mark, next.length);
    EXPECT_EQ(Stamped(lines[0]), expected);
    EXPECT_EQ(Stamped(lines[1]), "Incompatible schema detected, but no specific DD can be identified as the source.");
  }
}

}  // namespace
}  // namespace cfxtest
