// String index nodes in a database file: entries keep 32-character prefixes, keys
// of objects and entries, searches by exact, wildcard and case-insensitive keys
// that fall back to the objects where prefixes tie, random inserts and deletes
// checked against the tree invariants, and commit and reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "objectdb/index/OrbHead.h"
#include "objectdb/index/OrbIndexArgs.h"
#include "objectdb/index/OrbInode.h"
#include "objectdb/index/OrbStringNode.h"
#include "objectdb/index/OrbWildKey.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbIndexFixtures.h"
#include "tests/objectdb/index/OrbStringFixtures.h"

using namespace orbtest;

namespace {

COrbOrder OrderOn(uint32_t tag) {
  COrbOrder order;
  order.addTag(tag);
  return order;
}

// Each char becomes one wide character, which is enough for the ASCII texts used here.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A database file holding Named objects and one string index over them, whose
// root mark and object marks survive closing the file.
template <class Node>
class IndexedFile {
 public:
  IndexedFile(const std::string& name, uint32_t tag) : fPath(cfxtest::TestDir() + "/" + name), fTag(tag) { open(); }
  ~IndexedFile() { close(); }

  // Also serves to reopen the file: the marks kept from the last commit are handed to the new
  // database and the new head. On the first open the root mark is 0 and root() gives null, which
  // add() takes as the sign to create the first leaf.
  void open() {
    db.assign(new DirectoryDatabase);
    EXPECT_EQ(db->open(COrbString(fPath.c_str()), kOrbPermReadWrite, true), 0);
    db->marks = fMarks;
    owner.assign(new COrbPersist);
    owner->setParent(db.getObject());
    owner->add(db.getObject());
    // The scope tells entries which attribute to take their text from, so it has to exist for as
    // long as the index is used.
    fArgs = std::make_unique<COrbIndexArgsScope>(OrderOn(fTag), Named::kClassID);
    head = std::make_unique<EOrbHead>();
    head->setMark(fRootMark);
    verb.database = db.getObject();
    verb.head = head.get();
    verb.owner.assign(owner.getObject());
    verb.indexClassID = Node::kClassID;
  }
  // Nodes, objects and the owner are released before the database they belong to is closed. The
  // objects map is empty afterwards, so a test must work out expected IDs before it reopens the
  // file.
  void close() {
    head.reset();
    verb.owner.clear();
    objects.clear();
    owner.clear();
    fArgs.reset();
    if (db && db->isOpen()) db->close();
    db.clear();
  }
  // The root mark is read after the commit, once the root has its place in the file. Both copies
  // live outside the database and head, which close() destroys.
  void commit() {
    ASSERT_TRUE(db->commit(0, false));
    fRootMark = head->getMark();
    fMarks = db->marks;
  }
  void reopen() {
    close();
    open();
  }

  // The local reference ends on return, so the caller gets a plain pointer to a node that the head
  // has to keep. add() and remove() take a reference of their own before they change the tree.
  COrbCollection* root() {
    TOrbSwizzler<COrbCollection> top;
    head->getRoot(top, verb.indexClassID, owner.getObject(), false, 0, nullptr);
    return top.getObject();
  }

  // A new stored object with the text in all three attributes, entered into the index.
  Named* add(const std::string& text) {
    TOrbSwizzler<Named> object(new Named);
    object->setAll(text.c_str());
    object->setParent(db.getObject());
    // The object must be added to the database before enter(), which records its ID and mark. It
    // must be entered before AddObject, because placing it among equal prefixes can require
    // looking up objects by ID.
    object->add(db.getObject());
    db->enter(object);
    objects[object->getID()] = object;
    // With no root there is nothing to descend from, so an empty leaf flagged as root is set in
    // the head first.
    if (root() == nullptr) {
      TOrbSwizzler<COrbNode> leaf;
      Node::New(leaf);
      leaf->setRootFlag(true);
      head->setRoot(leaf, verb.indexClassID, owner.getObject(), 0);
    }
    TOrbSwizzler<COrbCollection> top(root());
    COrbCollection::AddObject(verb, top, object);
    return object.getObject();
  }

