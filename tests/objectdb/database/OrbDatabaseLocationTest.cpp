// Making a database by type, pointing it at a location, and the close action that
// another database keeps for it.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "objectdb/file/OrbFileLocation.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestFiles.h"
#include "tests/objectdb/OrbDataFolder.h"
#include "tests/objectdb/OrbDatabaseFixture.h"

namespace orbtest {
namespace {

using cfxtest::PathOf;

TOrbSwizzler<COrbFileLocation> At(const std::string& path) {
  TOrbSwizzler<COrbFileLocation> location(new COrbFileLocation(0, 0));
  location->setPathName(COrbString(path.c_str()));
  return location;
}

std::string PathName(const COrbDatabaseBase* db) {
  COrbString path;
  db->getPathName(path);
  return path.c_str();
}

// A database class that keeps the codes it is given.
struct Coded : FileDatabase {
  uint32_t getCreator() const override { return creator; }
  uint32_t getType() const override { return type; }
  void setCreator(uint32_t code) override { creator = code; }
  void setType(uint32_t code) override { type = code; }
  uint32_t creator = 0;
  uint32_t type = 0;
};

}  // namespace

TEST(OrbDatabaseByType, OnlyTheFileTypeMakesADatabase) {
  TOrbSwizzler<COrbDatabaseBase> kept(new FileDatabase);
  TOrbSwizzler<COrbDatabaseBase> ref(kept.getObject());
  COrbDatabaseBase::GetDBByType(ref, kOrbDBTypeNone, 1, 2);
  EXPECT_EQ(ref.getObject(), kept.getObject());

  COrbContainerLocation::FNewDatabase = [](TOrbSwizzler<COrbDatabaseBase>& out) { out.assign(new Coded); };
  COrbDatabaseBase::GetDBByType(ref, kOrbDBTypeFile, 0x43465844, 0x63666731);
  COrbContainerLocation::FNewDatabase = nullptr;
  ASSERT_TRUE(ref);
  EXPECT_NE(ref.getObject(), kept.getObject());
  ASSERT_NE(dynamic_cast<Coded*>(ref.getObject()), nullptr);
  EXPECT_EQ(ref->getCreator(), 0x43465844u);
  EXPECT_EQ(ref->getType(), 0x63666731u);
  EXPECT_EQ(ref->getUseCount(), 1);  // the reference is its only use

  // Without a maker set, the engine's own database.
  COrbDatabaseBase::GetDBByType(ref, kOrbDBTypeFile, 0, 0);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->getDBType(), kOrbDBTypeFile);

  COrbDatabaseBase::GetDBByType(ref, OrbDBType(7), 0, 0);
  EXPECT_FALSE(ref);
}

// setLocation chooses its stream as setFileSpec does: the stream of a new or closed
// database, an alternate output stream while it is open; an equal location changes
// nothing.
TEST(OrbDatabaseLocation, TheDatabaseFollowsTheLocationItIsGiven) {
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  EXPECT_EQ(db->setLocation(nullptr), EINVAL);
  ASSERT_EQ(db->setLocation(At(PathOf("first.cfx"))), 0);
  EXPECT_EQ(PathName(db), PathOf("first.cfx"));
  COrbContainerLocation* own = db->getStream()->getLocation();
  EXPECT_EQ(own->getTargetDatabase(false), db.getObject());
  ASSERT_EQ(db->setLocation(At(PathOf("first.cfx"))), 0);
  EXPECT_EQ(db->getStream()->getLocation(), own);

  ASSERT_EQ(db->setLocation(At(PathOf("second.cfx"))), 0);
  EXPECT_EQ(PathName(db), PathOf("second.cfx"));
  ASSERT_EQ(db->create(), 0);
  ASSERT_EQ(db->open(kOrbPermReadWrite, true), 0);
  auto object = Add(db, 5);
  ASSERT_TRUE(db->commit(0, false));
  const uint32_t mark = object->getMark();
  object.clear();
  ASSERT_TRUE(db->isOpenForOutput());

  // While open, the file stays and the output goes to a stream on the new file.
  ASSERT_EQ(db->setLocation(At(PathOf("third.cfx"))), 0);
  EXPECT_EQ(PathName(db), PathOf("second.cfx"));
  EXPECT_FALSE(db->isOpenForOutput());
  db->close();

  TOrbSwizzler<COrbDatabaseBase> again(new FileDatabase);
  ASSERT_EQ(again->setLocation(At(PathOf("second.cfx"))), 0);
  ASSERT_EQ(again->open(kOrbPermReadWrite, false), 0);
  TOrbSwizzler<COrbPersist> read(new COrbPersist);
  read->setParent(again);
  read->setMark(mark);
  again->getStream()->readObject(read, kOrbObjectTag);
  EXPECT_EQ(read->getVersion(), 5u);
  again->close();
}

// Another database keeps a close action for this one in its own record of this
// database's location: none until set, then one stored location that each set
// changes and that survives a reopen; this database's own close action is apart.
TEST(OrbDatabaseCloseAction, AnotherDatabaseKeepsOneForThisDatabasesLocation) {
  auto open = [](const std::string& name) {
    TOrbSwizzler<COrbDatabaseBase> db(new COrbDatabaseBase);
    EXPECT_EQ(db->open(COrbString(PathOf(name).c_str()), kOrbPermReadWrite, true), 0);
    return db;
  };
  TOrbSwizzler<COrbDatabaseBase> a = open("a.cfx"), b = open("b.cfx");
  EXPECT_EQ(a->getCloseAction(b), 0);
  a->setCloseAction(kOrbCloseCommits, b);
  EXPECT_EQ(a->getCloseAction(b), kOrbCloseCommits);
  a->setCloseAction(kOrbCloseCommits | kOrbCloseCompacts, b);
  EXPECT_EQ(b->getObjectCount(kOrbFileLocationClassID, false), 1);
  EXPECT_EQ(a->getCloseAction(), kOrbCloseNoSelfReference);
  EXPECT_EQ(b->getCloseAction(a), 0);
  ASSERT_TRUE(b->commit(0, false));
  b->close();
  b = open("b.cfx");
  EXPECT_EQ(a->getCloseAction(b), kOrbCloseCommits | kOrbCloseCompacts);
  b->close();
  a->close();
}

}  // namespace orbtest
