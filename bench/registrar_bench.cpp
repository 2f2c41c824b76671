// Making the registrar over an installation of 200 fragments holding 2000
// components, beside reading the same files with the bare ini reader (no lock,
// no digest, nothing written). First run: no registry yet, every fragment is
// merged and the registry written. Second run: the registry holds them all and
// every fragment is unchanged. Each pair is timed in the same iteration;
// "vs_bare_read" is the registrar's time divided by the reader's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "source/Utilities/CcfxLinuxRegistrar.h"
#include "support/IniDoc.h"
#include "zk/qal/String.h"

namespace {

// Writes a temporary tree of fragment files once per benchmark, then times a registrar run and a
// plain read of the same files back to back in each iteration. Installation holds the tree and its
// paths, while the benchmark functions decide whether the registry is deleted before each pass or
// made once ahead of the loop. The summed durations end up in Report, which turns them into
// counters.
constexpr int kFragments = 200;
constexpr int kComponentsPerFragment = 10;

// Owns its temporary directory: the constructor fills it and the destructor deletes it with
// everything the registrar wrote there.
class Installation {
 public:
  Installation() {
    root_ = (std::filesystem::temp_directory_path() / "registrar_bench.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so root_ is the real path only from here on; the
    // paths below are built from it afterwards.
    if (::mkdtemp(root_.data()) == nullptr) std::abort();
    ::setenv("ZKPUBAPPDATADIR", (root_ + "/data/").c_str(), 1);
    ::setenv("ZKQALTMPSHAREDFILEDIR", (root_ + "/shared").c_str(), 1);
    // The closing slash is needed because fragment names are appended directly.
    install_ = root_ + "/install/";
    registry_ = root_ + "/reg/cfx.cfr";
    std::filesystem::create_directories(install_ + "DataDictionaries");
    std::filesystem::create_directories(install_ + "Experts");
    std::filesystem::create_directories(root_ + "/reg");
    for (int f = 0; f < kFragments; ++f) {
      // Even numbers become dictionaries and odd ones experts, 100 of each; f = 7 gives
      // "Experts/product007.cfr".
      const bool dictionaries = f % 2 == 0;
      char name[64];
      std::snprintf(name, sizeof name, "%sproduct%03d.cfr", dictionaries ? "DataDictionaries/" : "Experts/", f);
      // The component list and the component sections grow side by side in two strings, so that
      // the whole list can be written ahead of the sections.
      std::string text = "[TESSELComponents]\n";
      std::string sections;
      for (int c = 0; c < kComponentsPerFragment; ++c) {
        char component[32], id[40];
        std::snprintf(component, sizeof component, "comp%03d_%d", f, c);
        // Unique over the whole installation, from 1 to 2000: f = 3, c = 4 gives 35, written as
        // 00000023.
        std::snprintf(id, sizeof id, "{%08X-2222-3333-4444-555555555555}", f * kComponentsPerFragment + c + 1);
        text += std::string(component) + " = " + component + "\n";
        sections += "[" + std::string(component) + "]\nIdentifier = " + id + "\nFileName = " + component + "\n";
        sections += dictionaries ? "SchemaVersion = 3\nPrefix = pf\n" : "PnP = \"usb:1234\"\n";
      }
      fragments_.push_back(install_ + name);
      // The temporary stream closes at the end of this statement, so the fragment is flushed
      // before anything reads it.
      std::ofstream(fragments_.back()) << text << sections;
    }
  }
  ~Installation() { std::filesystem::remove_all(root_); }

  // Removing a file that does not exist is no error here, which the first pass relies on.
  void RemoveRegistry() const {
    std::filesystem::remove(registry_);
    std::filesystem::remove(root_ + "/reg/cfx.cf5");
  }
  // Creation and release both fall inside the callers' timed span; a failure aborts rather than
  // leaving a misleading time.
  void MakeRegistrar() const {
    CcfxLinuxRegistrar* registrar = nullptr;
    if (CcfxLinuxRegistrar::Create(zk::qal::String(registry_.c_str()).c_str(),
                                   zk::qal::String(install_.c_str()).c_str(), &registrar) != S_OK)
      std::abort();
    registrar->Release();
  }
  // Pass true only once a registrar has run, since a registry that cannot be read aborts the
  // bench.
  void ReadBare(bool withRegistry) const {
    for (const std::string& file : fragments_) ReadOne(file);
    if (withRegistry) ReadOne(registry_);
  }

 private:
  static void ReadOne(const std::string& file) {
    IniDoc* doc = IniDoc_Create(0);
    IniDoc_SetMergeDuplicates(doc, 1);
    if (IniDoc_ReadFromFile(doc, file.c_str()) != 0) std::abort();
    // Marks the parsed document as used, so the compiler cannot drop the result.
    benchmark::DoNotOptimize(IniDoc_GetNumberOfSections(doc));
    IniDoc_Destroy(doc);
  }

  std::string root_, install_, registry_;
  std::vector<std::string> fragments_;
};

using Clock = std::chrono::steady_clock;
using Nanoseconds = std::chrono::duration<double, std::nano>;

// Sums of 3e9 ns and 1e9 ns over 100 iterations give 30 ms, 10 ms and a ratio of 3. The ratio
// comes from the totals, not from averaging each pair's ratio. With no iterations it returns
// early, as the divisions would have no meaning.
void Report(benchmark::State& state, Nanoseconds registrar, Nanoseconds bare) {
  if (state.iterations() == 0) return;
  state.counters["registrar_ms"] = registrar.count() / 1e6 / state.iterations();
  state.counters["bare_read_ms"] = bare.count() / 1e6 / state.iterations();
  state.counters["vs_bare_read"] = registrar.count() / bare.count();
}

void BM_FirstRunBesideBareRead(benchmark::State& state) {
  const Installation installation;
  Nanoseconds registrar{0}, bare{0};
  for (auto _ : state) {
    // Keeps the deletion out of the benchmark's own time; the clock readings for the pair start
    // after it as well.
    state.PauseTiming();
    installation.RemoveRegistry();
    state.ResumeTiming();
    const auto start = Clock::now();
    installation.MakeRegistrar();
    const auto middle = Clock::now();
    // The registry exists by now but is left out, because this registrar run had none to read.
    installation.ReadBare(false);
    const auto end = Clock::now();
    registrar += middle - start;
    bare += end - middle;
  }
  Report(state, registrar, bare);
}
BENCHMARK(BM_FirstRunBesideBareRead)->Unit(benchmark::kMillisecond);

void BM_SecondRunBesideBareRead(benchmark::State& state) {
  const Installation installation;
  // Untimed run that puts the registry in place, so that even the first timed pass finds it.
  installation.MakeRegistrar();
  Nanoseconds registrar{0}, bare{0};
  for (auto _ : state) {
    const auto start = Clock::now();
    installation.MakeRegistrar();
    const auto middle = Clock::now();
    installation.ReadBare(true);
    const auto end = Clock::now();
    registrar += middle - start;
    bare += end - middle;
  }
  Report(state, registrar, bare);
}
BENCHMARK(BM_SecondRunBesideBareRead)->Unit(benchmark::kMillisecond);

}  // namespace
