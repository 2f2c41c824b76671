/*
 * Caches file data in fixed blocks that move between one process-wide recency queue and the offset
 * table of the stream that owns them. A block's dirty units reach the file through flush, which
 * fill and the stream-wide flush call; recycling goes through the owner, which must let go of the
 * block before its fields are reset. Any step that can write may throw, and the queue and dirty
 * bits are then put back so that the data can be written later. A block's offset must be set
 * before it enters a table and must not change while it is there, since the table finds its slot
 * by that offset.
 */
#include "objectdb/file/OrbIOBlock.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/file/OrbIOState.h"

namespace {

// Works because the unit size is a power of two: 13 becomes 20, and clearing the low three bits
// gives 16.
uint32_t roundUp8(uint32_t n) { return (n + kOrbIOUnitSize - 1) & ~(kOrbIOUnitSize - 1); }

}  // namespace

COrbIOBlockQueue* gOrbIOBlockQueue = new COrbIOBlockQueue(kOrbIODefaultBlockCount);

// ---- COrbIOBlock

void COrbIOBlock::IOrbIOBlock() {
  fOwner = nullptr;
  fShown = nullptr;
  setValid(false);
  fDirty = false;
  fDirtyBits.reset();
}

// Marking the block valid leaves the per-unit bits alone, because fValid overrides them wherever
// validity is tested.
void COrbIOBlock::setValid(bool valid) {
  fValid = valid;
  if (!valid) {
    fValidBits.reset();
    fShown = nullptr;
  }
}

void COrbIOBlock::ownBytes() {
  if (fShown == nullptr) return;
  std::memcpy(fData, fShown, kOrbIOBlockSize);
  fShown = nullptr;
}

void COrbIOBlock::setZeros() {
  fShown = nullptr;
  std::memset(fData, 0, kOrbIOBlockSize);
  fValid = true;
}

bool COrbIOBlock::isValidAtOffset(uint32_t offsetInBlock) const {
  if (fValid) return true;
  // The search starts at the state before the current one, so the current state's own write does
  // not make a byte count as known.
  const COrbIOState* s = COrbIOState::FIOState ? COrbIOState::FIOState->getPrevious() : nullptr;
  for (; s != nullptr; s = s->getPrevious()) {
    if (s->isWritingToOffset(this, offsetInBlock)) return true;
  }
  size_t unit = offsetInBlock / kOrbIOUnitSize;
  return fValidBits.test(unit) || fDirtyBits.test(unit);
}

bool COrbIOBlock::holdsFileBytes(uint32_t first, uint32_t last) const {
  // Both ends are inclusive: bytes 6..9 test units 0 and 1. A dirty unit fails even in a wholly
  // valid block.
  for (size_t unit = first / kOrbIOUnitSize; unit <= last / kOrbIOUnitSize; ++unit)
    if (fDirtyBits.test(unit) || !(fValid || fValidBits.test(unit))) return false;
  return true;
}

// Whole units are marked even when only part of one changed: bytes 6..9 dirty units 0 and 1, so
// flush writes bytes 0..15. The other bytes of those units must therefore already be right in the
// block.
void COrbIOBlock::setDirtyBits(uint32_t first, uint32_t last) {
  fDirty = true;
  for (uint32_t u = first / kOrbIOUnitSize; u <= last / kOrbIOUnitSize; ++u) fDirtyBits.set(u);
}

void COrbIOBlock::addIOState(COrbIOState* state) {
  state->setNextOnBlock(fFirstState);
  fFirstState = state;
}

// A state that is not on the block leaves the list unchanged.
void COrbIOBlock::removeIOState(COrbIOState* state) {
  if (fFirstState == state) {
    fFirstState = state->getNextOnBlock();
    state->setNextOnBlock(nullptr);
    return;
  }
  for (COrbIOState* s = fFirstState; s != nullptr; s = s->getNextOnBlock()) {
    if (s->getNextOnBlock() == state) {
      s->setNextOnBlock(state->getNextOnBlock());
      state->setNextOnBlock(nullptr);
      return;
    }
  }
}

