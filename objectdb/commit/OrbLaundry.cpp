/*
 * Keeps a transaction's list of dirty objects, in the order they entered, as a tree whose leaves
 * are COrbLaundry nodes. AddObject looks up what a change means for an object in a transition
 * table, then calls Append or Remove and stores the new dirty bits. Each entry carries a number
 * that rises along the list; the transaction may hold an index from object to number, which lets
 * Remove find an entry through Find instead of walking the leaves. Append, Remove and TakeOutIdle
 * must therefore keep list and index in step.
 */
#include "objectdb/commit/OrbLaundry.h"

#include <algorithm>

#include "objectdb/commit/OrbTransaction.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbHead.h"
#include "objectdb/index/OrbInode.h"

namespace orb {

namespace {

// The row is the object's present state, the column the change code. AddObject reads two fields of
// an entry: bits 0-1 choose whether the object enters the list, leaves it or stays, and bits 2-3
// become its dirty bits.
constexpr uint8_t kTable[16][8] = {
    {0x10, 0x05, 0x19, 0x1D, 0x10, 0x05, 0x19, 0x1D},
    {0x10, 0x04, 0x18, 0x1C, 0x12, 0x17, 0x14, 0x12},
    {0x10, 0x13, 0x18, 0x1C, 0x12, 0x1B, 0x18, 0x1C},
    {0x10, 0x13, 0x18, 0x1C, 0x12, 0x18, 0x1C, 0x1F},
    {0x12, 0x17, 0x14, 0x12, 0x10, 0x04, 0x18, 0x1C},
    {0x10, 0x17, 0x14, 0x10, 0x10, 0x17, 0x14, 0x10},
    {0x10, 0x17, 0x14, 0x10, 0x10, 0x1B, 0x18, 0x1C},
    {0x10, 0x17, 0x14, 0x10, 0x10, 0x18, 0x1C, 0x1F},
    {0x12, 0x1B, 0x18, 0x1C, 0x10, 0x14, 0x18, 0x1C},
    {0x10, 0x1B, 0x18, 0x1C, 0x10, 0x1B, 0x14, 0x10},
    {0x10, 0x1B, 0x18, 0x1C, 0x10, 0x1B, 0x18, 0x1C},
    {0x10, 0x1B, 0x18, 0x1C, 0x10, 0x08, 0x1C, 0x1F},
    {0x02, 0x08, 0x0C, 0x0F, 0x00, 0x04, 0x08, 0x1C},
    {0x00, 0x08, 0x0C, 0x0F, 0x00, 0x07, 0x04, 0x00},
    {0x00, 0x08, 0x0C, 0x1C, 0x00, 0x0B, 0x08, 0x1C},
    {0x00, 0x08, 0x0C, 0x0F, 0x00, 0x08, 0x0C, 0x0F},
};

}  // namespace

uint8_t LaundryTransition(uint8_t row, uint8_t code) { return kTable[row & 15][code & 7]; }

}  // namespace orb

namespace {

COrbDoDBVerb ListVerb(EOrbHead* head, COrbParent* transaction) {
  COrbDoDBVerb verb;
  verb.database = transaction->getDatabase();
  verb.head = head;
  verb.owner.assign(transaction);
  verb.objectClassID = kOrbLaundryClassID;
  verb.indexClassID = kOrbLaundryClassID;
  return verb;
}

}  // namespace

COrbLaundry::COrbLaundry() { setLeafFlag(true); }

// Clears the four flag bits AddObject builds its table row from, so that an object does not
// outlive its list still marked as listed. An entry emptied beforehand is skipped, which is how
// TakeOutIdle keeps the flags of what it took out.
COrbLaundry::~COrbLaundry() {
  for (int32_t i = 0; i < getCount(); ++i) {
    COrbPersistBase* object = fEntries[i].object.getObject();
    if (object != nullptr) object->setFlags(uint16_t(object->getFlags() & ~0x000F));
  }
}

void COrbLaundry::New(COrbSwizzler& ref) {
  if (ref.isSet() && ref.getObject()->getClassID() == kOrbLaundryClassID) return;
  ref.assign(new COrbLaundry());
}

void COrbLaundry::getObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index) {
  result.clear();
  if (index >= 0 && index < getCount()) result = fEntries[index].object;
}

void COrbLaundry::updateEntry(int32_t index, EOrbEntry* entry) {
  auto* from = static_cast<EOrbLaundryEntry*>(entry);
  // Without this test an entry moved onto itself would be emptied by the clear below.
  if (from == &fEntries[index]) return;
  fEntries[index].object = from->object;
  fEntries[index].sequence = from->sequence;
  from->object.clear();
}

bool COrbLaundry::forgetChildren(int32_t index) {
  fEntries[index].object.clear();
  return false;
}

void COrbLaundry::getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase*) {
  TOrbSwizzler<COrbNode> node;
  New(node);
  result = node;
}

