// The files beside a database: the marker shared by the databases of one stem acts
// only for the databases it names; the journal and the marker are never followed
// through a link; a path the engine would have to cut is refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "objectdb/schema/OrbError.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbDatabaseFixture.h"

namespace orbtest {
namespace {

using Bytes = std::vector<unsigned char>;

std::string Data(const std::string& name) { return cfxtest::TestDir() + "/data/" + name; }
const std::string kMarker = "config3.jnl.init";

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::optional<std::string> Marker() {
  if (!Exists(Data(kMarker))) return std::nullopt;
  const Bytes bytes = ReadFile(Data(kMarker));
  return std::string(bytes.begin(), bytes.end());
}

struct Database {
  explicit Database(const std::string& name) : db(new FileDatabase) {
    EXPECT_EQ(db->open(COrbString(Data(name).c_str()), kOrbPermReadWrite, true), 0);
    db->setJournalling(true);
  }
  ~Database() {
    if (db->isOpen()) db->close();
  }
  COrbDatabaseBase* operator->() const { return db.getObject(); }
  TOrbSwizzler<COrbDatabaseBase> db;
};

TOrbSwizzler<COrbPersist> Add(COrbDatabaseBase* db) {
  TOrbSwizzler<COrbPersist> object(new COrbPersist);
  object->setParent(db);
  object->add(db);
  return object;
}

void Change(COrbPersist* object, uint32_t version) {
  COrbPersistGate gate(object, kOrbWriteGate);
  object->setVersion(version);
}

// The files of a commit that ended after writing the database: the file as last
// committed, the file as the commit left it, and the complete journal that rolls
// the one back to the other.
struct Interrupted {
  Bytes committed, written, journal;
};

Interrupted InterruptedCommit(const std::string& name) {
  Interrupted files;
  Database db(name);
  auto object = Add(db.db);
  EXPECT_TRUE(db->commit(0, false));
  files.committed = ReadFile(Data(name));
  Change(object, 77);
  db->getJournal()->flush(false);
  files.journal = ReadFile(Data(name + ".jnl"));
  EXPECT_TRUE(db->commit(0, false));
  files.written = ReadFile(Data(name));
  EXPECT_NE(files.written, files.committed);
  return files;
}

}  // namespace

// "config3.cfx" and "config3.bak" share the marker: a database discards its journal
// only when the marker names it (an empty marker, as older files have it, names
// every database of the stem), and takes only its own name out.
TEST(OrbJournalMarker, RecoveryActsOnlyOnAMarkerThatNamesItsDatabase) {
  const Interrupted files = InterruptedCommit("config3.bak");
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
    WriteFile(Data("config3.bak"), files.written);
    WriteFile(Data("config3.bak.jnl"), files.journal);
    ::unlink(Data(kMarker).c_str());
    if (c.marker) WriteFile(Data(kMarker), Text(*c.marker));
    { Database db("config3.bak"); }
    EXPECT_EQ(ReadFile(Data("config3.bak")), c.rolledBack ? files.committed : files.written);
    EXPECT_FALSE(Exists(Data("config3.bak.jnl")));
    EXPECT_EQ(Marker(), c.markerAfter);
  }
}

TEST(OrbJournalMarker, EachDatabaseOfAStemTakesOnlyItsOwnNameOut) {
  Database cfx("config3.cfx"), bak("config3.bak");
  auto a = Add(cfx.db);
  auto b = Add(bak.db);
  ASSERT_TRUE(cfx->commit(0, false));
  ASSERT_TRUE(bak->commit(0, false));
  // A commit enters its database again (the emptied journal is discardable): both
  // stay named while open, and a change needs no marker change.
  ASSERT_EQ(Marker(), std::string("config3.cfx\0config3.bak\0", 24));
  Change(b, 1);
  Change(a, 1);
  EXPECT_EQ(Marker(), std::string("config3.cfx\0config3.bak\0", 24));
  // The commit of one takes its name out before its file is written and puts it
  // back after: the other's stays all along.
  ASSERT_TRUE(cfx->commit(0, false));
  EXPECT_EQ(Marker(), std::string("config3.bak\0config3.cfx\0", 24));
  Change(a, 2);
  // Closing with an unfinished block drops the journal and the name with it; the
  // other's idle name goes at its close.
  cfx->close();
  EXPECT_EQ(Marker(), std::string("config3.bak\0", 12));
  EXPECT_FALSE(Exists(Data("config3.cfx.jnl")));
  bak->close();
  EXPECT_EQ(Marker(), std::nullopt);
  EXPECT_FALSE(Exists(Data("config3.bak.jnl")));
}

// A link planted as the journal or the marker is refused, and what it names is left
// as it was: neither truncated nor created.
TEST(OrbJournalFiles, APlantedLinkIsNeverFollowed) {
  struct Case {
    const char* name;
    const char* link;
    bool targetExists;
    int32_t error;
  };
  const Case cases[] = {
      {"journal to a file", "config3.cfx.jnl", true, ELOOP},
      {"journal to nothing", "config3.cfx.jnl", false, EEXIST},
      {"marker to a file", kMarker.c_str(), true, ELOOP},
      {"marker to nothing", kMarker.c_str(), false, ELOOP},
  };
  const Bytes precious = Text("precious bytes that are no journal");
  const std::string path = Data("config3.cfx");
  const std::string target = Data("target");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    ::unlink(target.c_str());
    if (c.targetExists) WriteFile(target, precious);
    TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
    ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
    ASSERT_TRUE(db->commit(0, false));
    db->close();
    ASSERT_EQ(::symlink(target.c_str(), Data(c.link).c_str()), 0);
    // The open recovers; the first journalled change makes the journal and the marker.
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
    ::unlink(Data(c.link).c_str());
  }
}

// COrbString keeps 254 characters: a longer path would be cut and name another file.
TEST(OrbJournalFiles, APathTheEngineWouldCutIsRefused) {
  std::string path = Data("");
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
