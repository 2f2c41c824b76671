/*
 * Ties a stream position to the block it holds and to the bytes it has written there. Attaching a
 * block starts a pending range at the mark; transfers advance the mark, and moving or letting go
 * of the block turns the range into dirty bits. A plain write that gives up its block inside a
 * unit carries the unit's first bytes over to the next block taken at the same mark. A refocus
 * borrows a state for another position and then puts it back.
 */
#include "objectdb/file/OrbIOState.h"

#include <cstring>

#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/file/OrbIOBlock.h"

COrbIOState* COrbIOState::FIOState = nullptr;

bool COrbIOState::markInBlock() const {
  // A mark exactly at the block's end counts as outside, which updateDirtyBits takes to mean
  // written up to the end.
  return fBlock != nullptr && fMark - fBlock->getOffset() < kOrbIOBlockSize &&
         fMark >= fBlock->getOffset();
}

void COrbIOState::setMark(uint32_t mark) {
  if (fBlock != nullptr) {
    bool outside = mark < fBlock->getOffset() || mark - fBlock->getOffset() >= kOrbIOBlockSize;
    // A reader also drops a block that is no longer valid, even when the new mark lies inside it.
    if (outside || (!fWriting && !fBlock->isValid())) {
      releaseIOBlock();
    } else {
      // Must run before fMark changes, because the pending range ends at the old mark.
      updateDirtyBits();
      gOrbIOBlockQueue->touchBlock(fBlock);
    }
  }
  fMark = mark;
  fPendingStart = fWriting ? static_cast<int32_t>(mark % kOrbIOBlockSize) : -1;
}

void COrbIOState::useIOBlock(COrbIOBlock* block) {
  if (fBlock == block) return;
  if (fBlock != nullptr) releaseIOBlock();
  fBlock = block;
  fPendingStart = fWriting ? static_cast<int32_t>(fMark % kOrbIOBlockSize) : -1;
  block->addIOState(this);
  uint32_t inUnit = fMark % kOrbIOUnitSize;
  // A plain write that lost its block in the middle of a unit puts back the bytes it
  // had written before the mark, so the unit is whole again when it is flushed.
  if (!block->isValid() && isPlainWrite() && inUnit != 0 && fHasCarry && fCarryMark == fMark) {
    std::memcpy(block->getWritableData() + (fMark % kOrbIOBlockSize) - inUnit, fCarry, inUnit);
  }
}

void COrbIOState::releaseIOBlock() {
  if (fBlock == nullptr) return;
  updateDirtyBits();
  uint32_t inUnit = fMark % kOrbIOUnitSize;
  fHasCarry = false;
  if (isPlainWrite() && inUnit != 0 && markInBlock()) {
    std::memcpy(fCarry, fBlock->bytes() + (fMark % kOrbIOBlockSize) - inUnit, inUnit);
    fCarryMark = fMark;
    fHasCarry = true;
  }
  fBlock->removeIOState(this);
  fBlock = nullptr;
}

void COrbIOState::updateDirtyBits() {
  if (fPendingStart == -1) return;
  int32_t end = markInBlock() ? static_cast<int32_t>(fMark % kOrbIOBlockSize)
                              : static_cast<int32_t>(kOrbIOBlockSize);
  int32_t start = fPendingStart;
  // The next range starts where this one ends, so a second call records nothing twice: start 16
  // and mark 40 within the block give bits 16 to 39, then a pending start of 40.
  fPendingStart = end;
  if (fBlock != nullptr && start < end)
    fBlock->setDirtyBits(static_cast<uint32_t>(start), static_cast<uint32_t>(end - 1));
}

bool COrbIOState::isWritingToOffset(const COrbIOBlock* block, uint32_t offsetInBlock) const {
  if (block != fBlock || !fWriting || fPendingStart == -1) return false;
  // With 8-byte units, a pending start of 13 and a mark of 21 cover offsets 8 to 23.
  uint32_t start = static_cast<uint32_t>(fPendingStart) & ~(kOrbIOUnitSize - 1);
  uint32_t end = markInBlock()
                     ? ((fMark % kOrbIOBlockSize) + kOrbIOUnitSize - 1) & ~(kOrbIOUnitSize - 1)
                     : kOrbIOBlockSize;
  return offsetInBlock >= start && offsetInBlock < end;
}

COrbIORefocus::COrbIORefocus(COrbIOState* state, uint32_t mark, OrbIOType type)
    : fState(state),
      fWasEntered(state->fEntered),
      fReadBeforeWrite(state->fReadBeforeWrite),
      fWriting(state->fWriting),
      fMark(state->fMark) {
  // Leaving comes before setKind, so the held block is released under the kind it was written
  // with.
  if (fWasEntered) state->leave();
  state->setKind(type);
  state->enter();
  state->setMark(mark);
}

COrbIORefocus::~COrbIORefocus() {
  // Still under the temporary kind, so that its last writes are recorded before the old kind
  // returns.
  fState->setMark(fMark);
  fState->leave();
  fState->fReadBeforeWrite = fReadBeforeWrite;
  fState->fWriting = fWriting;
  fState->fPendingStart = fWriting ? static_cast<int32_t>(fMark % kOrbIOBlockSize) : -1;
  if (fWasEntered) fState->enter();
}
