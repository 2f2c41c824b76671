// Writes the fuzz targets' seed corpora: databases of the fuzz classes made by the
// engine, the same after a writer was killed in mid-commit (its sealed journal),
// and files of every older version for the upgrade.
//
//   fuzz_make_seeds DIR    writes DIR/open, DIR/upgrade and DIR/journal
//
// The corpora are kept in the tree; run this again when the stored forms change.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "objectdb/blob/OrbBlobObject.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/database/OrbFormatMgr.h"
#include "objectdb/index/OrbSet.h"
#include "source/Utilities/cfxTestHook.h"
#include "tests/fuzz/FuzzCase.h"
#include "tests/fuzz/FuzzSchema.h"

using namespace cfxfuzz;

namespace {

using Bytes = std::vector<uint8_t>;

// The commit point at which a forked writer ends itself; null: none.
const char* gKillAt = nullptr;

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteSeed(const std::string& dir, const std::string& name, const CaseFiles& files) {
  std::filesystem::create_directories(dir);
  const Bytes input = JoinInput(files);
  std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
  std::printf("%-40s %7zu bytes\n", (dir + "/" + name).c_str(), input.size());
}

// Formats of one version for every request while it is in place: files written
// meanwhile are laid out as that version's programs wrote them.
class VersionFormats : public COrbFormatMgr {
 public:
  explicit VersionFormats(uint32_t version)
      : COrbFormatMgr(0, 0, Unregistered{}), fVersion(version), fSaved(FFormatMgr) {
    FFormatMgr = this;
  }
  ~VersionFormats() override { FFormatMgr = fSaved; }
  std::unique_ptr<COrbFormat> getFormat(COrbStream*, bool, uint32_t, uint32_t userFormat) override {
    return std::make_unique<COrbFormat>(userFormat, fVersion, true, true, true, true, 16, 8, 4, 4, 4);
  }

 private:
  uint32_t fVersion;
  COrbFormatMgr* fSaved;
};

struct Scratch {
  std::string dir = WorkDirectory();
  std::string path = dir + "/seed.cfx";
  void clear() {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(entry.path());
  }
  CaseFiles files(uint8_t choices) const {
    CaseFiles out;
    out.choices = choices;
    out.database = ReadFile(path);
    if (std::filesystem::exists(path + ".jnl")) {
      out.hasJournal = true;
      out.journal = ReadFile(path + ".jnl");
      // The journal keeps its 64 KiB steps; zeros past its records read as
      // terminators, so the seed leaves them out.
      size_t used = out.journal.size();
      while (used > 0 && out.journal[used - 1] == 0) --used;
      out.journal.resize(std::min(out.journal.size(), (used + 7) & ~size_t(7)));
    }
    out.marker = std::filesystem::exists(dir + "/seed.jnl.init");
    return out;
  }
};

TOrbSwizzler<COrbDatabaseBase> Open(const std::string& path) {
  TOrbSwizzler<COrbDatabaseBase> db(new COrbDatabaseBase);
  db->setJournalling(true);
  if (db->open(COrbString(path.c_str()), kOrbPermReadWrite, true) != 0) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(1);
  }
  return db;
}

// count Things over the three classes; every third one joins the first one's set;
// a stand-alone set of the first few and a stand-alone blob.
void Fill(COrbDatabaseBase* db, int32_t count, int32_t blobLength, bool extras) {
  std::vector<TOrbSwizzler<Thing>> things;
  for (int32_t n = 0; n < count; ++n) {
    const int32_t classID = n % 3 == 0 ? kThing : n % 3 == 1 ? kSubThing : kLeaf;
    things.push_back(AddThing(db, classID, n, n % 4 == 0 ? blobLength : 0));
    if (n > 0 && n % 3 == 0) things[0]->members.addToSet(things.back());
  }
  if (!extras) return;
  TOrbSwizzler<COrbSet> set(new COrbSet(kThing, 0, kHashedTag));
  set->set().bind(set, kOrbSetTag, kThing);
  db->addObject(set, true, nullptr);
  for (size_t i = 0; i < things.size() && i < 5; ++i) set->set().addToSet(things[i]);
  TOrbSwizzler<COrbBlob> blob(new COrbBlob);
  db->addObject(blob, true, nullptr);
  const char bytes[] = "a stand-alone blob";
  blob->getBlob().createBlob(bytes, int32_t(sizeof bytes));
}

