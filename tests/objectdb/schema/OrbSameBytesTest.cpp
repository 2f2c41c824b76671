// The file's bytes do not depend on how the engine finds and keeps objects in
// memory: the same operations write the same file, byte for byte, as the version
// whose checksums are kept here. Adds in
// each class, changes of indexed numbers, removals, commits, a reopen, lookups and
// walks, a revert, and one transaction far larger than a tiny object cache (spills).
// A spilling transaction may place its records and nodes where its spills choose:
// that case keeps what the file reads back, every index checked against its
// objects, instead of its bytes.
//
// Either way the closed file must pass the independent layout reader.
//
// A change that means to alter the stored form must say so here, with new checksums.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "objectdb/schema/OrbRecyclable.h"
#include "objectdb/schema/OrbString.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbClassObjectsFixture.h"
#include "tests/objectdb/OrbConsistency.h"
#include "tests/objectdb/OrbStoredLayout.h"

using namespace orbtest;
using zk::qal::osdep::test::StartSelf;
using zk::qal::osdep::test::WaitFor;

namespace {

// The header's bytes 26 to 29 hold the database's own ID, drawn from the clock when
// the file is made; the checksum leaves them out.
constexpr size_t kDatabaseIDAt = 26;
constexpr size_t kDatabaseIDSize = 4;

constexpr uint64_t kHashStart = 14695981039346656037ull;  // FNV-1a

uint64_t HashByte(uint64_t hash, unsigned char byte) { return (hash ^ uint64_t(byte)) * 1099511628211ull; }

uint64_t HashWord(uint64_t hash, int32_t word) {
  for (int shift = 24; shift >= 0; shift -= 8) hash = HashByte(hash, static_cast<unsigned char>(uint32_t(word) >> shift));
  return hash;
}

uint64_t Checksum(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t i = kDatabaseIDAt; i < kDatabaseIDAt + kDatabaseIDSize && i < bytes.size(); ++i) bytes[i] = 0;
  uint64_t hash = kHashStart;
  for (char c : bytes) hash = HashByte(hash, static_cast<unsigned char>(c));
  return hash ^ (uint64_t(bytes.size()) << 40);
}

class SameBytesTest : public CacheSizeKeepingTest {
 protected:
  // What the closed file reads back, opened again: each class's objects in the
  // order of their numbers, with their IDs and values. Every index is checked
  // against the objects first.
  uint64_t contentChecksum() {
    EXPECT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, false), 0);
    const int32_t classes[] = {kClassA, kClassB, kClassC};
    EXPECT_TRUE(CheckConsistency(db.getObject(), {kClassA, kClassB, kClassC}));
    uint64_t hash = kHashStart;
    for (int32_t classID : classes) {
      for (int32_t id : walk(classID, false, nullptr, kNumberTag)) {
        TOrbSwizzler<Item> item = byID(id);
        EXPECT_TRUE(item);
        if (!item) continue;
        for (int32_t word : {item->getClassID(), id, item->number, item->size}) hash = HashWord(hash, word);
      }
    }
    EXPECT_EQ(db->close(), 0);
    return hash;
  }

  // The fixed work: its random choices come from a fixed seed, so every build makes
  // the same calls. Returns the checksum of the closed file.
  uint64_t work(int32_t objects, int32_t batch) {
    std::mt19937 random(0xB17E5u);
    const int32_t classes[] = {kClassA, kClassB, kClassC};
    std::vector<int32_t> ids;
    auto pick = [&] { return ids[random() % ids.size()]; };
    for (int32_t i = 0; i < objects; ++i) {
      ids.push_back(add(classes[random() % 3], int32_t(random() % 500), int32_t(random() % 1000))->getID());
      if ((i + 1) % batch == 0) commit();
    }
    commit();
    for (int32_t i = 0; i < objects / 4; ++i) {
      TOrbSwizzler<Item> item = byID(pick());
      EXPECT_TRUE(item);
      if (!item) continue;
      const auto number = int32_t(random() % 500);
      EXPECT_TRUE(item->setValue(kNumberTag, kOrbLongType, &number));
    }
    commit();
    EXPECT_EQ(walk(kClassA, true, nullptr, kNumberTag).size(), size_t(objects));
    reopen();
    for (int32_t i = 0; i < objects / 10; ++i) {
      const size_t at = random() % ids.size();
      TOrbSwizzler<Item> item = byID(ids[at]);
      EXPECT_TRUE(item);
      if (item) db->removeObject(item, true);
      ids.erase(ids.begin() + std::ptrdiff_t(at));
    }
    commit();
    // Work that a revert takes back leaves nothing in the file.
    for (int32_t i = 0; i < 50; ++i) add(kClassB, 7, 7);
    TOrbSwizzler<Item> changed = byID(pick());
    const int32_t number = -1;
    EXPECT_TRUE(changed);
    if (changed) {
      EXPECT_TRUE(changed->setValue(kNumberTag, kOrbLongType, &number));
    }
    changed.clear();
    db->revert(false);
    for (int32_t i = 0; i < objects / 10; ++i) add(classes[random() % 3], int32_t(random() % 500), 0);
    EXPECT_FALSE(find(kClassA, true, kNumberTag, -1));
    EXPECT_EQ(db->close(), 0);
    return content ? contentChecksum() : Checksum(path);
  }
  bool content = false;
};

