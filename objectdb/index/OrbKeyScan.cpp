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

// While it lives, the key's first term compares for equality: the codes then place
// the key's value itself (1 before it, 2 on it, 4 after it), whatever the operator.
class CValueScope {
 public:
  explicit CValueScope(COrbKey* key) : fTerm(key->getFirstLeafTerm()), fOp(fTerm->getOperator()) {
    fTerm->setOperator(kOrbOpEqual);
  }
  ~CValueScope() { fTerm->setOperator(fOp); }
  CValueScope(const CValueScope&) = delete;
  CValueScope& operator=(const CValueScope&) = delete;

 private:
  COrbKey* fTerm;
  int32_t fOp;
};

// Equal values are passed one by one up to this many; a longer run is passed by a
// second descent, so that a value held by many objects costs no more than a search.
constexpr int32_t kShortRun = 8;

bool OnValue(COrbKey* key, COrbCollection* node, int32_t index) {
  int32_t where = 0;
  key->compare(node, index, where);
  return where == 2;
}

// The tree's first (last) entry; false when it has none.
bool TreeEnd(TOrbSwizzler<COrbCollection>& node, int32_t& index, COrbCollection* root, bool front) {
  if (front) {
    root->getFirstLeaf(node);
  } else {
    root->getLastLeaf(node);
  }
  if (!node) return false;
  if (node->getCount() > 0) {
    index = front ? 0 : node->getCount() - 1;
    return true;
  }
  index = front ? -1 : 0;
  return OrbStepEntry(node, index, front);
}

// Where a bound lies: on an entry, or past the tree's last entry (end), which the
// place then stands on.
struct CPlace {
  TOrbSwizzler<COrbCollection> node;
  int32_t index = 0;
  bool end = false;
};

// A search's answer made a place: an index at or beyond its leaf's count stands
// for the first entry of the leaves after it, or for the end.
bool Settle(CPlace& place) {
  if (!place.node || !place.node->isLeaf()) return false;
  if (place.index < place.node->getCount()) return true;
  place.index = place.node->getCount() - 1;
  TOrbSwizzler<COrbCollection> after(place.node.getObject());
  int32_t at = place.index;
  if (OrbStepEntry(after, at, true)) {
    place.node = after;
    place.index = at;
    return true;
  }
  place.end = true;
  return place.index >= 0 || OrbStepEntry(place.node, place.index, false);
}

// The first entry of the key's value (upper: the first entry after it), the key's
// first term comparing for equality. False when the tree, or the hashed slot of the
// value, holds nothing.
bool ValueBound(CPlace& place, COrbCollection* root, COrbKey* key, bool upper) {
  int32_t position = 0;
  root->findEntry(place.node, key, place.index, &position, nullptr, nullptr);
  if (!Settle(place)) return false;
  if (place.end || !OnValue(key, place.node, place.index)) return true;
  // The search stood on one of the value's entries, any of them.
  for (int32_t n = 0; n < kShortRun; ++n) {
    if (upper) {
      if (!OrbStepEntry(place.node, place.index, true)) {
        place.end = true;
        return true;
      }
      if (!OnValue(key, place.node, place.index)) return true;
    } else {
      TOrbSwizzler<COrbCollection> before(place.node.getObject());
      int32_t at = place.index;
      if (!OrbStepEntry(before, at, false) || !OnValue(key, before, at)) return true;
      place.node = before;
      place.index = at;
    }
  }
  CBoundKey bound(key, upper);
  CPlace exact;
  root->findEntry(exact.node, &bound, exact.index, &position, nullptr, nullptr);
  if (!Settle(exact)) return false;
  place = exact;
  return true;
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
  const int32_t op = key->getFirstLeafTerm()->getOperator();
  // A range open towards the walk's start begins at the tree's end.
  if ((op & (forward ? kOrbOpLess : kOrbOpGreater)) != 0) return TreeEnd(node, index, root, forward);
  // Forward: the value's first entry ("=", ">="), or the first after it (">").
  // Backward: the entry before the first after the value ("=", "<="), or before
  // its first entry ("<").
  const bool upper = forward ? op == kOrbOpGreater : op != kOrbOpLess;
  CPlace place;
  {
    CValueScope value(key);
    if (!ValueBound(place, root, key, upper)) return false;
  }
  if (forward) {
    if (place.end) return false;
  } else if (!place.end && !OrbStepEntry(place.node, place.index, false)) {
    return false;
  }
  node = place.node;
  index = place.index;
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
