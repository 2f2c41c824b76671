#pragma once
// Scoped stream positions. The position of a container stream is the mark of the
// innermost entered I/O state; states nest like a stack (COrbIOState::FIOState is
// the top). A state may hold one cached block of its stream and records the bytes
// it wrote there as dirty when it lets go of the block or moves.
#include <cstdint>

#include "objectdb/file/OrbIOBlock.h"

class COrbContainerStream;
class COrbIOBlock;

// Kind of an I/O state.
enum OrbIOType : int32_t {
  kOrbIORead = 0,    // reading only
  kOrbIOWrite = 1,   // writing into space the caller owns in whole 8-byte units
  kOrbIOUpdate = 2,  // writing into existing data: boundary bytes are read first
};

class COrbIOStateBase {
 public:
  virtual ~COrbIOStateBase() = default;
  virtual void enter() {}
  virtual void leave() {}
};

class COrbIOState : public COrbIOStateBase {
 public:
  // Inline with the three below: every read of a record makes, enters and leaves one.
  COrbIOState(COrbContainerStream* stream, uint32_t mark, OrbIOType type) : fMark(mark), fStream(stream) {
    setKind(type);
    if (fWriting) fPendingStart = int32_t(mark % kOrbIOBlockSize);
  }
  // Leaves the state when it is still entered.
  ~COrbIOState() override {
    if (fEntered) COrbIOState::leave();
    else if (fBlock != nullptr) releaseIOBlock();
  }
  COrbIOState(const COrbIOState&) = delete;
  COrbIOState& operator=(const COrbIOState&) = delete;

  // Makes this state current; the current one becomes its previous state.
  void enter() override {
    if (fEntered) return;
    fEntered = true;
    fPrevious = FIOState;
    FIOState = this;
  }
  // Releases the held block and makes the previous state current again.
  void leave() override {
    if (!fEntered) return;
    fEntered = false;
    if (fBlock != nullptr) releaseIOBlock();
    FIOState = fPrevious;
    fPrevious = nullptr;
  }
  // Moves the position; a held block outside the new mark is released.
  virtual void setMark(uint32_t mark);

  void useIOBlock(COrbIOBlock* block);
  void releaseIOBlock();
  // Records the bytes written since the last record as dirty in the held block.
  void updateDirtyBits();
  // Whether this state is writing into the block over the offset: its unrecorded
  // range, widened to whole units.
  bool isWritingToOffset(const COrbIOBlock* block, uint32_t offsetInBlock) const;

  uint32_t getMark() const { return fMark; }
  // Moves the mark forward within the transfer under way, without recording.
  void advanceMark(uint32_t count) { fMark += count; }
  COrbContainerStream* getStream() const { return fStream; }
  COrbIOBlock* getIOBlock() const { return fBlock; }
  COrbIOState* getPrevious() const { return fPrevious; }
  COrbIOState* getNextOnBlock() const { return fNextOnBlock; }
  void setNextOnBlock(COrbIOState* next) { fNextOnBlock = next; }
  bool isEntered() const { return fEntered; }
  bool isWriting() const { return fWriting; }
  bool readsBeforeWrite() const { return fReadBeforeWrite; }
  bool isPlainWrite() const { return fWriting && !fReadBeforeWrite; }

  static COrbIOState* FIOState;

 private:
  friend class COrbIORefocus;
  void setKind(OrbIOType type) {
    fReadBeforeWrite = type != kOrbIOWrite;
    fWriting = type != kOrbIORead;
  }
  bool markInBlock() const;

  bool fEntered = false;
  int32_t fPendingStart = -1;
  unsigned char fCarry[8] = {};
  uint32_t fCarryMark = 0;
  bool fHasCarry = false;
  COrbIOState* fPrevious = nullptr;
  COrbIOBlock* fBlock = nullptr;
  COrbIOState* fNextOnBlock = nullptr;
  bool fReadBeforeWrite;
  bool fWriting;
  uint32_t fMark;
  COrbContainerStream* fStream;
};

// The scoped access used everywhere: construct at a mark with a kind, enter,
// transfer, leave (or let the destructor leave).
class COrbIOFocus : public COrbIOState {
 public:
  using COrbIOState::COrbIOState;
};

// A scoped change of an existing state's kind and position; the destructor puts
// the state back as it was.
class COrbIORefocus {
 public:
  COrbIORefocus(COrbIOState* state, uint32_t mark, OrbIOType type);
  ~COrbIORefocus();
  COrbIORefocus(const COrbIORefocus&) = delete;
  COrbIORefocus& operator=(const COrbIORefocus&) = delete;

 private:
  COrbIOState* fState;
  bool fWasEntered;
  bool fReadBeforeWrite;
  bool fWriting;
  uint32_t fMark;
};