void COrbLaundry::Append(EOrbHead* head, COrbTransaction* transaction, COrbPersistBase* object) {
  TOrbSwizzler<COrbCollection> root(head->getLoadedRoot());
  if (!root) {
    TOrbSwizzler<COrbLaundry> made;
    New(made);
    made->setRootFlag(true);
    head->setRoot(made, kOrbLaundryClassID, transaction, 0);
    root.assign(made.getObject());
  }
  TOrbSwizzler<COrbCollection> leaf;
  root->getLastLeaf(leaf);
  auto* last = static_cast<COrbLaundry*>(leaf.getObject());
  const int32_t count = last->getCount();
  // One more than the last entry's number, or 1 in an empty list. Removals leave gaps but the
  // order stays ascending, which the binary searches in Find rely on.
  const uint64_t number = count > 0 ? last->fEntries[count - 1].sequence + 1 : 1;
  COrbTransaction::SequenceIndex* sequence = transaction->getLaundrySequence();
  // The index is written before the list, so a failure here leaves the list untouched; a failed
  // insertion below takes the number out again.
  if (sequence != nullptr) (*sequence)[object] = number;
  if (count < last->getMaxCount()) {
    // Room at the end: nothing moves, nothing is allocated and the list's nodes
    // are never stored, so the entry goes in place.
    last->fEntries[count].object.assign(object);
    last->fEntries[count].sequence = number;
    last->setCount(count + 1);
    // Writing in place bypasses insertEntry, so the fruit count above the leaf, on which Count
    // depends, has to be raised by hand.
    if (!last->isRoot() && last->getParent() != nullptr) last->getParentNode()->incrementFruitCount(1);
    return;
  }
  try {
    COrbDoDBVerb verb = ListVerb(head, transaction);
    EOrbLaundryEntry entry;
    entry.object.assign(object);
    entry.sequence = number;
    COrbPersistGate gate(leaf, kOrbWriteGate);
    leaf->insertEntry(verb, leaf->getCount(), &entry, nullptr);
  } catch (...) {
    if (sequence != nullptr) sequence->erase(object);
    throw;
  }
}

// Inner nodes are searched by the first number of each child's leftmost leaf. With children
// starting at 1, 65 and 129 and the number 70, middle is 1 and 65 fits, so low becomes 1; middle
// is then 2 and 129 is too high, so child 1 is taken. Rounding middle up matters: with low 0 and
// high 1, rounding down would give 0 again and never end.
bool COrbLaundry::Find(COrbCollection* root, uint64_t sequence, TOrbSwizzler<COrbCollection>& leaf,
                       int32_t& index) {
  const auto first = [](COrbCollection* node, uint64_t& number) {
    TOrbSwizzler<COrbCollection> leftmost;
    if (node->isLeaf()) {
      leftmost.assign(node);
    } else {
      node->getFirstLeaf(leftmost);
    }
    if (!leftmost || leftmost->getCount() == 0) return false;
    number = static_cast<COrbLaundry*>(leftmost.getObject())->fEntries[0].sequence;
    return true;
  };
  TOrbSwizzler<COrbCollection> node(root);
  while (!node->isLeaf()) {
    if (node->getClassID() != kOrbInodeClassID || node->getCount() == 0) return false;
    auto* inner = static_cast<COrbInode*>(node.getObject());
    // The last child whose first entry is not past the number.
    int32_t low = 0;
    int32_t high = inner->getCount() - 1;
    while (low < high) {
      const int32_t middle = (low + high + 1) / 2;
      uint64_t number = 0;
      if (!first(inner->child(middle), number)) return false;
      if (number <= sequence) {
        low = middle;
      } else {
        high = middle - 1;
      }
    }
    node.assign(inner->child(low));
  }
  const auto* entries = static_cast<COrbLaundry*>(node.getObject())->fEntries;
  const auto* end = entries + node->getCount();
  const auto* at = std::lower_bound(entries, end, sequence,
                                    [](const EOrbLaundryEntry& entry, uint64_t n) { return entry.sequence < n; });
  // A number that was removed lands on its successor: looking for 6 among 5, 7 and 9 stops at 7
  // and is reported as not found.
  if (at == end || at->sequence != sequence) return false;
  leaf = node;
  index = int32_t(at - entries);
  return true;
}

// The index is built by one walk of the list at the first removal and kept current by Append from
// then on, so a transaction that never removes does not pay for it. Returns false when the object
// is not listed.
bool COrbLaundry::Remove(EOrbHead* head, COrbTransaction* transaction, COrbPersistBase* object) {
  COrbCollection* root = head->getLoadedRoot();
  if (root == nullptr) return false;
  COrbTransaction::SequenceIndex* kept = transaction->getLaundrySequence();
  if (kept == nullptr) {
    try {
      kept = &transaction->keepLaundrySequence();
      kept->reserve(size_t(Count(*head)));
      TOrbSwizzler<COrbCollection> leaf;
      root->getFirstLeaf(leaf);
      while (leaf) {
        auto* node = static_cast<COrbLaundry*>(leaf.getObject());
        for (int32_t i = 0; i < node->getCount(); ++i)
          kept->emplace(node->fEntries[i].object.getObject(), node->fEntries[i].sequence);
        TOrbSwizzler<COrbCollection> next;
        node->getNext(next);
        leaf = next;
      }
    } catch (...) {
      // A half-filled index must not survive, since later removals would take the objects missing
      // from it for unlisted.
      transaction->dropLaundrySequence();
      throw;
    }
  }
  COrbTransaction::SequenceIndex& sequence = *kept;
  const auto listed = sequence.find(object);
  if (listed == sequence.end()) return false;
  TOrbSwizzler<COrbCollection> leaf;
  int32_t index = 0;
  if (!Find(root, listed->second, leaf, index) ||
      static_cast<COrbLaundry*>(leaf.getObject())->fEntries[index].object.getObject() != object)
    return false;
  COrbDoDBVerb verb = ListVerb(head, transaction);
  {
    COrbPersistGate gate(leaf, kOrbWriteGate);
    leaf->deleteEntry(verb, index);
  }
  sequence.erase(listed);
  return true;
}