  // Searches for the object's own key, text plus ID, so that among equal texts the right entry is
  // hit. Returns false for an unknown ID, an index without a root, or a position that holds
  // another ID.
  bool remove(int32_t id) {
    auto found = objects.find(id);
    if (found == objects.end() || root() == nullptr) return false;
    TOrbSwizzler<COrbKey> key;
    Node::KeyManager(&key, kOrbObjectKeyRequest, found->second.getObject(), nullptr, nullptr);
    TOrbSwizzler<COrbCollection> node;
    int32_t index = 0;
    TOrbSwizzler<COrbCollection> top(root());
    top->getExactEntry(node, key, index, nullptr);
    if (!node || static_cast<Node*>(node.getObject())->entryAt(index).ID != id) return false;
    node->deleteEntry(verb, index);
    // The object is forgotten only after its entry is gone, as the search above may need it to
    // decide between equal prefixes.
    db->live.erase(id);
    objects.erase(found);
    return true;
  }

  // The IDs of every entry the key matches, in index order.
  std::vector<int32_t> find(COrbKey* key) {
    std::vector<int32_t> ids;
    TOrbSwizzler<COrbCollection> leaf;
    if (root() == nullptr) return ids;
    // Walks every leaf from the first instead of descending by the key, so the result depends on
    // compare() alone and can be held against seek().
    root()->getFirstLeaf(leaf);
    while (leaf) {
      for (int32_t i = 0; i < leaf->getCount(); ++i) {
        int32_t position = 0;
        // A result of 2 is what both find() and seek() take as a match.
        if (key->compare(leaf, i, position) == 2) ids.push_back(static_cast<Node*>(leaf.getObject())->entryAt(i).ID);
      }
      TOrbSwizzler<COrbCollection> next;
      leaf->getNext(next);
      leaf = next;
    }
    return ids;
  }

  // The IDs from where the key positions the search while it matches.
  std::vector<int32_t> seek(COrbKey* key) {
    std::vector<int32_t> ids;
    if (root() == nullptr) return ids;
    TOrbSwizzler<COrbCollection> leaf;
    int32_t index = 0;
    // The descent is what is tested here: if it lands too early or too late, the run below comes
    // out empty or short, where find() would still see every match.
    root()->findEntry(leaf, key, index, nullptr, nullptr, nullptr);
    while (leaf) {
      for (; index < leaf->getCount(); ++index) {
        int32_t position = 0;
        // Stops at the first entry that doesn't match, so only one adjacent run is returned.
        if (key->compare(leaf, index, position) != 2) return ids;
        ids.push_back(static_cast<Node*>(leaf.getObject())->entryAt(index).ID);
      }
      TOrbSwizzler<COrbCollection> next;
      leaf->getNext(next);
      leaf = next;
      // The found index applies to the first leaf only; the following leaves are read from their
      // first entry.
      index = 0;
    }
    return ids;
  }

  // Compares with the native attribute, a COrbString, which in memory holds the whole text. The
  // map yields IDs in ascending order, so results with several matches in index order need
  // Sorted() before they are compared.
  std::vector<int32_t> idsOf(const std::vector<std::string>& texts) const {
    std::vector<int32_t> ids;
    for (const auto& [id, object] : objects)
      if (std::find(texts.begin(), texts.end(), std::string(object->native.c_str())) != texts.end()) ids.push_back(id);
    return ids;
  }

  TOrbSwizzler<DirectoryDatabase> db;
  TOrbSwizzler<COrbPersist> owner;
  std::unique_ptr<EOrbHead> head;
  COrbDoDBVerb verb;
  // These references keep the objects alive, while the live map of the database holds plain
  // pointers to the same objects.
  std::map<int32_t, TOrbSwizzler<Named>> objects;

 private:
  std::string fPath;
  uint32_t fTag;
  uint32_t fRootMark = 0;
  std::map<int32_t, uint32_t> fMarks;
  std::unique_ptr<COrbIndexArgsScope> fArgs;
};

}  // namespace

