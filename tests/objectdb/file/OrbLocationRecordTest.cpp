// Locations as stored objects: record bytes, the path's own extent, read-back and
// local equivalents.
#include <gtest/gtest.h>

#include "objectdb/file/OrbFileLocation.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "tests/objectdb/OrbTestDatabase.h"

using namespace orbtest;

namespace {

// 29 characters long; with its terminator the stored path takes 30 bytes, the 1e that ends the
// record below.
constexpr const char* kUniversal = "file:///var/local/config3.cfx";

// Goes through the class's own factory function rather than a constructor. The returned swizzler
// holds the object after the local one that received it is gone.
TOrbSwizzler<COrbFileLocation> MakeLocation(const char* spec) {
  COrbSwizzler made;
  COrbFileLocation::New(made);
  TOrbSwizzler<COrbFileLocation> location(static_cast<COrbFileLocation*>(made.getObject()));
  COrbString text(spec);
  location->setPathName(text);
  return location;
}

// Passing a database gives a location that belongs to it, with an ID and a mark. The cast holds
// because the tests pass file locations only.
TOrbSwizzler<COrbFileLocation> StoredIn(TestDatabase& db, const COrbLocation& location) {
  TOrbSwizzler<COrbLocation> local;
  location.getLocalEquivalent(local, &db);
  return TOrbSwizzler<COrbFileLocation>(static_cast<COrbFileLocation*>(local.getObject()));
}

}  // namespace

TEST(OrbLocationClasses, AreRegisteredWithTheirSuperclassesAndFactory) {
  struct {
    uint32_t id, super;
    const char* name;
    bool concrete;
  } classes[] = {{0xC6000026, 0x80000000, "COrbLocation", false},
                 {0xC6000027, 0xC6000026, "COrbContainerLocation", false},
                 {0xC6000028, 0xC6000027, "COrbFileLocation", true}};
  for (const auto& c : classes) {
    COrbMetaClass* meta = COrbMetaClassBase::FindByID(int32_t(c.id));
    ASSERT_NE(meta, nullptr) << c.name;
    EXPECT_STREQ(meta->getName(), c.name);
    EXPECT_EQ(uint32_t(meta->getSuperID(0)), c.super) << c.name;
    EXPECT_EQ(meta->isConcrete(), c.concrete) << c.name;
  }
  COrbSwizzler made;
  // Only the concrete class is made here; the fresh object shows the defaults that a location has
  // before any setter runs.
  OrbCallGetOne(COrbMetaClassBase::FindByID(int32_t(0xC6000028)), made);
  auto* location = dynamic_cast<COrbFileLocation*>(made.getObject());
  ASSERT_NE(location, nullptr);
  EXPECT_EQ(location->getType(), 0u);
  EXPECT_EQ(location->getCloseAction(), 0);
  EXPECT_TRUE(location->getMatchDatabaseID());
  EXPECT_EQ(location->getPermissions(), 0xC0000000u);
}