void COrbLaundry::ForEach(const EOrbHead& head, const std::function<void(COrbPersistBase*)>& visit) {
  COrbCollection* root = head.getLoadedRoot();
  if (root == nullptr) return;
  TOrbSwizzler<COrbCollection> leaf;
  root->getFirstLeaf(leaf);
  while (leaf) {
    auto* node = static_cast<COrbLaundry*>(leaf.getObject());
    for (int32_t i = 0; i < node->getCount(); ++i) visit(node->fEntries[i].object.getObject());
    TOrbSwizzler<COrbCollection> next;
    node->getNext(next);
    leaf = next;
  }
}

// Calls taken for each object that is not busy and leaves the busy ones in a single new root node.
// When more are busy than one node holds it returns false with nothing changed.
bool COrbLaundry::TakeOutIdle(EOrbHead* head, COrbTransaction* transaction,
                              const std::function<void(COrbPersistBase*)>& taken) {
  COrbCollection* root = head->getLoadedRoot();
  if (root == nullptr) return true;
  int32_t busy = 0;
  ForEach(*head, [&busy](COrbPersistBase* object) { busy += object->isBusy() ? 1 : 0; });
  if (busy > kOrbNodeCapacity) return false;
  // The node that keeps the busy ones is made before anything changes: its
  // allocation is the only step that can fail.
  TOrbSwizzler<COrbLaundry> rest;
  if (busy > 0) {
    New(rest);
    rest->setRootFlag(true);
  }
  TOrbSwizzler<COrbCollection> leaf;
  root->getFirstLeaf(leaf);
  int32_t kept = 0;
  while (leaf) {
    auto* node = static_cast<COrbLaundry*>(leaf.getObject());
    for (int32_t i = 0; i < node->getCount(); ++i) {
      TOrbSwizzler<COrbPersistBase>& object = node->fEntries[i].object;
      if (object->isBusy()) {
        // The kept entries retain their numbers, so their places in the index stay valid.
        rest->fEntries[kept].sequence = node->fEntries[i].sequence;
        rest->fEntries[kept++].object = object;
      } else {
        if (busy > 0 && transaction->getLaundrySequence() != nullptr)
          transaction->getLaundrySequence()->erase(object.getObject());
        taken(object.getObject());
      }
      // Emptied entries: the old nodes leave the flags of what they held alone.
      object.clear();
    }
    TOrbSwizzler<COrbCollection> next;
    node->getNext(next);
    leaf = next;
  }
  if (rest) rest->setCountField(int16_t(kept));
  // With no busy object the root becomes null and numbering starts again at 1, so the whole index
  // goes at once instead of entry by entry.
  if (busy == 0) transaction->dropLaundrySequence();
  head->setRoot(rest, kOrbLaundryClassID, transaction, 0);
  return true;
}

int32_t COrbLaundry::Count(const EOrbHead& head) {
  COrbCollection* root = head.getLoadedRoot();
  return root != nullptr ? root->getFruitCount() : 0;
}

void COrbLaundry::AddObject(COrbDatabaseBase* database, EOrbHead* head, COrbTransaction* transaction,
                            COrbPersistBase* object, uint8_t code) {
  // For an object whose mark is 0 only codes 1 and 5 go further, as clearing bit 2 turns both into
  // 1.
  if (object->getMark() == 0 && (code & ~4) != 1) return;
  const uint16_t flags = object->getFlags();
  // Flag bits 0-1 give the group of four rows and bits 2-3 the row within it: flags ending in 0110
  // give 2 * 4 + 1, row 9.
  const uint8_t entry = orb::LaundryTransition(uint8_t((flags & 3) * 4 + ((flags >> 2) & 3)), code);
  // The list changes first: the dirty bits say whether the object is listed, and
  // an insertion that fails for want of memory must leave the object as it was,
  // not dirty but unlisted (every later change would then look listed already and
  // no commit would write it).
  switch (entry & 3) {
    case orb::kLaundryEnter:
      Append(head, transaction, object);
      database->incrementDirtyCount();
      break;
    case orb::kLaundryTakeOut:
      Remove(head, transaction, object);
      database->decrementDirtyCount();
      break;
    default:
      break;
  }
  object->setDirtyBits(uint8_t((entry >> 2) & 3));
}
