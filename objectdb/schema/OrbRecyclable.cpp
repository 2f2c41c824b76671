/*
 * Keeps the open owners of cached objects in a circular, singly linked ring and drives memory
 * recycling through it. Allocators test CanAllocate and call Recycle when it refuses; Recycle sets
 * a goal for the used total, then asks each ring member in turn at rising desperation until one
 * reports the goal reached. All state is static and shared: the used count is kept by callers
 * through the increment and decrement methods, while the held level carries over from one pass to
 * the next to suppress passes that would gain nothing.
 */
#include "objectdb/schema/OrbRecyclable.h"

#include <algorithm>
#include <climits>

#include "objectdb/OrbFlagScope.h"
#include "objectdb/file/OrbPlatformFile.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbObjectMemory.h"

COrbRecyclable* COrbRecyclable::FRecycleHead = nullptr;
int32_t COrbRecyclable::FRecyclableCount = 0;
int32_t COrbRecyclable::FCacheSize = 0;
int64_t COrbRecyclable::FHardBound = -1;
int64_t COrbRecyclable::FHeldLevel = 0;
bool COrbRecyclable::FSpillPutOff = false;
uint32_t COrbRecyclable::FPassCount = 0;
int32_t COrbRecyclable::FReserveSize = 0;
int32_t COrbRecyclable::FCacheUsed = 0;
int32_t COrbRecyclable::FRecycleQuantum = 0x20000;
int32_t COrbRecyclable::FRecycleGoal = 0;
OrbDesperation COrbRecyclable::FRecycleDesperation = kOrbDesperationCalm;
bool COrbRecyclable::FRecycling = false;
bool COrbRecyclable::FResizing = false;
bool COrbRecyclable::FInited = false;

COrbRecyclable::COrbRecyclable() {
  if (!FInited) {
    if (FCacheSize == 0) FCacheSize = 0x400000;
    if (FReserveSize == 0) FReserveSize = 0x100000;
    FInited = true;
  }
  if (FRecycleHead == nullptr) {
    fNext = this;
  } else {
    // The new entry goes just after the old head, so the ring stays closed without a walk to its
    // end.
    fNext = FRecycleHead->fNext;
    FRecycleHead->fNext = this;
  }
  FRecycleHead = this;
  ++FRecyclableCount;
}

COrbRecyclable::~COrbRecyclable() {
  --FRecyclableCount;
  if (fNext == this) {
    FRecycleHead = nullptr;
    return;
  }
  // The links run one way, so the predecessor is found by walking the whole ring round.
  COrbRecyclable* before = fNext;
  while (before->fNext != this) before = before->fNext;
  before->fNext = fNext;
  if (FRecycleHead == this) FRecycleHead = fNext;
}

bool COrbRecyclable::recycle(int32_t&) const { return false; }

int32_t COrbRecyclable::GetAmountToRecycle(int32_t size) {
  // With the quantum of 131072, a size of 1000 gives 131072; an exact multiple still gains a
  // quantum, so 131072 gives 262144.
  return size + FRecycleQuantum - size % FRecycleQuantum;
}

void COrbRecyclable::GetStillNeeded(int32_t& amount) {
  if (FCacheUsed <= FRecycleGoal) amount = 0;
}

void COrbRecyclable::ConfigureRecycle(int32_t amount, OrbDesperation level) {
  FRecycleGoal = FCacheUsed - GetAmountToRecycle(amount);
  FRecycleDesperation = level;
}

void COrbRecyclable::SetCacheSize(int32_t size, int32_t reserve) {
  // A held level left from an earlier pass would make the Recycle below return before freeing
  // anything.
  FHeldLevel = 0;
  // The kept blocks' bound follows the size.
  if (size != -1 && size < FCacheSize) OrbReleaseObjectMemory();
  if (size != -1) FCacheSize = size;
  if (reserve != -1) FReserveSize = reserve;
  const int64_t excess = int64_t(FCacheUsed) - FCacheSize - FReserveSize;
  OrbFlagScope resizing(FResizing, true);
  if (excess > 0) Recycle(int32_t(excess));
}

