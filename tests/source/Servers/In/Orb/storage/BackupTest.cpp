// Backups, checkpoints and their restores on real files: what each leaves, byte for
// byte, and what a process killed at each of their fault points leaves for the next
// open to repair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Servers/In/Orb/storage/CcfxStorageBackups.h"
#include "source/Servers/In/Orb/storage/cfxConfigFileVersion.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/source/Servers/In/Orb/storage/FailingFile.h"

namespace fs = std::filesystem;

namespace cfxtest {
namespace {

using Tree = std::map<std::string, std::string>;

// Makes missing parent folders and replaces the whole content. The temporary stream closes at the
// end of the statement, so the bytes are in the file when the function returns.
void Write(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that is missing reads as an empty string, so a match with any non-empty text also shows
// that the file exists.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Every regular file below `root` by relative path, with its bytes.
Tree SnapshotOf(const std::string& root) {
  // Folders leave no entry, so an empty folder does not show and a missing root gives an empty
  // tree. Tests that care about folders compare Names as well.
  Tree tree;
  if (!fs::exists(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) tree[fs::relative(entry.path(), root).string()] = Read(entry.path().string());
  return tree;
}

std::vector<std::string> Names(const std::string& directory) {
  // Lists files and folders of one level. They are sorted because a directory iterator promises no
  // order, and several tests rely on the oldest stamp coming first.
  std::vector<std::string> names;
  if (fs::exists(directory))
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test starts with a database, an empty checkpoint folder and a filled Last folder, but no
// backup. All paths lie below TestDir(), and the folder paths end in a slash so that tests can
// append a file name directly.
class BackupTest : public testing::Test {
 protected:
  void SetUp() override {
    root = TestDir() + "/pub";
    data = root + "/cfx/Data/";
    database = data + "config3.cfx";
    backup = database + ".bak";
    checkpoints = data + "cfxCheckpoints/";
    last = root + "/cfx/DataDictionaries/Last/";
    fs::create_directories(checkpoints);
    Write(database, "database v2");
    Write(last + "libdict.so", "library");
    Write(last + "dict.cfr", "registry");
    // Neither a library nor a registry file: a checkpoint is expected to leave it out, and a
    // restore to leave it in place.
    Write(last + "notes.txt", "not copied");
  }

  // The options take create first and the number to keep second, the reverse of this helper's
  // parameters. Messages go to a callback that ignores them.
  CcfxStorageBackups Backups(int32_t keep = 100, bool create = true) {
    return CcfxStorageBackups(root, {create, keep}, [](const char*, uint32_t) {});
  }

  std::string root, data, database, backup, checkpoints, last;
};

TEST_F(BackupTest, BackupsRotateAndKeepTheEarlierCopy) {
  auto backups = Backups();
  ASSERT_EQ(backups.PerformBackup(backup, database), S_OK);
  // With no earlier backup there is nothing to set aside, so no .prev file appears.
  EXPECT_EQ(Names(data), (std::vector<std::string>{"cfxCheckpoints", "config3.cfx", "config3.cfx.bak"}));
  Write(database, "database v3");
  ASSERT_EQ(backups.PerformBackup(backup, database), S_OK);
  // The third backup must move the v3 copy to .prev and store v4 as the new .bak. The stale .tmp
  // must be gone as well, since the snapshot allows exactly three files.
  Write(database, "database v4");
  Write(database + ".tmp", "leftover");  // an earlier backup's, already reverted
  Write(backup, "database v3");
  ASSERT_EQ(backups.PerformBackup(backup, database), S_OK);
  EXPECT_EQ(SnapshotOf(data), (Tree{{"config3.cfx", "database v4"},
                                  {"config3.cfx.bak", "database v4"},
                                  {"config3.cfx.bak.prev", "database v3"}}));
  // The mask keeps the permission bits only; 0644 lets the owner write and everyone read.
  EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all, fs::perms(0644));

  // Without a source the call must fail before it touches the existing backup, which therefore
  // still holds v4.
  fs::remove(database);
  EXPECT_EQ(backups.PerformBackup(backup, database), E_FAIL);
  EXPECT_EQ(Read(backup), "database v4");
}

TEST_F(BackupTest, CheckpointHoldsDatabaseAndLastFolder) {
  auto backups = Backups();
  ASSERT_EQ(backups.PerformCheckpoint(checkpoints, database), S_OK);
  const auto names = Names(checkpoints);
  ASSERT_EQ(names.size(), 1u);
  // Eight digits for the date, an underscore, six digits for the time and ".cpt" make 19
  // characters, as in "20010101_000000.cpt".
  EXPECT_EQ(names[0].size(), 19u) << names[0];
  EXPECT_TRUE(names[0].ends_with(".cpt"));
  EXPECT_EQ(SnapshotOf(checkpoints + names[0]),
            (Tree{{"config3.cfx", "database v2"}, {"libdict.so", "library"}, {"dict.cfr", "registry"}}));
}

TEST_F(BackupTest, CheckpointNeverTouchesAFolderOfTheSameSecond) {
  // Folders for this second and the next ones: whichever the call picks exists.
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> stamps;
  // Four folders leave room for the clock to move on. If now is second 10, then 10 to 13 exist,
  // and a call that starts in second 11 still finds both 11 and 12 taken.
  for (int i = 0; i < 4; ++i) {
    stamps.push_back(CcfxStorageBackups::TimeStamp(now + i) + ".cpt");
    Write(checkpoints + stamps.back() + "/config3.cfx", "complete " + std::to_string(i));
  }
  const Tree before = SnapshotOf(checkpoints);
  EXPECT_EQ(Backups().PerformCheckpoint(checkpoints, database), E_FAIL);
  EXPECT_EQ(SnapshotOf(checkpoints), before);
}

TEST_F(BackupTest, ACheckpointInTheSecondOfTheLastTakesTheNextSecond) {
  // A quick restart after a schema change: the last checkpoint is of this second.
  const std::time_t now = std::time(nullptr);
  const std::string taken = CcfxStorageBackups::TimeStamp(now) + ".cpt";
  Write(checkpoints + taken + "/config3.cfx", "complete");
  ASSERT_EQ(Backups().PerformCheckpoint(checkpoints, database), S_OK);
  const auto names = Names(checkpoints);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], taken);
  // Comparing as text is enough: the stamp has a fixed width and runs from year to second, so a
  // later time is also the greater string.
  EXPECT_GT(names[1], taken);
  EXPECT_EQ(SnapshotOf(checkpoints + taken), (Tree{{"config3.cfx", "complete"}}));
  EXPECT_EQ(SnapshotOf(checkpoints + names[1]),
            (Tree{{"config3.cfx", "database v2"}, {"libdict.so", "library"}, {"dict.cfr", "registry"}}));
}

TEST_F(BackupTest, RetentionKeepsTheNewestFolders) {
  // The new checkpoint counts towards the number kept: with keep 3 and five old folders, three old
  // ones go and two stay beside the new one. Zero and negative limits still leave the checkpoint
  // just made.
  struct Case {
    int32_t keep;
    int existing;
    size_t after;  // folders once the new checkpoint is made
  } cases[] = {{100, 3, 4}, {3, 3, 3}, {3, 5, 3}, {1, 2, 1}, {0, 2, 1}, {-5, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "keep " << c.keep << " existing " << c.existing);
    fs::remove_all(checkpoints);
    fs::create_directories(checkpoints);
    for (int i = 0; i < c.existing; ++i) {
      // The index is a single digit, so the names keep the width of a real stamp and sort by age.
      // They serve only as text: index 0 gives day 00.
      const std::string folder = checkpoints + "2001010" + std::to_string(i) + "_000000.cpt/";
      Write(folder + "config3.cfx", "old");
      // A name without a dot and one that starts with a dot: a folder must go completely, whatever
      // its files are called.
      Write(folder + "NODOT", "dotless");
      Write(folder + ".hidden", "hidden");
    }
    ASSERT_EQ(Backups(c.keep).PerformCheckpoint(checkpoints, database), S_OK);
    const auto names = Names(checkpoints);
    // Worked through for keep 3 and five old folders: three names are left, the first survivor has
    // index 5 - 3 + 1 = 3, so folders 3 and 4 are expected. The loop stops before the last name,
    // which is the new checkpoint.
    ASSERT_EQ(names.size(), c.after);
    // The survivors are the newest: the old ones sort first.
    for (size_t i = 0; i + 1 < names.size(); ++i)
      EXPECT_EQ(names[i], "2001010" + std::to_string(c.existing - int(names.size()) + 1 + int(i)) + "_000000.cpt");
  }
}

TEST_F(BackupTest, RestoreCheckpointReplacesDatabaseAndDictionaries) {
  const std::string folder = checkpoints + "20010101_000000.cpt/";
  Write(folder + "config3.cfx", "database v1");
  Write(folder + "libold.so", "old library");
  Write(folder + "old.cfr", "old registry");
  ASSERT_EQ(Backups().RestoreCheckpoint(folder, database), S_OK);
  EXPECT_EQ(Read(database), "database v1");
  // The restore swaps the libraries and registry files as a set: libdict.so and dict.cfr are gone
  // because the checkpoint lacks them, while notes.txt is left alone.
  EXPECT_EQ(SnapshotOf(last),
            (Tree{{"libold.so", "old library"}, {"old.cfr", "old registry"}, {"notes.txt", "not copied"}}));

  // A Last folder that cannot be made: the database must not be restored alone.
  Write(database, "database v2");
  fs::remove_all(last);
  Write(root + "/cfx/DataDictionaries/Last", "a file where the folder belongs");
  // Taken over the whole root, so a database, backup or temporary file touched anywhere would
  // show.
  Tree before = SnapshotOf(root);
  EXPECT_EQ(Backups().RestoreCheckpoint(folder, database), E_FAIL);
  EXPECT_EQ(SnapshotOf(root), before);

  // Two databases (or none): which one is meant is unknown, nothing changes.
  fs::remove(root + "/cfx/DataDictionaries/Last");
  Write(folder + "other.cfx", "database v0");
  before = SnapshotOf(root);
  EXPECT_EQ(Backups().RestoreCheckpoint(folder, database), E_FAIL);
  EXPECT_EQ(SnapshotOf(root), before);
  // No backup was ever written in this test, so this covers a restore whose source is missing: the
  // database must stay as it is.
  EXPECT_EQ(Backups().RestoreBackup(backup, database), E_FAIL);
  EXPECT_EQ(SnapshotOf(root), before);
}

// A restore that cannot write (the database, a library or the registry file) leaves
// the database and the Last folder as they were, and says so; it completes once the
// disk lets it.
TEST_F(BackupTest, ARestoreThatCannotWriteChangesNothing) {
  const std::string folder = checkpoints + "20010101_000000.cpt/";
  Write(folder + "config3.cfx", "database v1");
  Write(folder + "libold.so", "old library");
  Write(folder + "old.cfr", "old registry");
  Write(backup, "database v0");
  struct Case {
    const char* file;
    OrbFileOp op;
  } cases[] = {{"config3.cfx", OrbFileOp::kWrite},
               {"config3.cfx", OrbFileOp::kSync},
               {"libold.so", OrbFileOp::kWrite},
               {"old.cfr", OrbFileOp::kWrite},
               {"old.cfr", OrbFileOp::kSync}};
  // One snapshot serves every case, because each failed restore has to leave the tree just as it
  // found it.
  const Tree before = SnapshotOf(root);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << " op " << int(c.op));
    // The fault lasts only as long as this object, so it ends with the loop body and the next case
    // starts without it.
    FailingFile failing(c.file, c.op);
    EXPECT_EQ(Backups().RestoreCheckpoint(folder, database), CFX_E_DATABASE);
    // Shows that the restore really ran into the fault, and did so once; otherwise it might have
    // failed for some other reason.
    EXPECT_EQ(failing.failed, 1);
    EXPECT_EQ(SnapshotOf(root), before);
  }
  {
    FailingFile failing("config3.cfx", OrbFileOp::kWrite);
    EXPECT_EQ(Backups().RestoreBackup(backup, database), CFX_E_DATABASE);
    EXPECT_EQ(SnapshotOf(root), before);
  }
  // The same call on the same files now succeeds, so the failed attempts left nothing that stands
  // in its way.
  ASSERT_EQ(Backups().RestoreCheckpoint(folder, database), S_OK);
  EXPECT_EQ(Read(database), "database v1");
  EXPECT_EQ(SnapshotOf(last),
            (Tree{{"libold.so", "old library"}, {"old.cfr", "old registry"}, {"notes.txt", "not copied"}}));
  // No working folder may remain beside Last.
  EXPECT_EQ(Names(root + "/cfx/DataDictionaries"), std::vector<std::string>{"Last"});
}

