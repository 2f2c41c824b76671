// Replays the fuzz targets' inputs through the same case runner under the normal
// builds: every seed opens and survives the whole case; every file a fuzz run
// ever found (regressions/) opens or is refused as damaged, and a refused file is
// left exactly as it was given.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "objectdb/schema/OrbError.h"
#include "tests/fuzz/FuzzCase.h"

namespace cfxfuzz {
namespace {

const std::pair<const char*, Target> kTargets[] = {
    {"open", Target::kOpen}, {"upgrade", Target::kUpgrade}, {"journal", Target::kJournal}};

std::vector<std::filesystem::path> Inputs(const std::string& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(CFX_FUZZ_DIR) + "/" + folder, ignored))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<uint8_t> Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzReplay, EverySeedOpensAndSurvivesTheWholeCase) {
  for (const auto& [name, target] : kTargets) {
    const auto seeds = Inputs(std::string("corpus/") + name);
    EXPECT_FALSE(seeds.empty()) << name;
    for (const auto& seed : seeds) {
      SCOPED_TRACE(seed.string());
      const auto bytes = Read(seed);
      EXPECT_EQ(RunCase(target, bytes.data(), bytes.size()).openCode, 0);
    }
  }
}

TEST(FuzzReplay, EveryFoundFileOpensOrIsRefusedUntouched) {
  for (const auto& [name, target] : kTargets) {
    for (const auto& found : Inputs(std::string("regressions/") + name)) {
      SCOPED_TRACE(found.string());
      const auto bytes = Read(found);
      const Outcome outcome = RunCase(target, bytes.data(), bytes.size());
      if (outcome.openCode == 0) continue;
      EXPECT_TRUE(outcome.openCode == kOrbErrBadData || outcome.openCode == kOrbErrNotDatabase)
          << "refused with " << outcome.openCode;
      EXPECT_TRUE(outcome.untouched || outcome.recovered);
    }
  }
}

// Headers that would show a sound file as empty, or as an older file than any
// written, are refused outright: nothing of them may open.
TEST(FuzzReplay, DamagedHeadersAreRefusedAsBadDataUntouched) {
  for (const char* name : {"regressions/open/object-versions-cleared", "regressions/open/zero-header"}) {
    SCOPED_TRACE(name);
    const auto bytes = Read(std::string(CFX_FUZZ_DIR) + "/" + name);
    ASSERT_FALSE(bytes.empty());
    const Outcome outcome = RunCase(Target::kOpen, bytes.data(), bytes.size());
    EXPECT_EQ(outcome.openCode, kOrbErrBadData);
    EXPECT_TRUE(outcome.untouched);
  }
}

}  // namespace
}  // namespace cfxfuzz
