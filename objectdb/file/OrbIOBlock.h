#pragma once
// The block cache shared by every container stream of the process. A block holds
// 4096 bytes of one stream's file (a clean one read whole may show them where its
// owner keeps them, a map of the file, instead of a copy) and remembers, per 8-byte unit, which bytes match
// the file (valid) and which it has changed (dirty), so that a write never needs the
// whole block read first and a flush writes only what changed.
//
// Invariants: every block is in the process-wide queue, except while a caller holds
// it between removeLRUBlock and addMRUBlock; a block with an owner is in exactly that
// owner's block list; dirty data leaves a block only through flush.
// Not thread-safe: the database engine runs on one thread at a time.
#include <bitset>
#include <cstdint>
#include <vector>

class COrbContainerStream;
class COrbIOState;

constexpr uint32_t kOrbIOBlockSize = 4096;
// Blocks the process-wide cache starts with: 4 MiB of file data (plus about 3% for
// the blocks' own fields), the size of the default object cache. A database of some
// 100,000 small objects is read from it without a system call once it is warm.
constexpr int32_t kOrbIODefaultBlockCount = 1024;
constexpr uint32_t kOrbIOUnitSize = 8;
constexpr int32_t kOrbIOUnitCount = 512;

class COrbIOBlock {
 public:
  COrbIOBlock() = default;
  COrbIOBlock(const COrbIOBlock&) = delete;
  COrbIOBlock& operator=(const COrbIOBlock&) = delete;

  // Resets the block: no owner, nothing valid, nothing dirty.
  void IOrbIOBlock();
  // true: the whole block matches the file; false also clears every valid bit.
  void setValid(bool valid);
  // Fills the data with zeros and marks the block whole: the file holds only zeros
  // there.
  void setZeros();
  bool isValid() const { return fValid; }
  void setValidAtOffset(uint32_t offsetInBlock) { fValidBits.set(offsetInBlock / kOrbIOUnitSize); }
  // Whether the byte at the offset is known: the block is valid, the byte's unit is
  // valid or dirty, or a state enclosing the current one is writing over it.
  bool isValidAtOffset(uint32_t offsetInBlock) const;
  // Marks the units holding bytes first..last (offsets in the block) dirty.
  void setDirtyBits(uint32_t first, uint32_t last);
  bool isDirty() const { return fDirty; }
  bool isUnitDirty(int32_t unit) const { return fDirtyBits.test(static_cast<size_t>(unit)); }
  // Whether the block holds bytes first..last (offsets in the block) as the file
  // does: every unit of them read from the file and none changed since.
  bool holdsFileBytes(uint32_t first, uint32_t last) const;

  void addIOState(COrbIOState* state);
  void removeIOState(COrbIOState* state);
  COrbIOState* getFirstIOState() const { return fFirstState; }

  // Writes the dirty units, then, unless they made every unit valid, reads the block
  // from the file (up to the owner's real length; the rest reads as zeros) and marks
  // it wholly valid.
  void fill();
  // Writes the dirty units that lie before the owner's real length, in as few
  // writes as the valid bits allow, and never past the real length.
  void flush();
  // Has the owner let go of the block (its dirty data written first), then resets it.
  void recycle();

  uint32_t getOffset() const { return fOffset; }
  void setOffset(uint32_t offset) { fOffset = offset; }
  COrbContainerStream* getOwner() const { return fOwner; }
  void setOwner(COrbContainerStream* owner) { fOwner = owner; }
  // The block's bytes to read: its own, or the file's where its owner shows them
  // in place (a clean block read whole).
  const unsigned char* bytes() const { return fShown != nullptr ? fShown : fData; }
  // The block's own bytes to write into (copied from the file's first when shown).
  unsigned char* getWritableData() {
    if (fShown != nullptr) ownBytes();
    return fData;
  }
  // Copies shown bytes into the block's own (before what shows them goes away).
  void ownBytes();
  // A block read again is worth a copy: the block's own bytes lie in memory the
  // heap keeps close, where reading them again costs less than reading the map's.
  void keepBytes() {
    if (fShown != nullptr) ownBytes();
  }

 private:
  friend class COrbIOBlockQueue;
  friend class COrbIOBlockList;

  void writeRun(int32_t firstUnit, int32_t lastUnit, uint32_t realLength);

