#pragma once
// zk::qal::AtomicInteger: the signed 32-bit counter behind every reference
// count. Read-modify-write operations are indivisible and acquire-release, so
// the thread that sees decrement() reach 0 also sees every write made before
// the other threads' decrements and may free the counted object.
#include <atomic>
#include <cstdint>

namespace zk::qal {

class AtomicInteger {
 public:
  AtomicInteger(int32_t value = 0) noexcept : value_(value) {  // NOLINT: implicit by design
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  AtomicInteger(const AtomicInteger&) = delete;
  AtomicInteger& operator=(const AtomicInteger&) = delete;

  AtomicInteger& set(int32_t value) noexcept {
    value_.store(value, std::memory_order_seq_cst);
    return *this;
  }
  int32_t get() const noexcept { return value_.load(std::memory_order_acquire); }

  int32_t increment() noexcept { return value_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  int32_t decrement() noexcept { return value_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  // Returns the previous value.
  int32_t exchange(int32_t value) noexcept {
    return value_.exchange(value, std::memory_order_acq_rel);
  }
  // Swaps the value in.
  AtomicInteger& operator=(int32_t value) noexcept {
    exchange(value);
    return *this;
  }
  // Stores `desired` when the value equals `expected`; returns the value seen.
  int32_t compareExchange(int32_t expected, int32_t desired) noexcept {
    value_.compare_exchange_strong(expected, desired, std::memory_order_acq_rel,
                                   std::memory_order_acquire);
    return expected;
  }

  bool operator==(int32_t value) const noexcept { return get() == value; }
  bool operator!=(int32_t value) const noexcept { return get() != value; }
  bool operator>(int32_t value) const noexcept { return get() > value; }
  bool operator>=(int32_t value) const noexcept { return get() >= value; }

 private:
  std::atomic<int32_t> value_;
};

}  // namespace zk::qal
