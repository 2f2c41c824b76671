#include "objectdb/index/OrbKeyScan.h"

#include "objectdb/index/OrbIndexID.h"
#include "objectdb/index/OrbNode.h"
#include "objectdb/schema/OrbClassIDs.h"

namespace {

// A key on a text attribute, and whether its comparison ignores case.
bool IsTextKey(const COrbKey* key, bool& insensitive) {
  const auto id = uint32_t(key->getClassID());
  if (id == uint32_t(kOrbStringCaseKeyClassID)) {
    insensitive = true;
    return true;
  }
  const uint32_t base = (id >> 16) & 0xFF;
  if ((id >> 24) != 0x82 || base < 0x80 || (base > 0xBF && id != uint32_t(kOrbWildKeyClassID))) return false;
  insensitive = !key->isCaseSensitive();
  return true;
}

// The key a bound is searched with: the search key's position codes, with the
// range itself counted after (lower bound) or before (upper bound) the wanted
// place. A tree's search for it then ends between two entries, at the bound,
// instead of on whichever entry of the range it meets first.
class CBoundKey : public COrbKey {
 public:
  CBoundKey(COrbKey* key, bool upper) : fKey(key), fUpper(upper) {}
  COrbKey* clone() const override { return new CBoundKey(fKey, fUpper); }
  const void* getValuePtr(uint16_t dataType) const override { return fKey->getValuePtr(dataType); }
  // A hashed tree reads the slot from the first term's hash.
  COrbKey* getFirstLeafTerm() override { return fKey->getFirstLeafTerm(); }
  uint32_t getHashValue() override { return fKey->getHashValue(); }
  int32_t compare(COrbPersistBase* target, int32_t index, int32_t& position) override {
    int32_t where = 0;
    fKey->compare(target, index, where);
    position = where == 2 ? (fUpper ? 1 : 4) : where;
    return position;
  }

 private:
  COrbKey* fKey;
  bool fUpper;
};

// The entry a bound search answered: an index at the end of a leaf stands for the
// first entry of the leaves after it. False when there is none.
bool FirstAtOrAfter(TOrbSwizzler<COrbCollection>& node, int32_t& index) {
  if (!node || !node->isLeaf()) return false;
  if (index < node->getCount()) return true;
  index = node->getCount() - 1;
  if (index >= 0) return OrbStepEntry(node, index, true);
  // An empty leaf: look for the next one with entries.
  for (;;) {
    TOrbSwizzler<COrbCollection> after;
    node->getNext(after);
    if (!after) return false;
    node = after;
    if (node->getCount() > 0) {
      index = 0;
      return true;
    }
  }
}

}  // namespace

bool OrbKeyCanPosition(int32_t indexClassID, uint32_t sortTag, COrbKey* key) {
  if (key == nullptr) return true;
  COrbKey* first = key->getFirstLeafTerm();
  const int32_t op = first->getOperator();
  if (op == kOrbOpNotEqual || first->isLinear()) return false;
  if (first->getClassID() == kOrbWildKeyClassID && op != kOrbOpEqual) return false;
  const COrbIndexID index(indexClassID);
  if (!index.agreesInCase(key, sortTag)) return false;
  if ((indexClassID & kOrbHashedIndexBit) == 0) return true;
  // A hashed slot holds the entries of one hash, ordered only among themselves.
  if (op != kOrbOpEqual || first->getTag() != sortTag || first->isMatchingAll()) return false;
  if (first->getClassID() == kOrbWildKeyClassID) return false;
  bool insensitive = false;
  return !IsTextKey(first, insensitive) || !insensitive;
}

bool OrbStepEntry(TOrbSwizzler<COrbCollection>& node, int32_t& index, bool forward) {
  if (forward && index + 1 < node->getCount()) {
    ++index;
    return true;
  }
  if (!forward && index > 0) {
    --index;
    return true;
  }
  TOrbSwizzler<COrbCollection> leaf(node.getObject());
  for (;;) {
    TOrbSwizzler<COrbCollection> beside;
    if (forward) {
      leaf->getNext(beside);
    } else {
      leaf->getPrevious(beside);
    }
    if (!beside) return false;
    leaf = beside;
    if (leaf->getCount() > 0) break;
  }
  node = leaf;
  index = forward ? 0 : leaf->getCount() - 1;
  return true;
}

bool OrbFindRangeStart(TOrbSwizzler<COrbCollection>& node, int32_t& index, COrbCollection* root, COrbKey* key,
                       bool forward) {
  node.clear();
  index = 0;
  if (root == nullptr) return false;
  // Forward: the lower bound. Backward: the entry before the upper bound, or the
  // tree's last entry when nothing lies after the range.
  TOrbSwizzler<COrbKey> bound(new CBoundKey(key, !forward));
  TOrbSwizzler<COrbCollection> found;
  int32_t at = 0;
  int32_t position = 0;
  root->findEntry(found, bound, at, &position, nullptr, nullptr);
  if (!found || !found->isLeaf()) return false;
  if (forward) {
    if (!FirstAtOrAfter(found, at)) return false;
  } else if (at >= found->getCount()) {
    at = found->getCount() - 1;
    if (at < 0 && !OrbStepEntry(found, at, false)) return false;
  } else if (!OrbStepEntry(found, at, false)) {
    return false;
  }
  node = found;
  index = at;
  return true;
}

COrbKeyScan::COrbKeyScan(COrbCollection* root, COrbKey* key, bool forward) : fKey(key), fForward(forward) {
  fDone = !OrbFindRangeStart(fNode, fIndex, root, key, forward);
}

bool COrbKeyScan::next(TOrbSwizzler<COrbCollection>& node, int32_t& index) {
  while (!fDone) {
    int32_t where = 0;
    const int32_t match = fKey->compare(fNode, fIndex, where);
    if (where != 2 && match != 2) break;
    node = fNode;
    index = fIndex;
    if (!OrbStepEntry(fNode, fIndex, fForward)) fDone = true;
    if (match == 2) return true;
  }
  fDone = true;
  return false;
}
