// The object-buffer streams beside a plain copy of the same bytes, in
// interleaved rounds of one run: writing and reading 10^6 u32 items, and 10^5
// strings of 16 characters, item by item through the stream interfaces (a new
// output stream each round, at its default growth, as a sender makes one), and
// memcpy of the finished buffer into a new block (writing) or into a block
// already there (reading). Each benchmark times the stream and reports
// x_copy = stream time / copy time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/cfxMemory.h"

namespace {

constexpr uint32_t kNumbers = 1000000;
constexpr uint32_t kStrings = 100000;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const std::vector<std::wstring>& Strings() {
  static const std::vector<std::wstring> strings = [] {
    std::vector<std::wstring> all;
    for (uint32_t i = 0; i < kStrings; ++i) {
      std::wstring text = L"Attribute" + std::to_wstring(1000000 + i);
      all.push_back(text.substr(0, 16));
    }
    return all;
  }();
  return strings;
}

void WriteNumbers(IcfxOutputStream& out) {
  for (uint32_t i = 0; i < kNumbers; ++i) out.WriteU32(i * 2654435761u);
}

void WriteStrings(IcfxOutputStream& out) {
  for (const std::wstring& text : Strings()) out.WriteString(text.c_str());
}

// The finished buffer of a workload: what the copy moves and the reader reads.
std::vector<unsigned char> Buffer(void (*write)(IcfxOutputStream&)) {
  CcfxOutputStream out;
  write(out);
  return std::vector<unsigned char>(out.Data(), out.Data() + out.Size());
}

// One round of the plain copy into a new block, as a writer ends up with.
double CopyIntoNewBlock(const std::vector<unsigned char>& bytes) {
  const auto start = Clock::now();
  void* block = std::malloc(bytes.size());
  std::memcpy(block, bytes.data(), bytes.size());
  benchmark::DoNotOptimize(block);
  benchmark::ClobberMemory();
  std::free(block);
  return Seconds(start);
}

double CopyIntoBlock(const std::vector<unsigned char>& bytes, std::vector<unsigned char>& into) {
  const auto start = Clock::now();
  std::memcpy(into.data(), bytes.data(), bytes.size());
  benchmark::DoNotOptimize(into.data());
  benchmark::ClobberMemory();
  return Seconds(start);
}

void Report(benchmark::State& state, double stream, double copy, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["stream_ms"] = 1000 * stream / static_cast<double>(state.iterations());
  state.counters["copy_ms"] = 1000 * copy / static_cast<double>(state.iterations());
  state.counters["x_copy"] = copy > 0 ? stream / copy : 0;
}

template <void (*Write)(IcfxOutputStream&)>
void BM_Write(benchmark::State& state) {
  const std::vector<unsigned char> bytes = Buffer(Write);
  double stream = 0, copy = 0;
  for (auto _ : state) {
    copy += CopyIntoNewBlock(bytes);
    const auto start = Clock::now();
    {
      CcfxOutputStream out;
      Write(out);
      benchmark::DoNotOptimize(out.Data());
      if (out.Size() != bytes.size()) state.SkipWithError("the stream wrote another length");
    }
    const double seconds = Seconds(start);
    stream += seconds;
    state.SetIterationTime(seconds);
  }
  Report(state, stream, copy, bytes.size());
}

void ReadNumbers(IcfxInputStream& in) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < kNumbers; ++i) {
    uint32_t value = 0;
    in.ReadU32(&value);
    sum += value;
  }
  benchmark::DoNotOptimize(sum);
}

void ReadStrings(IcfxInputStream& in) {
  for (uint32_t i = 0; i < kStrings; ++i) {
    wchar_t* text = nullptr;
    in.ReadString(&text);
    benchmark::DoNotOptimize(text);
    cfxFree(text);
  }
}

template <void (*Write)(IcfxOutputStream&), void (*Read)(IcfxInputStream&)>
void BM_Read(benchmark::State& state) {
  const std::vector<unsigned char> bytes = Buffer(Write);
  std::vector<unsigned char> into(bytes.size());
  double stream = 0, copy = 0;
  for (auto _ : state) {
    copy += CopyIntoBlock(bytes, into);
    const auto start = Clock::now();
    CcfxInputStream in(static_cast<uint32_t>(bytes.size()), bytes.data());
    Read(in);
    if (in.Position() != bytes.size()) state.SkipWithError("the stream read another length");
    const double seconds = Seconds(start);
    stream += seconds;
    state.SetIterationTime(seconds);
  }
  Report(state, stream, copy, bytes.size());
}

BENCHMARK(BM_Write<WriteNumbers>)->Name("WriteU32x1e6")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read<WriteNumbers, ReadNumbers>)->Name("ReadU32x1e6")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write<WriteStrings>)->Name("WriteStringx1e5")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read<WriteStrings, ReadStrings>)
    ->Name("ReadStringx1e5")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
