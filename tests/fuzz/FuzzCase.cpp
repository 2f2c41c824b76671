/*
 * Runs one fuzz input through the object database and aborts the process when a rule is broken.
 * The input is split into a database file, an optional journal and an optional marker, which are
 * written to a private directory and opened; what opens is then walked and searched. Unless the
 * target is the journal, a file that read without an error is also changed, committed, reopened
 * and walked again. Engine errors arrive as thrown int32_t codes and are only counted, since
 * damaged input may cause them. References to objects must be gone before the object cache is
 * compared at the end.
 */
#include "tests/fuzz/FuzzCase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "objectdb/blob/OrbBlobObject.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbBlobStringKey.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/index/OrbSetIterator.h"
#include "objectdb/index/OrbStringKey.h"
#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/index/OrbWildKey.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "tests/fuzz/FuzzSchema.h"

namespace cfxfuzz {

namespace {

using Bytes = std::vector<uint8_t>;

// Aborts instead of throwing, so Step() cannot take a broken rule for an engine error. abort()
// skips the exit handlers, so the work directory stays on disk with the files of the failing case.
[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "fuzz case broke a rule: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

void Require(bool holds, const char* what) {
  if (!holds) Broken(what);
}

// A file that cannot be opened reads as empty, just like a file of no bytes; a caller that must
// tell them apart asks Exists() first.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Replaces what the file held. An empty vector makes an empty file, which is how RunFiles() sets
// the marker.
void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  Require(out.good(), "the case's file could not be written");
}

uint64_t FileSize(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
}

std::string gDirectory;

// Reads gDirectory directly, because WorkDirectory() would create a directory if there were none
// yet.
void RemoveWorkDirectory() {
  std::error_code ignored;
  if (!gDirectory.empty()) std::filesystem::remove_all(gDirectory, ignored);
}

// Removes the entries but keeps the directory itself, since its path stays in use for the next
// case and in the environment variables.
void EmptyWorkDirectory() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(WorkDirectory(), ignored))
    std::filesystem::remove_all(entry.path(), ignored);
}

// Runs one step; an engine error ends the step and is answered, anything else
// passes on (and ends the case as a crash).
int32_t Step(const std::function<void()>& step) {
  static const bool trace = std::getenv("CFX_FUZZ_TRACE") != nullptr;
  // Counts over the whole process, not per case, so the step numbers in a trace run on from one
  // input to the next.
  static int32_t count = 0;
  ++count;
  try {
    step();
  } catch (int32_t code) {
    if (trace) std::fprintf(stderr, "step %d: engine error %d\n", count, code);
    // A thrown 0 becomes -1, because note() takes 0 for success.
    return code == 0 ? -1 : code;
  }
  return 0;
}

TOrbSwizzler<COrbKey> LongKey(uint32_t tag, int32_t value, int32_t op = kOrbOpEqual) {
  TOrbSwizzler<COrbKey> key;
  COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(kOrbLongType), tag, &value, op);
  return key;
}

// The value type is a string pointer, so the key is given the address of the pointer and not the
// text itself.
TOrbSwizzler<COrbKey> NoteKey(const char* text) {
  TOrbSwizzler<COrbKey> key(new COrbBlobStringKey(kNoteTag));
  key->setValue(kOrbStringPtrType, &text);
  return key;
}

// What the exploration of an open database keeps for the changes that follow.
struct Explorer {
  COrbDatabaseBase* db;
  uint64_t bound;  // more objects than this in one walk: the walk has looped
  uint8_t choices;
  // At most three objects, collected by walk(). They are counted references: clear them before the
  // database is closed and before RunCase() compares the cache.
  std::vector<TOrbSwizzler<COrbPersistBase>> kept;
  int32_t failures = 0;

  void note(int32_t code) {
    if (code != 0) ++failures;
  }

  // Tests the class ID before the cast, so an object of another class gives null.
  static Thing* AsThing(COrbPersistBase* object) {
    const int32_t classID = object->getClassID();
    return classID == kThing || classID == kSubThing || classID == kLeaf ? dynamic_cast<Thing*>(object) : nullptr;
  }

  void touchSet(EOrbSet& set) {
    TOrbSwizzler<COrbSetIterator> it(new COrbSetIterator(&set, nullptr, (choices & 0x04) == 0, -1, true));
    TOrbSwizzler<COrbPersistBase> member;
    uint64_t steps = 0;
    // Stops a damaged set that leads back into itself. With a bound of 1000 the 1001st member
    // aborts, and Step() does not hold that back.
    for (it->currentObject(member); member; it->nextObject(member))
      Require(++steps <= bound, "a set walk yields more members than the file holds");
  }

