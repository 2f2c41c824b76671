/*
 * Moves typed values between memory and a container by way of a cache of file blocks, and frames
 * them in counted lists. The primitives turn a value into bytes, which readData and writeData copy
 * through the block held by the current I/O state; whole aligned blocks bypass the cache. The mark
 * and the held block belong to that state, not to the stream, so a state on this stream must be
 * entered before data is read or written. Blocks come from one shared queue and are listed in
 * fBlocks while they belong to this stream.
 */
#include "objectdb/file/OrbContainerStream.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "objectdb/file/OrbByteOrder.h"
#include "objectdb/file/OrbExtendedDouble.h"
#include "objectdb/database/OrbFormat.h"
#include "objectdb/file/OrbIOState.h"
#include "objectdb/schema/OrbError.h"

namespace {

// Clears the offset within a block, which works only for a block size that is a power of two. With
// a size of 0x1000, say, mark 0x2345 gives block offset 0x2000.
constexpr uint32_t kBlockMask = ~(kOrbIOBlockSize - 1);

// The comparison operator whose key carries no value.
constexpr int32_t kOrbNoValueOperator = 7;

// Copies a primitive that lies inside the block the stream's current state holds,
// without readData's way through the cache; false (nothing read) otherwise. It stops
// short of the block's end, where readData lets the finished block go.
template <size_t N>
bool CopyFromHeldBlock(const COrbContainerStream* stream, unsigned char (&bytes)[N]) {
  COrbIOState* state = COrbIOState::FIOState;
  if (state == nullptr || state->getStream() != stream) return false;
  const uint32_t p = state->getMark() % kOrbIOBlockSize;
  const COrbIOBlock* block = state->getIOBlock();
  // A block that is only partly valid is refused too, so that readData can have it filled first.
  if (block == nullptr || !block->isValid() || p + N >= kOrbIOBlockSize) return false;
  std::memcpy(bytes, block->bytes() + p, N);
  state->advanceMark(N);
  return true;
}

}  // namespace

COrbContainerStream::COrbContainerStream() = default;

// Remaining blocks are forgotten, not written: changes still in the cache must have been written
// by close or flush before this point. The loop ends because each call takes the first block off
// the list.
COrbContainerStream::~COrbContainerStream() {
  while (COrbIOBlock* block = fBlocks.getFirst()) forgetIOBlock(block);
  // If the location is still used elsewhere, it must not keep a plain pointer to the database.
  if (fLocation) fLocation->setTargetDatabase(nullptr);
}

uint32_t COrbContainerStream::getType() const {
  return fLocation != nullptr ? fLocation->getType() : fType;
}

// Both copies are set because getType prefers the location's; fType still answers once the
// location is cleared.
void COrbContainerStream::setType(uint32_t type) {
  fType = type;
  if (fLocation != nullptr) fLocation->setType(type);
}

void COrbContainerStream::setLocation(const COrbContainerLocation* location) {
  if (fLocation) fLocation->setTargetDatabase(nullptr);
  if (location == nullptr) {
    fLocation.clear();
    return;
  }
  TOrbSwizzler<COrbLocation> copy;
  // The clone is made before fLocation is replaced, so the stream's own location may be passed in.
  location->clone(copy);
  fLocation.assign(static_cast<COrbContainerLocation*>(copy.getObject()));
  // The home database must be known before a target is set on the copy; otherwise the copy would
  // hold a use of the database that owns this stream and keep it alive.
  fLocation->setHomeDatabase(fDatabase);
}

void COrbContainerStream::setDatabase(COrbDatabase* database) {
  fDatabase = database;
  // The location may have been set before the database, so the new home is passed on here too.
  if (fLocation) fLocation->setHomeDatabase(database);
}

void COrbContainerStream::close() {
  // The range covers every possible block offset, so no cached block is left out.
  if (isOpen()) dumpBlocks(0, UINT32_MAX);
}

void COrbContainerStream::flush(bool) { fBlocks.flush(); }

