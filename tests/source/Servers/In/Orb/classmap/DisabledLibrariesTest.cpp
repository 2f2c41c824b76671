// The installed libraries come back under their own names on every way out of a
// downgrade load: restore, a failed rename midway, or leaving the scope.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "source/Servers/In/Orb/classmap/CcfxDisabledLibraries.h"
#include "tests/common/TestDir.h"

namespace {

namespace fs = std::filesystem;

struct Libraries {
  std::vector<std::string> paths;
  zk::qal::Vector<zk::qal::String> wide;

  explicit Libraries(const std::vector<std::string>& names, const std::string& missing = "") {
    const std::string dir = cfxtest::TestDir() + "/DataDictionaries";
    fs::create_directories(dir);
    for (const std::string& name : names) {
      const std::string path = dir + "/" + name;
      if (name != missing) std::ofstream(path) << name;
      paths.push_back(path);
      wide.push_back(zk::qal::String(zk::qal::ANSIString(path.c_str())));
    }
  }
  ~Libraries() { fs::remove_all(cfxtest::TestDir() + "/DataDictionaries"); }
  // "name" or "name+" (disabled) or "-" (neither), per library.
  std::vector<std::string> State() const {
    std::vector<std::string> state;
    for (const std::string& path : paths) {
      const bool plain = fs::exists(path);
      const bool disabled = fs::exists(path + "DisableLoadForDowngrade");
      state.push_back(plain && !disabled ? "in" : !plain && disabled ? "off" : plain ? "both" : "-");
    }
    return state;
  }
};

using State = std::vector<std::string>;

TEST(DisabledLibraries, RenamedAwayAndBackOnEveryWayOut) {
  {
    Libraries libraries({"liba.so", "libb.so", "libc.so"});
    CcfxDisabledLibraries disabled;
    ASSERT_EQ(disabled.Disable(libraries.wide), S_OK);
    EXPECT_EQ(libraries.State(), (State{"off", "off", "off"}));
    EXPECT_EQ(disabled.Restore(), S_OK);
    EXPECT_EQ(libraries.State(), (State{"in", "in", "in"}));
    EXPECT_EQ(disabled.Restore(), S_OK);  // nothing left to do
  }
  {
    // The second cannot be renamed: the first is put back at once.
    Libraries libraries({"liba.so", "libb.so", "libc.so"}, "libb.so");
    CcfxDisabledLibraries disabled;
    EXPECT_EQ(disabled.Disable(libraries.wide), E_FAIL);
    EXPECT_EQ(libraries.State(), (State{"in", "-", "in"}));
  }
  {
    // Leaving the scope without Restore.
    Libraries libraries({"liba.so", "libb.so"});
    {
      CcfxDisabledLibraries disabled;
      ASSERT_EQ(disabled.Disable(libraries.wide), S_OK);
      EXPECT_EQ(libraries.State(), (State{"off", "off"}));
    }
    EXPECT_EQ(libraries.State(), (State{"in", "in"}));
  }
  {
    // One disabled file vanished meanwhile: the others still come back, and the
    // failure is reported.
    Libraries libraries({"liba.so", "libb.so", "libc.so"});
    CcfxDisabledLibraries disabled;
    ASSERT_EQ(disabled.Disable(libraries.wide), S_OK);
    fs::remove(libraries.paths[1] + "DisableLoadForDowngrade");
    EXPECT_EQ(disabled.Restore(), E_FAIL);
    EXPECT_EQ(libraries.State(), (State{"in", "-", "in"}));
  }
}

}  // namespace