  COrbIOBlock* fMoreRecent = nullptr;
  COrbIOBlock* fLessRecent = nullptr;
  bool fInQueue = false;
  COrbIOState* fFirstState = nullptr;
  bool fValid = false;
  std::bitset<kOrbIOUnitCount> fValidBits;
  bool fDirty = false;
  std::bitset<kOrbIOUnitCount> fDirtyBits;
  uint32_t fOffset = 0;
  COrbContainerStream* fOwner = nullptr;
  // Set only while the block is valid and clean: the owner's bytes, shown in place.
  const unsigned char* fShown = nullptr;
  unsigned char fData[kOrbIOBlockSize] = {};
};

// Most-recently-used queue of blocks. It never gives up its last block.
class COrbIOBlockQueue {
 public:
  explicit COrbIOBlockQueue(int32_t blockCount);
  // Frees every block (blocks still owned are reset, their dirty data dropped).
  ~COrbIOBlockQueue();
  COrbIOBlockQueue(const COrbIOBlockQueue&) = delete;
  COrbIOBlockQueue& operator=(const COrbIOBlockQueue&) = delete;

  // Makes n new blocks at the least recently used end; answers how many were made.
  int32_t allocateBlocks(int32_t n);
  // Frees up to n blocks, least recently used first, their dirty data written; keeps
  // at least one block. Answers how many were freed.
  int32_t deallocateBlocks(int32_t n);
  // Takes the least recently used block out of the queue, recycled: it belongs to no
  // stream. The caller gives it back with addMRUBlock.
  COrbIOBlock* removeLRUBlock();
  void addMRUBlock(COrbIOBlock* block);
  void touchBlock(COrbIOBlock* block);
  // Unlinks a block; answers whether it was in the queue.
  bool removeBlock(COrbIOBlock* block);

  int32_t getBlockCount() const { return fCount; }
  COrbIOBlock* getLRUBlock() const { return fLRU; }

 private:
  void addLRUBlock(COrbIOBlock* block);

  COrbIOBlock* fLRU = nullptr;
  COrbIOBlock* fMRU = nullptr;
  int32_t fCount = 0;  // blocks that exist, in the queue or held
};

// The process-wide queue, made with kOrbIODefaultBlockCount blocks when the library
// loads.
extern COrbIOBlockQueue* gOrbIOBlockQueue;

// The blocks of one container stream, found by block offset in a table that probes
// on from the offset's hashed slot (at most half full, so a probe meets an empty
// slot soon): a miss of the cache costs the same whatever the stream holds. Work
// over a range of offsets (flushes, drops) takes the blocks in ascending offset.
//
// Invariants: every block of the stream is in one slot, reached from its offset's
// home slot without crossing an empty one; the table lives and dies with its
// stream and holds no block of another.
class COrbIOBlockList {
 public:
  // A block beside its offset, which a probe reads without touching the block.
  struct Slot {
    uint32_t offset;
    COrbIOBlock* block;  // null: an empty slot
  };
  explicit COrbIOBlockList(COrbContainerStream* owner) : fOwner(owner) {}
  COrbIOBlockList(const COrbIOBlockList&) = delete;
  COrbIOBlockList& operator=(const COrbIOBlockList&) = delete;

  void addBlock(COrbIOBlock* block);
  COrbIOBlock* findBlock(uint32_t blockOffset) const;
  // Some block of the stream, or null when it holds none.
  COrbIOBlock* getFirst() const;
  void removeBlock(COrbIOBlock* block);
  // Recycles (writing dirty data first) every block whose offset is in [from, to].
  void dumpBlocks(uint32_t from, uint32_t to);
  // Drops, unwritten, every block that starts at or after from: its bytes lie past
  // the stream's end and are no longer wanted.
  void discardBlocks(uint32_t from);
  // Flushes every block in ascending offset.
  void flush();
  // Gives every block that reaches past the offset its own copy of the bytes it
  // shows: the file is about to lose them.
  void ownBytesFrom(uint32_t from);

 private:
  // The blocks whose offsets lie in [from, to], in ascending offset.
  std::vector<COrbIOBlock*> blocksIn(uint32_t from, uint32_t to) const;
  size_t home(uint32_t offset) const { return size_t((offset / kOrbIOBlockSize) * 0x9E3779B1u) & (fSlots.size() - 1); }
  // Doubles the table (16 slots at first) and places every block again.
  void grow();

  std::vector<Slot> fSlots;  // a power of two long, or empty
  size_t fCount = 0;
  // Where findBlock found its last block: records read in file order share a block,
  // and checking this slot first skips the probe. A slot whose block moved or left
  // fails the check.
  mutable size_t fLastFound = 0;
  COrbContainerStream* fOwner;
};
