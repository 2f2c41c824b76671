// Keys on blob-held texts and case-insensitive string indices: objects with
// blob-held texts indexed in a database file and found by exact, wildcard and
// case-insensitive keys across commit and reopen; a case-insensitive index orders
// its texts without regard to case; the conversions of blob-held values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "objectdb/blob/OrbBlobMember.h"
#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/index/OrbBlobStringKey.h"
#include "objectdb/index/OrbHead.h"
#include "objectdb/index/OrbIndexArgs.h"
#include "objectdb/index/OrbIndexID.h"
#include "objectdb/index/OrbStringNode.h"
#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/index/OrbWildKey.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbType.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbFileDatabase.h"
#include "tests/objectdb/OrbTestDatabase.h"
#include "tests/objectdb/index/OrbStringFixtures.h"

using namespace orbtest;

namespace {

// The metadata, the index scope and the class registration all use this ID and must agree on it.
constexpr int32_t kNotedClassID = 0x6B21;
constexpr uint32_t kNoteTag = 0x98C06E74;      // narrow blob-held text
constexpr uint32_t kWideNoteTag = 0xB8C0776E;  // wide blob-held text

// One narrow and one wide blob-held text.
class Noted : public CountedObject {
 public:
  // Each blob member is given the object that owns it at construction.
  Noted() : note(this), wideNote(this) {}
  int32_t getClassID() const override { return kNotedClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  // Chains the two members and joins them to those of the base class. Each is described by its
  // offset, tag and name, which is how a key finds the text in an object from the tag alone.
  static COrbRecordMember* CreateMetadata() {
    COrbMember* first = new COrbBlobStringMember(OrbOffsetOf(Noted, note), kNoteTag, "Note");
    first->setNext(new COrbBlobUnicodeMember(OrbOffsetOf(Noted, wideNote), kWideNoteTag, "Wide Note"));
    return COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(first, nullptr), kNotedClassID);
  }
  static COrbRecordMember* FMembers;

  EOrbString note;
  EOrbUnicode wideNote;
};
// Must stay above the registration: statics of one source file are initialized in order, and the
// metaclass is given the address of this pointer.
COrbRecordMember* Noted::FMembers = Noted::CreateMetadata();
// The lambda is the factory by which an object is made from its class ID alone, as GetByClassID
// does below.
COrbMetaSwizzler gNotedMeta(new COrbMetaClass(kNotedClassID, kOrbPersistClassID, "Noted", &Noted::FMembers,
                                              [](COrbSwizzler& ref) { ref.assign(new Noted); }, nullptr, false));

// Finds Noted objects by ID: the live ones a test entered, else read from their mark.
class NotedDatabase : public FileDatabase {
 public:
  // Answers identity keys only. The result is cleared first, so a null key, another tag, a value
  // that doesn't convert to a long or an unknown ID leaves it empty.
  void findObject(COrbSwizzler& result, int32_t, bool, COrbKey* key, int32_t) override {
    result.clear();
    int32_t id = 0;
    if (key == nullptr || key->getTag() != kOrbIdentityTag || key->getValue(kOrbLongType, &id) == 0) return;
    if (auto found = live.find(id); found != live.end()) {
      result.assign(found->second);
      return;
    }
    // Reached after a reopen, when no live object is entered. Parent, ID and mark are set before
    // reading, because the mark says where in the file the object lies.
    auto stored = marks.find(id);
    if (stored == marks.end()) return;
    TOrbSwizzler<Noted> object(new Noted);
    object->setParent(this);
    object->setID(id);
    object->setMark(stored->second);
    getContainerStream()->readObject(object, kOrbObjectTag);
    result.assign(object.getObject());
  }

  // Plain pointers that hold no use; NotedIndex keeps the objects alive in its own map and must
  // drop both entries together.
  std::map<int32_t, COrbPersistBase*> live;
  std::map<int32_t, uint32_t> marks;
};

// A database file of Noted objects with one string index over one of their texts.
// The index ID may carry case bits; the tree's nodes are of the plain node class.
template <class Node>
class NotedIndex {
 public:
  NotedIndex(const std::string& name, uint32_t tag, int32_t indexID)
      : fPath(cfxtest::TestDir() + "/" + name), fTag(tag), fIndexID(indexID) {
    open();
  }
  ~NotedIndex() { close(); }

