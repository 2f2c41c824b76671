#pragma once
// zk::qal::Vector<T>: the growable array of the whole system.
//
// Invariants: begin <= end <= capacity end; a default vector holds three null
// pointers and owns no storage. The element count is limited so that count x
// sizeof(T) fits in 32 bits; every size goes through SafeInteger, so a request
// beyond the limit throws exception::OutOfRange (SafeInteger::kSumLine or
// kProductLine) and leaves the vector unchanged. Storage comes from
// AllocateMemory (std::bad_alloc on exhaustion).
//
// Growth: a full push_back makes the capacity 2 x capacity + 1 (1, 3, 7, 15...).
// Elements are moved into the new block when their move cannot throw and
// copied otherwise, so a failed growth leaves the vector as it was.
// Copies get exactly the source's size as capacity.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "zk/qal/Memory.h"
#include "zk/qal/SafeInteger.h"

namespace zk::qal {

template <class T>
class Vector {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;
  using size_type = uint32_t;

  Vector() noexcept = default;
  Vector(const Vector& other) {
    if (other.empty()) return;
    Block block(other.size());
    block.constructCopies(other.begin_, other.end_);
    replaceStorage(block, other.size(), other.size());
  }
  Vector(Vector&& other) noexcept { swap(other); }
  ~Vector() { release(); }

  Vector& operator=(const Vector& other) {
    if (this != &other) {
      Vector copy(other);
      swap(copy);
    }
    return *this;
  }
  Vector& operator=(Vector&& other) noexcept {
    Vector taken(std::move(other));
    swap(taken);
    return *this;
  }

  iterator begin() noexcept { return begin_; }
  iterator end() noexcept { return end_; }
  const_iterator begin() const noexcept { return begin_; }
  const_iterator end() const noexcept { return end_; }
  size_type size() const noexcept { return static_cast<size_type>(end_ - begin_); }
  size_type capacity() const noexcept { return static_cast<size_type>(capacityEnd_ - begin_); }
  bool empty() const noexcept { return begin_ == end_; }
  // Unchecked: an index at or beyond the size is the caller's error.
  T& operator[](size_type i) noexcept { return begin_[i]; }
  const T& operator[](size_type i) const noexcept { return begin_[i]; }

  // `value` may be an element of this vector, also when the vector must grow.
  void push_back(const T& value) { emplace(value); }
  void push_back(T&& value) { emplace(std::move(value)); }

  // Makes room for `count` elements: when the capacity is smaller, the storage
  // becomes exactly `count` elements.
  void reserve(size_type count) {
    if (count > capacity()) reallocate(count);
  }

  // Cuts to `count` elements (keeping the storage) or appends copies of
  // `value` up to `count`, in a block of exactly `count` elements.
  void resize(size_type count, const T& value = T()) {
    const size_type n = size();
    if (count <= n) {
      destroy(begin_ + count, end_);
      end_ = begin_ + count;
      return;
    }
    Block block(count);
    block.constructCopies(value, count - n, n);
    block.relocate(begin_, end_);
    replaceStorage(block, count, count);
  }

  // Removes [first, last) keeping the order of the rest; returns the iterator
  // at the first removed position. The storage is kept.
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    iterator out = std::move(last, end_, first);
    destroy(out, end_);
    end_ = out;
    return first;
  }
  iterator erase(iterator position) { return erase(position, position + 1); }

  void clear() noexcept {
    destroy(begin_, end_);
    end_ = begin_;
  }

  void swap(Vector& other) noexcept {
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
    std::swap(capacityEnd_, other.capacityEnd_);
  }

 private:
  // A new uninitialised block with exception-safe construction into it: if
  // anything throws, the elements built so far are destroyed and the block is
  // freed.
  class Block {
   public:
    explicit Block(size_type count)
        : data_(static_cast<T*>(AllocateMemory(SafeInteger::multiply(count, sizeof(T))))) {}
    ~Block() {
      if (data_ == nullptr) return;
      destroy(data_ + builtFirst_, data_ + builtLast_);
      FreeMemory(data_);
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    // Copies [first, last) to the start of the block.
    void constructCopies(const T* first, const T* last) {
      for (; first != last; ++first, ++builtLast_) ::new (data_ + builtLast_) T(*first);
    }
    // `count` copies of value starting at slot `at` (nothing built before it).
    void constructCopies(const T& value, size_type count, size_type at) {
      builtFirst_ = builtLast_ = at;
      for (size_type i = 0; i < count; ++i, ++builtLast_) ::new (data_ + builtLast_) T(value);
    }
    template <class U>
    void constructAt(size_type at, U&& value) {
      ::new (data_ + at) T(std::forward<U>(value));
      builtFirst_ = at;
      builtLast_ = at + 1;
    }
    // Moves (or copies, when moving may throw) [first, last) to the start of
    // the block, in front of the elements already built there, if any.
    void relocate(T* first, T* last) {
      size_type at = 0;
      try {
        for (T* p = first; p != last; ++p, ++at) ::new (data_ + at) T(std::move_if_noexcept(*p));
      } catch (...) {
        destroy(data_, data_ + at);
        throw;
      }
      builtFirst_ = 0;
      if (builtLast_ < at) builtLast_ = at;
    }
    T* release() noexcept { return std::exchange(data_, nullptr); }

   private:
    T* data_;
    size_type builtFirst_ = 0;
    size_type builtLast_ = 0;
  };

  static void destroy(T* first, T* last) noexcept {
    for (; first != last; ++first) first->~T();
  }

  template <class U>
  void emplace(U&& value) {
    if (end_ != capacityEnd_) {
      ::new (end_) T(std::forward<U>(value));
      ++end_;
      return;
    }
    const size_type n = size();
    const size_type grown = SafeInteger::add(SafeInteger::add(n, n), 1);
    Block block(grown);
    // The new element first: `value` may live in the old block.
    block.constructAt(n, std::forward<U>(value));
    block.relocate(begin_, end_);
    replaceStorage(block, n + 1, grown);
  }

  void reallocate(size_type count) {
    Block block(count);
    block.relocate(begin_, end_);
    replaceStorage(block, size(), count);
  }

  // Frees the old storage and takes the block's, holding `count` elements.
  void replaceStorage(Block& block, size_type count, size_type room) noexcept {
    release();
    begin_ = block.release();
    end_ = begin_ + count;
    capacityEnd_ = begin_ + room;
  }

  void release() noexcept {
    if (begin_ == nullptr) return;
    destroy(begin_, end_);
    FreeMemory(begin_);
    begin_ = end_ = capacityEnd_ = nullptr;
  }

  T* begin_ = nullptr;
  T* end_ = nullptr;
  T* capacityEnd_ = nullptr;
};

}  // namespace zk::qal
