/*
 * Checks the helpers that list files by extension, read modification times, format the date suffix
 * and copy wide text. Expected values come from outside the helpers: files made in the test
 * directory, the current clock and strftime.
 */
#include "support/CfxFileHelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/support/store/StoreTestUtil.h"
#include "zk/qal/osdep/Clock.h"
#include "zk/qal/osdep/FindFiles.h"

namespace {

using storetest::Wide;
using zk::qal::String;

TEST(FileHelpers, ListsFilesOfOneExtension) {
  // Created out of order, so the sorted result below cannot simply be the order of creation.
  for (const char* name : {"b.cfd", "a.cfd", "c.ini"}) storetest::WriteBytes(storetest::PathOf(name), "");
  zk::qal::StringVector paths;
  // The call must replace the list, not add to it: with this entry kept, the size would be 3.
  paths.push_back(String(L"stale"));
  EXPECT_EQ(cfxListFilesByExtension(Wide(cfxtest::TestDir()), L"cfd", paths), S_OK);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(storetest::W(paths[0]), storetest::W(Wide(storetest::PathOf("a.cfd"))));
  EXPECT_EQ(storetest::W(paths[1]), storetest::W(Wide(storetest::PathOf("b.cfd"))));
  EXPECT_EQ(cfxListFilesByExtension(Wide(cfxtest::TestDir()), L"none", paths), S_FALSE);
  EXPECT_TRUE(paths.empty());
}

TEST(FileHelpers, ModificationTimeAndDateSuffix) {
  const std::string path = storetest::PathOf("stamped");
  storetest::WriteBytes(path, "");
  const int64_t now = zk::qal::osdep::CurrentAbsTime().wholeSeconds();
  EXPECT_NEAR(static_cast<double>(cfxGetFileModificationTime(Wide(path)).wholeSeconds()), static_cast<double>(now), 5);
  // A missing file yields the smallest time, which sorts before that of an existing file.
  EXPECT_EQ(cfxGetFileModificationTime(Wide(storetest::PathOf("missing"))), zk::qal::AbsTime::Smallest);

  const std::time_t t = std::time(nullptr);
  struct tm fields;
  ::localtime_r(&t, &fields);
  char expected[16];
  std::strftime(expected, sizeof expected, "_%m%d%Y", &fields);
  EXPECT_EQ(storetest::W(cfxFormatDateSuffix()), storetest::W(Wide(expected)));
}

TEST(FileHelpers, DuplicatesWideText) {
  wchar_t* copy = nullptr;
  EXPECT_EQ(cfxDuplicateWideString(L"w\u00e9de", &copy), S_OK);
  EXPECT_STREQ(copy, L"w\u00e9de");
  // The copy belongs to the caller and is released with free, not delete[].
  std::free(copy);
  EXPECT_EQ(cfxDuplicateWideString(nullptr, &copy), E_POINTER);
  EXPECT_EQ(cfxDuplicateWideString(L"x", nullptr), E_POINTER);
}

}  // namespace