  // Builds a session from what the previous one left: the marks of the objects and the mark of the
  // root. On the first call both are empty, so the index starts without a root.
  void open() {
    db.assign(new NotedDatabase);
    EXPECT_EQ(db->open(COrbString(fPath.c_str()), kOrbPermReadWrite, true), 0);
    db->marks = fMarks;
    // The tree needs a persistent owner in the same database. Each session makes a new one,
    // because the head is kept here and not in the file.
    owner.assign(new COrbPersist);
    owner->setParent(db.getObject());
    owner->add(db.getObject());
    COrbOrder order;
    order.addTag(fTag);
    // The scope lives as long as the index is open, because keys are made from objects by the
    // order and class it sets.
    fArgs = std::make_unique<COrbIndexArgsScope>(order, kNotedClassID);
    head = std::make_unique<EOrbHead>();
    // A mark of zero means no tree yet; after a commit this is where the stored root is found
    // again.
    head->setMark(fRootMark);
    verb.database = db.getObject();
    verb.head = head.get();
    verb.owner.assign(owner.getObject());
    verb.indexClassID = fIndexID;
  }
  // Lets go of everything that refers to the database before closing it: the head, the verb's
  // owner, the objects, the owner and the scope. Running it again does nothing more, so the
  // destructor may follow an explicit close. The texts stay, as the record of what the file should
  // hold.
  void close() {
    head.reset();
    verb.owner.clear();
    objects.clear();
    owner.clear();
    fArgs.reset();
    if (db && db->isOpen()) db->close();
    db.clear();
  }
  // A failed commit returns at once and leaves the session open. Otherwise the root mark and the
  // object marks are saved between the commit and the close, since close destroys the head and the
  // database that hold them.
  void commitAndReopen() {
    ASSERT_TRUE(db->commit(0, false));
    fRootMark = head->getMark();
    fMarks = db->marks;
    close();
    open();
  }

  // Asks for the root without having one made, so an index that has had no insertion gives null;
  // every caller tests for that.
  COrbCollection* root() {
    TOrbSwizzler<COrbCollection> top;
    head->getRoot(top, Node::kClassID, owner.getObject(), false, 0, nullptr);
    return top.getObject();
  }

  // Both texts are set before the object enters the tree, because its key is read from them at
  // that moment. The wide text is the narrow one widened character by character, so one expected
  // order serves both kinds of index.
  int32_t add(const std::string& text) {
    TOrbSwizzler<Noted> object(new Noted);
    object->setParent(db.getObject());
    object->add(db.getObject());
    object->note.setText(text.c_str());
    const std::wstring wide(text.begin(), text.end());
    object->wideNote.setText(wide.c_str());
    // Entered before the insertion, so findObject can already answer for this ID if the tree asks
    // for the object.
    db->live[object->getID()] = object;
    db->marks[object->getID()] = object->getMark();
    objects[object->getID()] = object;
    texts[object->getID()] = text;
    // The first insertion makes the tree: a single leaf marked as root and handed to the head.
    if (root() == nullptr) {
      TOrbSwizzler<COrbNode> leaf;
      Node::New(leaf);
      leaf->setRootFlag(true);
      head->setRoot(leaf, Node::kClassID, owner.getObject(), 0);
    }
    TOrbSwizzler<COrbCollection> top(root());
    COrbCollection::AddObject(verb, top, object);
    return object->getID();
  }

  // Finds the object's own entry by its index key and deletes it.
  bool remove(int32_t id) {
    if (texts.count(id) == 0 || root() == nullptr) return false;
    // Loaded again from the file after a reopen.
    COrbSwizzler object;
    COrbIDKey byID(id);
    db->findObject(object, kNotedClassID, false, &byID, 0);
    if (!object.isSet()) return false;
    TOrbSwizzler<COrbCollection> top(root());
    TOrbSwizzler<COrbKey> key;
    // The key is built with the index ID, not the node class, so that case bits in the ID apply to
    // it.
    COrbCollection::ObjectKey(key, fIndexID, top, static_cast<COrbPersistBase*>(object.getObject()));
    TOrbSwizzler<COrbCollection> node;
    int32_t index = 0;
    top->getExactEntry(node, key, index, nullptr);
    // Several entries may hold the same text, or texts that differ in case only, so the entry's ID
    // is checked before anything is deleted.
    if (!node || static_cast<Node*>(node.getObject())->entryAt(index).ID != id) return false;
    node->deleteEntry(verb, index);
    db->live.erase(id);
    objects.erase(id);
    texts.erase(id);
    return true;
  }