// Guards the data calls against a missing state or one entered on another stream. getMark is more
// lenient and answers 0 in those cases.
COrbIOState* COrbContainerStream::currentState() const {
  COrbIOState* state = COrbIOState::FIOState;
  if (state == nullptr || state->getStream() != this)
    OrbFailure(EINVAL, "No I/O state entered on the stream!");
  return state;
}

uint32_t COrbContainerStream::getMark() const {
  COrbIOState* state = COrbIOState::FIOState;
  return state != nullptr && state->getStream() == this ? state->getMark() : 0;
}

void COrbContainerStream::setMark(uint32_t mark) { currentState()->setMark(mark); }

std::unique_ptr<COrbIOStateBase> COrbContainerStream::getNewIOState(uint32_t permission) {
  // Only these two permissions give a reading state; any other value yields a writing one and is
  // not refused.
  bool readOnly = permission == kOrbPermRead || permission == kOrbPermReadAlt;
  return std::make_unique<COrbIOState>(this, 0, readOnly ? kOrbIORead : kOrbIOWrite);
}

void COrbContainerStream::setLength(uint32_t length, bool really) {
  // The cached blocks of the part cut off are dealt with while fLength still has the old value.
  // fRealLength follows only with really set; it is the length writeIntoBlock uses to decide how
  // much it can read from the file.
  if (length < fLength) dumpBlocks(length, fLength);
  fLength = length;
  if (really) fRealLength = length;
}

// ---- blocks

COrbIOBlock* COrbContainerStream::reallyGetReadBlock(COrbIOState* state) {
  uint32_t offset = state->getMark() & kBlockMask;
  COrbIOBlock* block = fBlocks.findBlock(offset);
  if (block != nullptr) {
    // Earlier writes can leave a cached block with only some units known. The states are detached
    // before the fill, so if it throws none of them still holds the incomplete block.
    if (!block->isValid()) {
      detachIOBlock(block);
      block->fill();
    } else {
      block->keepBytes();
    }
    gOrbIOBlockQueue->touchBlock(block);
    state->useIOBlock(block);
    return block;
  }
  // The block is out of the shared queue while it is filled, so it cannot be picked for another
  // use meanwhile.
  block = gOrbIOBlockQueue->removeLRUBlock();
  block->setOffset(offset);
  block->setOwner(this);
  try {
    block->fill();
  } catch (...) {
    // The block is not yet in fBlocks or held by a state, so resetting it is enough. Without its
    // return to the queue, each failed read would cost the cache one block.
    block->IOrbIOBlock();
    gOrbIOBlockQueue->addMRUBlock(block);
    throw;
  }
  // Listed only after a successful fill, so findBlock cannot find a block whose read failed.
  fBlocks.addBlock(block);
  state->useIOBlock(block);
  gOrbIOBlockQueue->addMRUBlock(block);
  return block;
}

COrbIOBlock* COrbContainerStream::reallyGetWriteBlock(COrbIOState* state, bool create) {
  uint32_t offset = state->getMark() & kBlockMask;
  COrbIOBlock* block = fBlocks.findBlock(offset);
  if (block != nullptr) {
    // Unlike the read path, a block that is not fully valid is returned as it is; writeIntoBlock
    // completes just the units it needs.
    gOrbIOBlockQueue->touchBlock(block);
    state->useIOBlock(block);
    return block;
  }
  // Without create this is a pure lookup, and no block is taken from the queue.
  if (!create) return nullptr;
  block = gOrbIOBlockQueue->removeLRUBlock();
  block->setOffset(offset);
  block->setOwner(this);
  // From this offset on there is nothing to fetch, so the block starts as zeros instead of being
  // read.
  if (offset >= getZerosFrom()) block->setZeros();
  fBlocks.addBlock(block);
  state->useIOBlock(block);
  gOrbIOBlockQueue->addMRUBlock(block);
  return block;
}

void COrbContainerStream::detachIOBlock(COrbIOBlock* block) {
  while (COrbIOState* state = block->getFirstIOState()) state->releaseIOBlock();
}

// Writes the block's changes before the stream gives it up, in contrast to forgetIOBlock.
void COrbContainerStream::releaseIOBlock(COrbIOBlock* block) {
  detachIOBlock(block);
  block->flush();
  fBlocks.removeBlock(block);
}

