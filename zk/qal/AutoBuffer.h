#pragma once
// zk::qal::AutoBuffer: a growable byte buffer whose copies share one
// reference-counted block until one of them writes (copy on write).
//
// Invariants: size <= capacity; capacity is exactly the bytes allocated at
// data; a block shared by more than one buffer is never written. A buffer may
// have no block at all (no storage: null data, size and capacity 0).
//
// Serialised forms: linear, a 32-bit count in native byte order followed by
// the content; circular, the same count least significant byte first,
// written into a ring [ringBegin, ringEnd) whose cursor jumps from ringEnd
// back to ringBegin.
//
// Buffers that share a block may live in different threads; one AutoBuffer
// object is used by one thread at a time.
#include <cstdint>

#include "zk/qal/AtomicInteger.h"

namespace zk::qal {

class AutoBuffer {
 public:
  // Lines recorded by the circular forms.
  static constexpr int32_t kRingTooSmallLine = 508;      // serialize: ring smaller than the form
  static constexpr int32_t kRingShortOfFormLine = 551;   // deserialize: ring smaller than the form
  static constexpr int32_t kRingShortOfCountLine = 583;  // deserialize: ring of 3 bytes or less

  // The content of a buffer at one moment.
  struct View {
    const uint8_t* data;
    uint32_t size;
  };

  AutoBuffer() noexcept = default;
  explicit AutoBuffer(uint32_t capacity);
  AutoBuffer(const void* bytes, uint32_t n);
  explicit AutoBuffer(View view);
  AutoBuffer(const AutoBuffer& other) noexcept;
  AutoBuffer& operator=(const AutoBuffer& other) noexcept;
  ~AutoBuffer();

  // Releases the block, then appends the view's bytes.
  void assign(View view);

  uint8_t* data() noexcept { return block_ ? block_->data : nullptr; }
  const uint8_t* data() const noexcept { return block_ ? block_->data : nullptr; }
  uint32_t size() const noexcept;
  uint32_t capacity() const noexcept { return block_ ? block_->capacity : 0; }
  View view() const noexcept { return View{data(), size()}; }

  // Capacity of exactly n when it is smaller; otherwise nothing, shared or not.
  void reserve(uint32_t n);
  // Adds n bytes of unset content, reserving exactly the new size.
  void grow(uint32_t n);
  // Removes n bytes from the end; the buffer must hold at least n.
  void shrink(uint32_t n);
  // Empties the content; a shared block is let go instead (no block after).
  void clear();
  // Adds n bytes at the end (in reverse order for appendReversed); n = 0 does
  // nothing. Growth gives room for the needed size plus max(128, needed / 10).
  void append(const void* bytes, uint32_t n);
  void appendReversed(const void* bytes, uint32_t n);
  // Copies n bytes into the storage at offset without changing the size.
  void write(uint32_t offset, const void* bytes, uint32_t n);

  // 4 + size.
  uint32_t serializedSize() const;
  // Linear form; exception::BufferOverflow (no location) when it does not fit.
  // The cursor moves only on success.
  void serialize(uint8_t*& cursor, const uint8_t* limit) const;
  // Replaces the content with the linear form at the cursor; returns its size.
  // exception::DeserializationError (no location) when the form passes limit.
  uint32_t deserialize(const uint8_t*& cursor, const uint8_t* limit);

  // Circular form at cursor; exception::BufferOverflow at kRingTooSmallLine
  // when the whole ring cannot hold it. The caller keeps writer and reader
  // apart.
  void serialize(uint8_t* ringBegin, uint8_t* ringEnd, uint8_t*& cursor) const;
  // Reads a circular form at cursor; exception::DeserializationError at
  // kRingShortOfCountLine or kRingShortOfFormLine when the ring cannot hold
  // the count or the form. The cursor moves only on success.
  void deserialize(const uint8_t* ringBegin, const uint8_t* ringEnd, const uint8_t*& cursor);

  friend bool operator<(const AutoBuffer& a, const AutoBuffer& b) { return CompareViews(a.view(), b.view()) < 0; }
  friend bool operator==(const AutoBuffer& a, const AutoBuffer& b) { return CompareViews(a.view(), b.view()) == 0; }

  // -1, 0 or 1: bytes as unsigned over the shorter size, then the shorter is less.
  static int32_t CompareViews(View a, View b) noexcept;

 private:
  struct Block {
    AtomicInteger refs;
    uint8_t* data;
    uint32_t capacity;
    uint8_t* end;
  };

  static Block* NewBlock(uint32_t capacity);
  void release() noexcept;
  // Gives this buffer a block of its own (a copy of the content when shared).
  Block& exclusive();
  // Room for `needed` bytes with the append growth rule.
  void makeRoom(Block& block, uint32_t needed);
  // makeRoom, returning where `bytes` are afterwards: source bytes in this
  // buffer's own storage move with it.
  const uint8_t* growKeeping(Block& block, uint32_t needed, const void* bytes);
  void reallocate(Block& block, uint32_t capacity);
  // Makes the block exclusive with room for n more bytes; returns where the
  // source bytes are now (they may lie in this buffer's own storage).
  const uint8_t* roomAtEnd(const void* bytes, uint32_t n);

  Block* block_ = nullptr;
};

// destination[i] = source[n - 1 - i], walking the destination forwards.
void copyReversed(uint32_t n, void* destination, const void* source) noexcept;
// The same result, walking the source forwards.
void copyReversedFrom(uint32_t n, void* destination, const void* source) noexcept;

}  // namespace zk::qal
