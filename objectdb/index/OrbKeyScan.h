#pragma once
// Reading the entries a key accepts from a tree ordered for the key.
//
// A key that can position gives every entry a position code (OrbKey.h) that never
// falls along the tree: 1 before its range, 2 inside, 4 after. The entries inside
// are the only ones that may match, so a walk starts at the first of them in its
// direction and ends at the first entry outside. A range open towards the walk's
// start ("<" forward, ">" backward) starts at the tree's end. Otherwise it starts
// where the run of entries holding the key's value begins or ends: a search lands
// on any entry of the run, which is passed entry by entry when short and by a
// second search for the bound itself when long.
//
// In a hashed tree the entries of one value lie in the slot its hash names and are
// ordered there; the walk ends where they end, before it would wander into the
// entries of other slots.
#include <cstdint>

#include "objectdb/index/OrbCollection.h"
#include "objectdb/index/OrbKey.h"

// Whether a key the index's key manager says can search may position in the tree
// of indexClassID (flag bits included) sorted by sortTag: its first term must
// describe one contiguous range of that order. Not so for "not equal"; for a
// wildcard pattern under any operator but equality; for a text that regards case
// otherwise than the index orders; and, in a hashed tree, for anything but
// equality of the sort tag's value under the exact bytes that the hash reads.
bool OrbKeyCanPosition(int32_t indexClassID, uint32_t sortTag, COrbKey* key);

// Stands (node, index) on the first entry of the key's range in the walking
// direction: forward the first entry that is not before the range, backward the
// last entry that is not after it. False, with node empty, when the tree has no
// such entry. The entry found may still lie outside the range (an empty range).
bool OrbFindRangeStart(TOrbSwizzler<COrbCollection>& node, int32_t& index, COrbCollection* root, COrbKey* key,
                       bool forward);

// The entries of a tree that a key accepts, in the walking direction, from the
// start of the key's range to its end.
class COrbKeyScan {
 public:
  COrbKeyScan(COrbCollection* root, COrbKey* key, bool forward = true);
  // The next accepted entry; false once the walk has left the key's range.
  bool next(TOrbSwizzler<COrbCollection>& node, int32_t& index);

 private:
  COrbKey* fKey;
  bool fForward;
  TOrbSwizzler<COrbCollection> fNode;
  int32_t fIndex = 0;
  bool fDone = false;
};

// Moves (node, index) one entry on in a tree, across leaves (passing empty ones);
// false, leaving them as they were, at the tree's end.
bool OrbStepEntry(TOrbSwizzler<COrbCollection>& node, int32_t& index, bool forward);
