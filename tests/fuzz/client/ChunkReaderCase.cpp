#include "tests/fuzz/client/ChunkReaderCase.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "source/Servers/Out/Client/proxy/cfxRpcChunkReader.h"

namespace cfxfuzz {

namespace {

using Step = CcfxRpcChunkReader::Step;

// Chunks of a whole window are slow to copy: fewer of them per input.
constexpr size_t kRealWindowChunks = 3;
constexpr size_t kSmallWindowChunks = 64;

}  // namespace

bool RunChunkReaderCase(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  const bool real = (data[0] & 0x80) != 0;
  const uint32_t window = real ? kCfxNotifyChunkData : (data[0] & 0x7F) + 1u;
  // A longest of a few windows keeps the allocations small; the comparison is the same.
  const uint32_t longest = (real ? 3 : 4) * window + (data[0] & 0x7F) * 2u;
  size_t at = 1;
  CcfxRpcChunkReader reader(window, longest);
  // The whole window's region is made once: what an earlier input left in it
  // is read by the reader and the model alike.
  static std::vector<uint8_t> realRegion(sizeof(uint32_t) + kCfxNotifyChunkData);
  std::vector<uint8_t> smallRegion(real ? 0 : sizeof(uint32_t) + window);
  std::vector<uint8_t>& region = real ? realRegion : smallRegion;

  // The model.
  uint32_t total = 0;  // 0: no message under way
  std::vector<uint8_t> expected;
  uint32_t capacity = 0;

  for (size_t chunks = 0; at + 6 <= size && chunks < (real ? kRealWindowChunks : kSmallWindowChunks); ++chunks) {
    uint32_t word = 0;
    std::memcpy(&word, data + at, sizeof word);
    const size_t asked = size_t{data[at + 4]} | size_t{data[at + 5]} << 8;
    at += 6;
    const size_t given = std::min({asked, size_t{window}, size - at});
    std::memcpy(region.data(), &word, sizeof word);
    std::memcpy(region.data() + sizeof word, data + at, given);
    at += given;

    const bool first = total == 0;
    Step want;
    uint32_t take = 0;
    if (first) {
      expected.clear();
      if (word == 0 || word > longest) {
        want = Step::kRefused;
      } else {
        total = word;
        take = std::min(word, window);
        capacity = std::max(capacity, word);
        want = take == total ? Step::kComplete : Step::kMore;
      }
    } else {
      const uint32_t rest = total - static_cast<uint32_t>(expected.size());
      if (word == 0 || word > window || word > rest) {
        want = Step::kRefused;
      } else {
        take = word;
        want = take == rest ? Step::kComplete : Step::kMore;
      }
    }
    expected.insert(expected.end(), region.begin() + sizeof word, region.begin() + sizeof word + take);

    const Step got = first ? reader.First(region.data()) : reader.Next(region.data());
    if (got == Step::kOutOfMemory) return true;  // a real failure, not a broken rule
    if (got != want) return false;
    if (got == Step::kComplete) {
      if (reader.Size() != total || expected.size() != total) return false;
      if (std::memcmp(reader.Data(), expected.data(), total) != 0) return false;
    }
    if (reader.Capacity() != capacity) return false;
    if (got != Step::kMore) total = 0;
  }
  return true;
}

}  // namespace cfxfuzz