// Drops the block with any unwritten changes, so it suits only content that is no longer wanted.
void COrbContainerStream::forgetIOBlock(COrbIOBlock* block) {
  detachIOBlock(block);
  fBlocks.removeBlock(block);
  block->IOrbIOBlock();
}

// ---- raw data through the cache

void COrbContainerStream::readData(void* destination, uint32_t count) {
  COrbIOState* state = currentState();
  auto* out = static_cast<unsigned char*>(destination);
  uint32_t p = state->getMark() % kOrbIOBlockSize;
  // A read has up to three parts: the rest of the current block, whole blocks straight from the
  // file, and a tail. With block size B, mark B-10 and count B+30, these are 10, B and 20 bytes.
  if (!(p == 0 && count >= kOrbIOBlockSize)) {
    uint32_t k = std::min(count, kOrbIOBlockSize - p);
    COrbIOBlock* block = state->getIOBlock();
    if (block == nullptr || !block->isValid()) block = reallyGetReadBlock(state);
    std::memcpy(out, block->bytes() + p, k);
    state->advanceMark(k);
    out += k;
    count -= k;
    // The mark now lies in the next block; keeping the finished one would make the next read take
    // its bytes from the wrong block.
    if (p + k == kOrbIOBlockSize) state->releaseIOBlock();
  }
  if (count >= kOrbIOBlockSize) {
    uint32_t direct = count & kBlockMask;
    uint32_t mark = state->getMark();
    state->releaseIOBlock();
    // Changes still in the cache must reach the file before it is read directly. The second bound
    // is the offset of the last block: three blocks from 2B run to 4B.
    dumpBlocks(mark, mark + direct - kOrbIOBlockSize);
    reallyReadChunk(out, mark, static_cast<int32_t>(direct));
    state->advanceMark(direct);
    out += direct;
    count -= direct;
  }
  if (count > 0) {
    COrbIOBlock* block = reallyGetReadBlock(state);
    // The tail starts on a block boundary, so it is copied from the block's first byte.
    std::memcpy(out, block->bytes(), count);
    state->advanceMark(count);
  }
}

// The count must not reach past the end of the block; writeData splits longer data before calling.
void COrbContainerStream::writeIntoBlock(COrbIOState* state, const unsigned char* source,
                                         uint32_t count) {
  COrbIOBlock* block = state->getIOBlock();
  if (block == nullptr) block = reallyGetWriteBlock(state, true);
  uint32_t p = state->getMark() % kOrbIOBlockSize;
  if (state->readsBeforeWrite() && !block->isValid()) {
    // Complete the partly written boundary units from the file; bytes that lie at
    // or beyond the end of the file read as zeros.
    uint32_t lead = p % kOrbIOUnitSize;
    uint32_t end = p + count;
    // With 512-byte units, say, p 700 and count 100 give lead 188, end 800 and trail 224, so the
    // unit from 512 to 1024 is completed. The outer remainder turns a full unit into 0 when the
    // end is already on a boundary.
    uint32_t trail = (kOrbIOUnitSize - end % kOrbIOUnitSize) % kOrbIOUnitSize;
    // A unit already known is not fetched, since the file's bytes would overwrite newer ones in
    // the cache.
    bool leadUnknown = lead != 0 && !block->isValidAtOffset(p);
    bool trailUnknown = trail != 0 && !block->isValidAtOffset(end);
    auto fetch = [&](uint32_t from, uint32_t to) {  // offsets in the block
      uint32_t fileFrom = block->getOffset() + from;
      // The comparison keeps the unsigned subtraction from wrapping past the end of the file. With
      // a real length of 600, a fetch of file bytes 512 to 1024 reads 88 and zeroes 424.
      uint32_t available = fRealLength > fileFrom ? std::min(fRealLength - fileFrom, to - from) : 0;
      if (available > 0)
        reallyReadChunk(block->getWritableData() + from, fileFrom, static_cast<int32_t>(available));
      std::memset(block->getWritableData() + from + available, 0, to - from - available);
    };
    // At this size the span consists only of the two unknown units, or of one that is both, so a
    // single read loses no known bytes. The new data is copied over the middle afterwards.
    if (leadUnknown && trailUnknown && lead + count <= 2 * kOrbIOUnitSize) {
      fetch(p - lead, end + trail);
    } else {
      if (leadUnknown) fetch(p - lead, p);
      if (trailUnknown) fetch(end, end + trail);
    }
    // Marked only after the fetch, so a read that throws does not leave a unit wrongly marked as
    // known.
    if (leadUnknown) block->setValidAtOffset(p);
    if (trailUnknown) block->setValidAtOffset(end);
  }
  std::memcpy(block->getWritableData() + p, source, count);
  state->advanceMark(count);
}

