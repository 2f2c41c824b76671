// One writer per database file: a read-write open holds a lock on the file while it
// stays open; any other read-write open of the file, in another process or in this
// one, fails at once with kOrbErrInUse, and readers are never refused. The look for
// a writer elsewhere sees another process's lock, never this process's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "objectdb/file/OrbPlatformFile.h"
#include "objectdb/schema/OrbError.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbDataFolder.h"
#include "tests/objectdb/OrbDatabaseFixture.h"

namespace orbtest {
namespace {

using zk::qal::osdep::test::KillAtScopeEnd;
using zk::qal::osdep::test::StartSelf;
using zk::qal::osdep::test::WaitFor;
using zk::qal::osdep::test::WaitForFile;

// Exit codes of the child: what its read-write open answered.
constexpr int kChildRefused = 3;
constexpr int kChildWrote = 4;

uint32_t VersionAt(COrbDatabaseBase* db, uint32_t mark) {
  TOrbSwizzler<COrbPersist> object(new COrbPersist);
  object->setParent(db);
  object->setMark(mark);
  db->getStream()->readObject(object, kOrbObjectTag);
  return object->getVersion();
}

int32_t OpenRW(TOrbSwizzler<COrbDatabaseBase>& db, const std::string& path) {
  db.assign(new FileDatabase);
  return db->open(COrbString(path.c_str()), kOrbPermReadWrite, true);
}

}  // namespace

// The child side: a read-write open of the file; when it is granted, a commit that
// changes the first object, as a second writer would.
TEST(OrbWriterLockChild, Run) {
  const char* mark = std::getenv("CFX_LOCK_CHILD_MARK");
  if (mark == nullptr) GTEST_SKIP() << "runs only as the child of a writer-lock test";
  TOrbSwizzler<COrbDatabaseBase> reader(new FileDatabase);
  reader->setFileSpec(COrbString(DataPath("config3.cfx").c_str()));
  if (reader->open(kOrbPermRead, false) != 0) std::_Exit(kChildFailed);
  reader->close();
  TOrbSwizzler<COrbDatabaseBase> db;
  const int32_t result = OpenRW(db, DataPath("config3.cfx"));
  if (result == kOrbErrInUse && !db->isOpen()) std::_Exit(kChildRefused);
  if (result != 0) std::_Exit(kChildFailed);
  db->setJournalling(true);
  TOrbSwizzler<COrbPersist> object(new COrbPersist);
  object->setParent(db);
  object->setMark(uint32_t(std::strtoul(mark, nullptr, 10)));
  db->getStream()->readObject(object, kOrbObjectTag);
  object->setDirtyBits(0);
  {
    COrbPersistGate gate(object, kOrbWriteGate);
    object->setVersion(666);
  }
  if (!db->commit(0, false)) std::_Exit(kChildFailed);
  db->close();
  std::_Exit(kChildWrote);
}

// The child side of the look for a writer elsewhere: holds the file open for
// writing, says so with a file, and stays until killed.
TEST(OrbWriterHolderChild, Run) {
  const char* ready = std::getenv("CFX_WRITER_HOLDER_READY");
  if (ready == nullptr) GTEST_SKIP() << "runs only as the child of a writer-lock test";
  TOrbSwizzler<COrbDatabaseBase> db;
  if (OpenRW(db, DataPath("config3.cfx")) != 0) std::_Exit(kChildFailed);
  std::ofstream(ready) << "held";
  for (;;) ::pause();
}

TEST(OrbWriterLock, TheLookForAWriterElsewhereSeesOtherProcessesOnly) {
  const std::string path = DataPath("config3.cfx");
  TOrbSwizzler<COrbDatabaseBase> db;
  ASSERT_EQ(OpenRW(db, path), 0);
  ASSERT_TRUE(db->commit(0, false));
  EXPECT_FALSE(OrbFileOpenForWriting(path.c_str())) << "this process's own writer counted as another's";
  db->close();
  EXPECT_FALSE(OrbFileOpenForWriting(path.c_str()));

  const std::string ready = DataPath("holder.ready");
  {
    const KillAtScopeEnd holder(StartSelf("OrbWriterHolderChild.Run", {{"CFX_WRITER_HOLDER_READY", ready}}));
    ASSERT_TRUE(WaitForFile(ready));
    EXPECT_TRUE(OrbFileOpenForWriting(path.c_str()));
    // Its lock stays another's while this process has the lock file open too.
    EXPECT_EQ(OpenRW(db, path), kOrbErrInUse);
    EXPECT_TRUE(OrbFileOpenForWriting(path.c_str()));
  }
  EXPECT_FALSE(OrbFileOpenForWriting(path.c_str())) << "the holder was killed";
  ASSERT_EQ(OpenRW(db, path), 0);
  EXPECT_FALSE(OrbFileOpenForWriting(path.c_str()));
  db->close();
}

// A lock of this process is never seen unrecorded, neither while it is taken nor
// while it is let go: another thread's look never takes it for another's.
TEST(OrbWriterLock, ALockTakenAndLetGoHereNeverPassesForAnotherProcesss) {
  const std::string path = DataPath("config3.cfx");
  std::ofstream(path) << "x";
  OrbFileHandle file = kOrbNoFile;
  ASSERT_EQ(OrbFileOpen(path.c_str(), OrbFileAccess::kReadWrite, kOrbOpenNoFollow, file), 0);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int round = 0; round < 3000; ++round) {
      OrbFileHandle lock = kOrbNoFile;
      bool busy = false;
      if (OrbFileLockForWriting(file, path.c_str(), lock, busy) != 0) ++failures;
      if (lock != kOrbNoFile) OrbFileClose(lock);
    }
    done = true;
  });
  int seen = 0;
  while (!done) seen += OrbFileOpenForWriting(path.c_str()) ? 1 : 0;
  writer.join();
  OrbFileClose(file);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(seen, 0) << "looks that took this process's lock for another's";
}

