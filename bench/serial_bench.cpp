// Byte buffers, integer text and GUID text of the base library, each next to
// its standard-library or C-library peer in the same run; compare the pairs'
// times as ratios.
#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zk/qal/AutoBuffer.h"
#include "zk/qal/Guid.h"
#include "zk/qal/IntegerText.h"

namespace {

using zk::qal::AutoBuffer;
using zk::qal::String;

// Appends of 8-byte records, as a change buffer is built.
void AppendRecordsAutoBuffer(benchmark::State& state) {
  const uint64_t record = 0x0123456789ABCDEF;
  for (auto _ : state) {
    // Built anew in each pass, so growth from empty is part of the time; the vector version
    // likewise starts empty and reserves nothing.
    AutoBuffer b;
    for (int64_t i = 0; i < state.range(0); ++i) b.append(&record, sizeof record);
    benchmark::DoNotOptimize(b.data());
  }
  // Counts payload only: 4096 records make 32768 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * state.range(0) * 8);
}
void AppendRecordsVector(benchmark::State& state) {
  const uint64_t record = 0x0123456789ABCDEF;
  // A byte view of the record lets insert append it as a range of eight bytes.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  for (auto _ : state) {
    std::vector<uint8_t> b;
    for (int64_t i = 0; i < state.range(0); ++i) b.insert(b.end(), bytes, bytes + 8);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 8);
}
BENCHMARK(AppendRecordsAutoBuffer)->Arg(16)->Arg(4096);
BENCHMARK(AppendRecordsVector)->Arg(16)->Arg(4096);

// A copy that is read only: the block is shared, nothing copied.
void CopySharedAutoBuffer(benchmark::State& state) {
  AutoBuffer source;
  // Sized once outside the loop, so only making and dropping the copy is timed.
  source.grow(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    AutoBuffer copy(source);
    benchmark::DoNotOptimize(copy.data());
  }
}
// Each pass allocates a block and copies all 4096 bytes, the work that sharing avoids.
void CopyVector(benchmark::State& state) {
  const std::vector<uint8_t> source(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<uint8_t> copy(source);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(CopySharedAutoBuffer)->Arg(4096);
BENCHMARK(CopyVector)->Arg(4096);

// The text is the largest 64-bit unsigned value, 20 digits, so the parser handles the longest
// number that still fits.
void ParseDecimal(benchmark::State& state) {
  const zk::qal::ANSIString text("18446744073709551615");
  for (auto _ : state) benchmark::DoNotOptimize(zk::qal::osdep::StringToInteger<uint64_t>(text, 10));
}
void ParseDecimalStrtoull(benchmark::State& state) {
  const char* text = "18446744073709551615";
  for (auto _ : state) benchmark::DoNotOptimize(std::strtoull(text, nullptr, 10));
}
BENCHMARK(ParseDecimal);
BENCHMARK(ParseDecimalStrtoull);

void FormatDecimal(benchmark::State& state) {
  // The largest value again, to produce all 20 digits.
  for (auto _ : state) benchmark::DoNotOptimize(zk::qal::osdep::IntegerToString(uint64_t{UINT64_MAX}, 10));
}
// Prints wide text into a stack array; 32 characters leave room for the 20 digits and the
// terminator. Joined to the L literal, the narrow PRIu64 piece becomes wide too.
void FormatDecimalSwprintf(benchmark::State& state) {
  wchar_t text[32];
  for (auto _ : state) {
    std::swprintf(text, 32, L"%" PRIu64, uint64_t{UINT64_MAX});
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(FormatDecimal);
BENCHMARK(FormatDecimalSwprintf);

// Parses and formats in one pass, so the time covers both directions. The output string lives
// outside the loop and is reused, which keeps its construction out of the measurement.
void GuidRoundTrip(benchmark::State& state) {
  const String text(L"{0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3}");
  String out;
  for (auto _ : state) {
    zk::qal::Guid g(text);
    g.toString(out);
    benchmark::DoNotOptimize(out.c_str());
  }
}
BENCHMARK(GuidRoundTrip);

}  // namespace
