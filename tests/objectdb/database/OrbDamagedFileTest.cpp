// Damaged files: a header that would show a sound file as empty, and an index that
// resolves its entries through itself. Each is refused as bad data (-84) without a
// crash, and a refused open leaves the file byte for byte as it was, read-only and
// read-write alike. An ID that the ID indices of two classes hold opens, and its
// lookups leave no object behind.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "objectdb/schema/OrbClass.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbObjectTable.h"
#include "tests/objectdb/OrbClassObjectsFixture.h"

namespace orbtest {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The engine error a step raises; 0 when it raises none.
int32_t ErrorOf(const std::function<void()>& step) {
  try {
    step();
  } catch (int32_t code) {
    return code;
  }
  return 0;
}

// The object of the class (not deep) with the ID, found through the database.
TOrbSwizzler<COrbPersistBase> FindOf(COrbDatabaseBase* db, int32_t classID, int32_t id) {
  COrbSwizzler found;
  TOrbSwizzler<COrbKey> key(new COrbIDKey(id));
  db->findObject(found, classID, false, key, 0);
  return TOrbSwizzler<COrbPersistBase>(static_cast<COrbPersistBase*>(found.getObject()));
}

constexpr int32_t kItems = 200;

class DamagedFileTest : public ClassObjectsTest {
 protected:
  // kItems items of A, each numbered with its own ID, committed; the file reopened.
  void fill() {
    for (int32_t n = 0; n < kItems; ++n) {
      TOrbSwizzler<Item> item = add(kClassA, 0);
      const int32_t id = item->getID();
      ASSERT_TRUE(item->setValue(kNumberTag, kOrbLongType, &id));
    }
    reopen();
  }
  void closeFile() {
    ASSERT_EQ(db->close(), 0);
    db.clear();
  }
  int32_t openAgain(uint32_t access) {
    db.assign(new ClassDatabase);
    return db->open(COrbString(path.c_str()), access, false);
  }
};

TEST_F(DamagedFileTest, HeadersThatWouldMisreadTheFileAreRefusedUntouched) {
  fill();
  closeFile();
  const Bytes sound = ReadBytes(path);
  ASSERT_GT(sound.size(), 256u);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  };
  const Case cases[] = {
      // Byte 32 is the format record's object-versions flag: without it every
      // record would be read four bytes off.
      {"object versions cleared", [](Bytes& b) { b[32] = 0; }},
      {"a header of zeros", [](Bytes& b) { b.assign(256, 0); }},
      {"a version below any written", [](Bytes& b) { b[20] = 0; b[21] = 0; b[22] = 0x01; b[23] = 0x23; }},
  };
  for (const Case& c : cases) {
    Bytes damaged = sound;
    c.damage(damaged);
    for (const uint32_t access : {kOrbPermRead, kOrbPermReadWrite}) {
      SCOPED_TRACE(std::string(c.name) + (access == kOrbPermRead ? ", read-only" : ", read-write"));
      WriteBytes(path, damaged);
      EXPECT_EQ(openAgain(access), kOrbErrBadData);
      EXPECT_FALSE(db->isOpen());
      db.clear();
      EXPECT_EQ(ReadBytes(path), damaged);
    }
  }
  // The sound file shows every item either way.
  for (const uint32_t access : {kOrbPermRead, kOrbPermReadWrite}) {
    WriteBytes(path, sound);
    ASSERT_EQ(openAgain(access), 0);
    EXPECT_EQ(walk(kClassA, false, nullptr, 0).size(), size_t(kItems));
    closeFile();
  }
}

// The class's extent (every object by ID) made to name its index on Number, whose
// entries hold only IDs: finding an object by ID searches the extent, whose entry
// is resolved by finding the object by ID again.
TEST_F(DamagedFileTest, AnIndexThatResolvesItsEntriesThroughItselfIsRefused) {
  fill();
  const int32_t someID = walk(kClassA, false, nullptr, 0).at(kItems / 2);
  {
    TOrbSwizzler<COrbClass> node;
    int32_t i = 0;
    COrbClass::GetEntry(node, db, kClassA, i, false, nullptr);
    ASSERT_TRUE(node);
    COrbPersistGate gate(node, kOrbWriteGate);
    EOrbClassEntry& entry = node->entryAt(i);
    int32_t byNumber = -1;
    for (int32_t slot = 1; slot < entry.indexCount; ++slot)
      if (entry.indices[slot].order.getCount() > 0 && entry.indices[slot].order.getTag(0) == kNumberTag)
        byNumber = slot;
    ASSERT_GT(byNumber, 0);
    entry.indices[0].releaseRoot();
    entry.indices[0].head.setMark(entry.indices[byNumber].head.getMark());
    entry.indices[0].head.setClassID(entry.indices[byNumber].head.getClassID());
    node->setDirty(2, nullptr);
  }
  reopen();
  EXPECT_EQ(ErrorOf([&] { byID(someID); }), kOrbErrBadData);
  EXPECT_EQ(ErrorOf([&] { find(kClassA, false, kNumberTag, someID); }), kOrbErrBadData);
}

// A lookup of B answered from the record directory takes the ID's place in the
// table from the object of A held apart there; that object is let go, not kept by
// a use nothing would ever drop.
TEST_F(DamagedFileTest, AnIDInTwoClassesLeavesNoObjectHeldApartForEver) {
  const std::pair<int32_t, int32_t> items[] = {{kClassA, 1}, {kClassA, 5}, {kClassB, 5}, {kClassB, 6}};
  for (const auto& [classID, id] : items) {
    TOrbSwizzler<Item> item(new Item(classID));
    item->setID(id);
    db->addObject(item, true, nullptr);
  }
  reopen();
  COrbObjectTable* table = db->getObjectTable();
  ASSERT_TRUE(FindOf(db, kClassA, 1).isSet());  // A's leaf read: the directory learns A's 5
  TOrbSwizzler<COrbPersistBase> first = FindOf(db, kClassA, 5);
  ASSERT_TRUE(first.isSet());
  ASSERT_TRUE(table->isHeldApart(first));
  ASSERT_TRUE(FindOf(db, kClassB, 6).isSet());  // B's leaf read: the directory learns B's 5
  TOrbSwizzler<COrbPersistBase> second = FindOf(db, kClassB, 5);
  ASSERT_TRUE(second.isSet());
  EXPECT_EQ(second->getClassID(), kClassB);
  EXPECT_EQ(table->find(5), second.getObject());
  EXPECT_FALSE(table->isHeldApart(first));
  EXPECT_EQ(first->getParent(), nullptr);
  EXPECT_EQ(first->getUseCount(), 1);
  EXPECT_EQ(table->getApartCount(), 1);
}

}  // namespace
}  // namespace orbtest