void COrbContainerStream::writeData(const void* source, uint32_t count) {
  COrbIOState* state = currentState();
  const auto* in = static_cast<const unsigned char*>(source);
  uint32_t p = state->getMark() % kOrbIOBlockSize;
  // Most writes are one field inside the block the state holds, with no boundary
  // bytes to read first: copied here, where a fixed-size field's copy is inlined.
  if (COrbIOBlock* block = state->getIOBlock(); block != nullptr && p + count < kOrbIOBlockSize &&
                                                (!state->readsBeforeWrite() || block->isValid())) {
    // The test above is strict, so a write that reaches the block's end takes the longer way
    // below, where the finished block is released.
    std::memcpy(block->getWritableData() + p, in, count);
    state->advanceMark(count);
    return;
  }
  if (p + count >= kOrbIOBlockSize) {
    if (p != 0) {
      uint32_t k = kOrbIOBlockSize - p;
      // Fills the block to its end first. With 10 bytes left and a count of 30, 10 go here and 20
      // go to the next block.
      writeIntoBlock(state, in, k);
      state->releaseIOBlock();
      in += k;
      count -= k;
    }
    if (count >= kOrbIOBlockSize) {
      // Whole aligned blocks go straight to the file, after their cached copies
      // are written and dropped.
      uint32_t direct = count & kBlockMask;
      uint32_t mark = state->getMark();
      state->releaseIOBlock();
      dumpBlocks(mark, mark + direct - kOrbIOBlockSize);
      // Had a cached copy stayed behind, a later flush could put its old bytes over these.
      reallyWriteChunk(in, mark, static_cast<int32_t>(direct));
      // These bytes are in the file at once, so the real length grows here rather than at a later
      // flush.
      fRealLength = std::max(fRealLength, mark + direct);
      state->advanceMark(direct);
      in += direct;
      count -= direct;
    }
    // A write that ends exactly on a block boundary stops here, instead of taking the next block
    // for zero bytes.
    if (count == 0) return;
  }
  writeIntoBlock(state, in, count);
}

// ---- primitives


bool COrbContainerStream::readBoolean(uint32_t) {
  // Any nonzero byte counts as true, though writeBoolean stores 0xFF. The tag argument is ignored
  // here and in the other primitives: values are found by position alone, so reads must repeat the
  // order and sizes of the writes.
  unsigned char b[1];
  if (!CopyFromHeldBlock(this, b)) readBytes(b);
  return b[0] != 0;
}

char COrbContainerStream::readChar(uint32_t) {
  unsigned char b[1];
  if (!CopyFromHeldBlock(this, b)) readBytes(b);
  return static_cast<char>(b[0]);
}

void COrbContainerStream::readChunk(void* buffer, int32_t length, uint32_t) {
  // Tested while still signed: cast first, a length of -1 would become a huge count.
  if (length > 0) readData(buffer, static_cast<uint32_t>(length));
}

double COrbContainerStream::readDouble(uint32_t) {
  unsigned char b[8];
  if (!CopyFromHeldBlock(this, b)) readBytes(b);
  return std::bit_cast<double>(OrbGetBE64(b));
}

// The low byte comes first, unlike in readShort: 0x0102 is stored as 02 01 here and as 01 02
// there.
void COrbContainerStream::readEnum(uint16_t& destination, uint32_t) {
  unsigned char b[2];
  if (!CopyFromHeldBlock(this, b)) readBytes(b);
  destination = OrbGetLE16(b);
}

