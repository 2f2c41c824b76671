// Stored forms of sets: the current record, records of older formats read from
// hand-built bytes, members carried inline through filter streams, and sets that
// survive commit and reopen of a real database file.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "objectdb/database/OrbFilter.h"
#include "objectdb/file/OrbIOState.h"
#include "objectdb/schema/OrbError.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbDatabaseFixture.h"
#include "tests/objectdb/index/OrbSetFixtures.h"

using namespace orbtest;

namespace {

// Feeds hand-built records to a set: put() lays the bytes into the test database's stream, and
// read() then parses them at the same mark under a chosen format.
class SetRecordTest : public SetTestBase {
 protected:
  // Writes bytes at mark of the database file.
  void put(uint32_t mark, const Bytes& bytes) {
    // The stream only ever grows here: 26 bytes at 0x400 ask for a length of at least 1024 + 26 +
    // 64 = 1114, and a longer stream keeps its length.
    db->stream.setLength(std::max(db->stream.getLength(), uint32_t(mark + bytes.size() + 64)), true);
    COrbIOFocus focus(&db->stream, mark, kOrbIOWrite);
    focus.enter();
    db->stream.writeChunk(bytes.data(), int32_t(bytes.size()), kOrbSystemTag);
  }
  // Reads a set record at mark in a format; answers the bytes it took.
  uint32_t read(EOrbSet& set, uint32_t mark, const std::shared_ptr<COrbFormat>& format) {
    // The format has to be in place before readObject, because the record's layout depends on it.
    db->stream.setReadFormat(format);
    COrbIOFocus focus(&db->stream, mark, kOrbIORead);
    focus.enter();
    set.readObject(&db->stream, kOrbSetTag);
    // Taken while the focus is still active, so the stream's mark is the place where the set
    // stopped reading.
    const uint32_t taken = db->stream.getMark() - mark;
    db->stream.setReadFormat(db->format);
    return taken;
  }
};

// One `flags` value fills three neighbouring arguments, so a case has either all of these format
// flags or none.
std::shared_ptr<COrbFormat> Format(uint32_t version, bool flags) {
  return std::make_shared<COrbFormat>(0, version, true, flags, flags, flags, 16, 8, 4, 4, 4);
}

}  // namespace

TEST_F(SetRecordTest, CurrentRecordHoldsHeadAndDescriptionOnly) {
  TOrbSwizzler<COrbPersistBase> a, b;
  make(a, 5);
  make(b, 6);
  TOrbSwizzler<COrbSet> set = makeSet(true, kValueTag);
  EOrbSet& s = set->set();
  s.allowDups(true);
  s.addToSet(a);
  s.addToSet(b);
  set->commit(&db->stream, true, false, true);
  const uint32_t root = s.getMark();
  // A mark other than 0 shows that the commit gave the tree's root a place in the file; the
  // expected bytes are built from it since its value is not fixed.
  ASSERT_NE(root, 0u);
  // Behind the object's flags word and version: root mark, leaf class, count, the
  // order (a list of one tag), object class, random, duplicates, target location.
  Bytes expected = {uint8_t(root >> 24), uint8_t(root >> 16), uint8_t(root >> 8), uint8_t(root)};
  const Bytes rest = Hex("81 5a 00 a0  00 00 00 02  00 01 5a c0 76 61  00 00 6c 20  00 ff  00 00 00 00");
  expected.insert(expected.end(), rest.begin(), rest.end());
  // The 6 bytes skipped are the object's flags word and version. The 28 bytes compared are the
  // head and description; the two members appear only as the count.
  EXPECT_EQ(ToHex(db->bytesAt(set->getMark() + 6, expected.size())), ToHex(expected));
  // The record's space holds the longest order.
  EXPECT_EQ(s.getFileLength(db->format.get()), 8 + 4 + 20 + 4 + 2 + 4);

  // Built with zero class IDs and the system tag, so the order, count and flags compared below
  // must come from the record.
  TOrbSwizzler<COrbSet> copy(new COrbSet(0, 0, kOrbSystemTag));
  copy->set().bind(copy, kOrbSetTag, 0);
  copy->setParent(db.get());
  // The mark tells readObject where the record lies, and the parent gives the members' database,
  // so both are set before reading.
  copy->setMark(set->getMark());
  db->stream.readObject(copy, kOrbObjectTag);
  EXPECT_EQ(copy->set().getMark(), root);
  EXPECT_EQ(copy->set().getObjectCount(), 2);
  EXPECT_EQ(copy->set().getOrder(), s.getOrder());
  EXPECT_TRUE(copy->set().areDupsAllowed());
  EXPECT_EQ(walk(copy->set()), walk(s));
}