// The prefix has 32 characters and the suffix 8, so the 40 characters fit the 64-byte attribute
// but not the entry, which keeps the first 32 and reports itself as cut.
TEST(OrbStringEntry, ArraysKeepThirtyTwoCharacters) {
  COrbIndexArgsScope args(OrderOn(Named::kBytesTag), Named::kClassID);
  TOrbSwizzler<Named> object(new Named);
  const std::string forty = kPrefix + "/channel";
  object->setAll(forty.c_str());
  TOrbArrayEntry<char> entry;
  entry.fill(object);
  EXPECT_EQ(std::memcmp(entry.value, kPrefix.data(), 32), 0);
  EXPECT_TRUE(entry.isCut());
  EXPECT_STREQ(entry.text(), kPrefix.c_str());  // in memory the prefix reads as a C string
  char copy[40];
  std::memset(copy, 'x', sizeof copy);
  ASSERT_EQ(entry.getValue(Named::kBytesTag, kOrbStringType, copy), 1);
  EXPECT_EQ(std::memcmp(copy, kPrefix.data(), 32), 0);
  EXPECT_EQ(copy[32], 'x');  // at most 32 bytes are copied

  // With 31 characters the last place of the entry holds the terminator, and nothing was cut.
  object->setAll(kPrefix.substr(0, 31).c_str());
  entry.fill(object);
  EXPECT_EQ(entry.value[31], 0);
  EXPECT_FALSE(entry.isCut());
  EXPECT_STREQ(entry.text(), kPrefix.substr(0, 31).c_str());

  // A plain COrbPersist lacks the attribute. Filling the same entry from it must replace the 31
  // characters left from before with an empty text.
  TOrbSwizzler<COrbPersist> bare(new COrbPersist);
  entry.fill(bare);
  EXPECT_STREQ(entry.text(), "");

  // The inner scope switches the attribute that fill() reads, so the same object now supplies its
  // wide text.
  COrbIndexArgsScope wideArgs(OrderOn(Named::kWideTag), Named::kClassID);
  object->setAll(forty.c_str());
  TOrbArrayEntry<wchar_t> wide;
  wide.fill(object);
  EXPECT_TRUE(wide.isCut());
  EXPECT_EQ(std::wstring(wide.text()), Widen(kPrefix));

  COrbIndexArgsScope nativeArgs(OrderOn(Named::kNativeTag), Named::kClassID);
  EOrbNativeStringEntry native;
  native.fill(object);
  EXPECT_STREQ(native.text(), forty.c_str());  // native entries hold the whole text
}

// An entry's key joins two terms, the text and then the ID, so that entries with equal prefixes
// still have distinct keys. The 36 characters set here are cut to the 32 of the prefix.
TEST(OrbStringKeyManager, KeysOfObjectsAndEntries) {
  COrbIndexArgsScope args(OrderOn(Named::kBytesTag), Named::kClassID);
  TOrbArrayEntry<char> entry;
  entry.ID = 17;
  entry.setText((kPrefix + "tail").c_str());
  TOrbSwizzler<COrbKey> key;
  COrbStringNode::KeyManager(&key, kOrbEntryKeyRequest, &entry, nullptr, nullptr);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->getClassID(), kOrbAndKeyClassID);
  auto* andKey = static_cast<COrbAndKey*>(key.getObject());
  EXPECT_EQ(andKey->getTermCount(), 2);
  EXPECT_EQ(andKey->getConcatCount(), 2);
  auto* text = static_cast<COrbStringPtrKey*>(andKey->getTermAtOffset(0));
  EXPECT_EQ(text->getTag(), Named::kBytesTag);
  EXPECT_STREQ(text->text(), kPrefix.c_str());
  // The key holds its own copy and so doesn't depend on the entry it was made from.
  EXPECT_TRUE(text->ownsText());
  int32_t id = 0;
  andKey->getTermAtOffset(1)->getValue(kOrbLongType, &id);
  EXPECT_EQ(id, 17);

  bool canSearch = false;
  // A pattern that starts with a wildcard gives no text to position by, so the index can't be
  // searched with it; x* has a fixed beginning and can.
  TOrbSwizzler<COrbKey> linear(new COrbWildKey(Named::kBytesTag, "*x"));
  COrbStringNode::KeyManager(&canSearch, kOrbCanSearchRequest, linear.getObject(), nullptr, nullptr);
  EXPECT_FALSE(canSearch);
  TOrbSwizzler<COrbKey> prefix(new COrbWildKey(Named::kBytesTag, "x*"));
  COrbStringNode::KeyManager(&canSearch, kOrbCanSearchRequest, prefix.getObject(), nullptr, nullptr);
  EXPECT_TRUE(canSearch);

  // An object without the attribute is keyed, like its entry, by the empty text.
  TOrbSwizzler<COrbPersist> bare(new COrbPersist);
  COrbStringNode::KeyManager(&key, kOrbObjectKeyRequest, bare.getObject(), nullptr, nullptr);
  ASSERT_TRUE(key);
  EXPECT_EQ(static_cast<COrbStringPtrKey*>(static_cast<COrbAndKey*>(key.getObject())->getTermAtOffset(0))->text(),
            nullptr);

  // Texts held in blobs have no entry key.
  COrbIndexArgsScope blobArgs(OrderOn(0x98C00009), Named::kClassID);
  // The key still holds the object key from above, so this also shows that the request clears it.
  COrbStringNode::KeyManager(&key, kOrbEntryKeyRequest, &entry, nullptr, nullptr);
  EXPECT_FALSE(key);
}

