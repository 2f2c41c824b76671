// Replays the seed corpora of the object-buffer and change-list readers and
// every input a fuzz run found (regressions/NAME), then feeds each reader
// mutations of its seeds: bytes changed, counts set to extremes, cuts,
// insertions and splices. The
// mutation run prints its seed; CFX_MUTATION_SEED repeats one and
// CFX_MUTATIONS sets the number of inputs per reader (default 4000).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/fuzz/common/ChangeListCase.h"
#include "tests/fuzz/common/StreamCases.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Case = bool (*)(const uint8_t*, size_t);

struct Reader {
  const char* name;
  Case run;
};

const Reader kReaders[] = {
    {"value-stream", cfxfuzz::RunValueStreamCase},
    {"query-stream", cfxfuzz::RunQueryStreamCase},
    {"meta-attribute", cfxfuzz::RunMetaAttributeCase},
    {"change-list", cfxfuzz::RunChangeListCase},
};

std::vector<Bytes> Inputs(const std::string& folder, const char* name) {
  std::vector<Bytes> inputs;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(CFX_FUZZ_DIR) + "/" + folder + "/" + name,
                                                               ignored)) {
    if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
    std::ifstream in(entry.path(), std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return inputs;
}

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr ? fallback : static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

// One to four changes to a seed; `other` is a second seed to splice from.
Bytes Mutate(Bytes input, const Bytes& other, std::mt19937& random) {
  static const uint32_t kCounts[] = {0, 1, 2, 0x7F, 0xFFFF, 0x40000000, 0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF};
  const auto below = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(random() % n); };
  for (int changes = 1 + static_cast<int>(below(4)); changes > 0; --changes) {
    switch (below(6)) {
      case 0:
        if (!input.empty()) input[below(input.size())] = static_cast<uint8_t>(random());
        break;
      case 1:
        if (input.size() >= 4) {
          const uint32_t count = kCounts[below(std::size(kCounts))];
          const size_t at = below(input.size() - 3);
          for (int i = 0; i < 4; ++i) input[at + i] = static_cast<uint8_t>(count >> (8 * i));
        }
        break;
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
          input.resize(below(input.size() + 1));
          input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        }
        break;
      default:
        if (!input.empty()) {
          const size_t from = below(input.size());
          const Bytes chunk(input.begin() + static_cast<std::ptrdiff_t>(from), input.end());
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(below(input.size() + 1)), chunk.begin(), chunk.end());
        }
        break;
    }
  }
  return input;
}

TEST(StreamReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    const auto seeds = Inputs("corpus", reader.name);
    EXPECT_FALSE(seeds.empty());
    auto inputs = seeds;
    for (auto& found : Inputs("regressions", reader.name)) inputs.push_back(std::move(found));
    for (size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(reader.run(inputs[i].data(), inputs[i].size()));
    }
  }
}

TEST(StreamReplay, MutatedSeedsKeepTheInvariants) {
  const uint32_t seed = EnvNumber("CFX_MUTATION_SEED", std::random_device()());
  const uint32_t rounds = EnvNumber("CFX_MUTATIONS", 4000);
  std::printf("mutation seed %u, %u inputs per reader\n", seed, rounds);
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    const auto seeds = Inputs("corpus", reader.name);
    ASSERT_FALSE(seeds.empty());
    std::mt19937 random(seed);
    for (uint32_t round = 0; round < rounds; ++round) {
      const Bytes input = Mutate(seeds[random() % seeds.size()], seeds[random() % seeds.size()], random);
      if (!reader.run(input.data(), input.size())) {
        std::string hex;
        for (uint8_t b : input) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
        ADD_FAILURE() << "round " << round << " of seed " << seed << ": " << hex;
        break;
      }
    }
  }
}

}  // namespace
