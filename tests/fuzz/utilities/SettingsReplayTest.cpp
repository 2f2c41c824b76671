// Replays the settings readers' seed corpus and every input a fuzz run found
// (kept under regressions/settings) through the same case under the normal
// builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/fuzz/utilities/RegistryCase.h"
#include "tests/fuzz/utilities/SettingsCase.h"

namespace {

std::vector<std::filesystem::path> Inputs(const char* folder, const char* target = "settings") {
  std::vector<std::filesystem::path> files;
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(CFX_FUZZ_DIR) + "/" + folder + "/" + target, ignored))
    if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') files.push_back(entry.path());
  return files;
}

TEST(SettingsReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  const auto seeds = Inputs("corpus");
  EXPECT_FALSE(seeds.empty());
  auto inputs = seeds;
  for (const auto& found : Inputs("regressions")) inputs.push_back(found);
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.string());
    std::ifstream in(input, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(cfxfuzz::RunSettingsCase(bytes.data(), bytes.size()));
  }
}

}  // namespace

TEST(RegistryReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  auto inputs = Inputs("corpus", "registry");
  EXPECT_FALSE(inputs.empty());
  for (const auto& found : Inputs("regressions", "registry")) inputs.push_back(found);
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.string());
    std::ifstream in(input, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(cfxfuzz::RunRegistryCase(bytes.data(), bytes.size()));
  }
}
