#include "objectdb/index/OrbPointLookup.h"

#include <cstring>
#include <typeinfo>

#include "objectdb/index/OrbIDIndex.h"
#include "objectdb/index/OrbIDList.h"
#include "objectdb/index/OrbInode.h"
#include "objectdb/index/OrbKeyCopy.h"
#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/index/OrbTypedNode.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbMetaClass.h"

namespace {

// A key's position code and match against key copies. The copies of a typed leaf
// of the key's own type under the index's tag, and of an ID-index leaf under an ID
// key, are compared here as the key's own comparison would; any other through it.
class CCopyComparer {
 public:
  explicit CCopyComparer(COrbKey* key) : fKey(key) {
    // Only these key classes compare as their type does (others of the same class ID
    // have comparisons of their own). Types are told by the address of their record,
    // not by name (a string comparison each): a key whose type this misses is only
    // compared the general way.
    const std::type_info* type = &typeid(*key);
    if (type == &typeid(COrbIDKey) && key->getTag() == kOrbIdentityTag) {
      fNative = &COrbIDIndex::AnswerFromCopy;
      fCompare = &CompareID;
      return;
    }
    if (key->getTag() != COrbMetaClassBase::GetSysTag()) return;
    Choose<POrbBooleanType, POrbShortType, POrbULongType, POrbLongType, POrbFloatType, POrbDoubleType>(type);
  }
  // Whether the key is an object ID compared as one (its position against an ID is
  // then the relation of the two numbers: 1 before, 2 equal, 4 after).
  bool comparesIDs() const { return fCompare == &CompareID; }
  int32_t keyID() const { return static_cast<COrbIDKey*>(fKey)->value(); }
  // False when the copy cannot tell.
  bool position(const COrbKeyCopy& copy, int32_t& pos, int32_t& match) {
    if (fNative != nullptr && copy.answer == fNative) {
      pos = match = fCompare(fKey, copy);
      return true;
    }
    fTarget.aim(copy, copy);
    match = fKey->compare(&fTarget, 0, pos);
    return !fTarget.missed();
  }

 private:
  template <class P>
  static int32_t CompareValue(COrbKey* key, const COrbKeyCopy& copy) {
    typename P::Value value;
    std::memcpy(&value, copy.value, sizeof value);
    return OrbCompareOperation(key->getOperator(),
                               OrbRelation<P>(value, static_cast<TOrbTypeKey<P>*>(key)->value()));
  }
  static int32_t CompareID(COrbKey* key, const COrbKeyCopy& copy) {
    return OrbCompareOperation(key->getOperator(),
                               OrbRelation<POrbLongType>(copy.ID, static_cast<COrbIDKey*>(key)->value()));
  }
  template <class... P>
  void Choose(const std::type_info* type) {
    (void)((type == &typeid(TOrbTypeKey<P>)
                ? (fNative = &TOrbNode<P>::AnswerFromCopy, fCompare = &CompareValue<P>, true)
                : false) ||
           ...);
  }

