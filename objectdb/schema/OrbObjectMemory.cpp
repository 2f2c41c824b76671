#include "objectdb/schema/OrbObjectMemory.h"

#include <algorithm>
#include <cstdlib>

#include "objectdb/schema/OrbRecyclable.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define CFX_POISON(block, bytes) ASAN_POISON_MEMORY_REGION(block, bytes)
#define CFX_UNPOISON(block, bytes) ASAN_UNPOISON_MEMORY_REGION(block, bytes)
#else
#define CFX_POISON(block, bytes) ((void)(block), (void)(bytes))
#define CFX_UNPOISON(block, bytes) ((void)(block), (void)(bytes))
#endif

namespace {

// Sizes share a list by granule; larger blocks are rare and go straight to the heap.
constexpr std::size_t kGranule = 16;
constexpr std::size_t kLargest = 1024;
constexpr std::size_t kLists = kLargest / kGranule;

// A kept block's link to the next of its list sits in its last word, so that the
// sanitizer can fault on every other byte (the object's header first of all) while
// its leak check still follows the list.
void** LinkOf(void* block, std::size_t bytes) {
  return reinterpret_cast<void**>(static_cast<char*>(block) + bytes - sizeof(void*));
}

void* gLists[kLists] = {};
std::size_t gKept = 0;

std::size_t ListOf(std::size_t size) { return (size + kGranule - 1) / kGranule - 1; }
std::size_t BytesOf(std::size_t list) { return (list + 1) * kGranule; }

std::size_t Bound() {
  const auto share = std::size_t(std::max(COrbRecyclable::GetCacheSize(), 0)) / 16;
  return std::min(share, kOrbObjectMemoryKept);
}

}  // namespace

void* OrbTakeObjectMemory(std::size_t size) {
  if (size == 0 || size > kLargest) return std::malloc(size);
  const std::size_t list = ListOf(size);
  const std::size_t bytes = BytesOf(list);
  void* block = gLists[list];
  // Every block of a list has the list's full size, whatever the size it last held.
  if (block == nullptr) return std::malloc(bytes);
  CFX_UNPOISON(block, bytes - sizeof(void*));
  void* next = *LinkOf(block, bytes);
  gLists[list] = next;
  gKept -= bytes;
  // The next object of this size finds its block's link near.
  if (next != nullptr) __builtin_prefetch(LinkOf(next, bytes), 1);
  return block;
}

void OrbGiveObjectMemory(void* block, std::size_t size) {
  if (block == nullptr) return;
  if (size == 0 || size > kLargest) {
    std::free(block);
    return;
  }
  const std::size_t list = ListOf(size);
  const std::size_t bytes = BytesOf(list);
  if (gKept + bytes > Bound()) {
    std::free(block);
    return;
  }
  *LinkOf(block, bytes) = gLists[list];
  gLists[list] = block;
  gKept += bytes;
  // A use of the object after it was destroyed still faults under the sanitizer.
  CFX_POISON(block, bytes - sizeof(void*));
}

void OrbReleaseObjectMemory() {
  for (std::size_t list = 0; list < kLists; ++list) {
    while (void* block = gLists[list]) {
      gLists[list] = *LinkOf(block, BytesOf(list));
      CFX_UNPOISON(block, BytesOf(list) - sizeof(void*));
      std::free(block);
    }
  }
  gKept = 0;
}

std::size_t OrbKeptObjectMemory() { return gKept; }