  // Every entry's ID in index order.
  std::vector<int32_t> walk() {
    std::vector<int32_t> ids;
    if (root() == nullptr) return ids;
    TOrbSwizzler<COrbCollection> leaf;
    root()->getFirstLeaf(leaf);
    while (leaf) {
      for (int32_t i = 0; i < leaf->getCount(); ++i) ids.push_back(static_cast<Node*>(leaf.getObject())->entryAt(i).ID);
      TOrbSwizzler<COrbCollection> next;
      leaf->getNext(next);
      leaf = next;
    }
    return ids;
  }

  // The IDs of every entry the key matches, visiting all entries.
  std::vector<int32_t> find(COrbKey* key) {
    std::vector<int32_t> ids;
    if (root() == nullptr) return ids;
    TOrbSwizzler<COrbCollection> leaf;
    root()->getFirstLeaf(leaf);
    while (leaf) {
      for (int32_t i = 0; i < leaf->getCount(); ++i) {
        int32_t position = 0;
        // A result of 2 is the full match; any other result means that the entry doesn't fit the
        // key.
        if (key->compare(leaf, i, position) == 2) ids.push_back(static_cast<Node*>(leaf.getObject())->entryAt(i).ID);
      }
      TOrbSwizzler<COrbCollection> next;
      leaf->getNext(next);
      leaf = next;
    }
    return ids;
  }

  // The IDs from where the key positions the search, while it matches: what a
  // sorted search finds.
  std::vector<int32_t> seek(COrbKey* key) {
    // Stops at the first entry that doesn't match, so it finds everything only when the matches
    // lie side by side. In the order ABC, Abd, abc a case-insensitive "abc" has Abd between its
    // two matches, and such a key needs find() instead.
    std::vector<int32_t> ids;
    if (root() == nullptr) return ids;
    TOrbSwizzler<COrbCollection> leaf;
    int32_t index = 0;
    root()->findEntry(leaf, key, index, nullptr, nullptr, nullptr);
    while (leaf) {
      for (; index < leaf->getCount(); ++index) {
        int32_t position = 0;
        if (key->compare(leaf, index, position) != 2) return ids;
        ids.push_back(static_cast<Node*>(leaf.getObject())->entryAt(index).ID);
      }
      TOrbSwizzler<COrbCollection> next;
      leaf->getNext(next);
      leaf = next;
      // Only the first leaf is entered in the middle; the following ones are read from their first
      // entry.
      index = 0;
    }
    return ids;
  }

  // The map is ordered by ID, so the result rises by ID. Results with several matches in index
  // order are sorted before they are compared with it.
  std::vector<int32_t> idsOf(const std::vector<std::string>& wanted) const {
    std::vector<int32_t> ids;
    for (const auto& [id, text] : texts)
      if (std::find(wanted.begin(), wanted.end(), text) != wanted.end()) ids.push_back(id);
    return ids;
  }
  std::vector<std::string> textsOf(const std::vector<int32_t>& ids) const {
    std::vector<std::string> out;
    // at() throws for an ID that was never added or was removed, so a stray entry in the index
    // fails the test.
    for (int32_t id : ids) out.push_back(texts.at(id));
    return out;
  }

  TOrbSwizzler<NotedDatabase> db;
  TOrbSwizzler<COrbPersist> owner;
  std::unique_ptr<EOrbHead> head;
  COrbDoDBVerb verb;
  std::map<int32_t, TOrbSwizzler<Noted>> objects;
  std::map<int32_t, std::string> texts;  // what each object holds, kept across reopen