float COrbContainerStream::readFloat(uint32_t) {
  unsigned char b[4];
  if (!CopyFromHeldBlock(this, b)) readBytes(b);
  return std::bit_cast<float>(OrbGetBE32(b));
}

int32_t COrbContainerStream::readLong(uint32_t) {
  unsigned char b[4];
  if (!CopyFromHeldBlock(this, b)) readBytes(b);
  return static_cast<int32_t>(OrbGetBE32(b));
}

long double COrbContainerStream::readLongDouble(uint32_t) {
  unsigned char b[10];
  if (!CopyFromHeldBlock(this, b)) readBytes(b);
  // Ten bytes have been consumed in either form, so the next value starts at the same place.
  // Without the extended form only the first eight are used, and the result has the precision of a
  // double.
  if constexpr (kOrbExtendedLongDouble) return OrbGetExtendedBE(b);
  return std::bit_cast<double>(OrbGetLE64(b));
}

EOrbLongLong COrbContainerStream::readLongLong(uint32_t) {
  unsigned char b[8];
  if (!CopyFromHeldBlock(this, b)) readBytes(b);
  // The low half comes first, with each half big-endian, so this is not a plain 64-bit big-endian
  // number: high 1 and low 2 are stored as 00 00 00 02 00 00 00 01.
  return EOrbLongLong(static_cast<int32_t>(OrbGetBE32(b + 4)), OrbGetBE32(b));
}

void COrbContainerStream::readNativeString(COrbString& string, int32_t fieldSize, uint32_t) {
  unsigned char b[1];
  if (!CopyFromHeldBlock(this, b)) readBytes(b);
  if (fieldSize <= 0 || fieldSize > COrbString::kCapacity) fieldSize = COrbString::kCapacity;
  // One place is kept for the terminator. A length byte of 40 with field size 32 reads 31
  // characters and leaves 9 unread, so the field size must not be smaller than the one used for
  // writing.
  int32_t n = std::min(static_cast<int32_t>(b[0]), fieldSize - 1);
  if (n > 0) readData(string.data(), static_cast<uint32_t>(n));
  string.data()[n] = '\0';
}

int16_t COrbContainerStream::readShort(uint32_t) {
  unsigned char b[2];
  if (!CopyFromHeldBlock(this, b)) readBytes(b);
  return static_cast<int16_t>(OrbGetBE16(b));
}

void COrbContainerStream::readString(void* buffer, int32_t length, uint32_t) {
  // The bytes carry neither length nor terminator, so the caller must know the length and end the
  // string itself.
  if (length > 0) readData(buffer, static_cast<uint32_t>(length));
}

uint32_t COrbContainerStream::readULong(uint32_t) {
  unsigned char b[4];
  if (!CopyFromHeldBlock(this, b)) readBytes(b);
  return OrbGetBE32(b);
}

uint16_t COrbContainerStream::readUShort(uint32_t) {
  unsigned char b[2];
  if (!CopyFromHeldBlock(this, b)) readBytes(b);
  return OrbGetBE16(b);
}

void COrbContainerStream::readUnicode(wchar_t* buffer, int32_t count, uint32_t) {
  // The count comes from the caller and no terminator is added. Each character is read separately
  // because it may straddle two blocks.
  for (int32_t i = 0; i < count; ++i) {
    unsigned char b[sizeof(wchar_t)];
    if (!CopyFromHeldBlock(this, b)) readBytes(b);
    if constexpr (sizeof(wchar_t) == 2) {
      buffer[i] = static_cast<wchar_t>(OrbGetLE16(b));
    } else {
      buffer[i] = static_cast<wchar_t>(OrbGetLE32(b));
    }
  }
}

void COrbContainerStream::readMark(uint32_t& mark, uint32_t) {
  unsigned char b[4];
  if (!CopyFromHeldBlock(this, b)) readBytes(b);
  mark = OrbGetBE32(b);
  // A wide mark holds its value in the first four bytes; the other four are read only to move past
  // them. With no read format set, the mark is taken as four bytes.
  if (getReadFormat() != nullptr && getReadFormat()->getMarkSize() > 4 && !CopyFromHeldBlock(this, b)) readBytes(b);
}

