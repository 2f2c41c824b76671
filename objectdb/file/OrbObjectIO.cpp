// Object and blob I/O of the container stream: a persistent object's record lies at
// its mark, a blob's bytes at theirs; the stream positions itself there and lets the
// object move its own fields.
#include <cstdlib>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/file/OrbIOState.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbRecyclable.h"

void COrbContainerStream::readObject(COrbPersistBase* object, uint32_t tag) {
  // The focus makes the object's mark the current position, and its destructor restores the
  // previous state even if the object's read throws.
  COrbIOFocus focus(this, object->getMark(), kOrbIORead);
  focus.enter();
  object->readObject(this, tag);
}

void COrbContainerStream::prefetchRecord(uint32_t mark) const {
  // Looks only among the blocks already cached and loads nothing; without a valid one the call
  // does nothing.
  const COrbIOBlock* block = fBlocks.findBlock(mark - mark % kOrbIOBlockSize);
  if (block != nullptr && block->isValid()) __builtin_prefetch(block->bytes() + mark % kOrbIOBlockSize);
}

// Finds the valid cached block under the current position and sets at to the offset inside it. The
// mark advances only on success, so after a null the caller can still read the same bytes another
// way.
COrbIOBlock* COrbContainerStream::blockInPlace(uint32_t length, uint32_t& at) {
  COrbIOState* state = COrbIOState::FIOState;
  if (state == nullptr || state->getStream() != this) return nullptr;
  const uint32_t mark = state->getMark();
  at = mark % kOrbIOBlockSize;
  // Short of the block's end, as the typed reads from a held block stop.
  if (at + length >= kOrbIOBlockSize) return nullptr;
  COrbIOBlock* block = state->getIOBlock();
  // The state's own block serves when it starts at the right offset; otherwise the stream's cache
  // is searched.
  if (block == nullptr || block->getOffset() != mark - at) block = fBlocks.findBlock(mark - at);
  if (block == nullptr || !block->isValid()) return nullptr;
  gOrbIOBlockQueue->touchBlock(block);
  state->advanceMark(length);
  return block;
}

const unsigned char* COrbContainerStream::readInPlace(uint32_t length) {
  uint32_t at = 0;
  COrbIOBlock* block = blockInPlace(length, at);
  if (block == nullptr) return nullptr;
  // This call is the one difference from readShownInPlace.
  block->keepBytes();
  return block->bytes() + at;
}

const unsigned char* COrbContainerStream::readShownInPlace(uint32_t length) {
  uint32_t at = 0;
  const COrbIOBlock* block = blockInPlace(length, at);
  return block == nullptr ? nullptr : block->bytes() + at;
}

const unsigned char* COrbContainerStream::fetchShownInPlace(uint32_t length) {
  COrbIOState* state = COrbIOState::FIOState;
  if (state == nullptr || state->getStream() != this) return nullptr;
  // Checked before loading, since a range that reaches the block's end would be refused even with
  // the block in memory.
  if (state->getMark() % kOrbIOBlockSize + length >= kOrbIOBlockSize) return nullptr;
  if (const unsigned char* bytes = readShownInPlace(length)) return bytes;
  // The failed attempt left the mark in place, so the retry after loading covers the same bytes.
  reallyGetReadBlock(state);
  return readShownInPlace(length);
}

void COrbContainerStream::writeObject(COrbPersistBase* object, uint32_t tag) {
  COrbIOFocus focus(this, object->getMark(), kOrbIOWrite);
  focus.enter();
  object->writeObject(this, tag);
}

void COrbContainerStream::writeBlob(const void* data, uint32_t mark, int32_t length, uint32_t tag) {
  if (data == nullptr || length <= 0) return;
  // A journal stream silently drops blobs that do not carry the journal's own tag.
  if (isJournal() && tag != kOrbJournalBlobTag) return;
  COrbIOFocus focus(this, mark, kOrbIOWrite);
  focus.enter();
  writeChunk(data, length, tag);
}

void* COrbContainerStream::readBlob(uint32_t mark, int32_t& length, bool, uint32_t) {
  // A mark of zero or a length of zero or less means no blob; length is set to zero to match the
  // null result.
  if (mark == 0 || length <= 0) {
    length = 0;
    return nullptr;
  }
  // The cache count is raised before the allocation, so both failure paths below have to lower it
  // again.
  EOrbBlob::ChangeCacheUsed(length);
  void* buffer = std::malloc(size_t(length));
  if (buffer == nullptr) {
    COrbRecyclable::DecrementCacheUsed(length);
    OrbFailNil(buffer);
  }
  try {
    // Declared inside the try block, so the focus is left before the handler frees the buffer.
    COrbIOFocus focus(this, mark, kOrbIORead);
    focus.enter();
    readChunk(buffer, length, kOrbSystemTag);
  } catch (...) {
    COrbRecyclable::DecrementCacheUsed(length);
    std::free(buffer);
    throw;
  }
  // The caller now owns the buffer, which came from malloc, and its length stays counted as cache
  // in use.
  return buffer;
}