TEST(OrbFileLocationRecord, IsWrittenWithThePathInItsOwnExtentAndReadBackLazily) {
  TestDatabase db;
  db.nextID = 2;  // an even ID is skipped: location IDs are odd
  auto location = MakeLocation("/var/local/config3.cfx");
  location->setType(0x63667833);
  location->setCloseAction(2);
  location->setTargetDatabaseID(0x01020304);
  auto stored = StoredIn(db, *location);
  // The next ID was 2, which is passed over, so the location gets 3 and the counter ends at 4.
  EXPECT_EQ(stored->getID(), 3);
  EXPECT_EQ(db.nextID, 4);
  EXPECT_EQ(stored->getMark(), 256u);
  stored->commit(&db.stream, false, false, false);

  // flags (busy while written), version, "Type", both flags, "Close Action", "Target Database ID",
  // "Path Type", then the path's mark and byte count; the path at its own extent.
  EXPECT_EQ(ToHex(db.bytesAt(256, 26)),
            ToHex(Hex("c2 21 00 00 00 01 63 66 78 33 ff 00 02 01 02 03 04 00 00 00 01 20 00 00 00 1e")));
  Bytes path(kUniversal, kUniversal + 29);
  path.push_back(0);
  EXPECT_EQ(ToHex(db.bytesAt(288, 30)), ToHex(path));

  COrbSwizzler made;
  COrbFileLocation::New(made);
  auto* readBack = static_cast<COrbFileLocation*>(made.getObject());
  readBack->setParent(&db);
  // The mark must be set before reading, since it tells the stream where the record starts.
  readBack->setMark(256);
  db.stream.readObject(readBack, kOrbObjectTag);
  // The plain members are already there, but the path is still unread, so the object isn't
  // consistent until the path getters below have fetched it.
  EXPECT_FALSE(readBack->isConsistent());
  EXPECT_EQ(readBack->getTargetDatabaseID(), 0x01020304);
  EXPECT_EQ(readBack->getCloseAction(), 2);
  EXPECT_EQ(readBack->getType(), 0x63667833u);
  COrbString spec, name, universal;
  readBack->getPathName(spec);
  readBack->getName(name);
  readBack->getUniversalPath(universal);
  EXPECT_STREQ(spec.c_str(), "/var/local/config3.cfx");
  EXPECT_STREQ(name.c_str(), "config3.cfx");
  EXPECT_STREQ(universal.c_str(), kUniversal);
  EXPECT_TRUE(readBack->isConsistent());
}

TEST(OrbFileLocationRecord, ANewPathMovesToANewExtentAndRemovalFreesBoth) {
  TestDatabase db;
  auto stored = StoredIn(db, *MakeLocation("/a/b.cfx"));
  stored->commit(&db.stream, false, false, false);
  const uint32_t firstExtent = 288;
  EXPECT_EQ(db.bytesAt(firstExtent, 16), Bytes({'f', 'i', 'l', 'e', ':', '/', '/', '/', 'a', '/', 'b', '.', 'c', 'f', 'x', 0}));

  // Clearing the dirty bits makes setPathName the first change again, so the journal must receive
  // exactly one entry.
  stored->setDirtyBits(0);
  db.journaled.clear();
  COrbString other("/c/de.cfx");  // another length: a rewrite in place keeps the extent
  stored->setPathName(other);
  EXPECT_EQ(db.journaled.size(), 1u);  // journalled before its first change
  EXPECT_EQ(stored->getDirtyLevel(), 2);
  stored->commit(&db.stream, false, false, false);
  ASSERT_EQ(db.freed.size(), 1u);
  // The old extent is given back when the new path is committed, with the length it was stored
  // under.
  EXPECT_EQ(db.freed[0], std::make_pair(firstExtent, int32_t(16)));
  EXPECT_EQ(ToHex(db.bytesAt(256 + 18, 8)), ToHex(Hex("00 00 01 30 00 00 00 11")));

  // Removal frees the path's extent first and the record at 256 after it, which makes three freed
  // extents with the earlier one.
  stored->remove(&db);
  ASSERT_EQ(db.freed.size(), 3u);
  EXPECT_EQ(db.freed[1], std::make_pair(uint32_t(0x130), int32_t(17)));
  EXPECT_EQ(db.freed[2].first, 256u);
}

TEST(OrbLocalEquivalent, IsTheLocationItselfOrAPlainCloneWithoutADatabase) {
  TestDatabase db;
  auto stored = StoredIn(db, *MakeLocation("/x.cfx"));
  TOrbSwizzler<COrbLocation> same;
  stored->getLocalEquivalent(same, &db);
  // The location already belongs to this database, so no second object is made.
  EXPECT_EQ(same.getObject(), stored.getObject());

  TOrbSwizzler<COrbLocation> copy;
  stored->getLocalEquivalent(copy, nullptr);
  ASSERT_TRUE(copy.isSet());
  EXPECT_NE(copy.getObject(), stored.getObject());
  // The clone keeps the ID and compares equal, yet isn't permanent: it belongs to no database.
  EXPECT_FALSE(copy->isPermanent());
  EXPECT_EQ(copy->getID(), stored->getID());
  EXPECT_TRUE(*copy == *stored);
}
