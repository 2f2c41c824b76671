#pragma once
// OrbFirstNotBelow: the binary search of the lookup path, stopping where
// std::lower_bound stops but choosing each half with a conditional move instead of
// a branch. A lookup's key falls at random among a node's or a cache's entries, so
// a branching search mispredicts about every other step, and each misprediction
// also throws away the loads it started.
#include <cstddef>

// The first of count items for which below(item) is false; count when there is none.
// The items are partitioned: every item below comes before every item that is not.
template <class T, class Below>
std::size_t OrbFirstNotBelow(const T* items, std::size_t count, Below below) {
  if (count == 0) return 0;
  const T* base = items;
  for (std::size_t n = count; n > 1;) {
    const std::size_t half = n / 2;
    base = below(base[half]) ? base + half : base;
    n -= half;
  }
  return std::size_t(base - items) + (below(*base) ? 1 : 0);
}
