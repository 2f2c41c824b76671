#include "objectdb/index/OrbPointLookup.h"

#include "objectdb/index/OrbIDList.h"
#include "objectdb/index/OrbInode.h"
#include "objectdb/index/OrbKeyCopy.h"
#include "objectdb/schema/OrbClassIDs.h"

namespace {

// Where the first entry that is not before the key's range stands among count
// entries, and the answer for it. position(i) gives entry i's position code and
// its match, false when it cannot tell.
template <class Position>
EOrbLookup FirstInRange(int32_t count, Position position, int32_t& at) {
  int32_t lo = 0;
  int32_t hi = count;
  while (lo < hi) {
    const int32_t mid = (lo + hi) / 2;
    int32_t pos = 0;
    int32_t match = 0;
    if (!position(mid, pos, match)) return EOrbLookup::kUnknown;
    if (pos == 1) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // A leaf reached by its inner node's copies holds an entry inside or after the
  // range; one that does not was changed under them.
  if (lo == count) return EOrbLookup::kUnknown;
  int32_t pos = 0;
  int32_t match = 0;
  if (!position(lo, pos, match)) return EOrbLookup::kUnknown;
  at = lo;
  if (pos == 4) return EOrbLookup::kNone;
  return pos == 2 && match == 2 ? EOrbLookup::kFound : EOrbLookup::kUnknown;
}

EOrbLookup SearchLeaf(TOrbSwizzler<COrbPersistBase>& object, COrbCollection* leaf, COrbKey* key) {
  int32_t at = 0;
  const EOrbLookup answer = FirstInRange(
      leaf->getCount(),
      [&](int32_t i, int32_t& pos, int32_t& match) {
        match = key->compare(leaf, i, pos);
        return true;
      },
      at);
  if (answer != EOrbLookup::kFound) return answer;
  leaf->getObject(object, at);
  return object ? EOrbLookup::kFound : EOrbLookup::kUnknown;
}

// An image of a typed leaf: its entries' objects are found by ID, as the leaf's own
// getObject finds them.
EOrbLookup SearchImage(TOrbSwizzler<COrbPersistBase>& object, const COrbNodeImage& image, COrbInode* parent,
                       COrbKey* key) {
  COrbKeyCopy copy;
  COrbKeyCopyTarget target;
  int32_t at = 0;
  const EOrbLookup answer = FirstInRange(
      image.count,
      [&](int32_t i, int32_t& pos, int32_t& match) {
        image.copyKey(image, i, copy);
        target.aim(copy, copy);
        match = key->compare(&target, 0, pos);
        return !target.missed();
      },
      at);
  COrbNodeImage::CountLookupInPlace();
  if (answer != EOrbLookup::kFound) return answer;
  OrbFindIndexedObject(object, parent->getDatabase(), copy.ID);
  return object ? EOrbLookup::kFound : EOrbLookup::kUnknown;
}

}  // namespace

bool OrbIsPointKey(COrbKey* key) {
  return key != nullptr && key->getNext() == nullptr && key->getOperator() == kOrbOpEqual && !key->isMatchingAll() &&
         key->getFirstLeafTerm() == key;
}

EOrbLookup OrbFindFirstMatch(TOrbSwizzler<COrbPersistBase>& object, COrbCollection* root, COrbKey* key) {
  object.clear();
  // A hashed tree orders its entries only within each slot.
  if (root == nullptr || !OrbIsPointKey(key) || (root->getID() & kOrbHashedIndexBit) != 0)
    return EOrbLookup::kUnknown;
  TOrbSwizzler<COrbCollection> node(root);
  for (int32_t depth = 0; depth < kOrbMaxTreeDepth; ++depth) {
    if (node->isLeaf()) return SearchLeaf(object, node, key);
    if (node->getClassID() != kOrbInodeClassID) return EOrbLookup::kUnknown;
    auto* inner = static_cast<COrbInode*>(node.getObject());
    const int32_t at = inner->firstChildNotBefore(key);
    if (at < 0) return EOrbLookup::kUnknown;
    if (at == inner->getCount()) return EOrbLookup::kNone;
    // An ID-index leaf is made all the same: the object it finds lives in it.
    const COrbNodeImage* image = inner->hasLoadedChild(at) ? nullptr : inner->peekChildImage(at);
    if (image != nullptr && image->copyKey != nullptr && image->classID != kOrbIDIndexClassID)
      return SearchImage(object, *image, inner, key);
    TOrbSwizzler<COrbCollection> below(inner->child(at));
    node = below;
  }
  return EOrbLookup::kUnknown;
}
