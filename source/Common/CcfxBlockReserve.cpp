/*
 * Keeps freed large blocks in an unordered array for reuse by exact size. Give files a block, Take
 * removes it, and both update count_ and kept_ under the mutex.
 */
#include "source/Common/CcfxBlockReserve.h"

#include <cstdlib>

CcfxBlockReserve::~CcfxBlockReserve() { Close(); }

void* CcfxBlockReserve::Take(size_t size) noexcept {
  if (size < kSmallest) return nullptr;
  std::lock_guard<std::mutex> hold(mutex_);
  for (size_t i = 0; i < count_; ++i) {
    if (blocks_[i].size != size) continue;
    void* items = blocks_[i].items;
    // The last block fills the gap, so order is lost.
    blocks_[i] = blocks_[--count_];
    kept_ -= size;
    return items;
  }
  return nullptr;
}

void CcfxBlockReserve::Give(void* block, size_t size) noexcept {
  if (block == nullptr) return;
  if (size >= kSmallest) {
    std::lock_guard<std::mutex> hold(mutex_);
    // kept_ never exceeds capacity_, so the subtraction cannot wrap.
    if (!closed_ && count_ < kSlots && size <= capacity_ - kept_) {
      blocks_[count_++] = {block, size};
      kept_ += size;
      return;
    }
  }
  std::free(block);
}

void CcfxBlockReserve::Close() noexcept {
  std::array<Block, kSlots> freed{};
  size_t count = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
    freed = blocks_;
    count = count_;
    count_ = 0;
    kept_ = 0;
  }
  // Freed after the mutex is released, so other threads need not wait.
  for (size_t i = 0; i < count; ++i) std::free(freed[i].items);
}

size_t CcfxBlockReserve::KeptBytes() const noexcept {
  std::lock_guard<std::mutex> hold(mutex_);
  return kept_;
}
