// The files beside a database: a journal an older version left is recovered as its
// marker says (the marker shared by the databases of one stem acts only for the
// databases it names); a sealed block counts only while its seals match; a commit
// once the journal is made leaves every file as it was but for its bytes; the journal
// and the marker are never followed through a link; a path the engine would have to
// cut is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "objectdb/file/OrbFileIO.h"
#include "objectdb/schema/OrbError.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbDataFolder.h"
#include "tests/objectdb/OrbDatabaseFixture.h"
#include "tests/objectdb/OrbOldFiles.h"

namespace orbtest {
namespace {

using Bytes = std::vector<unsigned char>;

const std::string kMarker = "config3.jnl.init";

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::optional<std::string> Marker() {
  if (!Exists(DataPath(kMarker))) return std::nullopt;
  const Bytes bytes = ReadFile(DataPath(kMarker));
  return std::string(bytes.begin(), bytes.end());
}

struct JournalDatabase {
  explicit JournalDatabase(const std::string& name) : db(new FileDatabase) {
    EXPECT_EQ(db->open(COrbString(DataPath(name).c_str()), kOrbPermReadWrite, true), 0);
    db->setJournalling(true);
  }
  ~JournalDatabase() {
    if (db->isOpen()) db->close();
  }
  COrbDatabaseBase* operator->() const { return db.getObject(); }
  TOrbSwizzler<COrbDatabaseBase> db;
};

void Change(COrbPersist* object, uint32_t version) {
  COrbPersistGate gate(object, kOrbWriteGate);
  object->setVersion(version);
}

// Keeps the journal as it is on disk right before the database's file is synced:
// its block sealed and named, the file being written.
class SealedJournalKeeper : public COrbFileIOObserver {
 public:
  explicit SealedJournalKeeper(std::string path) : fPath(std::move(path)), fFormer(OrbSetFileIOObserver(this)) {}
  ~SealedJournalKeeper() override { OrbSetFileIOObserver(fFormer); }
  int32_t before(OrbFileOp op, const char* path, uint32_t, uint32_t) override {
    if (op == OrbFileOp::kSync && path == fPath) kept = ReadFile(fPath + ".jnl");
    return 0;
  }
  Bytes kept;

