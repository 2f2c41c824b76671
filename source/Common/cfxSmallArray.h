#pragma once
// cfxSmallArray<T>: a growable array of trivially copyable items whose first
// item is held inside the array itself. Most change records hold one attribute
// and a large transaction holds many records: such a record then allocates
// nothing for its IDs and values.
//
// What stays true: data() points at size() contiguous items, the inner slot
// while the capacity is one; growing copies the bytes of the items (hence
// trivially copyable items) and throws std::bad_alloc with the array as it was.
// The inner slot makes the array neither copyable nor movable.
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

template <class T>
class cfxSmallArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);

 public:
  cfxSmallArray() noexcept = default;
  ~cfxSmallArray() {
    if (items_ != &inner_) ::operator delete(items_);
  }
  cfxSmallArray(const cfxSmallArray&) = delete;
  cfxSmallArray& operator=(const cfxSmallArray&) = delete;

  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return items_; }
  const T* data() const noexcept { return items_; }
  T* begin() noexcept { return items_; }
  T* end() noexcept { return items_ + size_; }
  const T* begin() const noexcept { return items_; }
  const T* end() const noexcept { return items_ + size_; }
  T& operator[](size_t i) noexcept { return items_[i]; }
  const T& operator[](size_t i) const noexcept { return items_[i]; }

  // Room for `count` items; throws std::bad_alloc.
  void reserve(size_t count) {
    if (count <= capacity_) return;
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    T* grown = static_cast<T*>(::operator new(count * sizeof(T)));
    if (size_ != 0) std::memcpy(static_cast<void*>(grown), items_, size_ * sizeof(T));
    if (items_ != &inner_) ::operator delete(items_);
    items_ = grown;
    capacity_ = count;
  }
  // Throws std::bad_alloc when it must grow and cannot.
  void push_back(const T& item) {
    if (size_ == capacity_) reserve(2 * capacity_);
    items_[size_++] = item;
  }
  // Fills new places with `fill`; throws std::bad_alloc when it must grow and cannot.
  void resize(size_t count, const T& fill) {
    reserve(count);
    for (size_t i = size_; i < count; ++i) items_[i] = fill;
    size_ = count;
  }
  void clear() noexcept { size_ = 0; }
  // Drops the item at `at`, moving the later ones down.
  void erase(size_t at) noexcept {
    std::memmove(static_cast<void*>(items_ + at), items_ + at + 1, (size_ - at - 1) * sizeof(T));
    --size_;
  }

 private:
  T inner_;
  T* items_ = &inner_;
  size_t size_ = 0;
  size_t capacity_ = 1;
};