void COrbContainerStream::writeBoolean(bool value, uint32_t) {
  const unsigned char b[1] = {static_cast<unsigned char>(value ? 0xFF : 0x00)};
  writeBytes(b);
}

void COrbContainerStream::writeChar(char value, uint32_t) {
  const unsigned char b[1] = {static_cast<unsigned char>(value)};
  writeBytes(b);
}

void COrbContainerStream::writeChunk(const void* source, int32_t length, uint32_t) {
  if (length > 0) writeData(source, static_cast<uint32_t>(length));
}

void COrbContainerStream::writeDouble(const double& value, uint32_t) {
  unsigned char b[8];
  OrbPutBE64(b, std::bit_cast<uint64_t>(value));
  writeBytes(b);
}

void COrbContainerStream::writeEnum(const uint16_t& source, uint32_t) {
  unsigned char b[2];
  OrbPutLE16(b, source);
  writeBytes(b);
}

void COrbContainerStream::writeFloat(const float& value, uint32_t) {
  unsigned char b[4];
  OrbPutBE32(b, std::bit_cast<uint32_t>(value));
  writeBytes(b);
}

void COrbContainerStream::writeLong(int32_t value, uint32_t) {
  unsigned char b[4];
  OrbPutBE32(b, static_cast<uint32_t>(value));
  writeBytes(b);
}

void COrbContainerStream::writeLongDouble(const long double& value, uint32_t) {
  // Zeroed first, so the two bytes that carry no value have a fixed content in the file.
  unsigned char b[10] = {};
  if constexpr (kOrbExtendedLongDouble) {
    OrbPutExtendedBE(b, static_cast<double>(value));
  } else {
    // The value as a little-endian double; the two bytes behind it carry nothing.
    OrbPutLE64(b, std::bit_cast<uint64_t>(static_cast<double>(value)));
  }
  writeBytes(b);
}

void COrbContainerStream::writeLongLong(const EOrbLongLong& value, uint32_t) {
  unsigned char b[8];
  OrbPutBE32(b, value.fLow);
  OrbPutBE32(b + 4, static_cast<uint32_t>(value.fHigh));
  writeBytes(b);
}

void COrbContainerStream::writeNativeString(const COrbString& string, int32_t fieldSize,
                                            uint32_t) {
  if (fieldSize <= 0 || fieldSize > COrbString::kCapacity) fieldSize = COrbString::kCapacity;
  // Longer strings are cut to fit: field size 32 stores at most 31 characters, which matches the
  // limit in readNativeString.
  int32_t n = std::min(string.length(), fieldSize - 1);
  const unsigned char b[1] = {static_cast<unsigned char>(n)};
  writeBytes(b);
  if (n > 0) writeData(string.c_str(), static_cast<uint32_t>(n));
}

void COrbContainerStream::writeShort(int16_t value, uint32_t) {
  unsigned char b[2];
  OrbPutBE16(b, static_cast<uint16_t>(value));
  writeBytes(b);
}

void COrbContainerStream::writeString(const void* source, int32_t length, uint32_t) {
  if (length > 0) writeData(source, static_cast<uint32_t>(length));
}

void COrbContainerStream::writeULong(uint32_t value, uint32_t) {
  unsigned char b[4];
  OrbPutBE32(b, value);
  writeBytes(b);
}

void COrbContainerStream::writeUShort(uint16_t value, uint32_t) {
  unsigned char b[2];
  OrbPutBE16(b, value);
  writeBytes(b);
}

void COrbContainerStream::writeUnicode(const wchar_t* source, int32_t count, uint32_t) {
  for (int32_t i = 0; i < count; ++i) {
    unsigned char b[sizeof(wchar_t)];
    if constexpr (sizeof(wchar_t) == 2) {
      OrbPutLE16(b, static_cast<uint16_t>(source[i]));
    } else {
      OrbPutLE32(b, static_cast<uint32_t>(source[i]));
    }
    writeBytes(b);
  }
}

void COrbContainerStream::writeMark(uint32_t mark, uint32_t) {
  unsigned char b[4];
  OrbPutBE32(b, mark);
  writeBytes(b);
  // Must agree with the test in readMark. In the wide form 0x1234 becomes 00 00 12 34 00 00 00 00,
  // the padding following the value.
  if (getWriteFormat() != nullptr && getWriteFormat()->getMarkSize() >= 5) {
    const unsigned char zeros[4] = {};
    writeBytes(zeros);
  }
}

