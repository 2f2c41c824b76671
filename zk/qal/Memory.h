#pragma once
// The base library's allocator. Every container and shared object of the base
// library takes its storage from here; exhaustion throws std::bad_alloc.
#include <cstddef>

namespace zk::qal {

void* AllocateMemory(std::size_t bytes);  // throws std::bad_alloc when malloc fails
void* AllocateMemoryNoThrow(std::size_t bytes) noexcept;
// Throws std::bad_alloc when a non-zero request fails; the block is then intact.
void* ReallocateMemory(void* block, std::size_t bytes);
void* ReallocateMemoryNoThrow(void* block, std::size_t bytes) noexcept;
void FreeMemory(void* block) noexcept;  // null is ignored

// Owns one array made with new[] (or nothing) and deletes it on destruction.
template <class T>
class ArrayHolder {
 public:
  explicit ArrayHolder(T* array = nullptr) noexcept : array_(array) {}
  ~ArrayHolder() { delete[] array_; }
  ArrayHolder(const ArrayHolder&) = delete;
  ArrayHolder& operator=(const ArrayHolder&) = delete;

  T* get() const noexcept { return array_; }
  T& operator[](std::size_t i) const noexcept { return array_[i]; }
  void reset(T* array = nullptr) noexcept {
    delete[] array_;
    array_ = array;
  }

 private:
  T* array_;
};

// Base of objects that must be freed by the allocator that made them: they are
// created with AllocateMemory and their deleting destructor calls FreeMemory.
class DLLAlloced {
 public:
  virtual ~DLLAlloced() = default;

  static void* operator new(std::size_t bytes) { return AllocateMemory(bytes); }
  static void operator delete(void* block) noexcept { FreeMemory(block); }
};

}  // namespace zk::qal