void COrbIOBlock::fill() {
  flush();
  // Units written whole and now on disk make the block whole (a journal block just
  // written, read back for its seal): the file holds nothing else to read.
  if (fValid) return;
  uint32_t realLength = fOwner->getRealLength();
  // A block at or past the end reads nothing and a block beyond it asks for a whole
  // block, which the file cannot supply: the read fails rather than inventing data.
  uint32_t count = realLength - fOffset <= kOrbIOBlockSize ? realLength - fOffset : kOrbIOBlockSize;
  // Only a full block can be shown in place; a shorter tail needs zeros after the file's end,
  // which must be put in the block's own bytes.
  if (count == kOrbIOBlockSize && (fShown = fOwner->showBlock(fOffset)) != nullptr) {
    fValid = true;
    return;
  }
  // If the read throws, fValid is still false and the block is not taken for whole.
  if (count > 0) fOwner->reallyReadChunk(fData, fOffset, static_cast<int32_t>(count));
  std::memset(fData + count, 0, kOrbIOBlockSize - count);
  fValid = true;
}

void COrbIOBlock::writeRun(int32_t firstUnit, int32_t lastUnit, uint32_t realLength) {
  uint32_t start = fOffset + static_cast<uint32_t>(firstUnit) * kOrbIOUnitSize;
  uint32_t end = fOffset + static_cast<uint32_t>(lastUnit + 1) * kOrbIOUnitSize;
  // The last unit may straddle the file's end. With the block at 4096 and a real length of 4109,
  // unit 1 would end at 4112 and is cut to 4109, so the write does not lengthen the file.
  if (end > realLength) end = realLength;
  fOwner->reallyWriteChunk(bytes() + (start - fOffset), start, static_cast<int32_t>(end - start));
  // Cleared only once the write has returned, so a failed run keeps its dirty bits.
  for (int32_t u = firstUnit; u <= lastUnit; ++u) fDirtyBits.reset(static_cast<size_t>(u));
}

void COrbIOBlock::flush() {
  if (fOwner == nullptr) return;
  uint32_t realLength = fOwner->getRealLength();
  // Runs before fDirty is tested, so that whatever the states add to the dirty bits is part of
  // this flush.
  for (COrbIOState* s = fFirstState; s != nullptr; s = s->getNextOnBlock()) s->updateDirtyBits();
  if (!fDirty) return;
  // The whole block lies past the end, so its changes are dropped without a write.
  if (fOffset >= realLength) {
    fDirty = false;
    fDirtyBits.reset();
    return;
  }
  if (realLength - fOffset < kOrbIOBlockSize) {
    // Units wholly past the end lose their dirty bits. With 13 bytes of the block inside the file,
    // units 2 and up are cleared, while unit 1, partly inside, stays.
    for (uint32_t u = roundUp8(realLength - fOffset) / kOrbIOUnitSize; u < kOrbIOUnitCount; ++u)
      fDirtyBits.reset(u);
    if (fDirtyBits.none()) {
      fDirty = false;
      return;
    }
  }
  fDirty = false;
  if (!fValid) {
    // Dirty units hold known bytes, so they count as valid from here on; if that completes the
    // block, the single-write path below applies.
    fValidBits |= fDirtyBits;
    if (fValidBits.all()) fValid = true;
  }
  try {
    if (fValid) {
      // Every unit is known, so one write can span from the first dirty unit to the last, clean
      // ones between included. Both scans stop because at least one dirty bit is set here.
      int32_t first = 0, last = kOrbIOUnitCount - 1;
      while (!fDirtyBits.test(static_cast<size_t>(first))) ++first;
      while (!fDirtyBits.test(static_cast<size_t>(last))) --last;
      writeRun(first, last, realLength);
      return;
    }
    // A run goes on over valid clean units only up to the last dirty unit before a
    // unit that is neither valid nor dirty (dirty units are valid by now).
    int32_t u = 0;
    // With units 3 and 5 dirty, 4 and 6 valid and clean, and 7 unknown, v stops at 7 and last is
    // 5: one write covers units 3 to 5, and the scan goes on from 7.
    while (u < kOrbIOUnitCount) {
      if (!fDirtyBits.test(static_cast<size_t>(u))) {
        ++u;
        continue;
      }
      int32_t last = u;
      int32_t v = u + 1;
      for (; v < kOrbIOUnitCount && fValidBits.test(static_cast<size_t>(v)); ++v)
        if (fDirtyBits.test(static_cast<size_t>(v))) last = v;
      writeRun(u, last, realLength);
      u = v;
    }
  } catch (...) {
    // What was not written stays dirty, so a later flush can write it.
    fDirty = fDirtyBits.any();
    throw;
  }
}