struct Case {
  const char* name;
  int32_t cacheSize;  // 0: the engine's default
  int32_t objects;
  int32_t batch;
  bool content;  // the checksum of what the file reads back, not of its bytes
  // The object cache counts memory, which differs with the word size, and when it
  // fills decides where records go: one checksum per word size, of the bytes and of
  // what a spilling run reads back alike.
  uint64_t checksum64;
  uint64_t checksum32;
};
const Case kCases[] = {
    {"default cache, commits of 500", 0, 6000, 500, false, 0xbbc14afef42ce0e7ull, 0x7dc3f00a6c5fb23bull},
    {"tiny cache, one spilling transaction", 192 << 10, 5000, 5000, true, 0xa93e4cc147183b0aull, 0x061d2b4013e492a1ull},
};

}  // namespace

// One case in a process of its own: what earlier tests left in the engine's
// process-wide state (its cache's count, registrations) cannot reach the file.
TEST_F(SameBytesTest, Child) {
  const char* which = std::getenv("CFX_SAME_BYTES_CASE");
  if (which == nullptr) GTEST_SKIP() << "runs only as the child of a same-bytes test";
  const Case& c = kCases[std::strtoul(which, nullptr, 10)];
  if (c.cacheSize != 0) COrbRecyclable::SetCacheSize(c.cacheSize, 0);
  ASSERT_EQ(db->close(), 0);
  std::remove(path.c_str());
  db.assign(new ClassDatabase);
  ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
  db->setJournalling(true);
  content = c.content;
  const uint64_t checksum = work(c.objects, c.batch);
  EXPECT_TRUE(LayoutIsSound(ReadStoredLayout(path, ItemForms())));
  if (HasFailure()) std::_Exit(kChildFailed);
  std::ofstream(cfxtest::TestDir() + "/checksum") << checksum;
  std::_Exit(kChildDone);
}

// The file a run leaves, at the default cache and at a tiny one where one
// transaction spills.
TEST_F(SameBytesTest, TheSameOperationsWriteTheSameFile) {
  ASSERT_EQ(db->close(), 0);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    std::remove((cfxtest::TestDir() + "/checksum").c_str());
    ASSERT_EQ(WaitFor(StartSelf("SameBytesTest.Child", {{"CFX_SAME_BYTES_CASE", std::to_string(i)}})), kChildDone);
    uint64_t checksum = 0;
    std::ifstream(cfxtest::TestDir() + "/checksum") >> checksum;
    std::printf("%s: checksum 0x%llx\n", c.name, static_cast<unsigned long long>(checksum));
    EXPECT_EQ(checksum, sizeof(void*) == 4 ? c.checksum32 : c.checksum64);
  }
}