template <class Node>
class OrbStringIndex : public ::testing::Test {};
using StringNodes = ::testing::Types<COrbStringNode, COrbUnicodeNode, COrbNativeStringNode>;
TYPED_TEST_SUITE(OrbStringIndex, StringNodes);

template <class Node>
uint32_t TagOf() {
  if constexpr (std::is_same_v<Node, COrbStringNode>) return Named::kBytesTag;
  if constexpr (std::is_same_v<Node, COrbUnicodeNode>) return Named::kWideTag;
  return Named::kNativeTag;
}

// An exact key owning a copy of the text (wide for the wide index).
template <class Node>
TOrbSwizzler<COrbKey> ExactKey(const std::string& text) {
  // The wide text is a local that ends with this function, so it is passed through setValue, which
  // gives the key its copy.
  if constexpr (std::is_same_v<Node, COrbUnicodeNode>) {
    TOrbSwizzler<COrbKey> key(new COrbUnicodePtrKey(TagOf<Node>()));
    const std::wstring wide = Widen(text);
    key->setValue(kOrbUnicodeType, wide.c_str());
    return key;
  } else {
    TOrbSwizzler<COrbKey> key(new COrbStringPtrKey(TagOf<Node>()));
    key->setValue(kOrbStringType, text.c_str());
    return key;
  }
}

