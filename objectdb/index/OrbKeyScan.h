#pragma once
// COrbKeyScan: the entries of a tree that a key accepts, in index order, found by
// descending to the key's place and reading on from there until the entries lie
// after the key's range. The descent may land one entry past the range's start
// (at a leaf boundary), so the scan first backs up over entries inside the range.
// The tree must be ordered so that the key can position in it.
#include <cstdint>

#include "objectdb/index/OrbCollection.h"
#include "objectdb/index/OrbKey.h"

class COrbKeyScan {
 public:
  COrbKeyScan(COrbCollection* root, COrbKey* key);
  // The next accepted entry; false once the entries lie after the key's range.
  bool next(TOrbSwizzler<COrbCollection>& node, int32_t& index);

 private:
  // Moves to the entry before (after) the current one across leaves; false at the end.
  bool back();
  bool forward();

  COrbKey* fKey;
  TOrbSwizzler<COrbCollection> fNode;
  int32_t fIndex = 0;
  bool fDone = false;
};