  // Reads every field that lies outside the object's record.
  void touch(COrbPersistBase* object) {
    // Each field has a step of its own, so an error in one is counted and the next is still read.
    if (Thing* thing = AsThing(object)) {
      note(Step([&] { (void)thing->note.text(); }));
      note(Step([&] { (void)thing->data.getBlob(); }));
      note(Step([&] { touchSet(thing->members); }));
    } else if (auto* set = dynamic_cast<COrbSet*>(object)) {
      note(Step([&] { touchSet(set->set()); }));
    } else if (auto* blob = dynamic_cast<COrbBlob*>(object)) {
      note(Step([&] { (void)blob->getBlob().getBlob(); }));
    }
  }

  // A null key selects without a condition and an orderTag of 0 asks for no order. The walk is one
  // step: an engine error from the iterator ends it, while errors inside touch() are caught there
  // and the walk goes on.
  void walk(int32_t classID, bool deep, COrbKey* key, uint32_t orderTag, bool forward, bool touching) {
    note(Step([&] {
      COrbOrder order;
      if (orderTag != 0) order.addTag(orderTag);
      COrbSelect select(classID, deep, key, &order);
      TOrbSwizzler<COrbIteratorBase> it;
      db->getIterator(it, select, forward, -1, false);
      // No iterator counts as an empty result, not as a failure.
      if (!it) return;
      TOrbSwizzler<COrbPersistBase> object;
      uint64_t steps = 0;
      for (it->currentObject(object); object; it->nextObject(object)) {
        Require(++steps <= bound, "a walk yields more objects than the file holds");
        if (touching) touch(object);
        // Later walks go on filling free places, so a file with few things can have the same
        // object here more than once.
        if (kept.size() < 3 && AsThing(object) != nullptr) kept.push_back(object);
      }
    }));
  }

  void find(int32_t classID, bool deep, COrbKey* key) {
    note(Step([&] {
      // The cast chooses the constructor that takes an order; a bare nullptr would not name its
      // type.
      COrbSelect select(classID, deep, key, static_cast<const COrbOrder*>(nullptr));
      TOrbSwizzler<COrbPersistBase> found;
      db->findObject(found, select, 0);
      if (found) touch(found);
    }));
  }

  void explore() {
    // Comes first because it reads the fields as well and, reaching all classes, is the walk that
    // normally fills kept.
    walk(kOrbPersistClassID, true, nullptr, 0, true, true);
    walk(kOrbPersistClassID, true, nullptr, 0, false, false);
    // Three classes by eight tags make 24 walks; tag 0 is the walk without an order.
    for (int32_t classID : {kThing, kSubThing, kLeaf})
      for (uint32_t tag : {0u, kNumberTag, kHashedTag, kValuesTag, kLabelTag, kNoteTag, kWideTag, kNativeTag})
        walk(classID, (choices & 0x08) == 0, nullptr, tag, (choices & 0x10) == 0, false);
    for (int32_t id = 1; id <= 12; ++id) find(kOrbPersistClassID, true, TOrbSwizzler<COrbKey>(new COrbIDKey(id)));
    find(kThing, true, LongKey(kNumberTag, 14));
    find(kThing, true, LongKey(kHashedTag, 39));
    find(kThing, false, LongKey(kValuesTag, 3));
    walk(kThing, true, LongKey(kNumberTag, 50, kOrbOpLess), kNumberTag, true, false);
    walk(kThing, false, LongKey(kHashedTag, 26), 0, true, false);
    walk(kThing, false, LongKey(kValuesTag, 2), kValuesTag, false, false);
    walk(kThing, true, TOrbSwizzler<COrbKey>(new COrbWildKey(kLabelTag, "th*g 1*")), kLabelTag, true, false);
    find(kThing, true, TOrbSwizzler<COrbKey>(new COrbStringCaseKey(kLabelTag, "THING 3")));
    find(kThing, false, TOrbSwizzler<COrbKey>(new COrbStringPtrKey(kLabelTag, "thing 2")));
    walk(kSubThing, false, TOrbSwizzler<COrbKey>(new COrbUnicodePtrKey(kWideTag, L"w\u00e91")), kWideTag, true,
         false);
    find(kThing, false, NoteKey("note 3"));
    walk(kOrbSetClassID, false, nullptr, 0, true, true);
    walk(kOrbBlobClassID, false, nullptr, 0, true, true);
  }

