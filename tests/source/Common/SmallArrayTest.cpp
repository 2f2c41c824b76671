// The small array against std::vector: random pushes, resizes, erases, clears
// and reserves, the contents compared after every step. The run prints its
// seed; CFX_SMALLARRAY_SEED repeats one, CFX_LONG_TESTS runs it long.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "source/Common/cfxSmallArray.h"

namespace {

// The test compares the two fields one by one, so padding between them does not matter.
struct Item {
  uint32_t id;
  double weight;
};

TEST(SmallArray, RandomStepsMatchAVector) {
  const char* given = std::getenv("CFX_SMALLARRAY_SEED");
  // The seed is read as decimal; text without digits gives 0, which is still a repeatable run.
  const uint32_t seed =
      given != nullptr ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10)) : std::random_device()();
  const int steps = std::getenv("CFX_LONG_TESTS") != nullptr ? 2000000 : 20000;
  std::printf("small array seed %u, %d steps\n", seed, steps);
  std::mt19937 random(seed);
  auto array = std::make_unique<cfxSmallArray<Item>>();
  std::vector<Item> model;
  for (int step = 0; step < steps; ++step) {
    const uint32_t what = random() % 100;
    const auto n = static_cast<uint32_t>(random());
    // An empty model forces a push, which also keeps the modulo in the erase branch from dividing
    // by zero.
    if (what < 55 || model.empty()) {
      array->push_back({n, n * 0.5});
      model.push_back({n, n * 0.5});
    } else if (what < 75) {
      const size_t at = n % model.size();
      array->erase(at);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (what < 90) {
      // Sizes run from 0 to three above the present one: with 10 items, from 0 to 13. Both
      // shrinking and filling with the given item occur.
      const size_t size = n % (model.size() + 4);
      array->resize(size, Item{7, 7.5});
      model.resize(size, Item{7, 7.5});
    } else if (what < 95) {
      // The request may be below the present size; the contents must stay as they are either way.
      array->reserve(n % 64);
    } else if (what < 98) {
      array->clear();
      model.clear();
    } else {
      // A new object starts from its initial storage again, which clear() alone need not bring
      // back.
      array = std::make_unique<cfxSmallArray<Item>>();
      model.clear();
    }
    ASSERT_EQ(array->size(), model.size()) << "step " << step << " of seed " << seed;
    ASSERT_EQ(array->empty(), model.empty());
    ASSERT_GE(array->capacity(), array->size());
    ASSERT_EQ(array->end() - array->begin(), static_cast<std::ptrdiff_t>(model.size()));
    // Ids go through operator[] and weights through data(), so both views must agree with the
    // model.
    for (size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ((*array)[i].id, model[i].id) << "item " << i << " at step " << step << " of seed " << seed;
      ASSERT_EQ(array->data()[i].weight, model[i].weight);
    }
  }
}

}  // namespace