void COrbIOBlock::recycle() {
  // If this throws, the reset below is skipped and the block keeps its owner and its dirty bits.
  if (fOwner != nullptr) fOwner->releaseIOBlock(this);
  IOrbIOBlock();
}

// ---- COrbIOBlockQueue

COrbIOBlockQueue::COrbIOBlockQueue(int32_t blockCount) { allocateBlocks(blockCount); }

COrbIOBlockQueue::~COrbIOBlockQueue() {
  while (fLRU != nullptr) {
    COrbIOBlock* block = fLRU;
    removeBlock(block);
    // The owner must drop its reference before the block is deleted.
    if (block->fOwner != nullptr) block->fOwner->forgetIOBlock(block);
    delete block;
  }
}

int32_t COrbIOBlockQueue::allocateBlocks(int32_t n) {
  int32_t made = 0;
  for (; made < n; ++made) {
    COrbIOBlock* block = new (std::nothrow) COrbIOBlock;
    if (block == nullptr) break;
    // New blocks join the least recent end, so they are used up before any block holding data is
    // recycled.
    addLRUBlock(block);
    ++fCount;
  }
  return made;
}

int32_t COrbIOBlockQueue::deallocateBlocks(int32_t n) {
  int32_t freed = 0;
  for (; freed < n && fCount > 1; ++freed) {
    // A failed write throws out of here before the count drops; the block is back in the queue by
    // then.
    delete removeLRUBlock();
    --fCount;
  }
  return freed;
}

// Needs a block in the queue. fCount does not change, since a held block still exists.
COrbIOBlock* COrbIOBlockQueue::removeLRUBlock() {
  COrbIOBlock* block = fLRU;
  removeBlock(block);
  try {
    block->recycle();
  } catch (...) {
    // Going to the recent end also lets the next call try a different block first.
    addMRUBlock(block);  // still owned and dirty: a later flush retries it
    throw;
  }
  return block;
}

void COrbIOBlockQueue::addLRUBlock(COrbIOBlock* block) {
  block->fMoreRecent = fLRU;
  block->fLessRecent = nullptr;
  if (fLRU != nullptr) fLRU->fLessRecent = block;
  fLRU = block;
  if (fMRU == nullptr) fMRU = block;
  block->fInQueue = true;
}

void COrbIOBlockQueue::addMRUBlock(COrbIOBlock* block) {
  block->fLessRecent = fMRU;
  block->fMoreRecent = nullptr;
  if (fMRU != nullptr) fMRU->fMoreRecent = block;
  fMRU = block;
  if (fLRU == nullptr) fLRU = block;
  block->fInQueue = true;
}

// A held block is left alone: linking it here would put it in the queue behind its holder's back.
void COrbIOBlockQueue::touchBlock(COrbIOBlock* block) {
  if (!block->fInQueue || block == fMRU) return;
  removeBlock(block);
  addMRUBlock(block);
}

bool COrbIOBlockQueue::removeBlock(COrbIOBlock* block) {
  if (!block->fInQueue) return false;
  if (block->fLessRecent != nullptr) block->fLessRecent->fMoreRecent = block->fMoreRecent;
  else fLRU = block->fMoreRecent;
  if (block->fMoreRecent != nullptr) block->fMoreRecent->fLessRecent = block->fLessRecent;
  else fMRU = block->fLessRecent;
  block->fMoreRecent = block->fLessRecent = nullptr;
  block->fInQueue = false;
  return true;
}

// ---- COrbIOBlockList

void COrbIOBlockList::grow() {
  std::vector<Slot> old(fSlots.empty() ? 16 : fSlots.size() * 2, Slot{0, nullptr});
  // Swapped before placing, because home masks with the size of the new table.
  old.swap(fSlots);
  for (const Slot& slot : old) {
    if (slot.block == nullptr) continue;
    size_t at = home(slot.offset);
    while (fSlots[at].block != nullptr) at = (at + 1) & (fSlots.size() - 1);
    fSlots[at] = slot;
  }
}

void COrbIOBlockList::addBlock(COrbIOBlock* block) {
  // Keeps the table at most half full: 16 slots take 8 blocks, and the ninth grows it to 32.
  if ((fCount + 1) * 2 > fSlots.size()) grow();
  const uint32_t offset = block->getOffset();
  size_t at = home(offset);
  while (fSlots[at].block != nullptr) at = (at + 1) & (fSlots.size() - 1);
  fSlots[at] = Slot{offset, block};
  ++fCount;
}