 private:
  std::string fPath;
  COrbFileIOObserver* fFormer;
};

// The files of a commit that ended after writing the database: the file as last
// committed, the file as the commit left it, the journal while the commit's block
// was being filled, and the journal the commit sealed.
struct Interrupted {
  Bytes committed, written, filling, sealed;
};

Interrupted InterruptedCommit(const std::string& name) {
  Interrupted files;
  JournalDatabase db(name);
  auto object = Add(db.db);
  EXPECT_TRUE(db->commit(0, false));
  files.committed = ReadFile(DataPath(name));
  Change(object, 77);
  db->getJournal()->flush(false);
  files.filling = ReadFile(DataPath(name + ".jnl"));
  {
    SealedJournalKeeper keeper(DataPath(name));
    EXPECT_TRUE(db->commit(0, false));
    files.sealed = keeper.kept;
  }
  files.written = ReadFile(DataPath(name));
  EXPECT_NE(files.written, files.committed);
  return files;
}

}  // namespace

// Versions before the sealed journal named in a marker the databases whose journal
// did not count. "config3.cfx" and "config3.bak" share it: a journal of theirs is
// discarded only when the marker names its database (an empty marker, as still
// older files have it, names every database of the stem), and rolled back
// otherwise; the recovery takes only its own name out.
TEST(OrbJournalMarker, AJournalOfAnOlderVersionIsRecoveredAsItsMarkerSays) {
  const Interrupted files = InterruptedCommit("config3.bak");
  Bytes older = files.filling;
  AsWrittenByMarkerVersions(older);
  const std::string bak("config3.bak\0", 12), cfx("config3.cfx\0", 12);
  struct Case {
    const char* name;
    std::optional<std::string> marker;  // none: no marker file
    bool rolledBack;
    std::optional<std::string> markerAfter;
  };
  const Case cases[] = {
      {"no marker", std::nullopt, true, std::nullopt},
      {"its own name", bak, false, std::nullopt},
      {"another's name", cfx, true, cfx},
      {"both names", cfx + bak, false, cfx},
      {"empty, from older files", "", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(DataPath("config3.bak"), files.written);
    WriteFile(DataPath("config3.bak.jnl"), older);
    ::unlink(DataPath(kMarker).c_str());
    if (c.marker) WriteFile(DataPath(kMarker), Text(*c.marker));
    { JournalDatabase db("config3.bak"); }
    EXPECT_EQ(ReadFile(DataPath("config3.bak")), c.rolledBack ? files.committed : files.written);
    EXPECT_FALSE(Exists(DataPath("config3.bak.jnl")));
    EXPECT_EQ(Marker(), c.markerAfter);
  }
}

// A block counts only while word 0 names it and its seal matches: a block still
// being filled, one whose seal fails (torn in its sync, or left under another salt)
// and one whose word 0 a commit cleared are discarded; a sealed one is rolled back.
// The marker of older versions means nothing to these.
TEST(OrbJournalSeal, ABlockCountsOnlyWhileNamedAndSealed) {
  const Interrupted files = InterruptedCommit("config3.cfx");
  const Bytes& sealed = files.sealed;
  ASSERT_EQ(Big32(sealed, 0), 8u);
  const uint32_t end = Big32(sealed, 4);
  ASSERT_GT(end, 288u);
  Bytes record = sealed, seal = sealed, salt = sealed, cleared = sealed;
  record[end - 9] ^= 0x40;  // the last byte before the seal's terminator
  seal[end - 8] ^= 0x01;    // the seal itself
  salt[15] ^= 0x01;         // sealed under another salt
  cleared[3] = 0;           // word 0 cleared, as a commit's end leaves it
  struct Case {
    const char* name;
    Bytes journal;
    bool marker;
    bool rolledBack;
  };
  const Case cases[] = {
      {"sealed", sealed, false, true},
      {"sealed, beside an older version's marker", sealed, true, true},
      {"being filled", files.filling, false, false},
      {"a record torn", record, false, false},
      {"the seal torn", seal, false, false},
      {"another salt", salt, false, false},
      {"word 0 cleared", cleared, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(DataPath("config3.cfx"), files.written);
    WriteFile(DataPath("config3.cfx.jnl"), c.journal);
    ::unlink(DataPath(kMarker).c_str());
    if (c.marker) WriteFile(DataPath(kMarker), Text(std::string("config3.cfx\0", 12)));
    { JournalDatabase db("config3.cfx"); }
    EXPECT_EQ(ReadFile(DataPath("config3.cfx")), c.rolledBack ? files.committed : files.written);
    EXPECT_FALSE(Exists(DataPath("config3.cfx.jnl")));
    EXPECT_FALSE(Exists(DataPath(kMarker)));
  }
}

// A bulk transaction's block holds a stretch per recycling commit: recovery rolls
// back every stretch up to the last seal that matches, and nothing from a torn one
// on; records never sealed never count.
TEST(OrbJournalSeal, RecoveryStopsAtTheFirstStretchWhoseSealFails) {
  Bytes committed, journal;
  {
    JournalDatabase db("config3.cfx");
    std::vector<TOrbSwizzler<COrbPersist>> objects;
    for (int i = 0; i < 3; ++i) objects.push_back(Add(db.db));
    ASSERT_TRUE(db->commit(0, false));
    committed = ReadFile(DataPath("config3.cfx"));
    // Two stretches, each sealed as a recycling commit seals them, then a third
    // change journalled but never sealed.
    for (size_t i = 0; i < 3; ++i) {
      Change(objects[i], uint32_t(10 + i));
      if (i < 2) db->beginCommit(1);
    }
    db->getJournal()->flush(false);
    journal = ReadFile(DataPath("config3.cfx.jnl"));
    db->revert(false);
  }
  ASSERT_EQ(Big32(journal, 0), 8u);
  const uint32_t end = Big32(journal, 4);
  // The end of the first stretch: its terminator, the first record of length 0.
  size_t first = 16;
  while (Big32(journal, first + 4) != 0) first += 8 + ((Big32(journal, first + 4) + 7) & ~7u);
  ASSERT_LT(first + 8, end);
  Bytes secondTorn = journal;
  secondTorn[end - 9] ^= 0x40;
  struct Case {
    const char* name;
    Bytes journal;
    size_t trustedEnd;
  };
  const Case cases[] = {{"both sealed", journal, end}, {"the second torn", secondTorn, first + 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file as the stretches' commits might have left it: changed all over.
    Bytes written = committed;
    std::fill(written.begin() + 256, written.end(), 0x5C);
    WriteFile(DataPath("config3.cfx"), written);
    WriteFile(DataPath("config3.cfx.jnl"), c.journal);
    TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
    EXPECT_EQ(db->open(COrbString(DataPath("config3.cfx").c_str()), kOrbPermReadWrite, false), 0);
    db->close();
    // What a trusted record covers is as committed; the rest stays as written.
    Bytes expected = written;
    for (size_t at = 16; at < c.trustedEnd;) {
      const uint32_t mark = Big32(journal, at), length = Big32(journal, at + 4);
      if (length != 0 && mark >= 256)
        std::copy(committed.begin() + mark, committed.begin() + mark + length, expected.begin() + mark);
      at += 8 + ((length + 7) & ~7u);
    }
    EXPECT_EQ(ReadFile(DataPath("config3.cfx")), expected);
  }
}

// A link planted as the journal or the marker is refused, and what it names is left
// as it was: neither truncated nor created. The marker is read only to recover a
// journal an older version left; commits never touch it.
TEST(OrbJournalFiles, APlantedLinkIsNeverFollowed) {
  struct Case {
    const char* name;
    const char* link;
    bool targetExists;
    bool olderJournal;  // a journal an older version left, which needs the marker
    int32_t error;
  };
  const Case cases[] = {
      {"journal to a file", "config3.cfx.jnl", true, false, ELOOP},
      {"journal to nothing", "config3.cfx.jnl", false, false, EEXIST},
      {"marker to a file, beside an older journal", kMarker.c_str(), true, true, ELOOP},
      {"marker to nothing, beside an older journal", kMarker.c_str(), false, true, ELOOP},
      {"marker to a file, no journal", kMarker.c_str(), true, false, 0},
  };
  const Bytes precious = Text("precious bytes that are no journal");
  const std::string path = DataPath("config3.cfx");
  const std::string target = DataPath("target");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    ::unlink(target.c_str());
    if (c.targetExists) WriteFile(target, precious);
    TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
    ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
    db->setJournalling(true);
    auto first = Add(db);
    ASSERT_TRUE(db->commit(0, false));
    Change(first, 1);
    db->getJournal()->flush(false);
    Bytes older = ReadFile(path + ".jnl");
    AsWrittenByMarkerVersions(older);
    db->close();
    db->setJournalling(false);
    if (c.olderJournal) WriteFile(path + ".jnl", older);
    ASSERT_EQ(::symlink(target.c_str(), DataPath(c.link).c_str()), 0);
    // The open recovers; the first journalled change makes the journal.
    int32_t error = db->open(COrbString(path.c_str()), kOrbPermReadWrite, false);
    if (error == 0) {
      db->setJournalling(true);
      try {
        auto object = Add(db);
        EXPECT_TRUE(db->commit(0, false));
        Change(object, 1);
      } catch (int32_t code) {
        error = code;
      }
      db->close();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(Exists(target), c.targetExists);
    EXPECT_EQ(ReadFile(target), c.targetExists ? precious : Bytes());
    ::unlink(DataPath(c.link).c_str());
    ::unlink((path + ".jnl").c_str());
  }
}

namespace {

// Records the file-system calls made while it lives.
class CallRecorder : public COrbFileIOObserver {
 public:
  CallRecorder() : fFormer(OrbSetFileIOObserver(this)) {}
  ~CallRecorder() override { OrbSetFileIOObserver(fFormer); }
  int32_t before(OrbFileOp op, const char* path, uint32_t, uint32_t) override {
    calls.emplace_back(op, path);
    return 0;
  }
  std::vector<std::pair<OrbFileOp, std::string>> calls;

 private:
  COrbFileIOObserver* fFormer;
};

// The names in the data directory with their inode numbers.
std::map<std::string, ino_t> DataFiles() {
  std::map<std::string, ino_t> files;
  for (const auto& entry : std::filesystem::directory_iterator(DataPath(""))) {
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) == 0) files[entry.path().filename().string()] = info.st_ino;
  }
  return files;
}

}  // namespace

// Once its journal is made, a commit of one changed object among many syncs only
// data, three times: the journal (its records sealed and named), the file, the
// journal (the block cleared). It creates, removes, renames or resizes no file and
// syncs no directory.
TEST(OrbJournalFiles, ACommitInTheSteadyStateSyncsOnlyDataAndKeepsTheFilesAsTheyAre) {
  JournalDatabase db("config3.cfx");
  std::vector<TOrbSwizzler<COrbPersist>> objects;
  for (int i = 0; i < 50; ++i) objects.push_back(Add(db.db));
  ASSERT_TRUE(db->commit(0, false));
  Change(objects[0], 1);
  ASSERT_TRUE(db->commit(0, false));
  const auto files = DataFiles();
  ASSERT_EQ(files.count("config3.cfx.jnl"), 1u);
  const std::string journal = DataPath("config3.cfx.jnl");
  for (size_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    CallRecorder recorder;
    Change(objects[i], uint32_t(i + 1));
    ASSERT_TRUE(db->commit(0, false));
    std::vector<std::string> synced;
    for (const auto& [op, path] : recorder.calls) {
      EXPECT_TRUE(op == OrbFileOp::kWrite || op == OrbFileOp::kSync) << int(op) << " " << path;
      if (op == OrbFileOp::kSync) synced.push_back(path);
    }
    EXPECT_EQ(synced, (std::vector<std::string>{journal, DataPath("config3.cfx"), journal}));
    EXPECT_EQ(DataFiles(), files);
  }
}

// COrbString keeps 254 characters: a longer path would be cut and name another file.
TEST(OrbJournalFiles, APathTheEngineWouldCutIsRefused) {
  std::string path = DataPath("");
  path.append(300 - path.size(), 'n');
  const std::string cut = path.substr(0, size_t(COrbString::kMaxLength));
  const Bytes other = Text("another file");
  for (bool cutExists : {false, true}) {
    SCOPED_TRACE(cutExists ? "a file of the cut name exists" : "no file of the cut name");
    if (cutExists) WriteFile(cut, other);
    TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
    EXPECT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), ENAMETOOLONG);
    EXPECT_FALSE(db->isOpen());
    EXPECT_EQ(Exists(cut), cutExists);
    EXPECT_EQ(ReadFile(cut), cutExists ? other : Bytes());
  }
}

}  // namespace orbtest
