/*
 * Reads typed values from a hand-written ini file, then takes values through put, save and a
 * second reader. Getters report success as a bool and deliver the value through a reference, so
 * each check looks at both. Empty section and key names stand for fixed defaults.
 */
#include "zk/qal/osdep/IniFile.h"

#include <gtest/gtest.h>

#include "tests/support/store/StoreTestUtil.h"

namespace zk::qal::osdep {
namespace {

TEST(IniFile, EmptyNamesMeanTheDefaultSectionAndKey) {
  const std::string path = storetest::PathOf("settings.ini");
  storetest::WriteBytes(path, "[Torvane]\nDefault = 7\nflag = True\n[Other]\nn = -3\nd = 2.5\ns = \"a\\tb\"\n");
  // The second argument does not choose the default section: the empty names below still find the
  // first section of the file.
  IniFile file(path.c_str(), "Ignored");
  uint32_t u = 0;
  EXPECT_TRUE(file.getUInt("", "", u));
  EXPECT_EQ(u, 7u);
  bool flag = false;
  EXPECT_TRUE(file.getBool("", "flag", flag));
  EXPECT_TRUE(flag);
  int32_t n = 0;
  EXPECT_TRUE(file.getInt("Other", "n", n));
  EXPECT_EQ(n, -3);
  // The text -3 is refused instead of being wrapped to a large unsigned number.
  EXPECT_FALSE(file.getUInt("Other", "n", u)) << "not an unsigned number";
  double d = 0;
  EXPECT_TRUE(file.getDouble("Other", "d", d));
  EXPECT_EQ(d, 2.5);
  ANSIString s;
  EXPECT_TRUE(file.getString("Other", "s", s));
  EXPECT_STREQ(s.c_str(), "a\tb");
  EXPECT_TRUE(file.getRawString("Other", "s", s));
  EXPECT_STREQ(s.c_str(), "a\\tb");
  EXPECT_FALSE(file.getInt("Other", "missing", n));

  Vector<ANSIString> keys;
  file.getItemNames("Other", keys);
  ASSERT_EQ(keys.size(), 3u);
  // Keys are listed in file order: n, d, s.
  EXPECT_STREQ(keys[0].c_str(), "n");
  EXPECT_STREQ(keys[2].c_str(), "s");
}

TEST(IniFile, PutsSaveAndReload) {
  const std::string path = storetest::PathOf("out.ini");
  IniFile file(path.c_str(), "");
  EXPECT_TRUE(file.putInt("", "count", 5));
  EXPECT_TRUE(file.putString("S", "text", "x\ty"));
  EXPECT_TRUE(file.putBool("S", "on", true));
  EXPECT_TRUE(file.itemExists("Torvane", "count"));
  // The result is the number of items removed, so a repeated call gives 0.
  EXPECT_EQ(file.removeItem("S", "on"), 1);
  EXPECT_EQ(file.removeItem("S", "on"), 0);
  ASSERT_TRUE(file.save());
  IniFile again(path.c_str(), "");
  int32_t count = 0;
  EXPECT_TRUE(again.getInt("", "count", count));
  EXPECT_EQ(count, 5);
  ANSIString text;
  EXPECT_TRUE(again.getString("S", "text", text));
  EXPECT_STREQ(text.c_str(), "x\ty");

  // The file changes behind the open object, which must show 9 instead of its own 5 after
  // reload().
  storetest::WriteBytes(path, "[Torvane]\ncount = 9\n");
  file.reload();
  EXPECT_TRUE(file.getInt("", "count", count));
  EXPECT_EQ(count, 9);
}

}  // namespace
}  // namespace zk::qal::osdep
