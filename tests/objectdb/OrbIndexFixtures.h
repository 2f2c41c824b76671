#pragma once
// Trees of typed index nodes held in memory, a model to check them against, and the
// tree invariant checker.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "objectdb/index/OrbHead.h"
#include "objectdb/index/OrbInode.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbTypedNode.h"

namespace orbtest {

// Randomised runs are smaller on the ARM build, whose tests run under an emulator here.
inline bool UnderEmulator() {
#if defined(__arm__)
  return true;
#else
  return false;
#endif
}

// A value of the policy's type that sorts as k does (Boolean: as k % 2).
template <class P> typename P::Value MakeValue(int32_t k);
template <> inline uint8_t MakeValue<POrbBooleanType>(int32_t k) { return uint8_t(k & 1); }
template <> inline int16_t MakeValue<POrbShortType>(int32_t k) { return int16_t(k - 20000); }
template <> inline uint32_t MakeValue<POrbULongType>(int32_t k) { return uint32_t(k) * 7u; }
template <> inline int32_t MakeValue<POrbLongType>(int32_t k) { return k - 50000; }
template <> inline EOrbLongLong MakeValue<POrbLongLongType>(int32_t k) { return EOrbLongLong(0, uint32_t(k)); }
template <> inline float MakeValue<POrbFloatType>(int32_t k) { return float(k) * 0.5f - 100.0f; }
template <> inline double MakeValue<POrbDoubleType>(int32_t k) { return double(k) * 0.25; }
template <> inline double MakeValue<POrbLongDoubleType>(int32_t k) { return -double(k) * -1.5; }
template <> inline EOrbGuid MakeValue<POrbGuidType>(int32_t k) {
  EOrbGuid g;
  g.fBytes[0] = uint8_t(k);
  g.fBytes[1] = uint8_t(k >> 8);
  g.fBytes[2] = uint8_t(k >> 16);
  g.fBytes[15] = 0xFF;
  return g;
}

constexpr uint32_t kIndexTag = 0x12C00001;  // the attribute the test indices are on

// A tree of typed leaves held in memory through a head.
template <class P>
class MemoryTree {
 public:
  using Entry = TOrbTypeEntry<P>;
  MemoryTree() : fArgs(OrderOn(kIndexTag), kOrbPersistClassID) {
    verb.head = &head;
    verb.indexClassID = TOrbNode<P>::kClassID;
  }
  static COrbOrder OrderOn(uint32_t tag) {
    COrbOrder order;
    order.addTag(tag);
    return order;
  }
  COrbCollection* root() const { return head.getLoadedRoot(); }
  // Keeps the tree in a database under a stored owner: new nodes get file space.
  void attach(COrbDatabase* database, COrbParent* owner) {
    verb.database = database;
    verb.owner.assign(owner);
  }
  // Reads the root from the head's mark when it is not loaded.
  COrbCollection* load() {
    TOrbSwizzler<COrbCollection> top;
    head.getRoot(top, verb.indexClassID, verb.owner.getObject(), false, 0, nullptr);
    return top.getObject();
  }

  void insert(int32_t k, int32_t id) {
    if (load() == nullptr) {
      TOrbSwizzler<COrbNode> leaf;
      TOrbNode<P>::New(leaf);
      leaf->setRootFlag(true);
      head.setRoot(leaf, verb.indexClassID, verb.owner.getObject(), 0);
    }
    Entry entry;
    entry.ID = id;
    entry.value = MakeValue<P>(k);
    TOrbSwizzler<COrbKey> key;
    TOrbKeyManager<P>::KeyManager(&key, kOrbEntryKeyRequest, &entry, nullptr, nullptr);
    TOrbSwizzler<COrbCollection> node;
    int32_t index = 0;
    int32_t position = 0;
    TOrbSwizzler<COrbCollection> top(root());
    top->findEntry(node, key, index, &position, nullptr, nullptr);
    if (!node) node = top;
    node->insertEntry(verb, index, &entry, nullptr);
  }

  bool erase(int32_t k, int32_t id) {
    if (load() == nullptr) return false;
    Entry entry;
    entry.ID = id;
    entry.value = MakeValue<P>(k);
    TOrbSwizzler<COrbKey> key;
    TOrbKeyManager<P>::KeyManager(&key, kOrbEntryKeyRequest, &entry, nullptr, nullptr);
    TOrbSwizzler<COrbCollection> node;
    int32_t index = 0;
    TOrbSwizzler<COrbCollection> top(root());
    top->getExactEntry(node, key, index, nullptr);
    if (!node) return false;
    node->deleteEntry(verb, index);
    return true;
  }