  COrbKey* fKey;
  COrbKeyCopy::Answer fNative = nullptr;  // the copies compared here
  int32_t (*fCompare)(COrbKey* key, const COrbKeyCopy& copy) = nullptr;
  COrbKeyCopyTarget fTarget;
};

// The first of count entries whose position (position(i, pos, match), false when it
// cannot tell) is not before the key's range: count when none, -1 when unknown.
template <class Position>
int32_t FirstNotBefore(int32_t count, Position position) {
  int32_t lo = 0;
  int32_t hi = count;
  while (lo < hi) {
    const int32_t mid = (lo + hi) / 2;
    int32_t pos = 0;
    int32_t match = 0;
    if (!position(mid, pos, match)) return -1;
    if (pos == 1) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The answer for the entries of one leaf (or image): the first entry not before
// the range, when it is the first the key accepts.
template <class Position>
OrbLookup SearchEntries(int32_t count, Position position, int32_t& at) {
  at = FirstNotBefore(count, position);
  // A leaf reached by its inner node's copies holds an entry inside or after the
  // range; one that does not is left to the general search.
  if (at < 0 || at == count) return OrbLookup::kUnknown;
  int32_t pos = 0;
  int32_t match = 0;
  if (!position(at, pos, match)) return OrbLookup::kUnknown;
  if (pos == 4) return OrbLookup::kNone;
  return pos == 2 && match == 2 ? OrbLookup::kFound : OrbLookup::kUnknown;
}

int32_t IDRelation(int32_t id, int32_t key) { return id == key ? 2 : id < key ? 1 : 4; }

OrbLookup SearchLeaf(TOrbSwizzler<COrbPersistBase>& object, COrbCollection* leaf, COrbKey* key,
                      CCopyComparer& comparer) {
  COrbKeyCopy copy;
  int32_t at = 0;
  OrbLookup answer;
  if (comparer.comparesIDs() && leaf->getClassID() == kOrbIDIndexClassID) {
    // The leaf's own IDs, as its copies would give them, answered as SearchEntries
    // answers: past the last entry is left to the general search.
    auto* idLeaf = static_cast<COrbIDIndex*>(leaf);
    const int32_t id = comparer.keyID();
    at = idLeaf->firstNotBelow(id);
    if (at == leaf->getCount()) return OrbLookup::kUnknown;
    answer = idLeaf->entryAt(at).ID == id ? OrbLookup::kFound : OrbLookup::kNone;
    // The leaf holds objects of the class whose extent is searched.
    idLeaf->learnPositions(COrbMetaClassBase::FObjClassID);
  } else {
    answer = SearchEntries(
        leaf->getCount(),
        [&](int32_t i, int32_t& pos, int32_t& match) {
          if (leaf->copyKey(i, copy) && comparer.position(copy, pos, match)) return true;
          match = key->compare(leaf, i, pos);
          return true;
        },
        at);
  }
  if (answer != OrbLookup::kFound) return answer;
  leaf->getObject(object, at);
  return object ? OrbLookup::kFound : OrbLookup::kUnknown;
}

// An image of a typed leaf: its entries' objects are found by ID, as the leaf's own
// getObject finds them.
OrbLookup SearchImage(TOrbSwizzler<COrbPersistBase>& object, const COrbNodeImage& image, COrbInode* parent,
                       CCopyComparer& comparer) {
  COrbKeyCopy copy;
  int32_t at = 0;
  const OrbLookup answer = SearchEntries(
      image.count,
      [&](int32_t i, int32_t& pos, int32_t& match) {
        image.copyKey(image, i, copy);
        return comparer.position(copy, pos, match);
      },
      at);
  COrbNodeImage::CountLookupInPlace();
  if (answer != OrbLookup::kFound) return answer;
  OrbFindIndexedObject(object, parent->getDatabase(), copy.ID);
  return object ? OrbLookup::kFound : OrbLookup::kUnknown;
}

}  // namespace

bool OrbIsPointKey(COrbKey* key) {
  return key != nullptr && key->getNext() == nullptr && key->getOperator() == kOrbOpEqual && !key->isMatchingAll() &&
         key->getFirstLeafTerm() == key;
}

OrbLookup OrbFindFirstMatch(TOrbSwizzler<COrbPersistBase>& object, COrbCollection* root, COrbKey* key) {
  object.clear();
  // A hashed tree orders its entries only within each slot.
  if (root == nullptr || !OrbIsPointKey(key) || (root->getID() & kOrbHashedIndexBit) != 0)
    return OrbLookup::kUnknown;
  CCopyComparer comparer(key);
  const bool byID = comparer.comparesIDs();
  const int32_t id = byID ? comparer.keyID() : 0;
  const bool idLeaves = byID && OrbNodeClassOfIndex(root->getID()) == kOrbIDIndexClassID;
  TOrbSwizzler<COrbCollection> node(root);
  for (int32_t depth = 0; depth < kOrbMaxTreeDepth; ++depth) {
    if (node->isLeaf()) return SearchLeaf(object, node, key, comparer);
    if (node->getClassID() != kOrbInodeClassID) return OrbLookup::kUnknown;
    auto* inner = static_cast<COrbInode*>(node.getObject());
    const uint32_t changes = OrbTreeChangeCount();
    // Positions never fall along the tree: a subtree whose last key lies before the
    // range lies wholly before it.
    const int32_t at = FirstNotBefore(inner->getCount(), [&](int32_t i, int32_t& pos, int32_t& match) {
      const COrbKeyCopy* last = inner->knownLastKey(i, changes);
      // An ID key against a copy of an ID-index entry: the numbers alone.
      if (byID && last != nullptr && last->answer == &COrbIDIndex::AnswerFromCopy) {
        pos = match = IDRelation(last->ID, id);
        return true;
      }
      return (last != nullptr || inner->lastKeyBelow(i, last)) && comparer.position(*last, pos, match);
    });
    if (at < 0) return OrbLookup::kUnknown;
    if (at == inner->getCount()) return OrbLookup::kNone;
    const COrbNodeImage* image = inner->hasLoadedChild(at) ? nullptr : inner->peekChildImage(at);
    if (image != nullptr && image->copyKey != nullptr && image->classID != kOrbIDIndexClassID)
      return SearchImage(object, *image, inner, comparer);
    // An ID-index leaf's image answers an ID while nothing is pending (the object
    // held apart, as the directory's); else the leaf is made: the object lives in it.
    if (byID && image != nullptr && image->classID == kOrbIDIndexClassID &&
        OrbImageObject(object, inner->getDatabase(), *image, id))
      return OrbLookup::kFound;
    // Without an image, the leaf's record answers in place under the same rules.
    if (idLeaves && image == nullptr && !inner->hasLoadedChild(at) &&
        OrbStoredLeafObject(object, inner->getDatabase(), inner->childMark(at), id))
      return OrbLookup::kFound;
    COrbCollection* next = inner->child(at);
    // Touching a leaf, then the entries its search meets one after another, waits
    // for memory each time; asked for at once, the waits overlap.
    OrbPrefetchLeaf(next);
    TOrbSwizzler<COrbCollection> below(next);
    node = below;
  }
  return OrbLookup::kUnknown;
}
