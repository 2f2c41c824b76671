// 8-byte updates through the block cache against raw pwrite of the same updates.
// Counters: bytes written to the file per update (the cache writes whole dirty
// units and merges neighbours; pwrite writes exactly 8 bytes each time).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "objectdb/file/OrbFileStream.h"
#include "objectdb/file/OrbIOState.h"

namespace {

// A multiple of 8, so a random slot never runs past the end: the last of the 131072 slots starts
// at 1048568 and ends exactly at the file's size.
constexpr uint32_t kFileSize = 1u << 20;
constexpr int kUpdatesPerFlush = 256;

std::string BenchFile() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/objectdb_bench.cfx";
}

// Truncates any leftover file and extends it to full length, so both benchmarks start from the
// same zero-filled file and each offset lies inside it.
void MakeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, kFileSize) != 0) std::abort();
  ::close(fd);
}

std::vector<uint32_t> Offsets(bool random) {
  std::vector<uint32_t> offsets(kUpdatesPerFlush);
  // The fixed seed gives the cache run and the pwrite run the same random offsets, so their
  // counters compare like with like. An offset may occur twice in one batch.
  std::mt19937 rng(42);
  for (int i = 0; i < kUpdatesPerFlush; ++i)
    offsets[i] = random ? (rng() % (kFileSize / 8)) * 8 : static_cast<uint32_t>(i) * 8;
  return offsets;
}

// Counts where the stream hands bytes down for writing, not where callers pass updates in, so the
// total shows what the cache made of the updates. The base class still does the write.
class CountingStream : public COrbFileStream {
 public:
  int64_t bytes = 0;
  void reallyWriteChunk(const void* source, uint32_t offset, int32_t length) override {
    bytes += length;
    COrbFileStream::reallyWriteChunk(source, offset, length);
  }
};

void BM_BlockCacheUpdates(benchmark::State& state) {
  std::string path = BenchFile();
  MakeFile(path);
  CountingStream stream;
  COrbString spec(path.c_str());
  stream.setFileSpec(&spec);
  stream.open(kOrbPermReadWrite);
  std::vector<uint32_t> offsets = Offsets(state.range(0) != 0);
  uint64_t value = 0;
  for (auto _ : state) {
    for (uint32_t offset : offsets) {
      // The focus lives for one update only: it is destroyed at the end of each pass, so none is
      // left when the batch is flushed.
      COrbIOFocus focus(&stream, offset, kOrbIOWrite);
      focus.enter();
      stream.writeChunk(&++value, 8, kOrbSystemTag);
    }
    // Flushing inside the timed loop charges each batch of 256 updates with its own file writes;
    // otherwise dirty data could pile up across iterations.
    stream.flush(false);
  }
  state.counters["bytes_written_per_update"] = benchmark::Counter(
      static_cast<double>(stream.bytes) / (static_cast<double>(state.iterations()) * kUpdatesPerFlush));
  state.SetItemsProcessed(state.iterations() * kUpdatesPerFlush);
  stream.close();
  ::unlink(path.c_str());
}

void BM_RawPwriteUpdates(benchmark::State& state) {
  std::string path = BenchFile();
  MakeFile(path);
  int fd = ::open(path.c_str(), O_RDWR);
  std::vector<uint32_t> offsets = Offsets(state.range(0) != 0);
  uint64_t value = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    for (uint32_t offset : offsets) {
      ++value;
      // A short write aborts, so the counter for this side is exactly 8 bytes per update, the
      // floor the cache's figure is read against.
      if (::pwrite(fd, &value, 8, offset) != 8) std::abort();
      bytes += 8;
    }
  }
  state.counters["bytes_written_per_update"] = benchmark::Counter(
      static_cast<double>(bytes) / (static_cast<double>(state.iterations()) * kUpdatesPerFlush));
  state.SetItemsProcessed(state.iterations() * kUpdatesPerFlush);
  ::close(fd);
  ::unlink(path.c_str());
}

}  // namespace

// Argument: 0 sequential offsets, 1 random offsets.
BENCHMARK(BM_BlockCacheUpdates)->Arg(0)->Arg(1);
BENCHMARK(BM_RawPwriteUpdates)->Arg(0)->Arg(1);
