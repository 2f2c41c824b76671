/*
 * Drives a hashed index through the same calls for inserting, erasing and looking up, then proves
 * the tree's shape by walking it. Each operation turns a value and ID into an entry, has the key
 * manager make a key of it, searches from the root and acts on the node and index found. The
 * checker descends from the root through hashed nodes and slot B-trees, gathering entries in one
 * shared list whose length doubles as the expected position of the next entry. It then compares
 * that list with the leaf chain. The checker looks at the loaded root only, so a tree reopened
 * from a file must be loaded first.
 */
#pragma once
// Hashed index trees of typed leaves, held in memory or in a database file, and the
// checker of their invariants.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "objectdb/index/OrbHnode.h"
#include "tests/objectdb/OrbIndexFixtures.h"

namespace orbtest {

// A tree of typed leaves whose full root leaf grows a hashed node, addressed by raw
// values of the policy's type.
template <class P>
class HashedTree {
 public:
  using Entry = TOrbTypeEntry<P>;
  using Value = typename P::Value;

  explicit HashedTree(int32_t leafClassID = TOrbNode<P>::kClassID)
      : fArgs(MemoryTree<P>::OrderOn(kIndexTag), kOrbPersistClassID) {
    // The verb points into this object, so a tree must stay where it was built.
    verb.head = &head;
    // The hashed bit is what lets a full root leaf grow into a hashed node; without it the same
    // inserts build a plain B-tree.
    verb.indexClassID = leafClassID | kOrbHashedIndexBit;
  }
  // For a stored tree, call this before the first load or insert: both pass the owner and database
  // on through the verb.
  void attach(COrbDatabase* database, COrbParent* owner) {
    verb.database = database;
    verb.owner.assign(owner);
  }
  // Null for an empty tree, but also for a stored one that has not been read since it was opened.
  COrbCollection* root() const { return head.getLoadedRoot(); }
  // The root, read from the head's mark when needed; with create, an empty tree
  // gets a leaf root.
  COrbCollection* load(bool create = false) {
    TOrbSwizzler<COrbCollection> top;
    head.getRoot(top, verb.indexClassID, verb.owner.getObject(), create, 0, nullptr);
    return top.getObject();
  }
  // Uses the policy's own key manager even when the leaf class brings another, so it makes a key
  // also for an entry that such a leaf would give none.
  static void KeyOf(TOrbSwizzler<COrbKey>& key, const Entry& entry) {
    TOrbKeyManager<P>::KeyManager(&key, kOrbEntryKeyRequest, &entry, nullptr, nullptr);
  }
  void insert(const Value& value, int32_t id) {
    Entry entry;
    entry.ID = id;
    entry.value = value;
    TOrbSwizzler<COrbKey> key;
    KeyOf(key, entry);
    // Held for the whole call, because the insertion may put a new root in this one's place.
    TOrbSwizzler<COrbCollection> top(load(true));
    TOrbSwizzler<COrbCollection> node;
    int32_t index = 0;
    top->findEntry(node, key, index, nullptr, nullptr, nullptr);
    // The search may name no node, and then the root takes the entry. When it ends at an empty
    // slot it names the hashed node itself, with the slot number as index: a hash of 175 gives
    // slot 20, as 175 % 31 = 20.
    if (!node) node = top;
    node->insertEntry(verb, index, &entry, nullptr);
  }
  bool erase(const Value& value, int32_t id) {
    Entry entry;
    entry.ID = id;
    entry.value = value;
    TOrbSwizzler<COrbKey> key;
    KeyOf(key, entry);
    TOrbSwizzler<COrbCollection> top(load());
    if (!top) return false;
    TOrbSwizzler<COrbCollection> node;
    int32_t index = 0;
    top->getExactEntry(node, key, index, nullptr);
    // No node means no entry matches both value and ID; nothing is changed.
    if (!node) return false;
    node->deleteEntry(verb, index);
    return true;
  }
  bool contains(const Value& value, int32_t id) {
    Entry entry;
    entry.ID = id;
    entry.value = value;
    TOrbSwizzler<COrbKey> key;
    KeyOf(key, entry);
    COrbCollection* top = load();
    if (top == nullptr) return false;
    TOrbSwizzler<COrbCollection> node;
    int32_t index = 0;
    top->getExactEntry(node, key, index, nullptr);
    return node && node->isLeaf();
  }

  EOrbHead head;
  COrbDoDBVerb verb;