  EOrbHead head;
  COrbDoDBVerb verb;

 private:
  COrbIndexArgsScope fArgs;
};

// Checks a whole tree: nodes within capacity, only the root may be small, children
// know their parent and slot, fruit counts are the sums below, all leaves at one
// depth, entries in the order `ordered` gives to each neighbouring pair, every
// entry's position its ordinal, and the iterator lists of every node consistent.
// Leaf is the leaf class (with Entry and entryAt). Answers the entries in order.
template <class Leaf>
::testing::AssertionResult CheckNode(COrbCollection* node, int32_t depth, int32_t& leafDepth,
                                     std::vector<typename Leaf::Entry>& entries) {
  const int32_t count = node->getCount();
  if (count < 0 || count > node->getMaxCount()) return ::testing::AssertionFailure() << "count " << count;
  if (!node->isRoot() && count == 0) return ::testing::AssertionFailure() << "empty non-root node";
  if (node->isBusy()) return ::testing::AssertionFailure() << "node left busy";
  for (COrbIteratorBase* it = node->getIterators(); it != nullptr; it = it->getNextIterator()) {
    if (it->getNode() != node) return ::testing::AssertionFailure() << "iterator listed on another node";
    if (!node->isLeaf()) return ::testing::AssertionFailure() << "iterator on an inner node";
  }
  if (node->isLeaf()) {
    if (leafDepth < 0) leafDepth = depth;
    if (leafDepth != depth) return ::testing::AssertionFailure() << "leaves at depths " << leafDepth << ", " << depth;
    auto* leaf = static_cast<Leaf*>(node);
    for (int32_t i = 0; i < count; ++i) {
      if (node->getEntryPosition(i, true) != int32_t(entries.size()))
        return ::testing::AssertionFailure() << "position of entry " << entries.size();
      entries.push_back(leaf->entryAt(i));
    }
    return ::testing::AssertionSuccess();
  }
  auto* inner = static_cast<COrbInode*>(node);
  int32_t sum = 0;
  for (int32_t i = 0; i < count; ++i) {
    COrbCollection* child = inner->child(i);
    if (child == nullptr || child->getParent() != node) return ::testing::AssertionFailure() << "child parent";
    if (child->getID() != i) return ::testing::AssertionFailure() << "child identity " << child->getID() << " in slot " << i;
    if (child->isRoot()) return ::testing::AssertionFailure() << "root bit below the root";
    auto result = CheckNode<Leaf>(child, depth + 1, leafDepth, entries);
    if (!result) return result;
    sum += child->getFruitCount();
  }
  if (sum != node->getFruitCount())
    return ::testing::AssertionFailure() << "fruit count " << node->getFruitCount() << " != " << sum;
  return ::testing::AssertionSuccess();
}

template <class Leaf, class Ordered>
::testing::AssertionResult CheckLeaves(COrbCollection* root, int32_t rootID, Ordered ordered,
                                       std::vector<typename Leaf::Entry>* out) {
  std::vector<typename Leaf::Entry> entries;
  if (root != nullptr) {
    if (!root->isRoot() || root->getID() != rootID) return ::testing::AssertionFailure() << "root bit or identity";
    int32_t leafDepth = -1;
    auto result = CheckNode<Leaf>(root, 0, leafDepth, entries);
    if (!result) return result;
  }
  for (size_t i = 1; i < entries.size(); ++i)
    if (!ordered(entries[i - 1], entries[i]))
      return ::testing::AssertionFailure() << "entries " << i - 1 << " and " << i << " out of order";
  if (out != nullptr) *out = entries;
  return ::testing::AssertionSuccess();
}

// The tree check for a typed tree: entries in (value, ID) order.
template <class P>
::testing::AssertionResult CheckTree(const MemoryTree<P>& tree, std::vector<TOrbTypeEntry<P>>* out) {
  const auto ordered = [](const TOrbTypeEntry<P>& a, const TOrbTypeEntry<P>& b) {
    return P::Less(a.value, b.value) || (P::Equal(a.value, b.value) && a.ID < b.ID);
  };
  return CheckLeaves<TOrbNode<P>>(tree.root(), tree.verb.indexClassID, ordered, out);
}

}  // namespace orbtest
