/*
 * Wraps the C heap functions; the throwing forms turn a failed request into std::bad_alloc.
 */
#include "zk/qal/Memory.h"

#include <cstdlib>
#include <new>

namespace zk::qal {

void* AllocateMemory(std::size_t bytes) {
  void* block = std::malloc(bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* AllocateMemoryNoThrow(std::size_t bytes) noexcept { return std::malloc(bytes); }

void* ReallocateMemory(void* block, std::size_t bytes) {
  void* moved = std::realloc(block, bytes);
  // realloc may answer null for a zero-byte request, so that null is returned and not taken for
  // exhaustion.
  if (moved == nullptr && bytes != 0) throw std::bad_alloc();
  return moved;
}

void* ReallocateMemoryNoThrow(void* block, std::size_t bytes) noexcept {
  return std::realloc(block, bytes);
}

void FreeMemory(void* block) noexcept { std::free(block); }

}  // namespace zk::qal
