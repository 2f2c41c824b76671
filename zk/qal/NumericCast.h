#pragma once
// Range-checked conversion between signed and unsigned 32-bit integers. A value
// that does not fit throws exception::OutOfRange stamped with this header's
// bare name ("NumericCast") and the fixed line of the failed check.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "zk/qal/Raise.h"
#include "zk/qal/SourceName.h"

namespace zk::qal {

struct NumericCastLines {
  static constexpr int32_t kNegativeLine = 92;   // a negative value made unsigned
  static constexpr int32_t kTooLargeLine = 112;  // above 0x7FFFFFFF made signed
};

template <class To, class From>
constexpr To NumericCast(From value) {
  static_assert(std::is_same_v<To, uint32_t> || std::is_same_v<To, int32_t>);
  static_assert(std::is_same_v<From, uint32_t> || std::is_same_v<From, int32_t>);
  if constexpr (std::is_same_v<To, uint32_t> && std::is_same_v<From, int32_t>) {
    if (value < 0) exception::RaiseOutOfRange(ZK_QAL_SOURCE_NAME, NumericCastLines::kNegativeLine);
  } else if constexpr (std::is_same_v<To, int32_t> && std::is_same_v<From, uint32_t>) {
    if (value > 0x7FFFFFFFu) exception::RaiseOutOfRange(ZK_QAL_SOURCE_NAME, NumericCastLines::kTooLargeLine);
  }
  return static_cast<To>(value);
}

// The element count between two pointers as an unsigned 32-bit count: an end
// before its start fails like a negative NumericCast, and a range longer than
// 32 bits can count (possible only on a 64-bit host) fails like a value too
// large for a signed count.
template <class T>
uint32_t RangeSize(const T* first, const T* last) {
  const std::ptrdiff_t count = last - first;
  if (count < 0) exception::RaiseOutOfRange(ZK_QAL_SOURCE_NAME, NumericCastLines::kNegativeLine);
  if constexpr (sizeof(std::ptrdiff_t) > sizeof(uint32_t)) {
    if (static_cast<uint64_t>(count) > UINT32_MAX)
      exception::RaiseOutOfRange(ZK_QAL_SOURCE_NAME, NumericCastLines::kTooLargeLine);
  }
  return static_cast<uint32_t>(count);
}

}  // namespace zk::qal
