// The database a container location names: found, made, created and opened, and
// checked against the ID the location keeps; the environment's clean-up.
#include <gtest/gtest.h>

#include <string>

#include "objectdb/database/OrbEnvironment.h"
#include "objectdb/file/OrbFileLocation.h"
#include "objectdb/file/OrbFileStream.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestFiles.h"
#include "tests/objectdb/OrbDatabaseFixture.h"

using namespace orbtest;

namespace {

using cfxtest::PathOf;

// A location whose chooser counts its prompts and can fix the target ID.
class ChoosingLocation : public COrbFileLocation {
 public:
  ChoosingLocation(uint32_t type, char closeAction) : COrbFileLocation(type, closeAction) {}
  int prompts = 0;
  int32_t fixTo = 0;
  std::wstring lastMessage;
  void chooseLocation(COrbUnicode* message) override {
    ++prompts;
    lastMessage = message->c_str();
    if (fixTo != 0) setTargetDatabaseID(fixTo);
  }
};

// Databases made for locations are test databases while a test runs.
class LocationTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    COrbContainerLocation::FNewDatabase = [](TOrbSwizzler<COrbDatabaseBase>& out) {
      out.assign(new FileDatabase);
    };
  }
  void TearDown() override { COrbContainerLocation::FNewDatabase = nullptr; }

  template <class L = COrbFileLocation>
  static TOrbSwizzler<L> At(const std::string& path) {
    TOrbSwizzler<L> location(new L(0, 0));
    COrbString text(path.c_str());
    location->setPathName(text);
    return location;
  }
};

// A database file on disk with a known ID, closed again.
int32_t MakeDatabaseFile(const std::string& path) {
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  EXPECT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
  db->commit(0, true, nullptr);
  const int32_t id = db->getID();
  db->close();
  return id;
}

}  // namespace

TEST_F(LocationTarget, AMissingDatabaseIsCreatedOpenedAndKept) {
  const std::string path = PathOf("made.cfx");
  auto location = At(path);
  COrbDatabaseBase* db = location->openTargetDatabase();
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(Exists(path));
  EXPECT_TRUE(db->isOpen());
  EXPECT_NE(db->getID(), 0);
  EXPECT_EQ(location->getTargetDatabaseID(), db->getID());
  COrbString own;
  db->getPathName(own);
  EXPECT_EQ(own.c_str(), path);
  EXPECT_EQ(location->openTargetDatabase(), db);
  EXPECT_EQ(location->getTargetDatabase(false), db);
  // The database's own location refers back to it without keeping it alive.
  EXPECT_EQ(db->getStream()->getLocation()->getTargetDatabase(false), db);
  db->close();
}

TEST_F(LocationTarget, AnOpenDatabaseAtTheLocationIsFoundWithoutMakingOne) {
  const std::string path = PathOf("open.cfx");
  TOrbSwizzler<COrbDatabaseBase> open(new FileDatabase);
  ASSERT_EQ(open->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
  COrbContainerLocation::FNewDatabase = nullptr;
  auto location = At(path);
  EXPECT_EQ(location->getTargetDatabase(true), open.getObject());
  EXPECT_EQ(location->getTargetDatabaseID(), open->getID());
  EXPECT_EQ(At(PathOf("elsewhere.cfx"))->getTargetDatabase(true), nullptr);
  open->close();
}

TEST_F(LocationTarget, ADatabaseWithAnotherIDIsRefusedOrPromptedForABoundedNumberOfTimes) {
  const std::string path = PathOf("other.cfx");
  const int32_t id = MakeDatabaseFile(path);
  auto strict = At(path);
  strict->setTargetDatabaseID(id + 1);
  EXPECT_EQ(strict->openTargetDatabase(), nullptr);
  EXPECT_EQ(strict->getTargetDatabaseID(), id + 1);  // the kept ID is not overwritten

  auto prompting = At<ChoosingLocation>(path);
  prompting->setTargetDatabaseID(id + 1);
  prompting->setPromptOnMismatch(true);
  EXPECT_EQ(prompting->openTargetDatabase(), nullptr);
  EXPECT_EQ(prompting->prompts, COrbContainerLocation::kMaxPrompts);
  EXPECT_EQ(prompting->lastMessage, L"other.cfx has an incorrect database ID. Please choose another.");

  prompting->fixTo = id;
  COrbDatabaseBase* db = prompting->openTargetDatabase();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->getID(), id);
  db->close();

  auto lenient = At(path);
  lenient->setTargetDatabaseID(id + 1);
  lenient->setMatchDatabaseID(false);
  db = lenient->openTargetDatabase();
  ASSERT_NE(db, nullptr);
  db->close();
}

TEST_F(LocationTarget, AFileStreamAnswersItsTargetDatabasesCodes) {
  COrbFileStream stream;
  COrbString spec(PathOf("codes.cfx").c_str());
  stream.setFileSpec(&spec);
  EXPECT_EQ(stream.getCreator(), 0x00C00000u);  // no target database
  EXPECT_EQ(stream.getType(), 0u);
}

TEST_F(LocationTarget, TheEnvironmentsEndClosesDownEveryDatabase) {
  struct Watched : FileDatabase {
    explicit Watched(bool* gone) : fGone(gone) {}
    ~Watched() override { *fGone = true; }
    bool* fGone;
  };
  bool gone = false;
  auto* db = new Watched(&gone);
  db->hold();  // an outside use, which the clean-up drops
  ASSERT_EQ(db->open(COrbString(PathOf("ends.cfx").c_str()), kOrbPermReadWrite, true), 0);
  delete COrbEnvironment::FEnvironment;
  EXPECT_TRUE(gone);
  EXPECT_EQ(COrbDatabaseBase::FindDBByPosition(1), nullptr);
  new COrbEnvironment(0, 0, false, nullptr);
}

// A database that holds itself (close action 0) keeps that use until the
// environment's end, which destroys it exactly once, open or not.
TEST_F(LocationTarget, TheEnvironmentsEndDestroysADatabaseHoldingItselfOnce) {
  struct Counted : FileDatabase {
    explicit Counted(int* destroyed) : fDestroyed(destroyed) {}
    ~Counted() override { ++*fDestroyed; }
    int* fDestroyed;
  };
  for (const bool open : {true, false}) {
    SCOPED_TRACE(open ? "open" : "closed");
    int destroyed = 0;
    {
      TOrbSwizzler<COrbDatabaseBase> db(new Counted(&destroyed));
      if (open) {
        ASSERT_EQ(db->open(COrbString(PathOf("self.cfx").c_str()), kOrbPermReadWrite, true), 0);
      }
      db->setCloseAction(0);
      EXPECT_EQ(db->getUseCount(), 2);
    }
    EXPECT_EQ(destroyed, 0);
    delete COrbEnvironment::FEnvironment;
    new COrbEnvironment(0, 0, false, nullptr);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(COrbDatabaseBase::FindDBByPosition(1), nullptr);
  }
}
