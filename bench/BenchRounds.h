#pragma once
// Pair-by-pair timing against a peer. Each round times the database and the peer
// once, on the same work, alternating which of the two goes first; a round's ratio
// is the database's time over the peer's. What a benchmark reports is the median of
// the rounds' ratios (above 1: the database is slower), and the median time of
// each side, so that one disturbed round on a shared machine moves nothing.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace cfxbench {

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The value at fraction `p` of the sorted values, nearest rank below (at most
// the largest; 0 for none): latency reports quote the median and the 99th
// percentile so.
inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// Whether times are the calling thread's CPU seconds (CFX_BENCH_CLOCK=cpu) rather
// than wall seconds: on a machine whose cores other work shares, the time a side
// waits for a core is then not counted, nor is the time it waits for a sync.
inline bool CpuClock() {
  static const bool cpu = [] {
    const char* clock = std::getenv("CFX_BENCH_CLOCK");
    return clock != nullptr && std::string(clock) == "cpu";
  }();
  return cpu;
}

inline double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Seconds that fn takes.
inline double Seconds(const std::function<void()>& fn) {
  if (CpuClock()) {
    const double start = ThreadCpuSeconds();
    fn();
    return ThreadCpuSeconds() - start;
  }
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct PairTiming {
  double ratio = 0;   // median of (ours / theirs) over the rounds
  double ours = 0;    // median seconds of the database
  double theirs = 0;  // median seconds of the peer
  double lo = 0, hi = 0;  // the rounds' smallest and largest ratio: the spread
};

// Each side's function does one round's work and answers the seconds it measured
// (so that a side can leave its own set-up, a reopen for instance, off the clock).
inline PairTiming Interleave(int rounds, const std::function<double()>& ours,
                             const std::function<double()>& theirs) {
  std::vector<double> ratios, a, b;
  for (int r = 0; r < rounds; ++r) {
    double x = 0, y = 0;
    if (r % 2 == 0) {
      x = ours();
      y = theirs();
    } else {
      y = theirs();
      x = ours();
    }
    a.push_back(x);
    b.push_back(y);
    ratios.push_back(y > 0 ? x / y : 0);
  }
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  return {Median(ratios), Median(a), Median(b), *lo, *hi};
}

// The number of objects a bench works on: CFX_BENCH_OBJECTS when it is a positive
// number, else `fallback`.
inline int32_t ObjectCount(int32_t fallback) {
  const char* text = std::getenv("CFX_BENCH_OBJECTS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

// Whether the long runs (a million objects) were asked for.
inline bool LargeRuns() {
  const char* flag = std::getenv("CFX_BENCH_LARGE");
  return flag != nullptr && flag[0] == '1';
}

}  // namespace cfxbench