void COrbRecyclable::SetReserveSize(int32_t reserve) {
  FReserveSize = reserve;
  const int64_t excess = int64_t(FCacheUsed) - FCacheSize - FReserveSize;
  OrbFlagScope resizing(FResizing, true);
  if (excess > 0) Recycle(int32_t(excess));
}

int64_t COrbRecyclable::DefaultHardBound() {
  const int64_t memory = OrbPhysicalMemory();
  constexpr int64_t kCeiling = int64_t(1) << 30;
  // A memory size that could not be found gives the full 1 GiB; a machine with 2 GiB gets 512 MiB.
  if (memory <= 0) return kCeiling;
  return std::min<int64_t>(kCeiling, memory / 4);
}

int64_t COrbRecyclable::GetHardBound() {
  if (FHardBound < 0) FHardBound = DefaultHardBound();
  return std::max<int64_t>(FHardBound, FCacheSize);
}

bool COrbRecyclable::Recycle(int32_t size) {
  if (size <= 0) return true;
  if (int64_t(FCacheUsed) + size <= FHeldLevel) return false;
  FHeldLevel = 0;
  if (FRecycleHead == nullptr) OrbFailure(kOrbErrNoMemory, nullptr);
  ++FPassCount;
  const int32_t usedBefore = FCacheUsed;
  const int64_t bound = GetHardBound();
  // A pass that leaves the total above the budget (what stays is held or
  // unwritten) lets the total grow by a step before the next one.
  FSpillPutOff = false;
  const auto settle = [size, bound] {
    // The held level was zeroed before the pass and stays 0 here. Otherwise, with 5 MiB still in
    // use, an eighth is 640 KiB, so no pass runs until the total would exceed 5.625 MiB or the
    // bound.
    if (CanAllocate(size) || FSpillPutOff) return;
    FHeldLevel = std::min(bound, int64_t(FCacheUsed) + std::max<int64_t>(FRecycleQuantum, FCacheUsed / 8));
  };
  COrbRecyclable* start = FRecycleHead;
  FRecycleHead = start->fNext;
  TOrbSwizzler<COrbRefCnt> owner;
  // The counted owner keeps the member being asked alive while recycle runs; it is moved along
  // with current.
  start->getRefCntObj(owner);

  // The goal is back under the budget, not only room for this allocation: a pass
  // that stopped at a quantum above it would leave what needs a spill to grow.
  const int64_t excess = int64_t(FCacheUsed) + size - (int64_t(FCacheSize) - FReserveSize);
  // With the default budget of 3145728 bytes, 3300000 in use and a size of 1000, the excess is
  // 155272, rounded up to 262144. The upper clamp leaves headroom for adding the quantum.
  int32_t amount = GetAmountToRecycle(int32_t(std::clamp<int64_t>(excess, size, INT32_MAX / 2)));
  FRecycleGoal = FCacheUsed - amount > 0 ? FCacheUsed - amount : 0;
  for (int32_t level = kOrbDesperationCalm; level <= kOrbDesperationDesperate; ++level) {
    FRecycleDesperation = OrbDesperation(level);
    COrbRecyclable* current = start;
    for (int32_t visited = 0; visited < FRecyclableCount; ++visited) {
      if (current->recycle(amount)) {
        settle();
        return true;
      }
      COrbRecyclable* next = current->fNext;
      // One full circle ends the level; the visit count also stops the walk if start has left the
      // ring.
      if (next == start || next == current) break;
      current = next;
      current->getRefCntObj(owner);
    }
  }
  // What nobody could free stays; the cache may grow past its size up to the bound.
  if (FCacheUsed < FCacheSize || FCacheUsed < usedBefore || int64_t(FCacheUsed) + size <= bound) {
    settle();
    return false;
  }
  OrbFailure(kOrbErrNoMemory, "The object cache reached its hard bound: what is held or unwritten does not fit");
}