// ---- lists and key headers

void COrbContainerStream::openList(uint32_t) {
  // Checked before anything is counted or written, so a refused list leaves the outer frames as
  // they were.
  if (fListLevel + 1 >= kMaxListDepth) OrbFailOSErr(kOrbErrLimit);
  COrbIOState* state = currentState();
  // A nested list is itself an item of the list around it. When reading, the outer count already
  // comes from the file.
  if (state->isWriting() && fListLevel >= 0) ++fFrames[fListLevel].itemCount;
  ListFrame& frame = fFrames[++fListLevel];
  frame = ListFrame{};
  if (state->isWriting()) {
    frame.countMark = state->getMark();
    // Placeholder for the count, which is not known yet; closeList writes the real number at
    // countMark.
    writeShort(0, kOrbSystemTag);
  } else {
    frame.itemCount = readShort(kOrbSystemTag);
  }
}

int32_t COrbContainerStream::closeList() {
  if (fListLevel < 0) return -1;
  ListFrame& frame = fFrames[fListLevel];
  // An empty list needs no second write, as its placeholder is already 0. After three items the
  // short at countMark becomes 00 03; the separate focus is there so that writing can go on behind
  // the items.
  if (currentState()->isWriting() && frame.itemCount > 0) {
    COrbIOFocus focus(this, frame.countMark, kOrbIOUpdate);
    focus.enter();
    writeShort(static_cast<int16_t>(frame.itemCount), kOrbSystemTag);
    focus.leave();
  }
  // Answers the level of the list around this one, or -1 when the outermost list was closed.
  return --fListLevel;
}

int32_t COrbContainerStream::countItems() {
  return fListLevel >= 0 ? fFrames[fListLevel].itemCount : 0;
}

bool COrbContainerStream::firstItem() { return countItems() > 0; }

bool COrbContainerStream::nextItem() {
  if (fListLevel < 0) return false;
  ListFrame& frame = fFrames[fListLevel];
  // Steps before comparing, so the first item belongs to firstItem. From index 0 with three items
  // it answers true, true, false.
  return ++frame.itemIndex < frame.itemCount;
}

// For items that are not lists: openList already counts a nested one.
void COrbContainerStream::incrementListCount() {
  if (fListLevel >= 0) ++fFrames[fListLevel].itemCount;
}

uint32_t COrbContainerStream::getCurrentTag() {
  return fListLevel >= 0 ? fFrames[fListLevel].currentTag : kOrbSystemTag;
}

uint32_t COrbContainerStream::getKeyTag(uint32_t) {
  uint32_t mark = getMark();
  uint32_t tag = readTag(kOrbSystemTag);
  // The mark is put back so that the tag is only looked at and can be read again. The frame
  // remembers it for getCurrentTag.
  setMark(mark);
  if (fListLevel >= 0) fFrames[fListLevel].currentTag = tag;
  return tag;
}

void COrbContainerStream::openComparision(int32_t fileClassID, int32_t keyOperator,
                                          uint32_t keyTag, bool noValue, uint32_t listTag) {
  writeID(fileClassID, kOrbSystemTag);
  writeLong(keyOperator, kOrbSystemTag);
  writeULong(keyTag, kOrbSystemTag);
  // The list stays open on return, so that the key's values can follow; the caller must match it
  // with closeList.
  openList(listTag);
  // Stored inside the list, behind its count. Operator 7 sets the flag even when the caller passes
  // false.
  writeBoolean(noValue || keyOperator == kOrbNoValueOperator, kOrbSystemTag);
}

void COrbContainerStream::openLogical(int32_t keyOperator, int32_t) {
  // Three longs, twelve bytes, with the operator first and last. Unlike openComparision this opens
  // no list, so there is nothing for closeList to match.
  writeLong(keyOperator, kOrbSystemTag);
  writeLong(2, kOrbSystemTag);
  writeLong(keyOperator, kOrbSystemTag);
}