TYPED_TEST(OrbStringIndex, LongTextsTieOnTheirPrefixAndAreDecidedByTheirObjects) {
  using Node = TypeParam;
  const bool native = std::is_same_v<Node, COrbNativeStringNode>;
  IndexedFile<Node> file("strings.cfx", TagOf<Node>());
  // Native attributes hold 19 bytes: their texts differ early.
  const std::string base = native ? std::string("slot/") : kPrefix;
  // Four of the seven texts begin with the base. In the byte and wide indices their entries are
  // the same 32 characters, and only the objects tell them apart. With the native base they are at
  // most 10 characters long and fit the attribute.
  const std::vector<std::string> texts = {base + "/ch-b", base + "/ch-a", base + "/ch-c", base, "alpha", "Alpha", ""};
  for (const auto& text : texts) file.add(text);
  // Expected order is by whole text, then by ID. It is taken from the objects, because cut entries
  // can't show it.
  const auto ordered = [&](const typename Node::Entry& a, const typename Node::Entry& b) {
    const std::string x = file.objects[a.ID]->native.c_str();
    const std::string y = file.objects[b.ID]->native.c_str();
    return x < y || (x == y && a.ID < b.ID);
  };
  ASSERT_TRUE(CheckLeaves<Node>(file.root(), Node::kClassID, ordered, nullptr));

  // The lookup counter is read before the exact searches so that its rise can be put down to them.
  const int32_t findsBefore = file.db->finds;
  auto exact = ExactKey<Node>(base + "/ch-a");
  EXPECT_EQ(file.find(exact), file.idsOf({base + "/ch-a"}));
  EXPECT_EQ(file.seek(exact), file.idsOf({base + "/ch-a"}));
  if (!native) {
    EXPECT_GT(file.db->finds, findsBefore) << "cut entries are decided on their objects";
  }
  // This key equals the shared prefix itself. It must match the one object whose text ends there,
  // and not the three longer ones whose entries look the same.
  auto whole = ExactKey<Node>(base);
  EXPECT_EQ(file.find(whole), file.idsOf({base}));

  // Alpha sorts before alpha but was added after it, so index order isn't ID order and the result
  // is sorted first.
  auto lower = ExactKey<Node>("ALPHA");
  lower->setCaseSensitive(false);
  EXPECT_EQ(Sorted(file.find(lower)), file.idsOf({"alpha", "Alpha"}));

  // The wildcard and case keys are built here from narrow text, so the wide index is left out.
  if constexpr (!std::is_same_v<Node, COrbUnicodeNode>) {
    const std::string pattern = base + "*-?";  // the key keeps the pattern's address
    TOrbSwizzler<COrbKey> wild(new COrbWildKey(TagOf<Node>(), pattern.c_str()));
    // For /ch-a the star takes /ch, the hyphen matches itself and the question mark takes the a.
    // The base alone has no hyphen after its end and isn't matched.
    EXPECT_EQ(Sorted(file.find(wild)), file.idsOf({base + "/ch-a", base + "/ch-b", base + "/ch-c"}));
    TOrbSwizzler<COrbKey> tail(new COrbWildKey(TagOf<Node>(), "*/ch-c"));
    EXPECT_EQ(file.find(tail), file.idsOf({base + "/ch-c"}));
    TOrbSwizzler<COrbKey> caseless(new COrbStringCaseKey(TagOf<Node>(), "ALPHA"));
    EXPECT_EQ(Sorted(file.find(caseless)), file.idsOf({"alpha", "Alpha"}));
  }
  file.commit();
  file.reopen();
  // Read back from the file: the tree and, for cut entries, the objects.
  auto again = ExactKey<Node>(base + "/ch-c");
  // Reopening emptied the objects map, so idsOf() would return nothing; the number of matches is
  // checked instead.
  EXPECT_EQ(file.find(again).size(), 1u);
  std::vector<typename Node::Entry> entries;
  // Without the objects whole texts can't be compared, so this order accepts all pairs and the
  // check covers structure and entry count.
  ASSERT_TRUE(CheckLeaves<Node>(file.root(), Node::kClassID,
                                [](const typename Node::Entry&, const typename Node::Entry&) { return true; }, &entries));
  EXPECT_EQ(entries.size(), texts.size());
}

TEST(OrbStringIndex, RandomInsertsAndDeletesKeepTheTreeOrdered) {
  IndexedFile<COrbStringNode> file("random.cfx", Named::kBytesTag);
  const int32_t steps = UnderEmulator() ? 300 : 1500;
  std::mt19937 random(4711);
  // Texts of 0 to 45 characters over a small alphabet, half of them behind a
  // shared 32-character prefix, so that prefixes tie and texts repeat.
  auto text = [&]() {
    std::string t = (random() % 2 == 0) ? kPrefix : std::string();
    const int32_t length = int32_t(random() % 14);
    for (int32_t i = 0; i < length; ++i) t += "aAb"[random() % 3];
    return t;
  };
  // At 45 characters at most, the texts fit the 64-byte attribute whole, so it can serve as the
  // reference for the order.
  const auto ordered = [&](const COrbStringNode::Entry& a, const COrbStringNode::Entry& b) {
    const std::string x = file.objects[a.ID]->bytes;
    const std::string y = file.objects[b.ID]->bytes;
    return x < y || (x == y && a.ID < b.ID);
  };
  std::vector<int32_t> present;
  for (int32_t step = 0; step < steps; ++step) {
    // About two steps in three insert and the rest delete, so the index grows by roughly one entry
    // in three steps while deletes hit it at random places.
    if (present.empty() || random() % 3 != 0) {
      present.push_back(file.add(text())->getID());
    } else {
      const size_t at = random() % present.size();
      ASSERT_TRUE(file.remove(present[at])) << "step " << step;
      present.erase(present.begin() + long(at));
    }
    // Both step counts are multiples of 50, so the last step is checked as well.
    if (step % 50 == 49) {
      std::vector<COrbStringNode::Entry> entries;
      ASSERT_TRUE(CheckLeaves<COrbStringNode>(file.root(), COrbStringNode::kClassID, ordered, &entries))
          << "after step " << step;
      ASSERT_EQ(entries.size(), present.size());
    }
  }
  auto exact = ExactKey<COrbStringNode>(kPrefix + "aA");
  // Equal texts are ordered by ID, as the map is, so the list needs no sorting. It is built before
  // the reopen, which empties the map.
  std::vector<int32_t> expected;
  for (const auto& [id, object] : file.objects)
    if (std::string(object->bytes) == kPrefix + "aA") expected.push_back(id);
  EXPECT_EQ(file.seek(exact), expected);
  file.commit();
  file.reopen();
  std::vector<COrbStringNode::Entry> entries;
  ASSERT_TRUE(CheckLeaves<COrbStringNode>(file.root(), COrbStringNode::kClassID,
                                          [](const COrbStringNode::Entry& a, const COrbStringNode::Entry& b) {
                                            // Only the stored prefixes are compared now, and many
                                            // of them are equal, so equality has to be allowed.
                                            return std::strcmp(a.text(), b.text()) <= 0;
                                          },
                                          &entries));
  EXPECT_EQ(entries.size(), present.size());
  // The new database has no registered objects, so deciding between the tied prefixes means
  // reading them from the file by their marks.
  EXPECT_EQ(file.seek(exact), expected);
}

