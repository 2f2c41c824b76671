#pragma once
// COrbStoredIDLeaf: the stored record of an ID-index leaf searched where the block
// cache holds it, without making the leaf: a lookup among more objects than the
// cache holds reads a leaf for nearly every object it finds, and making each one
// (and letting it go again) costs more than the search.
//
// It reads what COrbIDIndex::readObject reads (flags word, the base members, entry
// count, then ID and mark per entry, big-endian) only for records of the current
// form with four-byte marks that one cached block holds whole; any other record,
// and one that is not a leaf's or counts no entries or more than a node holds, is
// left to the leaf's own read (read answers false), which reports what is wrong.
//
// The entries stay good only until the block cache next changes: take what is
// needed from them before reading anything else.
#include <cstdint>

class COrbContainerStream;

class COrbStoredIDLeaf {
 public:
  // Reads the leaf record at mark; false when it cannot be read in place.
  bool read(COrbContainerStream* stream, uint32_t mark);
  int32_t getCount() const { return fCount; }
  int32_t idAt(int32_t index) const;
  uint32_t markAt(int32_t index) const;
  // The first entry whose ID is not below id; the count when there is none.
  int32_t firstNotBelow(int32_t id) const;

 private:
  const unsigned char* fEntries = nullptr;
  int32_t fCount = 0;
};
