// Listing files by suffix.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "source/Common/cfxLoadRegistrar.h"
#include "tests/common/TestDir.h"

namespace {

// Widens byte by byte, which is right only for ASCII paths.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

TEST(FindFiles, ReplacesTheListWithTheMatchingPaths) {
  const std::string dir = cfxtest::TestDir() + "/fragments/";
  std::filesystem::create_directories(dir);
  // Each stream is a temporary, closed by the end of its statement, so the files are complete
  // before the search. b is made before a to show that the result is sorted.
  for (const char* name : {"b.cfr", "a.cfr", ".hidden.cfr", "c.cfrx", "d.txt"}) std::ofstream(dir + name) << "x";

  zk::qal::StringVector found;
  // An entry from before the call must be gone afterwards.
  found.push_back(zk::qal::String(L"stale"));
  ASSERT_EQ(cfxFindFiles(zk::qal::String(Wide(dir).c_str()), zk::qal::String(L"cfr"), &found), S_OK);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(std::wstring(found[0].c_str()), Wide(dir + "a.cfr"));
  EXPECT_EQ(std::wstring(found[1].c_str()), Wide(dir + "b.cfr"));

  // No match answers S_FALSE and still clears the two paths found before; a missing directory
  // gives the same result.
  EXPECT_EQ(cfxFindFiles(zk::qal::String(Wide(dir).c_str()), zk::qal::String(L"so"), &found), S_FALSE);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(cfxFindFiles(zk::qal::String(Wide(dir + "missing/").c_str()), zk::qal::String(L"cfr"), &found),
            S_FALSE);
  EXPECT_EQ(cfxFindFiles(zk::qal::String(Wide(dir).c_str()), zk::qal::String(L"cfr"), nullptr), E_POINTER);
}

}  // namespace