// A byte attribute filled to its length has no terminator; the wide attribute that
// follows it in memory must not be read as part of its text.
TEST(OrbStringIndex, FullFieldsAreIndexedAndFoundWithinTheirLength) {
  // The attribute keeps the first 64 of the 70 bytes and has no room for a terminator. The second
  // text has 63 characters and differs from the first only in length, so a comparison that stops
  // early would confuse them.
  IndexedFile<COrbStringNode> file("full.cfx", Named::kBytesTag);
  const std::string longText = kPrefix + std::string(38, 'x');  // 70 bytes into 64
  Named* full = file.add(longText);
  file.add(kPrefix + std::string(31, 'x'));
  // A character right behind the full field is the precondition of the test: reading past the end
  // would then show up as extra text.
  ASSERT_NE(full->wide[0], 0);
  TOrbSwizzler<COrbKey> objectKey;
  COrbStringNode::KeyManager(&objectKey, kOrbObjectKeyRequest, full, nullptr, nullptr);
  auto* text = static_cast<COrbStringPtrKey*>(static_cast<COrbAndKey*>(objectKey.getObject())->getTermAtOffset(0));
  EXPECT_EQ(std::string(text->text()), longText.substr(0, 64));
  TOrbSwizzler<COrbKey> tagKey;
  full->getTagKey(tagKey, Named::kBytesTag);
  ASSERT_TRUE(tagKey);
  EXPECT_EQ(std::string(static_cast<COrbStringPtrKey*>(tagKey.getObject())->text()), longText.substr(0, 64));
  EXPECT_EQ(file.seek(tagKey), std::vector<int32_t>{full->getID()});
  // The key has all 70 characters, but the attribute kept 64, so it equals neither stored text.
  EXPECT_TRUE(file.find(ExactKey<COrbStringNode>(longText)).empty());
}

// A node is dropped only when the recycler is at least eager and the node isn't busy; each refusal
// is tried before the purge that succeeds.
TEST(OrbStringNode, PurgeWaitsForDesperationAndIdleness) {
  TOrbSwizzler<COrbNode> node;
  COrbStringNode::New(node);
  // Desperation is a static setting shared with other tests, so it is put back at the end.
  const OrbDesperation was = COrbRecyclable::GetDesperation();
  // Once node is cleared, ref is the reference that holds the node. The successful purge empties
  // ref, after which raw must not be used.
  COrbSwizzler ref(node.getObject());
  node.clear();
  auto* raw = static_cast<COrbNode*>(ref.getObject());
  COrbRecyclable::SetDesperation(kOrbDesperationCalm);
  EXPECT_FALSE(raw->purge(ref, nullptr));
  COrbRecyclable::SetDesperation(kOrbDesperationEager);
  raw->setBusy(true);
  EXPECT_FALSE(raw->purge(ref, nullptr));
  raw->setBusy(false);
  EXPECT_TRUE(raw->purge(ref, nullptr));
  EXPECT_FALSE(ref.isSet());
  COrbRecyclable::SetDesperation(was);
}
