// The journal's seal is CRC-32C: the published check values, and any split of any
// bytes at any alignment answers what a plain bit-at-a-time CRC-32C answers.
// CFX_SEED repeats a run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "objectdb/commit/OrbJournalSeal.h"

namespace {

// Checks OrbSealBytes against a slow reference that works one bit at a time, first on fixed
// inputs, then on random ones. The reference inverts the seed on entry and the result on exit, so
// a finished value can be handed back as the seed for the bytes that follow; the split check needs
// OrbSealBytes to chain the same way.
uint32_t PlainCrc32c(uint32_t seed, const unsigned char* bytes, size_t length) {
  uint32_t crc = ~seed;
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    // 0x82F63B78 is the CRC-32C polynomial with its bits reversed, which suits taking the low bit
    // first and shifting right.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
  }
  return ~crc;
}

TEST(OrbJournalSeal, AnswersThePublishedCheckValues) {
  std::vector<unsigned char> ascending(32), descending(32);
  for (size_t i = 0; i < 32; ++i) {
    ascending[i] = static_cast<unsigned char>(i);
    descending[i] = static_cast<unsigned char>(31 - i);
  }
  const std::string digits = "123456789";
  const struct {
    const char* name;
    std::vector<unsigned char> bytes;
    uint32_t seal;
  } cases[] = {
      {"digits", {digits.begin(), digits.end()}, 0xE3069283u},
      {"32 zeros", std::vector<unsigned char>(32, 0x00), 0x8A9136AAu},
      {"32 ones", std::vector<unsigned char>(32, 0xFF), 0x62A8AB43u},
      {"ascending", ascending, 0x46DD794Eu},
      {"descending", descending, 0x113FDB5Cu},
  };
  for (const auto& c : cases) EXPECT_EQ(OrbSealBytes(0, c.bytes.data(), c.bytes.size()), c.seal) << c.name;
}

TEST(OrbJournalSeal, AnySplitAtAnyAlignmentMatchesAPlainCrc) {
  const char* given = std::getenv("CFX_SEED");
  const uint32_t seed = given != nullptr ? uint32_t(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::printf("seed %u (CFX_SEED repeats it)\n", seed);
  std::mt19937 random(seed);
  std::vector<unsigned char> bytes(4096 + 16);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
  for (int round = 0; round < 2000; ++round) {
    // An offset of at most 15 plus a length of at most 4096 ends at 4111, within the 4112 bytes
    // allocated.
    const size_t from = random() % 16;
    const size_t length = random() % 4097;
    // Both ends are possible splits, so either half may be empty and must then hand its seed
    // through unchanged.
    const size_t split = length == 0 ? 0 : random() % (length + 1);
    const uint32_t start = random();
    const unsigned char* at = bytes.data() + from;
    const uint32_t whole = PlainCrc32c(start, at, length);
    ASSERT_EQ(OrbSealBytes(start, at, length), whole) << "from " << from << ", length " << length;
    ASSERT_EQ(OrbSealBytes(OrbSealBytes(start, at, split), at + split, length - split), whole)
        << "from " << from << ", length " << length << ", split " << split;
  }
}

}  // namespace