TEST_F(SetRecordTest, OlderFormatsAreReadFromTheirOwnLayouts) {
  struct Case {
    const char* name;
    uint32_t version;
    bool flags;
    const char* bytes;
    // What the getters answer after reading, which can differ from the stored number: leaf class
    // 11 becomes the default leaf class, and 0xFFFFFFF9 (-7) becomes 0x815A0080.
    int32_t leaf, objClass;
    int16_t orderCount;
    bool random, dups;  // the set starts with both true
    int32_t target;
  };
  const Case cases[] = {
      // count, mark, leaf class (old 11), order tag, object class: no Booleans, no target.
      {"4FF", 0x4FF, true, "00 00 00 03  00 00 02 00  00 00 00 0b  5a c0 76 61  00 00 6c 20",
       kOrbSetDefaultLeafClassID, SetItem::kClassID, 1, true, true, 0},
      // ... then the two Booleans, still no target.
      {"500", 0x500, true, "00 00 00 03  00 00 02 00  ff ff ff f9  5a c0 76 61  00 00 00 01  ff 00",
       OrbClassID(0x815A0080), kOrbPersistClassID, 1, true, false, 0},
      // ... then the target location.
      {"501", 0x501, true, "00 00 00 03  00 00 02 00  00 00 00 0b  5a c0 76 61  00 00 6c 20  00 ff  00 00 00 07",
       kOrbSetDefaultLeafClassID, SetItem::kClassID, 1, false, true, 7},
      // Without the format's set flags: no leaf class, order or object class.
      {"500 bare", 0x500, false, "00 00 00 03  00 00 02 00  00 00", kOrbSetDefaultLeafClassID, kOrbPersistClassID,
       0, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = Hex(c.bytes);
    // Every case overwrites the same mark, so the 10-byte last record is followed by leftovers of
    // the 26-byte one before it; the count of bytes taken shows that they are not read.
    put(0x400, bytes);
    EOrbSet s(nullptr, 0, 0, kOrbSystemTag, true, true, true);
    const auto format = Format(c.version, c.flags);
    EXPECT_EQ(read(s, 0x400, format), bytes.size());
    // For these formats the length is exactly the record's size, with no room kept for a longer
    // order.
    EXPECT_EQ(s.getFileLength(format.get()), int32_t(bytes.size()));
    EXPECT_EQ(s.getObjectCount(), 3);
    // Only the stored number is checked; the test never loads a tree from 0x200.
    EXPECT_EQ(s.getMark(), 0x200u);
    EXPECT_EQ(s.getLeafClassID(), c.leaf);
    EXPECT_EQ(s.getObjClassID(), c.objClass);
    EXPECT_EQ(s.getOrder().getCount(), c.orderCount);
    // The bare record leaves the order empty, so there is no tag 0 to ask for.
    if (c.orderCount > 0) {
      EXPECT_EQ(s.getOrder().getTag(0), kValueTag);
    }
    EXPECT_EQ(s.isRandom(), c.random);
    EXPECT_EQ(s.areDupsAllowed(), c.dups);
    EXPECT_EQ(s.getTargetReference().getID(), c.target);
  }
}

TEST_F(SetRecordTest, NegativeCountIsBadData) {
  // The same layout as the "500 bare" case, which reads well with a count of 3; here the count is
  // -1, so the count alone is what gets rejected.
  put(0x400, Hex("ff ff ff ff  00 00 02 00  00 00"));
  EOrbSet s(nullptr, 0, 0, kOrbSystemTag, false, false, true);
  EXPECT_EQ(ThrownCode([&] { read(s, 0x400, Format(0x500, false)); }), kOrbErrBadData);
}

TEST_F(SetRecordTest, FilterStreamsCarryTheMembersInline) {
  std::vector<TOrbSwizzler<COrbPersistBase>> items(40);
  for (size_t i = 0; i < items.size(); ++i) make(items[i], int32_t(i));
  // Sorted by the system tag, not by value.
  TOrbSwizzler<COrbSet> set = makeSet(true);
  for (auto& item : items) set->set().addToSet(item);

  auto* memory = new MemoryStream;
  {
    COrbFilter filter(memory);
    // Through a filter the set writes its members and no root mark: 12 bytes of head and 4 for
    // each of the 40 IDs, 172 in all.
    set->set().writeObject(&filter, kOrbSetTag);
    // Leaf class, count, object class, then one ID per member.
    EXPECT_EQ(memory->bytes.size(), 12u + 4u * items.size());
    // Back to the start, since the copy reads from the same memory the set was written to.
    memory->mark = 0;
    EOrbSet copy(nullptr, 0, 0, kOrbSystemTag, false, false, true);
    copy.readObject(&filter, kOrbSetTag);
    EXPECT_EQ(copy.getObjectCount(), 40);
    // The copy is outside any database: its members are found in the test's.
    TOrbSwizzler<COrbCollection> root;
    copy.getSetRoot(root, false, nullptr);
    ASSERT_TRUE(root);
    std::vector<int32_t> ids;
    TOrbSwizzler<COrbSetIterator> it(new COrbSetIterator(&copy, nullptr, true, -1, true));
    // Walks entries instead of objects: the copy has no database to find objects in, but each
    // entry holds its member's ID.
    for (; it->currentEntry() != nullptr; it->nextEntry()) {
      int32_t id = 0;
      it->getNode()->getEntryValue(it->getIndex(), kOrbIdentityTag, kOrbLongType, &id);
      ids.push_back(id);
    }
    EXPECT_EQ(ids, walk(set->set()));
    it.clear();
    root.clear();
    memory = nullptr;
  }
}

namespace {

// A database file whose objects are found by ID through a directory that the test
// keeps across reopening, as the class directory will.
class DirectoryDatabase : public FileDatabase {
 public:
  // Keeps a reference, not a copy, so the map must outlive the database; that is how the entries
  // remain when a new database object opens the same file.
  explicit DirectoryDatabase(std::map<int32_t, std::pair<int32_t, uint32_t>>& directory) : fDirectory(directory) {}
  void addObject(COrbPersistBase* object, bool, COrbDatabase*) override {
    // Mark 0 means not stored yet. The object is added first because the directory entry records
    // the ID and mark it has afterwards.
    if (object->getMark() == 0) object->add(this);
    fDirectory[object->getID()] = {object->getClassID(), object->getMark()};
  }
  void findObject(COrbSwizzler& result, int32_t, bool, COrbKey* key, int32_t) override {
    // Cleared up front, so that a null key, a key under another tag, an unreadable value or an
    // unknown ID all end with an empty result.
    result.clear();
    int32_t id = 0;
    if (key == nullptr || key->getTag() != kOrbIdentityTag || key->getValue(kOrbLongType, &id) == 0) return;
    auto found = fDirectory.find(id);
    if (found == fDirectory.end()) return;
    COrbSwizzler made;
    // The directory supplies the class to create and the mark to read from. Parent, ID and mark
    // are set before readObject, and the member comes back as a freshly read object, not the one
    // the test first made.
    COrbPersistBase::GetByClassID(made, found->second.first, this);
    auto* object = static_cast<COrbPersistBase*>(made.getObject());
    object->setParent(this);
    object->setID(id);
    object->setMark(found->second.second);
    getContainerStream()->readObject(object, kOrbObjectTag);
    result.assign(object);
  }

 private:
  std::map<int32_t, std::pair<int32_t, uint32_t>>& fDirectory;
};

// A set in a real file that can be closed and opened again. `directory` and `setMark` stay in this
// struct across close() and open(), while the database and set objects are made anew each time.
struct StoredSet {
  explicit StoredSet(const std::string& name) : path(cfxtest::TestDir() + "/" + name) { open(); }
  ~StoredSet() { close(); }
  void open() {
    db.assign(new DirectoryDatabase(directory));
    EXPECT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
    COrbSwizzler made;
    COrbPersistBase::GetByClassID(made, kOrbSetClassID, db);
    set.assign(static_cast<COrbSet*>(made.getObject()));
    set->setParent(db.getObject());
    // The first open describes the set and stores it, then remembers its mark. Later opens find a
    // mark, so they read the record back and take sort tag and object class from there.
    if (setMark == 0) {
      set->set().setSortTag(kValueTag);
      set->set().setObjClassID(SetItem::kClassID);
      set->add(db.getObject());
      setMark = set->getMark();
    } else {
      set->setMark(setMark);
      // The ID is given by hand, as the set is reloaded by its mark and not through the directory.
      set->setID(1);
      db->getContainerStream()->readObject(set, kOrbObjectTag);
    }
  }
  void close() {
    // The set goes before its database is closed. A second call finds an empty `db` and does
    // nothing, so the destructor may follow an explicit close().
    set.clear();
    if (db && db->isOpen()) db->close();
    db.clear();
  }
  void commit() { ASSERT_TRUE(db->commit(0, false)); }
  TOrbSwizzler<COrbPersistBase> item(int32_t value) {
    TOrbSwizzler<COrbPersistBase> ref(new SetItem);
    static_cast<SetItem*>(ref.getObject())->value = value;
    // Value and parent are set first, because addObject stores the object at once.
    ref->setParent(db.getObject());
    db->addObject(ref, false, nullptr);
    return ref;
  }
  // (value, ID) of the members in walk order.
  std::vector<std::pair<int32_t, int32_t>> members(bool forward = true) {
    std::vector<std::pair<int32_t, int32_t>> out;
    TOrbSwizzler<COrbSetIterator> it(new COrbSetIterator(&set->set(), nullptr, forward, -1, true));
    TOrbSwizzler<COrbPersistBase> object;
    for (it->currentObject(object); object; it->nextObject(object))
      out.emplace_back(static_cast<SetItem*>(object.getObject())->value, object->getID());
    return out;
  }

  std::string path;
  // Declared before `db`, so it is destroyed after the database that refers to it.
  std::map<int32_t, std::pair<int32_t, uint32_t>> directory;
  TOrbSwizzler<COrbDatabaseBase> db;
  TOrbSwizzler<COrbSet> set;
  uint32_t setMark = 0;
};

}  // namespace

TEST(SetFile, SortedSetSurvivesCommitAndReopen) {
  // A plain TEST does not run the SetTestBase setup, so the classes are sorted here, and use
  // counts, which are static and kept by ID, are cleared of earlier tests' entries.
  COrbMetaClassBase::SortMetaClasses();
  SetItem::Uses().clear();
  {
    StoredSet stored("sets.cfx");
    // The fixed seed gives the same values on every run.
    std::mt19937 random(4242);
    // Pairs of value and ID sort by value and then by ID, the order expected of the set's walk.
    std::set<std::pair<int32_t, int32_t>> model;
#if defined(__arm__)
    const int32_t count = 60;  // the emulator is slow
#else
    const int32_t count = 150;
#endif
    for (int32_t i = 0; i < count; ++i) {
      // Values run from 0 to 49 and there are more members than that, so some values must repeat
      // and the tie-break by ID is exercised.
      auto item = stored.item(int32_t(random() % 50));
      ASSERT_TRUE(stored.set->set().addToSet(item));
      model.emplace(static_cast<SetItem*>(item.getObject())->value, item->getID());
    }
    stored.commit();
    stored.close();
    stored.open();
    std::vector<std::pair<int32_t, int32_t>> expected(model.begin(), model.end());
    EXPECT_EQ(stored.set->set().getObjectCount(), count);
    EXPECT_EQ(stored.members(), expected);

    // Changes after reopening are kept as well.
    auto first = expected.front();
    {
      TOrbSwizzler<COrbPersistBase> gone;
      // The references from the filling loop are gone, so the member is loaded from the file by
      // its ID; the set must recognise it although it is another object.
      COrbPersistBase::FindByID(gone, stored.db, SetItem::kClassID, first.second, true, -1);
      ASSERT_TRUE(gone);
      EXPECT_TRUE(stored.set->set().deleteFromSet(gone));
    }
    model.erase(first);
    auto added = stored.item(25);
    EXPECT_TRUE(stored.set->set().addToSet(added));
    model.emplace(25, added->getID());
    // Released before the close below, so the test holds no member of a database that is being
    // closed.
    added.clear();
    stored.commit();
    stored.close();
    stored.open();
    expected.assign(model.begin(), model.end());
    EXPECT_EQ(stored.members(), expected);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(stored.members(false), expected);
    EXPECT_EQ(stored.set->set().getObjectCount(), int32_t(model.size()));
  }
  // Checked after the inner block, when StoredSet's destructor has let go of the set and the
  // database.
  EXPECT_EQ(CountedObject::live, 0) << "unbalanced references";
}

TEST(SetFile, MembersOfAnotherDatabaseAreReachedThroughTheTargetLocation) {
  COrbMetaClassBase::SortMetaClasses();
  SetItem::Uses().clear();
  {
    // Each database has its own directory, so an ID from one is not looked up in the other's.
    std::map<int32_t, std::pair<int32_t, uint32_t>> dirA, dirB;
    TOrbSwizzler<COrbDatabaseBase> a(new DirectoryDatabase(dirA));
    TOrbSwizzler<COrbDatabaseBase> b(new DirectoryDatabase(dirB));
    ASSERT_EQ(a->open(COrbString((cfxtest::TestDir() + "/a.cfx").c_str()), kOrbPermReadWrite, true), 0);
    ASSERT_EQ(b->open(COrbString((cfxtest::TestDir() + "/b.cfx").c_str()), kOrbPermReadWrite, true), 0);
    {
      // The block ends before the databases are closed, which releases the item, the set and the
      // other references first.
      TOrbSwizzler<COrbPersistBase> item(new SetItem);
      static_cast<SetItem*>(item.getObject())->value = 7;
      item->setParent(b.getObject());
      b->addObject(item, false, nullptr);
      COrbSwizzler made;
      COrbPersistBase::GetByClassID(made, kOrbSetClassID, a);
      TOrbSwizzler<COrbSet> set(static_cast<COrbSet*>(made.getObject()));
      set->setParent(a.getObject());
      set->add(a.getObject());
      EOrbSet& s = set->set();
      ASSERT_TRUE(s.getTargetReference().isEmpty());
      EXPECT_TRUE(s.addToSet(item));
      // Adding the first member from another database is what fills in the target location; the
      // set itself still belongs to `a`.
      EXPECT_FALSE(s.getTargetReference().isEmpty());
      EXPECT_EQ(s.getTargetDatabase(), b.getObject());
      // The member is looked up in its own database, not in the set's.
      TOrbSwizzler<COrbSetIterator> it(new COrbSetIterator(&s, nullptr, true, -1, true));
      TOrbSwizzler<COrbPersistBase> found;
      it->currentObject(found);
      ASSERT_TRUE(found);
      EXPECT_EQ(found->getID(), item->getID());
      EXPECT_EQ(found->getDatabase(), b.getObject());
      it.clear();
      found.clear();
      // Deleting the last member forgets the other database.
      EXPECT_TRUE(s.deleteFromSet(item));
      EXPECT_TRUE(s.getTargetReference().isEmpty());
      // With no target location the set falls back to its own database.
      EXPECT_EQ(s.getTargetDatabase(), a.getObject());
    }
    a->close();
    b->close();
  }
  EXPECT_EQ(CountedObject::live, 0) << "unbalanced references";
}