 private:
  std::string fPath;
  uint32_t fTag;
  int32_t fIndexID;
  uint32_t fRootMark = 0;
  std::map<int32_t, uint32_t> fMarks;
  std::unique_ptr<COrbIndexArgsScope> fArgs;
};

TOrbSwizzler<COrbKey> BlobKey(uint32_t tag, const std::string& text) {
  TOrbSwizzler<COrbKey> key(new COrbBlobStringKey(tag));
  // A value of the string pointer type is passed as the address of the pointer, not as the
  // characters.
  const char* pointer = text.c_str();
  EXPECT_EQ(key->setValue(kOrbStringPtrType, &pointer), 1);
  return key;
}

// Both have 301 characters and differ in the last one only, so they can be told apart only by
// comparing the whole text.
const std::string kLongA = std::string(300, 'x') + "a";
const std::string kLongB = std::string(300, 'x') + "b";

// Puts the case setting into the ID of the ordinary string index; the result names the same kind
// of index with other case bits.
int32_t CaseIndexID(int32_t sensitivity) {
  COrbIndexID id(OrbTypedIndexID(kOrbStringType));
  id.setCaseSensitivity(sensitivity);
  return id.getID();
}

}  // namespace

TEST(OrbBlobKeyIndex, BlobTextsAreIndexedAndFoundAcrossCommitAndReopen) {
  NotedIndex<COrbStringNode> file("blobkeys.cfx", kNoteTag, COrbStringNode::kClassID);
  const std::vector<std::string> texts = {"beta", kPrefix + "-south", "alpha", kLongB, "", "Alpha",
                                          kPrefix + "-north", kLongA, "alphabet"};
  for (const auto& text : texts) file.add(text);

  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    // Ordered by the whole text, also past an entry's prefix and past 255 characters.
    std::vector<std::string> expected = texts;
    // Plain comparison of the strings, so capitals come before small letters: "Alpha" stands
    // before "alpha".
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(file.textsOf(file.walk()), expected);

    for (const std::string& text : {std::string("alpha"), kPrefix + "-north", kLongB, std::string("")}) {
      SCOPED_TRACE(text.substr(0, 40));
      TOrbSwizzler<COrbKey> key = BlobKey(kNoteTag, text);
      // Each text occurs once, the empty one included, so an exact key must give one ID and stop
      // there.
      EXPECT_EQ(file.seek(key), file.idsOf({text}));
    }
    TOrbSwizzler<COrbKey> plain(new COrbStringPtrKey(kNoteTag, kPrefix.c_str()));
    EXPECT_TRUE(file.seek(plain).empty()) << "a prefix alone is not an exact match";

    const std::string pattern = kPrefix + "-s*";  // the key keeps the caller's text
    COrbWildKey southern(kNoteTag, pattern.c_str());
    // The pattern has a fixed beginning, so a sorted search can be positioned by it.
    EXPECT_EQ(file.seek(&southern), file.idsOf({kPrefix + "-south"}));
    // A pattern that starts with a star gives the search no place to start, so every entry is
    // visited. Of the two long texts only the one ending in "xb" fits.
    COrbWildKey anyLong(kNoteTag, "*xb");
    EXPECT_EQ(file.find(&anyLong), file.idsOf({kLongB}));

    COrbStringCaseKey anyCase(kNoteTag, "ALPHA");
    EXPECT_EQ(Sorted(file.find(&anyCase)), file.idsOf({"alpha", "Alpha"}));
    TOrbSwizzler<COrbKey> blobAnyCase = BlobKey(kNoteTag, "ALPHA");
    // The same question put through a blob key whose case setting is switched off must give the
    // same two IDs.
    blobAnyCase->setCaseSensitive(false);
    EXPECT_EQ(Sorted(file.find(blobAnyCase)), file.idsOf({"alpha", "Alpha"}));
  };
  // The first run compares against live objects; the second has none, so texts come from objects
  // read back by their marks.
  check("in memory");
  file.commitAndReopen();
  check("after reopen");

  const int32_t north = file.idsOf({kPrefix + "-north"}).front();
  // The object is no longer in memory here: removal has to read it from the file to build its key.
  ASSERT_TRUE(file.remove(north));
  TOrbSwizzler<COrbKey> key = BlobKey(kNoteTag, kPrefix + "-north");
  EXPECT_TRUE(file.seek(key).empty());
  file.commitAndReopen();
  EXPECT_TRUE(file.seek(key).empty());
  // Nine texts less the removed one leave eight entries, so the deletion took no neighbour with
  // it.
  EXPECT_EQ(file.walk().size(), texts.size() - 1);
}