TEST(OrbWriterLock, ASecondProcessIsRefusedWhileTheWriterHasTheFileOpen) {
  const std::string path = DataPath("config3.cfx");
  TOrbSwizzler<COrbDatabaseBase> db;
  ASSERT_EQ(OpenRW(db, path), 0);
  db->setJournalling(true);
  std::vector<TOrbSwizzler<COrbPersist>> objects;
  for (uint32_t i = 0; i < 5; ++i) objects.push_back(Add(db, i));
  ASSERT_TRUE(db->commit(0, false));
  const std::string first = std::to_string(objects[0]->getMark());
  const zk::qal::osdep::test::Environment child = {{"CFX_LOCK_CHILD_MARK", first}};

  ASSERT_EQ(WaitFor(StartSelf("OrbWriterLockChild.Run", child)), kChildRefused);
  // The writer goes on committing after the refusal.
  for (auto& object : objects) {
    COrbPersistGate gate(object, kOrbWriteGate);
    object->setVersion(object->getVersion() + 100);
  }
  objects.push_back(Add(db, 105));
  ASSERT_TRUE(db->commit(0, false));
  ASSERT_EQ(WaitFor(StartSelf("OrbWriterLockChild.Run", child)), kChildRefused);
  db->close();

  TOrbSwizzler<COrbDatabaseBase> check;
  ASSERT_EQ(OpenRW(check, path), 0);
  for (uint32_t i = 0; i < objects.size(); ++i) EXPECT_EQ(VersionAt(check, objects[i]->getMark()), 100 + i);
  check->close();
  // Once the writer has closed, the next one is let in.
  ASSERT_EQ(WaitFor(StartSelf("OrbWriterLockChild.Run", child)), kChildWrote);
  ASSERT_EQ(OpenRW(check, path), 0);
  EXPECT_EQ(VersionAt(check, objects[0]->getMark()), 666u);
  check->close();
}

// In one process: a second database object on the file is a second writer; opening
// the same object again only counts; a reader that comes and goes leaves the
// writer's lock in place.
TEST(OrbWriterLock, ASecondWriterInThisProcessIsRefusedAndReadersAreNot) {
  const std::string path = DataPath("config3.cfx");
  TOrbSwizzler<COrbDatabaseBase> writer;
  ASSERT_EQ(OpenRW(writer, path), 0);
  ASSERT_TRUE(writer->commit(0, false));
  ASSERT_EQ(writer->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
  writer->close();
  ASSERT_TRUE(writer->isOpen());

  TOrbSwizzler<COrbDatabaseBase> reader(new FileDatabase);
  reader->setFileSpec(COrbString(path.c_str()));
  ASSERT_EQ(reader->open(kOrbPermRead, false), 0);
  reader->close();

  TOrbSwizzler<COrbDatabaseBase> second;
  EXPECT_EQ(OpenRW(second, path), kOrbErrInUse);
  EXPECT_FALSE(second->isOpen());
  writer->close();
  ASSERT_FALSE(writer->isOpen());
  EXPECT_EQ(OpenRW(second, path), 0);
  second->close();
}

// The writer's lock is a private file beside the database: a lock that a reader
// takes on the database itself keeps no writer out, and a lock file that is not
// the writer's own private regular file is refused, not used.
TEST(OrbWriterLock, TheLockIsAPrivateFileBesideTheDatabase) {
  const std::string path = DataPath("config3.cfx");
  TOrbSwizzler<COrbDatabaseBase> writer;
  ASSERT_EQ(OpenRW(writer, path), 0);
  ASSERT_TRUE(writer->commit(0, false));
  writer->close();
  struct stat made {};
  ASSERT_EQ(::stat((path + ".lock").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0600u);

  const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::flock(reader, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(OpenRW(writer, path), 0) << "a reader's lock on the database kept the writer out";
  writer->close();
  ::close(reader);

  const struct {
    const char* what;
    std::function<void(const std::string&)> plant;
  } table[] = {
      {"a link", [](const std::string& lock) { ASSERT_EQ(::symlink("elsewhere", lock.c_str()), 0); }},
      {"open to others", [](const std::string& lock) { std::ofstream(lock) << ""; ::chmod(lock.c_str(), 0644); }},
      {"a directory", [](const std::string& lock) { ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0); }},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    const std::string lock = path + ".lock";
    std::filesystem::remove_all(lock);
    row.plant(lock);
    EXPECT_NE(OpenRW(writer, path), 0);
    EXPECT_FALSE(writer->isOpen());
    EXPECT_FALSE(std::filesystem::exists(DataPath("elsewhere")));
    std::filesystem::remove_all(lock);
  }
  EXPECT_EQ(OpenRW(writer, path), 0);
  writer->close();
}

}  // namespace orbtest
