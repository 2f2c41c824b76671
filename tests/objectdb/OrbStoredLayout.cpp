/*
 * Reads a database file from its raw bytes, checks its structure, and separately works out the
 * bytes a file has once its journal is undone. A Reader goes from the header to the free list, the
 * class directory, the subclass lists, the extents and the indices, noting each record's place on
 * the way; the last step compares those places with each other. Later steps lean on what earlier
 * ones gathered, so their order matters. Most problems are added to a list of faults and the walk
 * goes on, so one read can report many. The rollback shares only the small helpers and has its own
 * fault list.
 */
#include "tests/objectdb/OrbStoredLayout.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

#include "objectdb/file/OrbByteOrder.h"

namespace orbtest {
namespace {

// The stored forms, written out here rather than taken from the engine's classes.
constexpr uint32_t kHeaderLength = 256;
constexpr uint32_t kVersion600 = 0x600;
constexpr uint16_t kLeafFlag = 0x8000;
constexpr uint16_t kRootFlag = 0x4000;
// These bits are masked off an index ID before it is compared or used as a key, so 0x815A8097 and
// 0x815A0097 both count as the ID index.
constexpr uint32_t kIndexFlagBits = 0xFC20;
constexpr int32_t kIDIndexClass = int32_t(0x815A0097);
constexpr int32_t kLongIndexClass = int32_t(0x815A0080);
constexpr int32_t kMaxTreeEntries = 32;
constexpr int32_t kMaxClassEntries = 16;
constexpr int32_t kMaxSubclasses = 8;
constexpr int32_t kMaxSlots = 8;
constexpr int32_t kMaxOrderTags = 4;
// flags word, version, entry count
constexpr uint32_t kNodeHead = 2 + 4 + 2;
// then, in an internal node, the fruit count and 32 child marks
constexpr uint32_t kInternalLength = kNodeHead + 4 + 4 * kMaxTreeEntries;
// a class entry: ID, object count, temporary, two location IDs, the subclass head and
// count, the locks head, the slot count, then 8 slots (mark, index ID, owner, and an
// order: its count and room for four tags)
constexpr uint32_t kSlotLength = 4 + 4 + 4 + 4 + 4 * kMaxOrderTags;
// The fixed part is 31 bytes and a slot's room 32, so an entry has room for 31 + 8 * 32 = 287
// bytes. The stored entries are packed, though: a slot takes 12 bytes, 2 for the tag count and 4
// per tag present, so entries usually end well before their room does.
constexpr uint32_t kClassEntryLength = 4 + 4 + 1 + 4 + 4 + 4 + 4 + 4 + 2 + kMaxSlots * kSlotLength;

// Owners of index slots are stored under the IDs older files gave the engine's own
// persistent classes.
int32_t OwnerAsStored(int32_t classID) {
  // Pairs of stored owner and class ID. A slot owned by class 0x80000000 holds 1, for example; an
  // ID that is not in the table is stored as it is.
  constexpr std::pair<int32_t, uint32_t> kOlder[] = {
      {1, 0x80000000u}, {-9, 0x88000009u}, {-40, 0xC6000028u}, {-38, 0xC6000026u}, {-39, 0xC6000027u}};
  for (const auto& [stored, id] : kOlder)
    if (int32_t(id) == classID) return stored;
  return classID;
}

// Rounds a length in bytes up to a multiple of 8, still in bytes: 140 gives 144, 264 stays 264.
uint32_t Granules(uint32_t length) { return (length + 7) / 8 * 8; }

// A file that cannot be opened comes back empty, just like an empty one. Callers rely on it: a
// missing journal then means nothing to undo, and a missing database is reported as shorter than
// its header.
std::vector<char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Hex(uint32_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

// A leaf kind: its most entries and the room its record keeps for them.
struct LeafKind {
  const char* name;
  int32_t maxCount;
  uint32_t recordLength;
};

// ID and mark; ID and number; mark and length.
constexpr LeafKind kIDLeaf{"ID index leaf", kMaxTreeEntries, kNodeHead + 8 * kMaxTreeEntries};
constexpr LeafKind kLongLeaf{"number index leaf", kMaxTreeEntries, kNodeHead + 8 * kMaxTreeEntries};
constexpr LeafKind kFreeLeaf{"free-list leaf", kMaxTreeEntries, kNodeHead + 8 * kMaxTreeEntries};
// Room for 32 class IDs, though a node holds 8.
constexpr LeafKind kSubclassLeaf{"subclass-list leaf", kMaxSubclasses, kNodeHead + 4 * kMaxTreeEntries};
constexpr LeafKind kClassLeaf{"class-directory leaf", kMaxClassEntries,
                              kNodeHead + kClassEntryLength * kMaxClassEntries};

// A stretch of the file taken by one record or one free entry. The length is a byte count already
// rounded to whole granules, so mark + length is the first byte after it.
struct Extent {
  uint32_t mark;
  uint32_t length;  // in granules
  std::string what;
};

struct Order {
  int16_t count = 0;
  uint32_t tags[kMaxOrderTags] = {};
};

struct Slot {
  uint32_t mark = 0;
  int32_t indexID = 0;
  int32_t owner = 0;
  Order order;
};

struct ClassEntry {
  int32_t id = 0;
  uint32_t objectCount = 0;
  uint32_t subclassMark = 0;
  uint32_t subclassCount = 0;
  uint32_t locksMark = 0;
  std::vector<Slot> slots;
};

// Holds the state of one read. The layout is moved out at the end and the sets are not cleared, so
// a Reader serves for a single file. It keeps only a reference to the forms, which must outlive
// it.
class Reader {
 public:
  explicit Reader(const std::vector<StoredClassForm>& forms) : fForms(forms) {}

  // The journal comes first so that its fault is reported even when the header cannot be read. The
  // extent check comes last because it needs the places collected by all the walks before it.
  StoredLayout read(const std::string& path) {
    readJournal(path + ".jnl");
    fBytes = ReadAll(path);
    fLayout.length = uint32_t(fBytes.size());
    if (!readHeader()) return std::move(fLayout);
    readFreeList();
    readClasses();
    checkExtents();
    return std::move(fLayout);
  }

 private:
  // Keeps the first 200 faults and drops the rest, so a badly damaged file cannot fill memory with
  // messages. The first ones are usually nearest the cause.
  void fault(const std::string& text) {
    if (fLayout.faults.size() < 200) fLayout.faults.push_back(text);
  }

  // Subtracts instead of adding, since at + length could wrap in 32 bits: 0xFFFFFFF8 + 16 would
  // come out as 8 and seem to fit.
  bool inFile(uint32_t at, uint32_t length) const {
    return at <= fBytes.size() && length <= fBytes.size() - at;
  }
  const unsigned char* at(uint32_t mark) const { return reinterpret_cast<const unsigned char*>(fBytes.data()) + mark; }
  // These reads check no bounds. The caller must first have established that the bytes are in the
  // file, through placeOK, the header's length check or a leaf's record length.
  uint16_t u16(uint32_t mark) const { return OrbGetBE16(at(mark)); }
  uint32_t u32(uint32_t mark) const { return OrbGetBE32(at(mark)); }
  int32_t i32(uint32_t mark) const { return int32_t(u32(mark)); }

  // A record's place: past the header, on a granule, wholly inside the file.
  bool placeOK(uint32_t mark, uint32_t length, const std::string& what) {
    if (mark < kHeaderLength || mark % 8 != 0 || !inFile(mark, Granules(length))) {
      fault(what + " at " + Hex(mark) + " (length " + std::to_string(length) + ") lies outside the file's records");
      return false;
    }
    return true;
  }

  // A closed database leaves its journal missing, empty or with a first word of 0. Anything else
  // would mean that a commit was still open to being undone.
  void readJournal(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    unsigned char word[4] = {};
    if (!in.read(reinterpret_cast<char*>(word), 4)) return;  // an empty journal names nothing
    if (OrbGetBE32(word) != 0) fault("the journal beside the closed file names a block");
  }

  bool readHeader() {
    if (fBytes.size() < kHeaderLength) {
      fault("the file is shorter than its header");
      return false;
    }
    if (fBytes.size() % 8 != 0) fault("the file's length " + std::to_string(fBytes.size()) + " is not whole granules");
    fFreeRoot = u32(4);
    fClassRoot = u32(8);
    fClassCount = u32(12);
    fNextID = i32(16);
    const uint32_t version = u32(20);
    // The offsets used from here on hold for this version only, so another version ends the read.
    // The other header faults are noted and the walk still goes on.
    if (version != kVersion600) {
      fault("header version " + Hex(version));
      return false;
    }
    if (u16(24) != 4) fault("header mark size " + std::to_string(u16(24)));
    // 26: the database's ID; 30: the format record, inside the header.
    const uint32_t format = 30;
    if (u16(format) != kHeaderLength) fault("format record: header length " + std::to_string(u16(format)));
    const auto isBoolean = [](unsigned char b) { return b == 0x00 || b == 0xFF; };
    if (*at(format + 2) != 0xFF) fault("format record: versions not kept");
    if (u16(format + 3) != kMaxSlots || u16(format + 5) != 4 || u16(format + 7) != 4 ||
        u16(format + 9) != kMaxClassEntries)
      fault("format record: sizes other than the written ones");
    if (!isBoolean(*at(format + 11)) || !isBoolean(*at(format + 12)) || !isBoolean(*at(format + 13)))
      fault("format record: a flag that is no Boolean");
    // The next ID is one past the highest handed out, so 1 stands for a database that has given
    // out none. readExtent uses it as the upper bound for object IDs.
    if (fNextID < 1) fault("header next ID " + std::to_string(fNextID));
    if (fClassRoot == 0 && fClassCount != 0) fault("classes counted without a class directory");
    return true;
  }

  // Walks a tree from its root; visit gets each leaf's entries (the bytes past its
  // count) in key order. Answers the number of leaf entries.
  int32_t walkTree(uint32_t root, const LeafKind& leaf, const std::string& what,
                   const std::function<void(uint32_t entries, int32_t count, uint32_t leafMark)>& visit) {
    // Leaves may lie at different depths: an internal node left with one child
    // gives it its own place in its parent.
    std::function<int32_t(uint32_t, bool)> node = [&](uint32_t mark, bool isRoot) -> int32_t {
      const std::string here = what + " node " + Hex(mark);
      // Only the node head is checked at first, because the record's full length depends on the
      // leaf flag inside it. The full length is checked below before anything past the head is
      // read.
      if (!placeOK(mark, kNodeHead, here)) return 0;
      // The set is shared by all trees of the file, so this finds a node used by two trees as well
      // as one used twice in the same tree. It also ends the recursion when damaged child marks
      // form a loop.
      if (!fNodes.insert(mark).second) {
        fault(here + " is reached twice");
        return 0;
      }
      ++fLayout.nodes;
      const uint16_t flags = u16(mark);
      if (((flags & kRootFlag) != 0) != isRoot)
        fault(here + (isRoot ? ": the root lacks the root flag" : ": a node below the root has the root flag"));
      if (u32(mark + 2) == 0) fault(here + ": version 0");
      // Read as signed, so a damaged count such as 0xFFFF becomes -1 and fails the range checks
      // instead of passing as a large number.
      const int32_t count = int16_t(u16(mark + 6));
      if ((flags & kLeafFlag) != 0) {
        if (!placeOK(mark, leaf.recordLength, here)) return 0;
        // Noted before the count is judged: a leaf with a bad count still occupies its space and
        // should not appear as lost bytes too.
        fExtents.push_back({mark, Granules(leaf.recordLength), std::string(leaf.name) + " of " + what});
        // Even a root leaf must hold an entry. An empty tree is a root mark of 0, for which
        // walkTree answers 0 without a fault.
        if (count < 1 || count > leaf.maxCount) {
          fault(here + ": a leaf of " + std::to_string(count) + " entries");
          return 0;
        }
        visit(mark + kNodeHead, count, mark);
        return count;
      }
      if (!placeOK(mark, kInternalLength, here)) return 0;
      fExtents.push_back({mark, Granules(kInternalLength), "internal node of " + what});
      // One child is a form the tree takes: a full node that grows at its end
      // splits off a sibling holding the new child alone.
      if (count < 1 || count > kMaxTreeEntries) {
        fault(here + ": an internal node of " + std::to_string(count) + " children");
        return 0;
      }
      const int32_t fruit = i32(mark + kNodeHead);
      int32_t sum = 0;
      // Children are visited in slot order, which is what lets the visitors check key order across
      // leaves. A child that could not be read adds 0, so its parent usually reports a wrong fruit
      // count as well.
      for (int32_t i = 0; i < count; ++i) sum += node(u32(mark + kNodeHead + 4 + 4 * uint32_t(i)), false);
      if (sum != fruit)
        fault(here + ": fruit count " + std::to_string(fruit) + ", its leaves hold " + std::to_string(sum));
      return sum;
    };
    return root == 0 ? 0 : node(root, true);
  }

  void readFreeList() {
    // Kept outside the visitor so that the first entry of a leaf is compared with the last entry
    // of the leaf before it.
    uint32_t end = 0;  // of the entry before
    walkTree(fFreeRoot, kFreeLeaf, "the free-space list", [&](uint32_t entries, int32_t count, uint32_t leafMark) {
      for (int32_t i = 0; i < count; ++i) {
        const uint32_t mark = u32(entries + 8 * uint32_t(i));
        const uint32_t length = u32(entries + 8 * uint32_t(i) + 4);
        const std::string what = "free extent " + Hex(mark) + "+" + std::to_string(length) + " in " + Hex(leafMark);
        if (length == 0 || length % 8 != 0) fault(what + ": not whole granules");
        if (!placeOK(mark, length, what)) continue;
        // Free space must stop short of the end of the file. In a file of 4096 bytes, 96 free
        // bytes at 3992 end at 4088 and pass, while 96 at 4000 reach the end and are a fault.
        if (uint64_t(mark) + length >= fBytes.size()) fault(what + ": reaches the end of the file");
        if (mark < end) fault(what + ": out of order with, or overlapping, the one before");
        end = mark + length;
        fFree.push_back({mark, length, what});
        fLayout.freeBytes += length;
      }
    });
  }

  // Checks the room before each read and moves p past the count and the tags present, not past the
  // room for four. On false, p may be left part way through the order.
  bool readOrder(uint32_t& p, uint32_t end, Order& order) {
    if (p + 2 > end) return false;
    order.count = int16_t(u16(p));
    p += 2;
    if (order.count < 0 || order.count > kMaxOrderTags || p + 4 * uint32_t(order.count) > end) return false;
    for (int16_t t = 0; t < order.count; ++t, p += 4) order.tags[t] = u32(p);
    return true;
  }

  // One class entry from p, which it moves past the entry; false when it overruns.
  bool readClassEntry(uint32_t& p, uint32_t end, ClassEntry& entry) {
    const uint32_t start = p;
    // The fixed part: ID at 0, object count at 4, Temporary at 8, the two location IDs at 9 and
    // 13, the subclass head and count at 17 and 21, the locks head at 25, the slot count at 29.
    if (p + 31 > end) return false;
    entry.id = i32(p);
    entry.objectCount = u32(p + 4);
    const unsigned char temporary = *at(p + 8);
    if (temporary != 0x00 && temporary != 0xFF) fault("class " + Hex(uint32_t(entry.id)) + ": Temporary is no Boolean");
    entry.subclassMark = u32(p + 17);
    entry.subclassCount = u32(p + 21);
    entry.locksMark = u32(p + 25);
    const uint16_t slots = u16(p + 29);
    p += 31;
    if (slots > kMaxSlots) return false;
    for (uint16_t s = 0; s < slots; ++s) {
      Slot slot;
      if (p + 12 > end) return false;
      slot.mark = u32(p);
      slot.indexID = i32(p + 4);
      slot.owner = i32(p + 8);
      p += 12;
      if (!readOrder(p, end, slot.order)) return false;
      entry.slots.push_back(slot);
    }
    return p - start <= kClassEntryLength;
  }

  void readClasses() {
    std::vector<ClassEntry> classes;
    walkTree(fClassRoot, kClassLeaf, "the class directory", [&](uint32_t entries, int32_t count, uint32_t leafMark) {
      uint32_t p = entries;
      const uint32_t end = leafMark + kClassLeaf.recordLength;
      for (int32_t i = 0; i < count; ++i) {
        ClassEntry entry;
        if (!readClassEntry(p, end, entry)) {
          fault("class-directory node " + Hex(leafMark) + ": entry " + std::to_string(i) + " overruns its room");
          // Entries are packed without gaps, so once one cannot be read the start of the next is
          // unknown and the rest of the leaf is given up.
          return;
        }
        // IDs compare as signed numbers, so classes with the top bit set, such as 0x80000000, come
        // before the positive ones. An equal ID is a fault too.
        if (!classes.empty() && classes.back().id >= entry.id)
          fault("class directory: class " + Hex(uint32_t(entry.id)) + " out of order");
        classes.push_back(entry);
      }
    });
    if (classes.size() != fClassCount)
      fault("header counts " + std::to_string(fClassCount) + " classes, the directory holds " +
            std::to_string(classes.size()));
    // All IDs are gathered before any list is checked, because a class may name a subclass that
    // comes after it in the directory.
    std::set<int32_t> known;
    for (const ClassEntry& c : classes) known.insert(c.id);
    for (const ClassEntry& c : classes) readSubclasses(c, known);
    // Fills the layout's objects for all classes before the indices are read; an index shared by
    // several classes is checked against the objects of each of them.
    for (const ClassEntry& c : classes) readExtent(c);
    readIndices(classes);
  }

  void readSubclasses(const ClassEntry& c, const std::set<int32_t>& known) {
    const std::string what = "the subclass list of " + Hex(uint32_t(c.id));
    std::set<int32_t> seen;
    const int32_t n = walkTree(c.subclassMark, kSubclassLeaf, what, [&](uint32_t entries, int32_t count, uint32_t) {
      for (int32_t i = 0; i < count; ++i) {
        const int32_t sub = i32(entries + 4 * uint32_t(i));
        if (known.count(sub) == 0) fault(what + ": names " + Hex(uint32_t(sub)) + ", no class of the directory");
        if (!seen.insert(sub).second) fault(what + ": names " + Hex(uint32_t(sub)) + " twice");
      }
    });
    if (uint32_t(n) != c.subclassCount)
      fault(what + ": counted " + std::to_string(c.subclassCount) + ", holds " + std::to_string(n));
    if (c.locksMark != 0) fault("class " + Hex(uint32_t(c.id)) + ": a locks tree");
  }

  const StoredClassForm* formOf(int32_t classID) const {
    for (const StoredClassForm& form : fForms)
      if (form.classID == classID) return &form;
    return nullptr;
  }

  // The class's extent (slot 0): its objects by ID, each with its record.
  void readExtent(const ClassEntry& c) {
    const std::string what = "the extent of " + Hex(uint32_t(c.id));
    if (c.slots.empty() || (uint32_t(c.slots[0].indexID) & ~kIndexFlagBits) != uint32_t(kIDIndexClass) ||
        c.slots[0].owner != OwnerAsStored(c.id)) {
      // A class without slots is fine as long as it counts no objects. Once it has a slot or an
      // object, slot 0 must be its own ID index.
      if (c.objectCount != 0 || !c.slots.empty()) fault(what + ": slot 0 is no ID index of the class");
      return;
    }
    const StoredClassForm* form = formOf(c.id);
    int32_t last = 0;
    const int32_t n = walkTree(c.slots[0].mark, kIDLeaf, what, [&](uint32_t entries, int32_t count, uint32_t leafMark) {
      for (int32_t i = 0; i < count; ++i) {
        const int32_t id = i32(entries + 8 * uint32_t(i));
        const uint32_t mark = u32(entries + 8 * uint32_t(i) + 4);
        const std::string object = "object " + std::to_string(id) + " (in " + Hex(leafMark) + ")";
        if (id <= last) fault(what + ": " + object + " out of order");
        // Keeps the highest ID seen, so after 5, 3 the next entry 4 is reported as well. Starting
        // from 0 makes 1 the lowest ID that passes.
        last = std::max(last, id);
        if (id < 1 || id >= fNextID) fault(what + ": " + object + " outside the IDs handed out");
        if (form == nullptr) {
          fault(what + ": no form known for its records");
          continue;
        }
        // A record is a flags word, a version and one 4-byte number per tag of the form, in the
        // form's order. Two tags give 2 + 4 + 8 = 14 bytes, which take 16 in the file.
        const uint32_t length = 2 + 4 + 4 * uint32_t(form->tags.size());
        if (!placeOK(mark, length, object + " record")) continue;
        fExtents.push_back({mark, Granules(length), object + " record"});
        if (u32(mark + 2) == 0) fault(object + ": version 0");
        StoredObject stored;
        stored.classID = c.id;
        for (size_t t = 0; t < form->tags.size(); ++t) stored.values.push_back(i32(mark + 6 + 4 * uint32_t(t)));
        // Object IDs are unique across the whole database, not just within a class. When two
        // extents hold the same ID, the object read first stays in the layout.
        if (!fLayout.objects.emplace(id, stored).second) fault(object + ": its ID is also in another extent");
      }
    });
    if (uint32_t(n) != c.objectCount)
      fault(what + ": " + std::to_string(c.objectCount) + " objects counted, " + std::to_string(n) + " held");
  }

  // Every other index tree, once, against the objects of every class whose slots
  // name it (by owner, index ID and order).
  void readIndices(const std::vector<ClassEntry>& classes) {
    using Key = std::tuple<int32_t, int32_t, std::vector<uint32_t>>;
    struct Tree {
      uint32_t mark = 0;
      std::set<int32_t> classes;
      std::vector<std::pair<int32_t, uint32_t>> sharers;  // other classes' marks of it
    };
    // Slots that name the same owner, index ID and order are gathered into one tree. Walking it
    // once per class instead would report its nodes as reached twice.
    std::map<Key, Tree> trees;
    for (const ClassEntry& c : classes) {
      // Slot 0 is the class's extent, which readExtent has already walked.
      for (size_t s = 1; s < c.slots.size(); ++s) {
        const Slot& slot = c.slots[s];
        const std::string what = "class " + Hex(uint32_t(c.id)) + " slot " + std::to_string(s);
        const Key key{slot.owner, int32_t(uint32_t(slot.indexID) & ~kIndexFlagBits),
                      std::vector<uint32_t>(slot.order.tags, slot.order.tags + slot.order.count)};
        Tree& tree = trees[key];
        tree.classes.insert(c.id);
        // Only the owner's slot gives the tree its root. A sharer's mark is set aside and compared
        // once all classes are in, since the owner may come later in the directory; a sharer's
        // mark of 0 is accepted.
        if (slot.owner == OwnerAsStored(c.id)) {
          if (tree.mark != 0 && slot.mark != tree.mark) fault(what + ": its own index twice");
          tree.mark = slot.mark;
        } else if (slot.mark != 0) {
          tree.sharers.emplace_back(c.id, slot.mark);
        }
      }
    }
    for (const auto& [key, tree] : trees) {
      const auto& [owner, indexID, tags] = key;
      const std::string what = "the index " + Hex(uint32_t(indexID)) + " of " + Hex(uint32_t(owner));
      if (std::none_of(tree.classes.begin(), tree.classes.end(),
                       [owner = owner](int32_t id) { return OwnerAsStored(id) == owner; }))
        fault(what + ": its owner does not name it");
      // A class that shares the tree names its root, if any.
      for (const auto& [classID, mark] : tree.sharers)
        if (mark != tree.mark) fault(what + ": class " + Hex(uint32_t(classID)) + " names another root");
      if (indexID != kLongIndexClass || tags.empty()) {
        fault(what + ": an index kind this reader does not know");
        // The tree is not walked, so its nodes are missing from the live extents and can show up
        // as lost bytes.
        continue;
      }
      readNumberIndex(tree.mark, tree.classes, tags[0], what);
    }
  }

  void readNumberIndex(uint32_t root, const std::set<int32_t>& users, uint32_t tag, const std::string& what) {
    std::set<int32_t> seen;
    bool first = true;
    int32_t lastValue = 0;
    walkTree(root, kLongLeaf, what, [&](uint32_t entries, int32_t count, uint32_t leafMark) {
      for (int32_t i = 0; i < count; ++i) {
        const int32_t id = i32(entries + 8 * uint32_t(i));
        const int32_t value = i32(entries + 8 * uint32_t(i) + 4);
        const std::string entry = what + ": object " + std::to_string(id) + " (in " + Hex(leafMark) + ")";
        // Only the values must not fall: 3, 3, 5 passes and 3, 5, 4 does not. The order of IDs
        // among equal values is not checked.
        if (!first && value < lastValue) fault(entry + ": out of order");
        first = false;
        lastValue = value;
        if (!seen.insert(id).second) fault(entry + ": twice");
        const auto found = fLayout.objects.find(id);
        if (found == fLayout.objects.end() || users.count(found->second.classID) == 0) {
          fault(entry + ": no object of a class that uses the index");
          continue;
        }
        // Never null here: readExtent stores an object only when it has found a form for its
        // class.
        const StoredClassForm* form = formOf(found->second.classID);
        const auto at = std::find(form->tags.begin(), form->tags.end(), tag);
        if (at == form->tags.end()) {
          fault(entry + ": its class has no such number");
          continue;
        }
        if (found->second.values[size_t(at - form->tags.begin())] != value)
          fault(entry + ": holds " + std::to_string(value) + ", its record " +
                std::to_string(found->second.values[size_t(at - form->tags.begin())]));
      }
    });
    // The walk showed that each entry has an object; this shows the reverse, that each object of a
    // class using the index has an entry.
    for (const auto& [id, object] : fLayout.objects)
      if (users.count(object.classID) != 0 && seen.count(id) == 0)
        fault(what + ": misses object " + std::to_string(id));
  }

  // No two live extents overlap, no free extent overlaps a live one; what neither
  // covers is counted as lost.
  void checkExtents() {
    for (const Extent& e : fExtents) fLayout.liveBytes += e.length;
    struct Edge {
      const Extent* extent;
      bool free;
    };
    // The edges point into fExtents and fFree, so neither vector may grow once this list is being
    // built.
    std::vector<Edge> all;
    for (const Extent& e : fExtents) all.push_back({&e, false});
    for (const Extent& e : fFree) all.push_back({&e, true});
    std::sort(all.begin(), all.end(), [](const Edge& a, const Edge& b) { return a.extent->mark < b.extent->mark; });
    // The extent reaching furthest so far, live and free.
    const Extent* liveReach = nullptr;
    const Extent* freeReach = nullptr;
    const auto end = [](const Extent* e) { return e == nullptr ? 0 : e->mark + e->length; };
    uint32_t covered = kHeaderLength;
    // Comparing with the extent that reaches furthest finds overlaps a look at the direct
    // neighbour would miss. With live extents 256+144, 264+8 and 304+16, the third is clear of the
    // second but lies inside the first. Two free extents are not compared here, as readFreeList
    // has done that.
    for (const Edge& edge : all) {
      const Extent& e = *edge.extent;
      if (end(liveReach) > e.mark)
        fault(liveReach->what + " at " + Hex(liveReach->mark) + " overlaps " + e.what + " at " + Hex(e.mark));
      if (!edge.free && end(freeReach) > e.mark) fault(freeReach->what + " overlaps " + e.what + " at " + Hex(e.mark));
      const Extent*& reach = edge.free ? freeReach : liveReach;
      if (end(&e) > end(reach)) reach = &e;
      // A gap between what is covered so far and the next extent belongs to nobody: with 400
      // covered and the next mark at 416, 16 bytes are lost.
      if (e.mark > covered) fLayout.lostBytes += e.mark - covered;
      covered = std::max(covered, e.mark + e.length);
    }
    if (fBytes.size() > covered) fLayout.lostBytes += uint32_t(fBytes.size()) - covered;
  }

  const std::vector<StoredClassForm>& fForms;
  std::vector<char> fBytes;
  StoredLayout fLayout;
  std::vector<Extent> fExtents;
  std::vector<Extent> fFree;
  std::set<uint32_t> fNodes;
  uint32_t fFreeRoot = 0;
  uint32_t fClassRoot = 0;
  uint32_t fClassCount = 0;
  int32_t fNextID = 0;
};

// CRC-32C, bit by bit, continued from seed.
uint32_t Seal(uint32_t seed, const char* bytes, size_t length) {
  // Inverting on the way in and out makes calls chain: sealing a and then b with a's result as
  // seed equals sealing a and b joined. Each journal seal therefore depends on the stretches
  // before it.
  uint32_t crc = ~seed;
  for (size_t i = 0; i < length; ++i) {
    crc ^= static_cast<unsigned char>(bytes[i]);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
  }
  return ~crc;
}

}  // namespace

// Answers the bytes in memory and writes neither file. An unusable block head or recorded length
// gives the file back unchanged; a fault found among the records is noted, and the records read up
// to then are still put back.
std::vector<char> RolledBackByJournal(const std::string& path, std::vector<std::string>& faults) {
  std::vector<char> file = ReadAll(path);
  const std::vector<char> journal = ReadAll(path + ".jnl");
  const auto word = [&journal](uint32_t at) {
    return OrbGetBE32(reinterpret_cast<const unsigned char*>(&journal[at]));
  };
  if (journal.size() < 8 || word(0) == 0) return file;
  // Word 0 names the block, always at 8; word 4 is where its sealed records end.
  const uint32_t block = word(0);
  const uint32_t end = word(4);
  // The smallest end that passes is 8 + 8 + 8 + 256 = 280: the journal's two words, the block's
  // length and salt, one record head and the saved header. This also keeps the two reads of the
  // block's words inside the journal.
  if (block != 8 || end > journal.size() || end < block + 8 + 8 + kHeaderLength) {
    faults.push_back("journal: block " + Hex(block) + " with sealed records to " + Hex(end));
    return file;
  }
  const uint32_t saved = word(block);
  // The records put back at most what they hold past the file's end.
  if (saved > file.size() + journal.size()) {
    faults.push_back("journal: a recorded length of " + std::to_string(saved) + " bytes");
    return file;
  }
  // The salt seeds the first seal. As the first stretch starts at the block itself, that seal
  // covers the recorded length and the salt too.
  uint32_t seal = word(block + 4);
  if (seal == 0) faults.push_back("journal: a block without salt");
  struct Record {
    uint32_t at, mark, length;
  };
  std::vector<Record> records;
  uint32_t from = block;  // the stretch the next seal covers
  uint32_t at = block + 8;
  while (at < end) {
    if (end - at < 8) {
      faults.push_back("journal: a record head past the sealed end");
      break;
    }
    const uint32_t mark = word(at);
    const auto length = int32_t(word(at + 4));
    // A length below 1 marks a seal rather than a record, and its first word is then the checksum.
    // The chain goes on from the computed value, so one damaged seal word is reported once and not
    // again at each later seal.
    if (length < 1) {
      const uint32_t expected = Seal(seal, &journal[from], at - from);
      if (mark != expected) faults.push_back("journal: the stretch before " + Hex(at) + " is not sealed by its seal");
      seal = expected;
      at += 8;
      from = at;
      continue;
    }
    const std::string what = "journal record " + Hex(mark) + "+" + std::to_string(length) + " at " + Hex(at);
    // Saved bytes are padded to whole granules in the journal, so the padded length must fit as
    // well. The plain length is tested too, because rounding a very large one could wrap.
    if (uint32_t(length) > end - at - 8 || Granules(uint32_t(length)) > end - at - 8) {
      faults.push_back(what + ": overruns the sealed records");
      break;
    }
    if (records.empty() && (mark != 0 || length != int32_t(kHeaderLength)))
      faults.push_back("journal: the first record is not the header");
    if (mark % 8 != 0 || length % 8 != 0) faults.push_back(what + ": not whole granules");
    if (uint64_t(mark) + uint32_t(length) > saved) faults.push_back(what + ": past the length the block recorded");
    records.push_back({at + 8, mark, uint32_t(length)});
    at += 8 + Granules(uint32_t(length));
  }
  // Records after the last seal are covered by no checksum, so the sealed end must fall exactly
  // behind a seal.
  if (from != end) faults.push_back("journal: its sealed end is no seal's");
  // Cuts off what was added since the block began, or extends a file that had been shortened; the
  // records then fill in the bytes they hold.
  file.resize(saved, 0);
  // Newest first, so where two records cover the same bytes the older contents are written last
  // and stay.
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    // Bytes at or past the recorded length were no part of the file.
    if (record->mark >= saved) continue;
    // With a recorded length of 1000, a 16-byte record at 992 puts back only its first 8 bytes.
    const uint32_t usable = std::min(record->length, saved - record->mark);
    std::copy_n(&journal[record->at], usable, &file[record->mark]);
  }
  return file;
}

StoredLayout ReadStoredLayout(const std::string& path, const std::vector<StoredClassForm>& forms) {
  return Reader(forms).read(path);
}

// Prints at most 20 faults, and the number it gives stops at the 200 that were kept. Lost bytes
// alone do not make a layout unsound; a test that cares must look at lostBytes itself.
testing::AssertionResult LayoutIsSound(const StoredLayout& layout) {
  if (layout.faults.empty()) return testing::AssertionSuccess();
  testing::AssertionResult result = testing::AssertionFailure();
  result << layout.faults.size() << " faults in the stored layout";
  for (size_t i = 0; i < layout.faults.size() && i < 20; ++i) result << "\n  " << layout.faults[i];
  return result;
}

}  // namespace orbtest
