/*
 * Fixes the results of the path functions that work on text alone, mostly through tables of an
 * input and its expected output. Inputs are widened, passed through the function and narrowed
 * again for the comparison. Only the last test depends on the state of the process, through its
 * working directory.
 */
#include <gtest/gtest.h>

#include "tests/zk/qal/osdep/FileTestUtil.h"
#include "zk/qal/Exception.h"
#include "zk/qal/osdep/Path.h"

namespace zk::qal::osdep::path {
namespace {

using test::Narrow;
using test::Wide;

struct TextCase {
  const char* input;
  const char* expected;
};

// The separators before the last name go with it, so "/a/b//c" gives "/a/b", but leading ones
// stay: "//a" gives "//" and "///" stays whole.
TEST(PathTextTest, GetDirectory) {
  const TextCase cases[] = {
      {"/a/b/c", "/a/b"}, {"/a/b//c", "/a/b"}, {"/a/b/", "/a/b"}, {"a/b", "a"},
      {"a//", "a"},       {"/", "/"},          {"", ""},          {"///", "///"},
      {"/name", "/"},     {"name", ""},        {"//a", "//"},     {"//a/b//", "//a/b"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(Narrow(GetDirectory(Wide(c.input))), c.expected) << c.input;
}

TEST(PathTextTest, GetFileName) {
  const TextCase cases[] = {{"/a/b", "b"}, {"/a/b/", ""}, {"name", "name"}, {"/", ""}, {"", ""}};
  for (const TextCase& c : cases) EXPECT_EQ(Narrow(GetFileName(Wide(c.input))), c.expected) << c.input;
}

// An absolute name replaces the directory, an empty directory adds no separator, and an empty name
// still leaves one at the end. The wide and the narrow overload must agree on every row.
TEST(PathTextTest, Combine) {
  struct Case {
    const char* directory;
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a", "/b", "/b"},
      {"", "b", "b"},      {"a", "", "a/"},      {"/a//", "b", "/a//b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Narrow(Combine(Wide(c.directory), Wide(c.name))), c.expected) << c.directory << " + " << c.name;
    EXPECT_STREQ(Combine(ANSIString(c.directory), ANSIString(c.name)).c_str(), c.expected);
  }
}

// An empty result means the path was refused, as for a climb above the root. In "/a/b/c/../../d/"
// the first ".." drops c and the second drops b, which leaves "/a/d/".
TEST(PathTextTest, Normalize) {
  const TextCase cases[] = {
      {"/a/./b/../c", "/a/c"},
      {"/a/b/./", "/a/b/"},
      {"/a/..", "/"},
      {"/..", ""},
      {"/a/.../b", ""},
      {"a/./b", ""},                  // relative
      {"//a//b", "//a//b"},           // no "." at all: unchanged
      {"/a/b/../../..", ""},          // above the root
      {"/a/b/c/../../d/", "/a/d/"},
      {"/.hidden/x", "/.hidden/x"},   // a name with a dot is a name
      {"/a/.", "/a"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(Narrow(Normalize(Wide(c.input))), c.expected) << c.input;
}

TEST(PathTextTest, PredicatesOfText) {
  EXPECT_TRUE(IsAbsolute(Wide("/x")));
  EXPECT_FALSE(IsAbsolute(Wide("x/")));
  EXPECT_FALSE(IsAbsolute(String()));
  EXPECT_TRUE(IsSeparator(L'/'));
  // A backslash is an ordinary character in a name, so ToNativePath leaves it alone too.
  EXPECT_FALSE(IsSeparator(L'\\'));
  EXPECT_EQ(Narrow(GetSeparator()), "/");
  EXPECT_EQ(Narrow(ToNativePath(Wide("a\\b"))), "a\\b");
}

TEST(PathTextTest, AddTrailingSeparator) {
  String p = Wide("/a");
  AddTrailingSeparator(p);
  EXPECT_EQ(Narrow(p), "/a/");
  AddTrailingSeparator(p);
  EXPECT_EQ(Narrow(p), "/a/");
  String empty;
  // A separator added to an empty path would turn it into the root, so it throws instead.
  EXPECT_THROW(AddTrailingSeparator(empty), exception::InvalidArgument);
}

TEST(PathTextTest, MakeAbsoluteUsesTheWorkingDirectory) {
  const String cwd = GetCurrentDirectory();
  ASSERT_TRUE(IsAbsolute(cwd));
  EXPECT_EQ(Narrow(MakeAbsolute(Wide("."))), Narrow(cwd));
  EXPECT_EQ(Narrow(MakeAbsolute(Wide("x"))), Narrow(Combine(cwd, Wide("x"))));
  EXPECT_EQ(Narrow(MakeAbsolute(Wide("/abs"))), "/abs");
}

}  // namespace
}  // namespace zk::qal::osdep::path
