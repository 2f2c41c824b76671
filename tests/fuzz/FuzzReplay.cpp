/*
 * Feeds stored inputs, and randomly changed copies of them, to a case function and turns each
 * false answer into a test failure. Inputs loads a folder's files into memory; ReplayAll runs them
 * as they are, while MutateSeeds draws two seeds per round, has Mutate combine them and runs the
 * result. One generator makes the draws for both steps, so a run repeats only with the same seed
 * number and the same list of corpus files.
 */
#include "tests/fuzz/FuzzReplay.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace cfxfuzz {
namespace {

// The fallback stands in only for an unset variable; text that doesn't start with a number reads
// as 0.
uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr ? fallback : static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

// One to four changes to a seed; `other` is a second seed to splice from.
Bytes Mutate(Bytes input, const Bytes& other, std::mt19937& random) {
  static const uint32_t kCounts[] = {0, 1, 2, 0x7F, 0xFFFF, 0x40000000, 0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF};
  // Gives 0 to n - 1, and 0 for n == 0, where the modulo would divide by zero.
  const auto below = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(random() % n); };
  for (int changes = 1 + static_cast<int>(below(4)); changes > 0; --changes) {
    switch (below(6)) {
      case 0:
        if (!input.empty()) input[below(input.size())] = static_cast<uint8_t>(random());
        break;
      case 1:
        if (input.size() >= 4) {
          const uint32_t count = kCounts[below(std::size(kCounts))];
          // The last start is size - 4, so the four bytes, lowest first, stay inside: 0xFFFF is
          // written as FF FF 00 00.
          const size_t at = below(input.size() - 3);
          for (int i = 0; i < 4; ++i) input[at + i] = static_cast<uint8_t>(count >> (8 * i));
        }
        break;
      // The cut may leave nothing, which is why the other changes check for an empty input or cope
      // with one.
      case 2: input.resize(below(input.size() + 1)); break;
      case 3: {
        const size_t at = below(input.size() + 1);
        Bytes inserted(1 + below(8));
        for (uint8_t& b : inserted) b = static_cast<uint8_t>(random());
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
        break;
      }
      case 4:
        if (!other.empty()) {
          const size_t from = below(other.size());
          // Keeps a head of input and adds a tail of other: 10 bytes cut to 4, plus 8 bytes taken
          // from 5, give 7.
          input.resize(below(input.size() + 1));
          input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        }
        break;
      default:
        if (!input.empty()) {
          const size_t from = below(input.size());
          // The tail is copied first because a vector can't insert a range of its own elements.
          const Bytes chunk(input.begin() + static_cast<std::ptrdiff_t>(from), input.end());
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(below(input.size() + 1)), chunk.begin(), chunk.end());
        }
        break;
    }
  }
  return input;
}

}  // namespace

std::vector<Bytes> Inputs(const std::string& dir, const std::string& folder, const std::string& name) {
  std::vector<Bytes> inputs;
  std::error_code ignored;
  // With the error code, a missing folder gives an empty list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/" + folder + "/" + name, ignored)) {
    if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
    std::ifstream in(entry.path(), std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return inputs;
}

void ReplayAll(const std::string& dir, const std::string& name, Case run) {
  SCOPED_TRACE(name);
  const auto seeds = Inputs(dir, "corpus", name);
  EXPECT_FALSE(seeds.empty());
  for (size_t i = 0; i < seeds.size(); ++i) EXPECT_TRUE(run(seeds[i].data(), seeds[i].size())) << "seed " << i;
  const auto found = Inputs(dir, "regressions", name);
  for (size_t i = 0; i < found.size(); ++i) EXPECT_TRUE(run(found[i].data(), found[i].size())) << "found input " << i;
}

void MutateSeeds(const std::string& dir, const std::string& name, Case run) {
  SCOPED_TRACE(name);
  const uint32_t seed = EnvNumber("CFX_MUTATION_SEED", std::random_device()());
  const uint32_t rounds = EnvNumber("CFX_MUTATIONS", 4000);
  std::printf("%s: mutation seed %u, %u inputs\n", name.c_str(), seed, rounds);
  const auto seeds = Inputs(dir, "corpus", name);
  // Has to end the run here, since the draws below take random() modulo the number of seeds.
  ASSERT_FALSE(seeds.empty());
  std::mt19937 random(seed);
  for (uint32_t round = 0; round < rounds; ++round) {
    const Bytes input = Mutate(seeds[random() % seeds.size()], seeds[random() % seeds.size()], random);
    // An input can be empty, so the case must accept size 0 with a pointer that may be null.
    if (!run(input.data(), input.size())) {
      std::string hex;
      for (uint8_t b : input) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
      ADD_FAILURE() << "round " << round << " of seed " << seed << ": " << hex;
      return;
    }
  }
}

}  // namespace cfxfuzz
