// The branch-free binary search of the lookup path against std::lower_bound on
// random sorted arrays: every length up to a few nodes' worth and some longer ones,
// values from small pools (so runs of equal values are common) and probes below,
// between, on and above them.
//
// The run prints its seed. CFX_SEARCH_SEED repeats a run, CFX_LONG_TESTS=1 makes it
// long with a fresh seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "objectdb/OrbFirstNotBelow.h"

namespace {

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? uint32_t(std::strtoul(text, nullptr, 10)) : fallback;
}

TEST(OrbFirstNotBelow, StopsWhereLowerBoundStops) {
  const bool longRun = EnvNumber("CFX_LONG_TESTS", 0) != 0;
  const uint32_t seed = EnvNumber("CFX_SEARCH_SEED", longRun ? std::random_device{}() : 20261214u);
  const int rounds = longRun ? 200000 : 3000;
  std::printf("first-not-below comparison: seed %u, %d rounds (CFX_SEARCH_SEED)\n", seed, rounds);
  std::mt19937 random(seed);
  for (int round = 0; round < rounds; ++round) {
    const size_t length = round < 100 ? size_t(round % 70) : size_t(random() % 2000);
    const int32_t pool = random() % 3 == 0 ? 4 : int32_t(1 + random() % 100000);
    std::vector<int32_t> values(length);
    for (int32_t& v : values) v = int32_t(random() % uint32_t(pool)) - pool / 2;
    std::sort(values.begin(), values.end());
    for (int probe = 0; probe < 20; ++probe) {
      int32_t key = int32_t(random() % uint32_t(pool + 2)) - pool / 2 - 1;
      if (!values.empty() && probe % 4 == 0) key = values[random() % values.size()];
      const size_t expected = size_t(std::lower_bound(values.begin(), values.end(), key) - values.begin());
      const size_t got = OrbFirstNotBelow(values.data(), values.size(), [key](int32_t v) { return v < key; });
      ASSERT_EQ(got, expected) << "seed " << seed << ", round " << round << ", length " << length << ", key "
                               << key;
    }
  }
}

}  // namespace