  // Adds, re-keys, re-links and removes objects, then commits twice (the second
  // time compacting).
  void change() {
    // Lies between 1000 and 1255, so the values written below follow from the input alone and a
    // case can be repeated.
    const int32_t n = 1000 + choices;
    std::vector<TOrbSwizzler<Thing>> added;
    // The top three bits of choices scale the last argument: 0x60 gives 3 * 700 = 2100, and the
    // largest is 4900. If one addition fails, added keeps those made before it.
    note(Step([&] {
      for (int32_t classID : {kThing, kSubThing, kLeaf})
        added.push_back(AddThing(db, classID, n + classID, (choices >> 5) * 700));
    }));
    if (!kept.empty()) {
      Thing* first = AsThing(kept[0]);
      note(Step([&] {
        // Always 0 to 96; with choices 0 it is 1000 % 97 = 30.
        const int32_t number = n % 97;
        first->setValue(kNumberTag, kOrbLongType, &number);
        const int32_t hashed = n;
        first->setValue(kHashedTag, kOrbLongType, &hashed);
        first->note.setText("changed");
      }));
      if (!added.empty()) note(Step([&] { first->members.addToSet(added[0]); }));
    }
    if (kept.size() > 1) note(Step([&] { db->removeObject(kept[1], true); }));
    // Lets go of the objects, the removed one included, so that neither commit runs while this
    // code still holds them.
    kept.clear();
    added.clear();
    note(Step([&] { db->commit(0, false); }));
    note(Step([&] { db->commit(1, false); }));
  }
};

// For triage (CFX_FUZZ_KEEP): the case's files as they are now.
void KeepFiles(const char* below) {
  const char* keep = std::getenv("CFX_FUZZ_KEEP");
  if (keep == nullptr) return;
  using std::filesystem::copy_options;
  std::error_code ignored;
  // The suffix is simply appended: "" copies into the directory itself, "/committed" into one
  // below it, so the second snapshot does not overwrite the first.
  const std::string into = std::string(keep) + below;
  std::filesystem::create_directories(into, ignored);
  std::filesystem::copy(WorkDirectory(), into, copy_options::overwrite_existing | copy_options::recursive, ignored);
}

uint64_t Largest(const CaseFiles& files) {
  return std::max<uint64_t>(files.database.size(), files.journal.size());
}

}  // namespace

const std::string& WorkDirectory() {
  std::string& directory = gDirectory;
  if (!directory.empty() && Exists(directory)) return directory;
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/cfxfuzz.XXXXXX";
  // mkdtemp writes the final name over the X's in the string itself, so pattern is the real path
  // afterwards.
  Require(::mkdtemp(pattern.data()) != nullptr, "no private directory for the cases");
  directory = pattern;
  for (const char* name : {"TMPDIR", "ZKPUBAPPDATADIR", "ZKQALTMPSHAREDFILEDIR"})
    ::setenv(name, directory.c_str(), 1);
  // A static's initializer runs once, so the handler is registered a single time however often
  // this line is reached.
  static const bool cleanup = std::atexit(&RemoveWorkDirectory) == 0;
  (void)cleanup;
  return directory;
}

// The first byte holds the choices. Without a journal the rest is the database; with one, four
// length bytes come first, then the database, then the journal. A length of 3 before ten bytes
// gives a database of 3 and a journal of 7. The journal target has a journal whatever the flag
// says.
CaseFiles SplitInput(const uint8_t* data, size_t size, Target target) {
  CaseFiles files;
  if (size == 0) return files;
  files.choices = data[0];
  files.hasJournal = target == Target::kJournal || (data[0] & kJournalFlag) != 0;
  files.marker = (data[0] & kMarkerFlag) != 0;
  const uint8_t* at = data + 1;
  size_t left = size - 1;
  if (!files.hasJournal) {
    files.database.assign(at, at + left);
    return files;
  }
  size_t length = 0;
  // Most significant byte first: 00 00 01 02 is 258. Input that ends early simply stops the loop.
  for (int i = 0; i < 4 && left > 0; ++i, ++at, --left) length = length << 8 | *at;
  // A length beyond the input is cut to what is left, so no input is rejected and the journal may
  // be empty.
  length = std::min(length, left);
  files.database.assign(at, at + length);
  files.journal.assign(at + length, at + left);
  return files;
}

// The inverse of SplitInput(). Both flag bits are set anew from hasJournal and marker, whatever
// choices holds there. Without hasJournal the journal must be empty, or its bytes would be read
// back as part of the database.
Bytes JoinInput(const CaseFiles& files) {
  Bytes input;
  input.push_back(uint8_t((files.choices & ~(kJournalFlag | kMarkerFlag)) | (files.hasJournal ? kJournalFlag : 0) |
                          (files.marker ? kMarkerFlag : 0)));
  if (files.hasJournal) {
    const uint32_t length = uint32_t(files.database.size());
    for (int shift = 24; shift >= 0; shift -= 8) input.push_back(uint8_t(length >> shift));
  }
  input.insert(input.end(), files.database.begin(), files.database.end());
  input.insert(input.end(), files.journal.begin(), files.journal.end());
  return input;
}

