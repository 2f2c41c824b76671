// String appends and UTF-8 conversion of the base library, each next to its
// standard-library (or platform) peer in the same run; compare the pairs'
// times (or bytes per second) as ratios.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <memory>
#include <string>

#include "zk/qal/String.h"
#include "zk/qal/Utf8.h"

namespace {

using zk::qal::ANSIString;
using zk::qal::String;
using zk::qal::UTF8String;

// Appends `piece` (one code unit or a whole word); the argument is the number of
// appends: 64 builds a path or a message; 4096 words reach buffers beyond the
// allocator's mmap threshold.
template <class S, class Piece>
void Append(benchmark::State& state, Piece piece) {
  const auto appends = state.range(0);
  for (auto _ : state) {
    S s;
    for (int64_t i = 0; i < appends; ++i) s += piece;
    benchmark::DoNotOptimize(s.c_str());
  }
  state.SetItemsProcessed(state.iterations() * appends);
}

void BM_StringAppendUnit(benchmark::State& s) { Append<String>(s, L'x'); }
void BM_StdWstringAppendUnit(benchmark::State& s) { Append<std::wstring>(s, L'x'); }
void BM_AnsiStringAppendUnit(benchmark::State& s) { Append<ANSIString>(s, 'x'); }
void BM_StdStringAppendUnit(benchmark::State& s) { Append<std::string>(s, 'x'); }
void BM_StringAppendWord(benchmark::State& s) { Append<String>(s, L"config/"); }
void BM_StdWstringAppendWord(benchmark::State& s) { Append<std::wstring>(s, L"config/"); }
BENCHMARK(BM_StringAppendUnit)->Arg(64)->Arg(4096);
BENCHMARK(BM_StdWstringAppendUnit)->Arg(64)->Arg(4096);
BENCHMARK(BM_AnsiStringAppendUnit)->Arg(64)->Arg(4096);
BENCHMARK(BM_StdStringAppendUnit)->Arg(64)->Arg(4096);
BENCHMARK(BM_StringAppendWord)->Arg(64)->Arg(4096);
BENCHMARK(BM_StdWstringAppendWord)->Arg(64)->Arg(4096);

// Mostly ASCII with some two-, three- and four-byte characters, like names and
// descriptions in a configuration.
std::wstring SampleText() {
  std::wstring text;
  while (text.size() < 16384) text += L"Device \u00C4nderung \u20AC12 \U0001F600 slot/7 ";
  return text;
}

std::string SampleUtf8() {
  const std::wstring wide = SampleText();
  std::unique_ptr<char[]> bytes(zk::qal::WideToUtf8(wide.data(), wide.data() + wide.size()));
  return bytes.get();
}

// The platform's converter over the same buffers: one open per call, like the
// library's own iconv routines.
std::size_t IconvConvert(const char* to, const char* from, const char* in, std::size_t inBytes,
                         char* out, std::size_t outBytes) {
  iconv_t cd = ::iconv_open(to, from);
  char* src = const_cast<char*>(in);
  char* dst = out;
  ::iconv(cd, &src, &inBytes, &dst, &outBytes);
  ::iconv_close(cd);
  return static_cast<std::size_t>(dst - out);
}

void BM_WideToUtf8(benchmark::State& state) {
  const std::wstring wide = SampleText();
  std::string out(wide.size() * 4, '\0');
  for (auto _ : state) {
    const wchar_t* cursor = wide.data();
    benchmark::DoNotOptimize(
        zk::qal::WideToUtf8(cursor, wide.data() + wide.size(), out.data(), out.data() + out.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wide.size() * sizeof(wchar_t)));
}

void BM_IconvWideToUtf8(benchmark::State& state) {
  const std::wstring wide = SampleText();
  std::string out(wide.size() * 4, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(IconvConvert("UTF-8", "WCHAR_T",
                                          reinterpret_cast<const char*>(wide.data()),
                                          wide.size() * sizeof(wchar_t), out.data(), out.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wide.size() * sizeof(wchar_t)));
}

void BM_Utf8ToWide(benchmark::State& state) {
  const std::string utf8 = SampleUtf8();
  std::wstring out(utf8.size(), L'\0');
  for (auto _ : state) {
    const char* cursor = utf8.data();
    benchmark::DoNotOptimize(
        zk::qal::Utf8ToWide(cursor, utf8.data() + utf8.size(), out.data(), out.data() + out.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(utf8.size()));
}

void BM_IconvUtf8ToWide(benchmark::State& state) {
  const std::string utf8 = SampleUtf8();
  std::wstring out(utf8.size(), L'\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(IconvConvert("WCHAR_T", "UTF-8", utf8.data(), utf8.size(),
                                          reinterpret_cast<char*>(out.data()),
                                          out.size() * sizeof(wchar_t)));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(utf8.size()));
}

// Whole-string conversions as callers write them (measure, allocate, convert).
void BM_StringToUtf8String(benchmark::State& state) {
  const std::wstring sample = SampleText();
  const String wide(sample.data(), static_cast<uint32_t>(sample.size()));
  for (auto _ : state) {
    const UTF8String utf8(zk::qal::kConvert, wide);
    benchmark::DoNotOptimize(utf8.c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sample.size() * sizeof(wchar_t)));
}

void BM_Utf8StringToString(benchmark::State& state) {
  const std::string sample = SampleUtf8();
  const UTF8String utf8(sample.data(), static_cast<uint32_t>(sample.size()));
  for (auto _ : state) {
    const String wide(zk::qal::kConvert, utf8);
    benchmark::DoNotOptimize(wide.c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sample.size()));
}

BENCHMARK(BM_WideToUtf8);
BENCHMARK(BM_IconvWideToUtf8);
BENCHMARK(BM_Utf8ToWide);
BENCHMARK(BM_IconvUtf8ToWide);
BENCHMARK(BM_StringToUtf8String);
BENCHMARK(BM_Utf8StringToString);

}  // namespace