COrbIOBlock* COrbIOBlockList::findBlock(uint32_t blockOffset) const {
  if (fCount == 0) return nullptr;
  // The null test matters for offset 0, which empty slots also carry. The index stays in range
  // because the table never shrinks.
  if (const Slot& last = fSlots[fLastFound]; last.offset == blockOffset && last.block != nullptr) return last.block;
  for (size_t at = home(blockOffset);; at = (at + 1) & (fSlots.size() - 1)) {
    const Slot& slot = fSlots[at];
    if (slot.block == nullptr) return nullptr;
    if (slot.offset == blockOffset) {
      fLastFound = at;
      return slot.block;
    }
  }
}

COrbIOBlock* COrbIOBlockList::getFirst() const {
  if (fCount == 0) return nullptr;
  for (const Slot& slot : fSlots)
    if (slot.block != nullptr) return slot.block;
  return nullptr;
}

void COrbIOBlockList::removeBlock(COrbIOBlock* block) {
  if (fCount == 0) return;
  const size_t mask = fSlots.size() - 1;
  size_t at = home(block->getOffset());
  for (; fSlots[at].block != block; at = (at + 1) & mask)
    if (fSlots[at].block == nullptr) return;
  // The blocks after it in its run move back over the gap when their home slot does
  // not lie between the gap and themselves, so that no probe meets an empty slot
  // before its block.
  size_t gap = at;
  for (size_t next = (gap + 1) & mask; fSlots[next].block != nullptr; next = (next + 1) & mask) {
    const size_t want = home(fSlots[next].offset);
    // The second form handles a run that wraps round the table's end. With 16 slots, the gap at 15
    // and a block in slot 1, home 0 stays, while home 15 moves into the gap.
    const bool stays = gap <= next ? (gap < want && want <= next) : (gap < want || want <= next);
    if (stays) continue;
    fSlots[gap] = fSlots[next];
    gap = next;
  }
  fSlots[gap] = Slot{0, nullptr};
  --fCount;
}

std::vector<COrbIOBlock*> COrbIOBlockList::blocksIn(uint32_t from, uint32_t to) const {
  std::vector<COrbIOBlock*> blocks;
  for (const Slot& slot : fSlots)
    if (slot.block != nullptr && slot.offset >= from && slot.offset <= to) blocks.push_back(slot.block);
  std::sort(blocks.begin(), blocks.end(),
            [](const COrbIOBlock* a, const COrbIOBlock* b) { return a->getOffset() < b->getOffset(); });
  return blocks;
}

void COrbIOBlockList::dumpBlocks(uint32_t from, uint32_t to) {
  // Recycling takes each block out of this list: work on a copy.
  for (COrbIOBlock* block : blocksIn(from, to)) {
    // Blocks a caller is holding are not in the queue and are passed over.
    if (!gOrbIOBlockQueue->removeBlock(block)) continue;
    try {
      block->recycle();
    } catch (...) {
      // Back in the queue before the error leaves; blocks at higher offsets are not reached and
      // stay as they were.
      gOrbIOBlockQueue->addMRUBlock(block);
      throw;
    }
    gOrbIOBlockQueue->addMRUBlock(block);
  }
}

void COrbIOBlockList::discardBlocks(uint32_t from) {
  for (COrbIOBlock* block : blocksIn(from, UINT32_MAX)) {
    if (!gOrbIOBlockQueue->removeBlock(block)) continue;
    // Called in place of recycle, which would have the owner write the dirty data first.
    fOwner->forgetIOBlock(block);
    gOrbIOBlockQueue->addMRUBlock(block);
  }
}

void COrbIOBlockList::ownBytesFrom(uint32_t from) {
  // The lowest block start that still reaches the offset: for 5000 it is 905, which takes in the
  // block at 4096; for 8192 it is 4097, which leaves that block out.
  const uint32_t first = from < kOrbIOBlockSize ? 0 : from - kOrbIOBlockSize + 1;
  for (COrbIOBlock* block : blocksIn(first, UINT32_MAX)) block->ownBytes();
}

void COrbIOBlockList::flush() {
  // A block that fails to write ends the loop, and later blocks keep their dirty data.
  for (COrbIOBlock* block : blocksIn(0, UINT32_MAX)) block->flush();
}
