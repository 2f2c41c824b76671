#pragma once
// Overflow-checked unsigned 32-bit arithmetic: every count and byte size of the
// base library is computed through it, so nothing wraps around 32 bits unseen.
// A failed check throws exception::OutOfRange stamped with this header's bare
// name ("SafeInteger") and a fixed line number per check (kSumLine, kProductLine,
// kNegativeLine), kept stable across edits so that the line alone tells which
// check failed.
#include <cstdint>

#include "zk/qal/Raise.h"
#include "zk/qal/SourceName.h"

namespace zk::qal {

class SafeInteger {
 public:
  static constexpr int32_t kSumLine = 125;       // a sum above 0xFFFFFFFF
  static constexpr int32_t kProductLine = 163;   // a product above 0xFFFFFFFF
  static constexpr int32_t kNegativeLine = 194;  // built from a negative value

  constexpr SafeInteger(uint32_t value) noexcept : value_(value) {}  // NOLINT: implicit by design
  constexpr SafeInteger(int32_t value) : value_(static_cast<uint32_t>(value)) {
    if (value < 0) exception::RaiseOutOfRange(ZK_QAL_SOURCE_NAME, kNegativeLine);
  }

  constexpr uint32_t value() const noexcept { return value_; }
  constexpr operator uint32_t() const noexcept { return value_; }  // NOLINT

  static constexpr uint32_t add(uint32_t a, uint32_t b) {
    if (b > UINT32_MAX - a) exception::RaiseOutOfRange(ZK_QAL_SOURCE_NAME, kSumLine);
    return a + b;
  }
  static constexpr uint32_t multiply(uint32_t a, uint32_t b) {
    const uint64_t product = static_cast<uint64_t>(a) * b;
    if (product > UINT32_MAX) exception::RaiseOutOfRange(ZK_QAL_SOURCE_NAME, kProductLine);
    return static_cast<uint32_t>(product);
  }

  friend constexpr SafeInteger operator+(SafeInteger a, SafeInteger b) {
    return SafeInteger(add(a.value_, b.value_));
  }
  friend constexpr SafeInteger operator*(SafeInteger a, SafeInteger b) {
    return SafeInteger(multiply(a.value_, b.value_));
  }

 private:
  uint32_t value_;
};

}  // namespace zk::qal