TEST(OrbBlobKeyIndex, WideBlobTextsAreIndexedAndFound) {
  NotedIndex<COrbUnicodeNode> file("widekeys.cfx", kWideNoteTag, COrbUnicodeNode::kClassID);
  const std::vector<std::string> texts = {"delta", kPrefix + "-b", "Delta", kPrefix + "-a", kLongA};
  for (const auto& text : texts) file.add(text);
  file.commitAndReopen();

  std::vector<std::string> expected = texts;
  std::sort(expected.begin(), expected.end());
  // The wide index is expected in the order of the narrow texts it was widened from.
  EXPECT_EQ(file.textsOf(file.walk()), expected);
  for (const std::string& text : {kPrefix + "-b", kLongA}) {
    const std::wstring wide(text.begin(), text.end());
    EOrbUnicode value;
    value.setText(wide.c_str());
    // This key takes its text from a blob member and not through setValue.
    COrbBlobUnicodeKey key(kWideNoteTag, value);
    EXPECT_EQ(file.seek(&key), file.idsOf({text}));
  }
  EOrbUnicode upper;
  upper.setText(L"DELTA");
  COrbBlobUnicodeKey anyCase(kWideNoteTag, upper);
  // Switched off on the key alone; the index itself remains case-sensitive, so the two matches are
  // looked for with find().
  anyCase.setCaseSensitive(false);
  EXPECT_EQ(Sorted(file.find(&anyCase)), file.idsOf({"delta", "Delta"}));
}

