#pragma once
// CcfxBlockReserve: large value blocks that the change lists of one storage let go
// of, kept warm for the next value of the same size.
//
// Why: a large array or blob set through the storage needs two blocks of its size,
// the record's new bytes and the list's copy of them. When a taken or cleared list
// frees its blocks the allocator may hand that memory back to the system, and the
// next set then faults on every page of both new blocks. Kept here, they are reused
// as they are; the engine's own writes reuse the block they free in the same way.
//
// Invariants:
// - every kept block is a malloc block of exactly the size it was given with, at
//   least kSmallest bytes (smaller ones the allocator reuses well by itself), and
//   is owned by the reserve alone: Take hands it out and forgets it, so no block is
//   ever handed out twice or while its giver still holds it;
// - the bytes kept never exceed the capacity, the blocks never kSlots;
// - once closed (its storage gone) it keeps nothing and frees every block given.
// Giving never allocates and never fails, so owners may give from destructors.
//
// Threads: every operation takes the reserve's own mutex (lists are released on
// any thread); nothing is called while it is held. Blocks below kSmallest are
// freed or refused without it.
#include <array>
#include <cstddef>
#include <mutex>

class CcfxBlockReserve {
 public:
  static constexpr size_t kSmallest = size_t(64) * 1024;
  static constexpr size_t kDefaultCapacity = size_t(2) * 1024 * 1024;
  static constexpr size_t kSlots = 32;

  explicit CcfxBlockReserve(size_t capacity = kDefaultCapacity) noexcept : capacity_(capacity) {}
  CcfxBlockReserve(const CcfxBlockReserve&) = delete;
  CcfxBlockReserve& operator=(const CcfxBlockReserve&) = delete;
  // Frees what is kept.
  ~CcfxBlockReserve();

  // A kept block of exactly size bytes, now the caller's (malloc'd: free it with
  // free or cfxFree, or give it back); null when none is kept.
  void* Take(size_t size) noexcept;
  // Takes over block, a malloc block of size bytes (null: nothing), and keeps it
  // while it fits the capacity, else frees it.
  void Give(void* block, size_t size) noexcept;
  // Frees what is kept; from now on every block given is freed.
  void Close() noexcept;
  // The bytes kept now.
  size_t KeptBytes() const noexcept;

 private:
  struct Block {
    void* items;
    size_t size;
  };

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::array<Block, kSlots> blocks_{};
  size_t count_ = 0;
  size_t kept_ = 0;
  bool closed_ = false;
};