// Each copy's modification time is set to the checkpoint's stamp plus an offset in
// milliseconds.
TEST_F(BackupTest, RestoreTakesTheNewerCopy) {
  // An hour back, so that even the offset of ten seconds forward stays in the past.
  const std::time_t checkpointTime = std::time(nullptr) - 3600;
  const std::string folder = checkpoints + CcfxStorageBackups::TimeStamp(checkpointTime) + ".cpt/";
  Write(folder + "config3.cfx", "from checkpoint");
  // Must be passed over in every case, since a newer checkpoint exists.
  Write(checkpoints + "19990101_000000.cpt/config3.cfx", "older checkpoint");
  const auto setWritten = [&](const std::string& path, long offset) {
    // Splits milliseconds into seconds and nanoseconds: 1400 becomes one second and 400000000 ns.
    // A negative offset must be a whole number of seconds, as -10000 is, because utimensat refuses
    // negative nanoseconds.
    const timespec at = {checkpointTime + offset / 1000, (offset % 1000) * 1000000};
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // The checkpoint wins only when it was written later than the backup: 900 beats 600, while 900
  // loses to 1400. At equal times, 0 and 0, the backup is taken.
  struct Case {
    bool haveBackup;
    long backupOffset;      // ms
    long checkpointOffset;  // ms, when the checkpoint's database was written
    bool checkpoint;
  } cases[] = {{false, 0, 200, true},
               {true, -10000, 200, true},
               {true, 10000, 200, false},
               // Within a second the moment of writing decides: a backup made by the
               // open just before the checkpoint's is the older copy.
               {true, 0, 0, false},
               {true, 700, 200, false},
               {true, 200, 700, true},
               {true, 600, 900, true},
               {true, 1400, 900, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "backup " << c.haveBackup << " at " << c.backupOffset << ", checkpoint at "
                                    << c.checkpointOffset);
    fs::remove(backup);
    setWritten(folder + "config3.cfx", c.checkpointOffset);
    if (c.haveBackup) {
      // The time is set after the content, because writing would move it to the present.
      Write(backup, "from backup");
      setWritten(backup, c.backupOffset);
    }
    Write(database, "damaged");
    bool usedCheckpoint = false;
    ASSERT_EQ(Backups().RestoreCheckpointOrBackup(database, backup, checkpoints, &usedCheckpoint), S_OK);
    EXPECT_EQ(usedCheckpoint, c.checkpoint);
    EXPECT_EQ(Read(database), c.checkpoint ? "from checkpoint" : "from backup");
  }
}

TEST_F(BackupTest, InterruptedCopiesAreUndone) {
  // A marker (.mrk) with the stamp of a folder says that the folder was not finished. So 20010101,
  // which has none, stays; 20010102 goes together with its marker; and the lone marker of 20010103
  // goes too.
  Write(checkpoints + "20010101_000000.cpt/config3.cfx", "complete");
  Write(checkpoints + "20010102_000000.cpt/config3.cfx", "half");
  Write(checkpoints + "20010102_000000.cpt/NODOT", "");
  Write(checkpoints + "20010102_000000.mrk", "");
  Write(checkpoints + "20010103_000000.mrk", "");  // its folder was never made
  Write(backup, "partial new backup");
  // While a .tmp file exists, it is the earlier backup set aside and the .bak beside it may be
  // partial, so reverting puts the .tmp back in its place.
  Write(database + ".tmp", "complete old backup");
  auto backups = Backups();
  ASSERT_EQ(backups.DeleteInterruptedCheckpoints(checkpoints), S_OK);
  ASSERT_EQ(backups.RevertInterruptedBackup(backup, database + ".tmp"), S_OK);
  EXPECT_EQ(Names(checkpoints), std::vector<std::string>{"20010101_000000.cpt"});
  EXPECT_EQ(SnapshotOf(data), (Tree{{"config3.cfx", "database v2"},
                                  {"config3.cfx.bak", "complete old backup"},
                                  {"cfxCheckpoints/20010101_000000.cpt/config3.cfx", "complete"}}));
  // Deleting what is not there counts as success, so a cleanup can be repeated.
  EXPECT_EQ(backups.DeleteCheckpoint(checkpoints + "missing.cpt"), S_OK);
  EXPECT_EQ(backups.DeleteFilepath(data + "missing"), S_OK);
}

TEST(ConfigFileVersion, ReadsTheBigEndianWord) {
  const std::string path = TestDir() + "/config3.cfx";
  // The first byte is the highest: FF 00 00 80 reads as 0xFF000080, and whatever follows the
  // fourth byte is ignored. That case gives its length of 8 explicitly, because the zero bytes
  // would otherwise end the string after FF.
  struct Case {
    std::string bytes;
    HRESULT hr;
    uint32_t version;
  } cases[] = {{"", E_FAIL, 0},
               {"\x01\x02\x03", E_FAIL, 0},
               {"\x01\x02\x03\x04", S_OK, 0x01020304},
               {std::string("\xFF\x00\x00\x80rest", 8), S_OK, 0xFF000080}};
  for (const Case& c : cases) {
    Write(path, c.bytes);
    // Starts at a value that no case expects, which shows that a failed read sets the version to 0
    // and does not just leave it alone.
    uint32_t version = 77;
    EXPECT_EQ(ReadConfigFileVersion(zk::qal::String(path.c_str()), &version), c.hr) << c.bytes.size();
    EXPECT_EQ(version, c.version);
  }
  uint32_t version = 77;
  // A folder in place of the file, then a path that does not exist; both must fail like a file
  // that is too short.
  EXPECT_EQ(ReadConfigFileVersion(zk::qal::String(TestDir().c_str()), &version), E_FAIL);
  EXPECT_EQ(ReadConfigFileVersion(zk::qal::String((TestDir() + "/none").c_str()), &version), E_FAIL);
  EXPECT_EQ(version, 0u);
}

// ---- Crash matrix: a child runs one operation and is killed at one point.

TEST_F(BackupTest, CrashChild) {
  // The variable is set only by the crash test below, so in an ordinary run of the suite this test
  // skips itself.
  const char* operation = std::getenv("CFX_CRASH_OPERATION");
  if (operation == nullptr) GTEST_SKIP() << "runs only as the crash tests' child";
  auto backups = Backups();
  const std::string what = operation;
  if (what == "backup") backups.PerformBackup(backup, database);
  if (what == "checkpoint") backups.PerformCheckpoint(checkpoints, database);
  if (what == "restore") backups.RestoreCheckpoint(checkpoints + "20010101_000000.cpt/", database);
  // Leaves at once, without TearDown or destructors. A child that gets this far was not stopped at
  // its point, and the parent, which expects death by SIGKILL, then fails.
  std::_Exit(kChildDone);
}

TEST_F(BackupTest, KilledAtEveryPointLeavesACompleteCopy) {
  struct Case {
    const char* operation;
    const char* point;
  } cases[] = {{"backup", "CcfxOrbStorage::PerformBackup_RenameFile"},
               {"backup", "CcfxOrbStorage::PerformBackup_CpFile"},
               {"checkpoint", "CcfxOrbStorage::PerformCheckpoint_CreateMarker"},
               {"checkpoint", "CcfxOrbStorage::PerformCheckpoint_CopyDatabase"},
               {"checkpoint", "CcfxOrbStorage::PerformCheckpoint_CopyLast"},
               {"restore", "CcfxOrbStorage::RestoreCheckpoint_CopyDatabase"},
               {"restore", "CcfxOrbStorage::RestoreCheckpoint_DeleteLast"},
               {"restore", "CcfxOrbStorage::RestoreCheckpoint_CopyToLast"}};
  // Taken before any child runs; the backup and checkpoint cases must leave Last exactly like
  // this.
  const Tree lastBefore = SnapshotOf(last);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    fs::remove_all(checkpoints);
    fs::create_directories(checkpoints);
    const std::string restorable = checkpoints + "20010101_000000.cpt/";
    Write(restorable + "config3.cfx", "database v1");
    Write(restorable + "libold.so", "old library");
    Write(database, "database v2");
    // Older than the database, so that the text read back later tells whether the backup is the
    // former copy or the new one.
    Write(backup, "database v1");
    fs::remove(backup + ".prev");
    // Must go before the next child starts: the file left by the previous case would end the wait
    // at once, and the child would be killed before it got to its point.
    fs::remove(TestDir() + "/reached");
    // Puts back what an earlier restore case took out of Last. It only adds files and removes
    // none.
    for (const auto& [name, bytes] : lastBefore) Write(last + name, bytes);

    const pid_t pid = zk::qal::osdep::test::StartSelf("BackupTest.CrashChild",
                                                      {{"CFX_CRASH_OPERATION", c.operation}, {"CFX_KILL_AT", c.point}});
    // The kill is sent only after this file appears, which ties it to the named point and not to
    // timing.
    ASSERT_TRUE(zk::qal::osdep::test::WaitForFile(TestDir() + "/reached"));
    ::kill(pid, SIGKILL);
    // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137.
    ASSERT_EQ(zk::qal::osdep::test::WaitFor(pid), 128 + SIGKILL);

    // The repair runs before anything is checked, because a killed operation may well leave a
    // marker, a partial folder or a .tmp file behind.
    auto backups = Backups();
    ASSERT_EQ(backups.DeleteInterruptedCheckpoints(checkpoints), S_OK);
    ASSERT_EQ(backups.RevertInterruptedBackup(backup, database + ".tmp"), S_OK);
    const std::string restored = Read(database);
    if (std::string(c.operation) == "restore") {
      // The database is the old file or the checkpoint's, never a mix; repeating
      // the restore (the init marker is still there) finishes it.
      EXPECT_TRUE(restored == "database v2" || restored == "database v1") << restored;
      ASSERT_EQ(backups.RestoreCheckpoint(restorable, database), S_OK);
      EXPECT_EQ(Read(database), "database v1");
      // The checkpoint of this test has no registry file, so dict.cfr is gone from Last after the
      // restore and only the old library and the notes remain.
      EXPECT_EQ(SnapshotOf(last), (Tree{{"libold.so", "old library"}, {"notes.txt", "not copied"}}));
      EXPECT_EQ(Names(root + "/cfx/DataDictionaries"), std::vector<std::string>{"Last"});
      continue;
    }
    EXPECT_EQ(restored, "database v2");
    EXPECT_EQ(SnapshotOf(last), lastBefore);
    // Which copy is there depends on how far the backup had got; either is right as long as it is
    // whole.
    const std::string saved = Read(backup);
    EXPECT_TRUE(saved == "database v1" || saved == "database v2") << saved;
    // No marker is left and the only folder is the complete one made before.
    EXPECT_EQ(Names(checkpoints), std::vector<std::string>{"20010101_000000.cpt"});
    // The longest name allowed is "config3.cfx.bak.prev": 11 characters for the database name and
    // 9 for the suffix make 20.
    for (const std::string& name : Names(data))
      EXPECT_TRUE(name == "cfxCheckpoints" || (name.starts_with("config3.cfx") && name.size() <= 20)) << name;
  }
}

}  // namespace
}  // namespace cfxtest
