/*
 * Stores bytes in reference-counted blocks and moves them to and from linear and circular
 * serialised forms. Copying a buffer only adds a reference; operations that change bytes in place
 * first obtain an unshared block, and the last buffer to let go frees it. Growth can move the
 * storage, so the append and write paths work out afresh where their source bytes lie before
 * copying. The readers check the stored count against the available space before they touch the
 * content, and store the new cursor last.
 */
#include "zk/qal/AutoBuffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <functional>
#include <new>

#include "zk/qal/Exception.h"
#include "zk/qal/Memory.h"
#include "zk/qal/SafeInteger.h"

namespace zk::qal {

namespace {

constexpr uint32_t kMinimumGrowth = 128;

// One step forwards in a ring, jumping from its end back to its start.
template <class P>
P Advance(P p, P ringBegin, P ringEnd) {
  ++p;
  return p == ringEnd ? ringBegin : p;
}

}  // namespace

AutoBuffer::Block* AutoBuffer::NewBlock(uint32_t capacity) {
  // A capacity of 0 leaves data and end both null, so the size still comes out as 0.
  uint8_t* data = capacity == 0 ? nullptr : static_cast<uint8_t*>(AllocateMemory(capacity));
  // The non-throwing form lets the storage just obtained be freed before the exception leaves.
  void* memory = AllocateMemoryNoThrow(sizeof(Block));
  if (memory == nullptr) {
    FreeMemory(data);
    throw std::bad_alloc();
  }
  Block* block = new (memory) Block{1, data, capacity, data};
  return block;
}

AutoBuffer::AutoBuffer(uint32_t capacity) : block_(NewBlock(capacity)) {}

AutoBuffer::AutoBuffer(const void* bytes, uint32_t n) { append(bytes, n); }

AutoBuffer::AutoBuffer(View view) { append(view.data, view.size); }

AutoBuffer::AutoBuffer(const AutoBuffer& other) noexcept : block_(other.block_) {
  if (block_ != nullptr) block_->refs.increment();
}

AutoBuffer& AutoBuffer::operator=(const AutoBuffer& other) noexcept {
  if (block_ == other.block_) return *this;  // also self-assignment
  if (other.block_ != nullptr) other.block_->refs.increment();
  release();
  block_ = other.block_;
  return *this;
}

AutoBuffer::~AutoBuffer() { release(); }

void AutoBuffer::release() noexcept {
  Block* block = block_;
  block_ = nullptr;
  // Whoever brings the count to 0 is the last owner and frees the storage before the header that
  // points to it.
  if (block == nullptr || block->refs.decrement() != 0) return;
  FreeMemory(block->data);
  block->~Block();
  FreeMemory(block);
}

void AutoBuffer::assign(View view) {
  release();
  append(view.data, view.size);
}

uint32_t AutoBuffer::size() const noexcept {
  return block_ ? static_cast<uint32_t>(block_->end - block_->data) : 0;
}

AutoBuffer::Block& AutoBuffer::exclusive() {
  if (block_ == nullptr) {
    block_ = NewBlock(0);
  } else if (block_->refs > 1) {
    // The copy is made with capacity for the content only; spare room in the shared block, and
    // anything written there past the size, is not carried over.
    const uint32_t n = size();
    Block* copy = NewBlock(n);
    if (n != 0) std::memcpy(copy->data, block_->data, n);
    copy->end = copy->data + n;
    release();
    block_ = copy;
  }
  return *block_;
}

void AutoBuffer::reallocate(Block& block, uint32_t capacity) {
  // end is a pointer into the old storage, so the length is taken before the move and end is
  // rebuilt from it.
  const uint32_t n = static_cast<uint32_t>(block.end - block.data);
  assert(n <= capacity);
  block.data = static_cast<uint8_t*>(ReallocateMemory(block.data, capacity));
  block.capacity = capacity;
  block.end = block.data + n;
}

void AutoBuffer::makeRoom(Block& block, uint32_t needed) {
  if (needed <= block.capacity) return;
  // Needing 100 bytes allocates 228, needing 2000 allocates 2200; the tenth takes over from 1280
  // upwards. If the extra would pass the 32-bit range, only the needed size is allocated.
  const uint32_t extra = std::max(kMinimumGrowth, needed / 10);
  reallocate(block, extra > UINT32_MAX - needed ? needed : needed + extra);
}

void AutoBuffer::reserve(uint32_t n) {
  // Leaving before exclusive() keeps a large enough shared block shared.
  if (n == 0 || capacity() >= n) return;
  reallocate(exclusive(), n);
}

void AutoBuffer::grow(uint32_t n) {
  Block& block = exclusive();
  const uint32_t needed = SafeInteger::add(size(), n);
  // Growth here has no slack, so a run of small calls can reallocate each time, unlike append.
  if (needed > block.capacity) reallocate(block, needed);
  block.end += n;
}

void AutoBuffer::shrink(uint32_t n) {
  assert(block_ != nullptr && n <= size());
  exclusive().end -= n;
}

void AutoBuffer::clear() {
  if (block_ == nullptr || size() == 0) return;
  if (block_->refs > 1) {
    release();
  } else {
    // A sole owner keeps its capacity for the next content.
    block_->end = block_->data;
  }
}

const uint8_t* AutoBuffer::growKeeping(Block& block, uint32_t needed, const void* bytes) {
  // Bytes taken from this buffer's own storage are found again after a move.
  const uint8_t* source = static_cast<const uint8_t*>(bytes);
  // std::greater_equal and std::less order even unrelated pointers, which the built-in operators
  // do not promise. The range runs to the capacity, not the size, because write() can place bytes
  // beyond the size. A source 3 bytes into the old storage is returned as 3 bytes into the new
  // one.
  const bool inside = block.data != nullptr && std::greater_equal<const uint8_t*>()(source, block.data) &&
                      std::less<const uint8_t*>()(source, block.data + block.capacity);
  const std::size_t offset = inside ? static_cast<std::size_t>(source - block.data) : 0;
  makeRoom(block, needed);
  return inside ? block.data + offset : source;
}

const uint8_t* AutoBuffer::roomAtEnd(const void* bytes, uint32_t n) {
  Block& block = exclusive();
  return growKeeping(block, SafeInteger::add(size(), n), bytes);
}

void AutoBuffer::append(const void* bytes, uint32_t n) {
  if (n == 0) return;
  Block* block = block_;
  // Comparing n with the free room avoids a sum that could wrap: with capacity 100 and size 90, a
  // huge n is simply more than 10.
  if (block != nullptr && block->refs == 1 && block->capacity - static_cast<uint32_t>(block->end - block->data) >= n) {
    std::memmove(block->end, bytes, n);  // room already there: nothing moves
    block->end += n;
    return;
  }
  const uint8_t* source = roomAtEnd(bytes, n);
  // block_ is read again because roomAtEnd may have replaced the block seen above.
  std::memmove(block_->end, source, n);
  block_->end += n;
}

void AutoBuffer::appendReversed(const void* bytes, uint32_t n) {
  if (n == 0) return;
  const uint8_t* source = roomAtEnd(bytes, n);
  // Content of this buffer can be its own source: the reversed bytes land after the end and
  // overlap none of it.
  copyReversed(n, block_->end, source);
  block_->end += n;
}

void AutoBuffer::write(uint32_t offset, const void* bytes, uint32_t n) {
  Block& block = exclusive();
  // Bytes placed past the size stay hidden until grow() moves the end over them. Even n = 0 makes
  // the block exclusive and gives it room up to offset.
  const uint8_t* source = growKeeping(block, SafeInteger::add(offset, n), bytes);
  if (n != 0) std::memmove(block.data + offset, source, n);
}

uint32_t AutoBuffer::serializedSize() const { return SafeInteger::add(4, size()); }

void AutoBuffer::serialize(uint8_t*& cursor, const uint8_t* limit) const {
  const uint32_t n = size();
  // The sum is 64-bit, so a count near the 32-bit limit cannot wrap and pass the check.
  if (limit < cursor || static_cast<uint64_t>(limit - cursor) < 4 + static_cast<uint64_t>(n))
    throw exception::BufferOverflow();
  // memcpy lets the cursor have any alignment.
  std::memcpy(cursor, &n, 4);
  if (n != 0) std::memcpy(cursor + 4, data(), n);
  cursor += 4 + static_cast<std::size_t>(n);
}

uint32_t AutoBuffer::deserialize(const uint8_t*& cursor, const uint8_t* limit) {
  if (limit < cursor || limit - cursor < 4) throw exception::DeserializationError();
  uint32_t n;
  std::memcpy(&n, cursor, 4);
  if (static_cast<uint64_t>(limit - cursor) - 4 < n) throw exception::DeserializationError();
  // When reserve() has to enlarge, it also leaves the block unshared, so clear() keeps the room
  // and append fills exactly n bytes without its growth slack. A shared block that is already
  // large enough is let go by clear(), and append allocates a new one.
  reserve(n);
  clear();
  append(cursor + 4, n);
  cursor += 4 + static_cast<std::size_t>(n);
  return n;
}

void AutoBuffer::serialize(uint8_t* ringBegin, uint8_t* ringEnd, uint8_t*& cursor) const {
  const uint32_t n = size();
  const uint64_t area = static_cast<uint64_t>(ringEnd - ringBegin);
  if (area < 4 + static_cast<uint64_t>(n))
    exception::ThrowAt<exception::BufferOverflow>(ZK_QAL_SOURCE_NAME, kRingTooSmallLine);
  uint8_t* p = cursor == ringEnd ? ringBegin : cursor;
  for (int shift = 0; shift < 32; shift += 8) {
    *p = static_cast<uint8_t>(n >> shift);
    p = Advance(p, ringBegin, ringEnd);
  }
  // In a ring of 10 with the cursor at 4 and n = 4, the count takes positions 4 to 7, two bytes go
  // to 8 and 9, two to 0 and 1, and the cursor ends at 2.
  const uint32_t first = std::min(n, static_cast<uint32_t>(ringEnd - p));
  if (first != 0) std::memcpy(p, data(), first);
  if (n - first != 0) {
    std::memcpy(ringBegin, data() + first, n - first);
    p = ringBegin + (n - first);
  } else {
    p += first;
    // Content that ends exactly at ringEnd leaves the cursor at ringBegin, the same position in
    // its normal form.
    if (p == ringEnd) p = ringBegin;
  }
  cursor = p;
}

void AutoBuffer::deserialize(const uint8_t* ringBegin, const uint8_t* ringEnd, const uint8_t*& cursor) {
  const uint64_t area = static_cast<uint64_t>(ringEnd - ringBegin);
  // The ring must hold all four count bytes before they are read, or the loop would pass over some
  // positions twice.
  if (area <= 3) exception::ThrowAt<exception::DeserializationError>(ZK_QAL_SOURCE_NAME, kRingShortOfCountLine);
  const uint8_t* p = cursor == ringEnd ? ringBegin : cursor;
  uint32_t n = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    // Bytes 2, 1, 0, 0 give 2 + 256 = 258 on any byte order.
    n |= static_cast<uint32_t>(*p) << shift;
    p = Advance(p, ringBegin, ringEnd);
  }
  if (area < 4 + static_cast<uint64_t>(n))
    exception::ThrowAt<exception::DeserializationError>(ZK_QAL_SOURCE_NAME, kRingShortOfFormLine);
  reserve(n);
  clear();
  const uint32_t first = std::min(n, static_cast<uint32_t>(ringEnd - p));
  append(p, first);
  if (n - first != 0) {
    append(ringBegin, n - first);
    p = ringBegin + (n - first);
  } else {
    p += first;
    if (p == ringEnd) p = ringBegin;
  }
  cursor = p;
}

int32_t AutoBuffer::CompareViews(View a, View b) noexcept {
  const uint32_t common = std::min(a.size, b.size);
  // Empty views may have null data, so memcmp is called only when there are bytes to compare.
  const int order = common == 0 ? 0 : std::memcmp(a.data, b.data, common);
  if (order != 0) return order < 0 ? -1 : 1;
  if (a.size == b.size) return 0;
  return a.size < b.size ? -1 : 1;
}

void copyReversed(uint32_t n, void* destination, const void* source) noexcept {
  uint8_t* d = static_cast<uint8_t*>(destination);
  const uint8_t* s = static_cast<const uint8_t*>(source) + n;
  // The ranges must not overlap: reversing "abc" onto itself would give "cbc", since the first
  // byte is overwritten before it is read.
  for (uint32_t i = 0; i < n; ++i) *d++ = *--s;
}

void copyReversedFrom(uint32_t n, void* destination, const void* source) noexcept {
  uint8_t* d = static_cast<uint8_t*>(destination) + n;
  const uint8_t* s = static_cast<const uint8_t*>(source);
  // The destination is filled from its last byte down; it must not overlap the source here either.
  for (uint32_t i = 0; i < n; ++i) *--d = *s++;
}

}  // namespace zk::qal