TEST(OrbBlobKeyIndex, CaseInsensitiveIndexOrdersAndFindsWithoutRegardToCase) {
  struct Case {
    const char* name;
    int32_t sensitivity;
    std::vector<std::string> order;  // ties keep the order of insertion (by ID)
  };
  const Case cases[] = {
      {"insensitive", kOrbCaseInsensitive, {"abc", "ABC", "Abd"}},
      {"sensitive", 3, {"ABC", "Abd", "abc"}},
      {"default", 1, {"ABC", "Abd", "abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting is part of the index ID, which is then all that the fixture needs to build its
    // keys.
    const int32_t indexID = CaseIndexID(c.sensitivity);
    EXPECT_EQ(COrbIndexID(indexID).isCaseInsensitive(), c.sensitivity == kOrbCaseInsensitive);
    NotedIndex<COrbStringNode> file(std::string(c.name) + ".cfx", kNoteTag, indexID);
    file.add("Abd");
    file.add("abc");
    file.add("ABC");
    // Insertion gives Abd, abc and ABC rising IDs. Without case, abc and ABC are equal and keep
    // that order, and both precede Abd; with case, "AB" comes before "Ab" and both before "a".
    EXPECT_EQ(file.textsOf(file.walk()), c.order);
    file.commitAndReopen();
    EXPECT_EQ(file.textsOf(file.walk()), c.order);
    // The searches below rely on both spellings being neighbours, which holds in the insensitive
    // order only.
    if (c.sensitivity != kOrbCaseInsensitive) continue;

    // A case-insensitive key positions the sorted search at both spellings.
    COrbStringCaseKey abc(kNoteTag, "ABC");
    EXPECT_EQ(Sorted(file.seek(&abc)), file.idsOf({"abc", "ABC"}));
    COrbStringCaseKey abd(kNoteTag, "aBD");
    EXPECT_EQ(file.seek(&abd), file.idsOf({"Abd"}));
    // Each object's own entry is found again under its index key, whatever its case.
    for (const char* text : {"ABC", "abc", "Abd"}) ASSERT_TRUE(file.remove(file.idsOf({text}).front())) << text;
    EXPECT_TRUE(file.walk().empty());
  }
}

// The class directory builds a case-insensitive index with the case of its ID.
TEST(OrbBlobKeyIndex, TheClassDirectoryBuildsACaseInsensitiveIndex) {
  COrbMetaClassBase::SortMetaClasses();
  const std::string path = cfxtest::TestDir() + "/classdir.cfx";
  TOrbSwizzler<FileDatabase> db(new FileDatabase);
  ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
  // The class needs its entry in the directory before objects can be put into its extent.
  db->addClass(gNotedMeta.getObject());
  std::map<int32_t, std::string> texts;
  for (const char* text : {"Abd", "abc", "ABC", "b"}) {
    COrbSwizzler made;
    COrbPersistBase::GetByClassID(made, kNotedClassID, db);
    auto* noted = static_cast<Noted*>(made.getObject());
    // The object isn't added through the database here, so it has to be given its ID by hand.
    noted->setID(db->getUniqueID(1));
    noted->note.setText(text);
    texts[noted->getID()] = text;
    // Into the class's extent, as adding an object does.
    TOrbSwizzler<COrbClass> node;
    int32_t i = 0;
    COrbClass::GetEntry(node, db, kNotedClassID, i, false, nullptr);
    ASSERT_TRUE(node);
    // The gate covers the changes made to the directory node below, the root in its head and the
    // object count.
    COrbPersistGate gate(node, kOrbWriteGate);
    EOrbClassEntry& e = node->entryAt(i);
    COrbObjClassScope scope(kNotedClassID);
    TOrbSwizzler<COrbCollection> root;
    // Here the root is made if it is missing, which the first of the four objects needs.
    e.indices[0].head.getRoot(root, node, true, 0, nullptr);
    COrbDoDBVerb verb;
    verb.database = db.getObject();
    verb.head = &e.indices[0].head.head();
    verb.owner.assign(node.getObject());
    verb.indexClassID = kOrbIDIndexClassID;
    // Inserted at the end, which keeps the ID index in order as long as each new ID is higher than
    // the last.
    root->insertObject(verb, root->getCount(), noted);
    // Inserting straight into the tree doesn't go through the class entry, so its count is raised
    // here.
    ++e.objectCount;
  }
  const int32_t indexID = CaseIndexID(kOrbCaseInsensitive);
  // The index is added after the objects, so it must be filled from the four already in the
  // extent.
  db->addIndex(kNotedClassID, kNoteTag, 0, false, indexID);
  ASSERT_TRUE(db->commit(0, false));
  db->close();
  // A new database object makes sure that the index examined below comes from the file.
  db.assign(new FileDatabase);
  ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);

  TOrbSwizzler<COrbClass> node;
  int32_t i = 0;
  COrbClass::GetEntry(node, db, kNotedClassID, i, false, nullptr);
  ASSERT_TRUE(node);
  EOrbClassEntry& e = node->entryAt(i);
  // The ID index comes first and the one just added is second.
  ASSERT_EQ(e.indexCount, 2);
  EXPECT_EQ(e.indices[1].getIndexID(), indexID);
  // The order is taken from the stored index itself, so the check also depends on its tags having
  // been kept.
  COrbIndexArgsScope args(e.indices[1].order, kNotedClassID);
  TOrbSwizzler<COrbCollection> root;
  e.indices[1].head.getRoot(root, node, false, 0, nullptr);
  ASSERT_TRUE(root);
  std::vector<std::string> order;
  TOrbSwizzler<COrbCollection> leaf;
  root->getFirstLeaf(leaf);
  for (; leaf; ) {
    auto* strings = static_cast<COrbStringNode*>(leaf.getObject());
    for (int32_t k = 0; k < strings->getCount(); ++k) order.push_back(strings->entryAt(k).text());
    TOrbSwizzler<COrbCollection> next;
    leaf->getNext(next);
    leaf = next;
  }
  // abc and ABC count as equal and stand in the order of their IDs. A case-sensitive index would
  // give ABC, Abd, abc, b.
  EXPECT_EQ(order, (std::vector<std::string>{"abc", "ABC", "Abd", "b"}));
  // Root and directory node belong to the database and are released before it is closed.
  root.clear();
  node.clear();
  db->close();
}

TEST(OrbBlobKey, KeysOfObjectsAndTheirRegistration) {
  TOrbSwizzler<Noted> object(new Noted);
  object->note.setText("Gauge");
  COrbIndexArgsScope args(COrbOrder(), kNotedClassID);
  COrbOrder order;
  order.addTag(kNoteTag);
  // KeyManager is called without arguments of its own below, so the order has to be set for it
  // beforehand.
  COrbMetaClassBase::SetSysOrder(order);

  // The index key of an object is its whole blob-held text, then its ID.
  TOrbSwizzler<COrbKey> key;
  COrbStringNode::KeyManager(&key, kOrbObjectKeyRequest, object.getObject(), nullptr, nullptr);
  ASSERT_TRUE(key);
  // The object key is a compound one: its term at offset 0 is the text, and the ID follows to keep
  // equal texts apart.
  auto* first = static_cast<COrbComplexKeyBase*>(key.getObject())->getTermAtOffset(0);
  ASSERT_EQ(first->getClassID(), int32_t(0x82980000));
  EXPECT_EQ(static_cast<COrbBlobStringKey*>(first)->text(), "Gauge");
  // Entries of a blob-held text have no key of their own.
  EOrbEntryIndirect entry;
  TOrbSwizzler<COrbKey> entryKey;
  COrbStringNode::KeyManager(&entryKey, kOrbEntryKeyRequest, &entry, nullptr, nullptr);
  EXPECT_FALSE(entryKey);

  // The key keeps its own copy: the object may change or go.
  TOrbSwizzler<COrbBlobStringKey> own(OrbGetBlobStringKey(object, kNoteTag));
  ASSERT_TRUE(own);
  TOrbSwizzler<COrbKey> copy(own->clone());
  object->note.setText("other");
  // With the object gone, both the key and its clone must still answer with the text from before
  // the change.
  object.clear();
  EXPECT_EQ(own->text(), "Gauge");
  EXPECT_EQ(static_cast<COrbBlobStringKey*>(copy.getObject())->text(), "Gauge");

  TOrbSwizzler<Noted> plain(new Noted);
  EXPECT_EQ(OrbGetBlobStringKey(plain, 0x5AC00001), nullptr) << "no blob-held text under the tag";
  EXPECT_EQ(OrbGetBlobUnicodeKey(plain, kNoteTag), nullptr) << "a narrow text is not a wide one";

  for (const auto& [id, name] : {std::pair<int32_t, const char*>{int32_t(0x82980000), "COrbBlobStringKey"},
                                 {int32_t(0x82B80000), "COrbBlobUnicodeKey"}}) {
    COrbMetaClass* meta = COrbMetaClassBase::FindByID(id);
    ASSERT_NE(meta, nullptr) << name;
    EXPECT_STREQ(meta->getName(), name);
    COrbSwizzler made;
    // The registered factory must make a key that reports the very ID it was looked up by.
    meta->getFactory()(made);
    ASSERT_TRUE(made.isSet());
    EXPECT_EQ(made.getObject()->getClassID(), id);
  }
}

TEST(OrbBlobConvert, BlobHeldTextsConvertByTheMatrix) {
  EOrbString narrow;
  const char* source = "42";
  ASSERT_EQ(COrbType::Convert(kOrbStringPtrType, &source, kOrbBlobStringType, &narrow), 1);
  EXPECT_EQ(narrow.text(), "42");
  EXPECT_EQ(narrow.getLength(), 3) << "the terminator is counted";

  int32_t number = 0;
  EXPECT_EQ(COrbType::Convert(kOrbBlobStringType, &narrow, kOrbLongType, &number), 1);
  EXPECT_EQ(number, 42);
  const char* address = nullptr;
  // The target is a pointer variable, which receives the address of the characters.
  EXPECT_EQ(COrbType::Convert(kOrbBlobStringType, &narrow, kOrbStringPtrType, &address), 1);
  EXPECT_STREQ(address, "42");

  EOrbUnicode wide;
  EXPECT_EQ(COrbType::Convert(kOrbBlobStringType, &narrow, kOrbBlobUnicodeType, &wide), 1);
  EXPECT_EQ(wide.text(), L"42");
  // Lengths of blob-held texts are in bytes: two characters and a terminator, each the size of a
  // wchar_t.
  EXPECT_EQ(wide.getLength(), int32_t(3 * sizeof(wchar_t)));
  int16_t shortValue = 7;
  // A refused conversion returns 0 and leaves the target as it was, hence the 7 set beforehand.
  // The same wide text does convert to a long.
  EXPECT_EQ(COrbType::Convert(kOrbBlobUnicodeType, &wide, kOrbShortType, &shortValue), 0);
  EXPECT_EQ(shortValue, 7);
  EXPECT_EQ(COrbType::Convert(kOrbBlobUnicodeType, &wide, kOrbLongType, &number), 1);
  EOrbString back;
  EXPECT_EQ(COrbType::Convert(kOrbBlobUnicodeType, &wide, kOrbBlobStringType, &back), 0);
  // A text that has no form of the other width gives the empty text, not a refusal.
  const wchar_t* foreign = L"\u4e2d\u6587";
  EOrbString narrowed;
  narrowed.setText("old");
  // wcstombs gives -1 when the current locale has no narrow form for a character. In a locale that
  // has one the case can't arise, and the check is passed over.
  if (std::wcstombs(nullptr, foreign, 0) == static_cast<size_t>(-1)) {
    EXPECT_EQ(COrbType::Convert(kOrbUnicodePtrType, &foreign, kOrbBlobStringType, &narrowed), 1);
    EXPECT_TRUE(narrowed.isEmpty());
  }
  uint8_t truth = 0;
  EOrbString yes;
  yes.setText("TRUE");
  EXPECT_EQ(COrbType::Convert(kOrbBlobStringType, &yes, kOrbBooleanType, &truth), 1);
  EXPECT_EQ(truth, 1);

  // Long texts: the native form keeps 254 characters, the blob-held copy all.
  const std::string longText(400, 'q');
  EOrbString longBlob;
  longBlob.setText(longText.c_str());
  COrbString native;
  EXPECT_EQ(COrbType::Convert(kOrbBlobStringType, &longBlob, kOrbNativeStringType, &native), 1);
  // The native string cuts the 400 characters to 254 and the conversion still reports success, so
  // callers can't tell from the result that text was lost.
  EXPECT_EQ(native.length(), 254);
  EOrbString copy;
  EXPECT_EQ(COrbType::Convert(kOrbBlobStringType, &longBlob, kOrbBlobStringType, &copy), 1);
  EXPECT_EQ(copy.text().size(), longText.size());
  const int32_t empty = 0;
  EXPECT_EQ(COrbType::Convert(kOrbLongType, &empty, kOrbBlobStringType, &copy), 1);
  // The number is written out as text and replaces the 400 characters that the target held.
  EXPECT_EQ(copy.text(), "0");

  // A plain blob (a Blob value is a slot holding its address) holds a text with
  // its terminator and gives it back by content.
  EOrbBlob blob;
  EOrbBlob* blobSlot = &blob;
  const wchar_t* wideSource = L"Wide";
  EXPECT_EQ(COrbType::Convert(kOrbUnicodePtrType, &wideSource, kOrbBlobType, &blobSlot), 1);
  // "Wide" takes four characters and a terminator, counted in bytes.
  EXPECT_EQ(blob.getLength(), int32_t(5 * sizeof(wchar_t)));
  COrbString fromBlob;
  EXPECT_EQ(COrbType::Convert(kOrbBlobType, &blobSlot, kOrbNativeStringType, &fromBlob), 1);
  EXPECT_STREQ(fromBlob.c_str(), "Wide");
  // kOrbStringType takes the characters themselves, while the pointer types take the address of a
  // pointer. The blob now holds a narrow text in place of the wide one.
  EXPECT_EQ(COrbType::Convert(kOrbStringType, "Narrow", kOrbBlobType, &blobSlot), 1);
  EXPECT_EQ(COrbType::Convert(kOrbBlobType, &blobSlot, kOrbBlobStringType, &copy), 1);
  EXPECT_EQ(copy.text(), "Narrow");
  // The blob holds a narrow text at this point, and the matrix refuses to give it as a wide
  // blob-held one.
  EXPECT_EQ(COrbType::Convert(kOrbBlobType, &blobSlot, kOrbBlobUnicodeType, &wide), 0);
  const void* pointer = &blob;
  // A bare pointer is refused even though it leads to a blob: the type passed decides, not what
  // lies at the address.
  EXPECT_EQ(COrbType::Convert(kOrbPointerType, &pointer, kOrbBlobStringType, &copy), 0);
}
