#pragma once
// COrbRecyclable: the ring of owners of cached persistent objects (in practice every
// open database). The bytes that persistent objects occupy are counted; when an
// allocation would push the total over the cache size minus the reserve, Recycle
// asks the recyclables, with rising desperation (0, 1, 2), to drop clean objects
// that nobody else holds. The head rotates on every call so that the burden is
// spread over the open databases.
//
// The cache size is a budget, not a wall: what nobody can free (objects callers
// hold, dirty objects of a database that cannot spill them) may take the total past
// it, up to a hard bound set from the machine's memory; past that bound an
// allocation fails with error 12.
//
// Process-wide and unguarded: callers serialise all use of the engine.
#include <cstdint>

#include "objectdb/schema/OrbSwizzler.h"

enum OrbDesperation : int32_t {
  kOrbDesperationCalm = 0,
  kOrbDesperationEager = 1,
  kOrbDesperationDesperate = 2,
};

class COrbRecyclable {
 public:
  // Applies the default sizes on first use (only to a size still 0) and joins the
  // ring behind the head, becoming the head.
  COrbRecyclable();
  virtual ~COrbRecyclable();
  COrbRecyclable(const COrbRecyclable&) = delete;
  COrbRecyclable& operator=(const COrbRecyclable&) = delete;

  // Frees what it can towards the amount still to free; true once the used total is
  // at or below the goal. The default frees nothing.
  virtual bool recycle(int32_t& amount) const;
  // Points ref at the counted object that owns this recyclable, keeping it alive
  // while it recycles.
  virtual void getRefCntObj(TOrbSwizzler<COrbRefCnt>& ref) const = 0;

  // Frees at least size bytes' worth (in whole quanta). True when a recyclable
  // reached the goal; false when something was freed, the total is below the cache
  // size or size more bytes stay within the hard bound; otherwise error 12. A size
  // of 0 or less answers true at once. After a pass that left the total above the
  // cache size, the next pass waits until the total has grown by a step (an
  // eighth of it, at least the quantum; never past the hard bound), unless a
  // spill was only put off (below).
  static bool Recycle(int32_t size);
  // Called by a recyclable during a pass when it would spill but cannot yet (its
  // transaction's list is being changed): what stays is not held for good, so the
  // next allocation past the budget runs a pass again instead of a step later.
  static void NoteSpillPutOff() { FSpillPutOff = true; }
  static int32_t GetAmountToRecycle(int32_t size);
  // Inline: every object made asks.
  static bool CanAllocate(int32_t size) {
    return FCacheSize == 0 || int64_t(FCacheUsed) + size <= int64_t(FCacheSize) - FReserveSize;
  }
  static void GetStillNeeded(int32_t& amount);
  static void ConfigureRecycle(int32_t amount, OrbDesperation level);
  // -1 keeps a value; then recycles whatever lies above size plus reserve.
  static void SetCacheSize(int32_t size, int32_t reserve);
  static void SetReserveSize(int32_t reserve);
  // The hard bound: at least the cache size; 0 makes it the cache size itself, a
  // negative value the default: a quarter of the machine's memory, at most 1 GiB.
  static int64_t GetHardBound();
  static void SetHardBound(int64_t bound) {
    FHardBound = bound;
    FHeldLevel = 0;
  }
  static int64_t DefaultHardBound();

  static OrbDesperation GetDesperation() { return FRecycleDesperation; }
  static void SetDesperation(OrbDesperation level) { FRecycleDesperation = level; }
  static int32_t GetRecycleGoal() { return FRecycleGoal; }
  static void SetRecycleGoal(int32_t goal) { FRecycleGoal = goal; }
  // True while SetCacheSize or SetReserveSize brings the total under a new bound:
  // what that pass frees is not loaded again at once.
  static bool IsResizing() { return FResizing; }
  static bool IsRecycling() { return FRecycling; }
  static void SetRecycling(bool recycling) { FRecycling = recycling; }
  static bool* GetIsRecyclingPtr() { return &FRecycling; }
  static int32_t GetCacheSize() { return FCacheSize; }
  static int32_t GetCacheUsed() { return FCacheUsed; }
  static int32_t GetReserveSize() { return FReserveSize; }
  static int32_t GetRecycleQuantum() { return FRecycleQuantum; }
  static void SetRecycleQuantum(int32_t quantum) { FRecycleQuantum = quantum; }
  static void IncrementCacheUsed(int32_t amount) { FCacheUsed += amount; }
  static void DecrementCacheUsed(int32_t amount) { FCacheUsed -= amount; }
  static int32_t GetRecyclableCount() { return FRecyclableCount; }
  // Tells one pass of Recycle (all its levels) from the next.
  static uint32_t GetPassCount() { return FPassCount; }

 private:
  static COrbRecyclable* FRecycleHead;
  static int32_t FRecyclableCount;
  static int32_t FCacheSize;
  static int64_t FHardBound;
  // Set when a pass could not bring the total below the cache size (what stays is
  // held or unwritten): the total up to which no further pass runs, a step above
  // what stayed, so that growth past the size costs one pass per step rather than
  // one per allocation. 0 when the last pass reached its goal.
  static int64_t FHeldLevel;
  // Set during a pass by NoteSpillPutOff.
  static bool FSpillPutOff;
  static int32_t FReserveSize;
  static int32_t FCacheUsed;
  static int32_t FRecycleQuantum;
  static int32_t FRecycleGoal;
  static OrbDesperation FRecycleDesperation;
  static bool FRecycling;
  static bool FResizing;
  static bool FInited;
  static uint32_t FPassCount;

  COrbRecyclable* fNext = nullptr;
};