 private:
  COrbIndexArgsScope fArgs;
};

// The slot an entry must sit in below each hashed node on its path.
struct HashedStep {
  COrbHnode* node;
  int32_t slot;
};

// Hashes the whole entry key, the same way a search does, so the checker and the tree agree on the
// slot.
template <class P>
uint32_t EntryHash(const TOrbTypeEntry<P>& entry) {
  TOrbSwizzler<COrbKey> key;
  HashedTree<P>::KeyOf(key, entry);
  return COrbHnode::HashOf(key);
}

// Leaves and inodes of one slot: the B-tree rules, entries in order within the slot,
// and every entry in the slot its hash names on the whole path.
template <class P>
::testing::AssertionResult CheckSlotTree(COrbCollection* node, const std::vector<HashedStep>& path, int32_t depth,
                                         int32_t& leafDepth, std::vector<TOrbTypeEntry<P>>& entries) {
  const int32_t count = node->getCount();
  if (count < 1 || count > node->getMaxCount()) return ::testing::AssertionFailure() << "count " << count;
  if (node->isBusy()) return ::testing::AssertionFailure() << "node left busy";
  if (node->isLeaf()) {
    // The first leaf reached sets the depth that all other leaves of this slot must share; -1
    // means none has been seen.
    if (leafDepth < 0) leafDepth = depth;
    if (leafDepth != depth) return ::testing::AssertionFailure() << "slot leaves at two depths";
    auto* leaf = static_cast<TOrbNode<P>*>(node);
    for (int32_t i = 0; i < count; ++i) {
      const TOrbTypeEntry<P>& entry = leaf->entryAt(i);
      // Each hashed node above must agree, not just the nearest. Hash 34 = 3 + 31 * 1 belongs in
      // slot 3 of the top node and in slot 1 of the level 2 node below it.
      for (const HashedStep& step : path)
        if (step.node->getHashOffset(EntryHash(entry)) != step.slot)
          return ::testing::AssertionFailure() << "entry " << entry.ID << " in a slot its hash does not name";
      // Positions count from the start of the whole tree, so the list must hold the entries of all
      // earlier slots and must not yet hold this one.
      if (node->getEntryPosition(i, true) != int32_t(entries.size()))
        return ::testing::AssertionFailure() << "position of entry " << entry.ID;
      entries.push_back(entry);
    }
    return ::testing::AssertionSuccess();
  }
  // Below a slot's inode only inodes and leaves may follow, never another hashed node.
  if (node->getClassID() != kOrbInodeClassID) return ::testing::AssertionFailure() << "unexpected node in a slot";
  auto* inner = static_cast<COrbInode*>(node);
  int32_t sum = 0;
  for (int32_t i = 0; i < count; ++i) {
    COrbCollection* child = inner->child(i);
    if (child->getParent() != node || child->getID() != i || child->isRoot())
      return ::testing::AssertionFailure() << "inode child owner, identity or root bit";
    auto result = CheckSlotTree<P>(child, path, depth + 1, leafDepth, entries);
    if (!result) return result;
    sum += child->getFruitCount();
  }
  if (sum != node->getFruitCount()) return ::testing::AssertionFailure() << "inode fruit count";
  return ::testing::AssertionSuccess();
}

// Checks one hashed node and everything below it. The path holds the steps above this node and is
// back to that length on every return, failures included.
template <class P>
::testing::AssertionResult CheckHnode(COrbHnode* node, int32_t leafClassID, std::vector<HashedStep>& path,
                                      std::vector<TOrbTypeEntry<P>>& entries) {
  if (node->isBusy()) return ::testing::AssertionFailure() << "hashed node left busy";
  if ((node->getFlags() & kOrbHashedFlag) == 0) return ::testing::AssertionFailure() << "hashed flag";
  // The level picks the hash digit, so it must match the nesting: the top node, with an empty
  // path, is level 1.
  if (node->getLevel() != int32_t(path.size()) + 1) return ::testing::AssertionFailure() << "level";
  int32_t sum = 0;
  for (int32_t s = 0; s < kOrbHnodeSlots; ++s) {
    const int32_t classID = node->getSlotClassID(s);
    // Class ID 0 marks an unused slot, which has no child to ask for.
    if (classID == 0) {
      if (node->getSlotMark(s) != 0) return ::testing::AssertionFailure() << "mark in an empty slot";
      continue;
    }
    COrbCollection* child = node->child(s);
    if (child->getParent() != node || child->getID() != s || child->isRoot())
      return ::testing::AssertionFailure() << "slot " << s << " owner, identity or root bit";
    if (child->getMark() != node->getSlotMark(s)) return ::testing::AssertionFailure() << "slot " << s << " mark";
    path.push_back({node, s});
    // Remembers where this slot's entries start in the shared list.
    const size_t before = entries.size();
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    if (classID == kOrbHnodeClassID) {
      result = child->getClassID() == kOrbHnodeClassID
                   ? CheckHnode<P>(static_cast<COrbHnode*>(child), leafClassID, path, entries)
                   : ::testing::AssertionFailure() << "slot names a hashed node";
    } else if (classID == kOrbInodeClassID || classID == (leafClassID | kOrbHashedIndexBit)) {
      // Starts afresh for each slot, since slot B-trees may differ in height.
      int32_t leafDepth = -1;
      result = CheckSlotTree<P>(child, path, 0, leafDepth, entries);
      // Equal truth values mean a mismatch: an inode class on a leaf gives true == true, a leaf
      // class on an inode false == false.
      if (result && (classID == kOrbInodeClassID) == child->isLeaf())
        result = ::testing::AssertionFailure() << "slot class against node kind";
      // Starts at the slot's second entry, as order holds within a slot but not from one slot to
      // the next. The comparison is strict, so a repeated pair of value and ID fails too.
      for (size_t i = before + 1; result && i < entries.size(); ++i) {
        const auto& a = entries[i - 1];
        const auto& b = entries[i];
        if (!(P::Less(a.value, b.value) || (P::Equal(a.value, b.value) && a.ID < b.ID)))
          result = ::testing::AssertionFailure() << "slot " << s << " out of order";
      }
    } else {
      result = ::testing::AssertionFailure() << "slot class " << classID;
    }
    path.pop_back();
    if (!result) return result;
    sum += child->getFruitCount();
  }
  if (sum != node->getFruitCount())
    return ::testing::AssertionFailure() << "fruit count " << node->getFruitCount() << " != " << sum;
  return ::testing::AssertionSuccess();
}

// The whole tree; entries in walk order. The leaf chain, forwards and backwards,
// visits the same entries.
template <class P>
::testing::AssertionResult CheckHashedTree(HashedTree<P>& tree, std::vector<TOrbTypeEntry<P>>* out = nullptr,
                                           int32_t leafClassID = TOrbNode<P>::kClassID) {
  std::vector<TOrbTypeEntry<P>> entries;
  // With no loaded root the check passes with an empty list.
  COrbCollection* root = tree.root();
  if (root != nullptr) {
    if (!root->isRoot() || root->getID() != tree.verb.indexClassID)
      return ::testing::AssertionFailure() << "root bit or identity";
    if (root->getClassID() == kOrbHnodeClassID) {
      std::vector<HashedStep> path;
      auto result = CheckHnode<P>(static_cast<COrbHnode*>(root), leafClassID, path, entries);
      if (!result) return result;
    } else {
      // An inode root is refused here, although a B-tree built without the hashed bit may have
      // one.
      if (!root->isLeaf()) return ::testing::AssertionFailure() << "root is neither leaf nor hashed";
      auto* leaf = static_cast<TOrbNode<P>*>(root);
      for (int32_t i = 0; i < leaf->getCount(); ++i) entries.push_back(leaf->entryAt(i));
    }
    std::vector<int32_t> forward;
    TOrbSwizzler<COrbCollection> leaf;
    root->getFirstLeaf(leaf);
    while (leaf) {
      auto* typed = static_cast<TOrbNode<P>*>(leaf.getObject());
      for (int32_t i = 0; i < typed->getCount(); ++i) forward.push_back(typed->entryAt(i).ID);
      // A separate reference keeps the current leaf alive while it is asked for its neighbour.
      TOrbSwizzler<COrbCollection> next;
      leaf->getNext(next);
      leaf = next;
    }
    std::vector<int32_t> backward;
    root->getLastLeaf(leaf);
    while (leaf) {
      auto* typed = static_cast<TOrbNode<P>*>(leaf.getObject());
      // Each ID goes to the front, so the backward walk yields a list in forward order that can be
      // compared directly.
      for (int32_t i = typed->getCount() - 1; i >= 0; --i) backward.insert(backward.begin(), typed->entryAt(i).ID);
      TOrbSwizzler<COrbCollection> previous;
      leaf->getPrevious(previous);
      leaf = previous;
    }
    if (forward.size() != entries.size() || backward != forward)
      return ::testing::AssertionFailure() << "leaf chain visits " << forward.size() << " / " << backward.size()
                                           << " entries of " << entries.size();
    // The sizes are known to be equal by now, so one index serves both lists.
    for (size_t i = 0; i < entries.size(); ++i)
      if (forward[i] != entries[i].ID) return ::testing::AssertionFailure() << "leaf chain order";
  }
  // Written only on success; after a failure the caller's list is as it was.
  if (out != nullptr) *out = entries;
  return ::testing::AssertionSuccess();
}

}  // namespace orbtest
