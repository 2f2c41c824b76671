#pragma once
// COrbSortedRun: the entries a run of objects would give an empty sorted set of one
// leaf class, collected first and sorted in memory, so the set's tree is built by
// appending at its right edge instead of one search per object.
//
// The result equals inserting the objects one by one: entries ordered as the leaf's
// key orders them (the value, then the ID), an object whose value and ID an earlier
// entry already holds left out, the first of equal entries kept. Only leaves whose
// key is a strict weak order over the values met can answer that way: a value
// outside such an order (a floating NaN) or an ID 0 (its key matches every entry)
// is refused, and the caller goes back to inserting one by one.
//
// Memory: one leaf entry (8 to 24 bytes) per object on the heap, outside the object
// cache's count, only while the set is being filled; while it sorts, another 8 to
// 24 bytes per entry (16 for integer values).
#include <cstdint>
#include <vector>

class COrbPersistBase;
struct EOrbEntry;

class COrbSortedRun {
 public:
  enum class Take { kTaken, kNoKey, kRefused };

  virtual ~COrbSortedRun() = default;
  // Adds the entry of the object with the ID whose values values holds (the object
  // itself, or its record read apart, OrbRecordValues.h); kNoKey when it has no value
  // under the index tag (it has no place in the set). Runs with the set's context in
  // force.
  virtual Take take(COrbPersistBase* values, int32_t id) = 0;
  // Forgets the entry the last take added.
  virtual void dropLast() = 0;
  // Orders the entries and leaves out the repeats; count() then gives how many stay.
  virtual void sort() = 0;
  virtual int32_t count() const = 0;
  // Entry index of the sorted run, in the leaf class's entry form.
  virtual EOrbEntry* entry(int32_t index) = 0;
};

// Sorts the numbers ascending, a byte at a time from the lowest (bytes that all
// numbers share are passed over). Needs a second buffer of the same size.
void OrbRadixSort(std::vector<uint64_t>& keys);