namespace {

Outcome RunFiles(Target target, const uint8_t* data, size_t size) {
  RegisterSchema();
  // A journal or marker left by the case before would otherwise be taken for part of this one.
  EmptyWorkDirectory();
  const CaseFiles files = SplitInput(data, size, target);
  const std::string path = WorkDirectory() + "/case.cfx";
  const std::string journalPath = path + ".jnl";
  WriteFile(path, files.database);
  if (files.hasJournal) WriteFile(journalPath, files.journal);

  Outcome outcome;
  TOrbSwizzler<COrbDatabaseBase> db(new COrbDatabaseBase);
  db->setJournalling(true);
  db->setFileSpec(COrbString(path.c_str()));
  // The database derives this path, so its file spec has to be set first.
  const std::string marker = db->getMarkerPath().c_str();
  if (files.marker) WriteFile(marker, {});
  outcome.openCode = db->open(COrbString(path.c_str()), kOrbPermReadWrite, false);
  if (std::getenv("CFX_FUZZ_TRACE") != nullptr) std::fprintf(stderr, "open: %d\n", outcome.openCode);

  // Read straight after the open, before later work on the database can touch the journal.
  const Bytes journalAfter = Exists(journalPath) ? ReadFile(journalPath) : Bytes();
  // Recovery is inferred: a journal that was not empty, had no marker beside it and differs after
  // the open, or is gone, counts as replayed.
  outcome.recovered = files.hasJournal && !files.marker && !files.journal.empty() && journalAfter != files.journal;
  // Whatever the journal restores lies within the database and journal as given;
  // a conversion may rewrite trees once more at the end.
  const uint64_t grown = FileSize(path);
  // For a database of 1000 bytes and a journal of 3000 the limit is 4 * 3000 + 65536 = 77536
  // bytes.
  Require(grown <= 4 * Largest(files) + 65536, "the open grew the database far past its inputs");
  KeepFiles("");
  if (outcome.openCode != 0) {
    Require(!db->isOpen(), "a refused open left the database open");
    const bool journalKept = !files.hasJournal || journalAfter == files.journal || files.marker;
    outcome.untouched = ReadFile(path) == files.database && (journalKept || outcome.recovered);
    // After a recovery the database may differ even though the open was refused, so the rule holds
    // only without one.
    if (!outcome.recovered) Require(outcome.untouched, "a refused open changed the database");
    db.clear();
    return outcome;
  }

  // Allows one object for every four bytes, plus 1000: with 4000 bytes before and after the open,
  // 3000 objects. The explorer keeps a plain pointer, so db must stay set while it is used.
  Explorer explorer{db, (Largest(files) + grown) / 4 + 1000, files.choices, {}};
  explorer.explore();
  // Only a file that read without any error is changed, since damage already found could also make
  // a commit or reopen fail.
  if (target != Target::kJournal && explorer.failures == 0) explorer.change();
  explorer.kept.clear();
  db->close();
  // The count now includes the steps of change(), so the file must open again only if the changes
  // and both commits succeeded.
  if (target == Target::kJournal || explorer.failures != 0) return outcome;

  // Whatever was committed opens again and walks.
  KeepFiles("/committed");
  db.assign(new COrbDatabaseBase);
  db->setJournalling(true);
  const int32_t again = db->open(COrbString(path.c_str()), kOrbPermReadWrite, false);
  Require(again == 0, "a file committed by the engine does not open again");
  Explorer reopened{db, FileSize(path) / 4 + 1000, files.choices, {}};
  reopened.walk(kOrbPersistClassID, true, nullptr, 0, true, true);
  reopened.kept.clear();
  db->close();
  return outcome;
}

}  // namespace

Outcome RunCase(Target target, const uint8_t* data, size_t size) {
  const int32_t before = COrbRecyclable::GetCacheUsed();
  // RunFiles() is a function of its own so that its databases and references are destroyed before
  // the cache is measured again.
  const Outcome outcome = RunFiles(target, data, size);
  // The object cache counts every object's bytes until the object is destroyed: a
  // leak shows here, at the input that made it. The sanitizer alone reports it at
  // exit only, under its block's first use (destroyed objects' blocks are reused).
  Require(COrbRecyclable::GetCacheUsed() == before, "an object outlived the case's databases");
  return outcome;
}

}  // namespace cfxfuzz