// Removes every fifth object of the hierarchy, so the file keeps free space.
void Thin(COrbDatabaseBase* db) {
  std::vector<TOrbSwizzler<COrbPersistBase>> doomed;
  TOrbSwizzler<COrbIteratorBase> it;
  db->createIterator(it, kThing, true, nullptr, nullptr, true, -1);
  TOrbSwizzler<COrbPersistBase> object;
  int32_t n = 0;
  for (it->currentObject(object); object; it->nextObject(object))
    if (++n % 5 == 0) doomed.push_back(object);
  it.clear();
  for (auto& o : doomed) db->removeObject(o, true);
}

// Makes the committed file with build, then forks a writer that changes it and is
// killed at point in mid-commit; the files it leaves are the seed.
CaseFiles KilledWriter(Scratch& scratch, const std::function<void(COrbDatabaseBase*)>& build,
                       const std::function<void(COrbDatabaseBase*)>& change, const char* point, uint8_t choices) {
  scratch.clear();
  {
    auto db = Open(scratch.path);
    build(db);
    db->commit(0, false);
    db->close();
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    auto db = Open(scratch.path);
    change(db);
    gKillAt = point;
    db->commit(0, false);
    _exit(3);  // the point was never reached
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the writer did not end at %s\n", point);
    std::exit(1);
  }
  return scratch.files(choices);
}

void OpenSeeds(const std::string& out, Scratch& scratch) {
  struct Shape {
    const char* name;
    int32_t count;
    int32_t blobLength;
    bool thin;
    uint8_t choices;
  } shapes[] = {
      {"empty", 0, 0, false, 0x00},
      {"few", 6, 40, false, 0x24},
      {"trees", 40, 60, false, 0x48},
      {"thinned", 36, 0, true, 0xF0},
  };
  for (const Shape& shape : shapes) {
    scratch.clear();
    auto db = Open(scratch.path);
    Fill(db, shape.count, shape.blobLength, shape.count > 0);
    db->commit(0, false);
    if (shape.thin) {
      Thin(db);
      db->commit(0, false);
    }
    db->close();
    WriteSeed(out + "/open", shape.name, scratch.files(shape.choices));
  }
}

void JournalSeeds(const std::string& out, Scratch& scratch) {
  auto build = [](COrbDatabaseBase* db) { Fill(db, 20, 60, true); };
  auto change = [](COrbDatabaseBase* db) {
    Thin(db);
    Fill(db, 5, 300, false);
  };
  struct Point {
    const char* point;
    const char* name;
  } points[] = {
      {"PostBeginCommit", "complete"},
      {"PartialDBWrite", "partial-write"},
      {"PreDBSetLength", "before-length"},
      {"IncompleteJournal", "unfinished"},
  };
  for (const Point& p : points) {
    const CaseFiles files = KilledWriter(scratch, build, change, p.point, 0x10);
    WriteSeed(out + "/journal", p.name, files);
    if (p.point == points[0].point || p.point == points[3].point)
      WriteSeed(out + "/open", std::string("killed-") + p.name, files);
  }
}

void UpgradeSeeds(const std::string& out, Scratch& scratch) {
  for (const uint32_t version : {0x200u, 0x300u, 0x301u, 0x400u, 0x500u, 0x501u}) {
    scratch.clear();
    {
      VersionFormats formats(version);
      auto db = Open(scratch.path);
      // Enough objects for inner nodes in one version; a few in the others.
      Fill(db, version == 0x500 ? 36 : 10, 0, false);
      db->commit(0, false);
      db->close();
    }
    CaseFiles files = scratch.files(0x30);
    if (version >= 0x500) {
      // Those programs kept the two set flags of the format record as IDs.
      const size_t flags = 30 + 11;
      const uint8_t old[] = {0, 0, 0, 1, 0xFF, 0, 0, 0, 1};
      std::memcpy(files.database.data() + flags, old, sizeof old);
    }
    char name[16];
    std::snprintf(name, sizeof name, "v%03x", version);
    WriteSeed(out + "/upgrade", name, files);
  }
}

}  // namespace

extern "C" int32_t cfxTestHook(const char* name) {
  if (gKillAt != nullptr && std::strcmp(name, gKillAt) == 0) {
    std::fflush(nullptr);
    _exit(0);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  RegisterSchema();
  Scratch scratch;
  OpenSeeds(argv[1], scratch);
  JournalSeeds(argv[1], scratch);
  UpgradeSeeds(argv[1], scratch);
  return 0;
}
