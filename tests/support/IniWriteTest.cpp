/*
 * Drives the ini document's writer through its C functions and compares the results byte for byte.
 * A test fills a document by parsing text or setting values, may choose a layout, then writes to a
 * string, a file or a stream; some tests parse the output again to see that nothing was lost. A
 * layout must be set before the write it shapes, and read flags before the read. Several file
 * tests also list the test directory afterwards, so a leftover temporary file fails them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/IniTestUtil.h"

namespace {

using initest::Dump;
using initest::NewDoc;
using initest::PathOf;
using initest::ReadBytes;
using initest::ReadText;
using initest::Written;
using initest::WriteBytes;

// Sorted because directory iteration has no set order and callers compare with a fixed list, which
// includes the directory's own data, shared and tmp.
std::vector<std::string> DirectoryEntries() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(cfxtest::TestDir())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// A file in the written form: spaced separators, quoted and escaped strings,
// duplicate sections, a split quoted value, a blank line after each section.
std::string CanonicalFile() {
  // Serves as input and as expected output, so each line must be just what the default layout
  // writes. The 150-character value shows the width: the numbered name and separator take 13
  // columns and the quotes 2, which leaves 65 of 80 for a full piece.
  return "[General]\n"
         "name = \"Storage \\\"main\\\"\\tx\"\n"
         "count = 42\n"
         "path = \"a;b\"\n"
         "\n"
         "[Dup]\n"
         "k = 1\n"
         "\n"
         "[Dup]\n"
         "k = 2\n"
         "\n"
         "[Long]\n"
         "v Line0001 = \"" + std::string(65, 'a') + "\"\n"
         "v Line0002 = \"" + std::string(65, 'b') + "\"\n"
         "v Line0003 = \"" + std::string(20, 'c') + "\"\n"
         "\n";
}

TEST(IniWrite, FilesRoundTripByteForByte) {
  for (const std::string& input : {CanonicalFile(), WithCrLf(CanonicalFile())}) {
    auto doc = NewDoc();
    IniDoc_SetMergeDuplicates(doc.get(), 0);
    ASSERT_EQ(ReadText(doc.get(), input), 0);
    EXPECT_EQ(IniDoc_GetFirstBadLine(doc.get()), 5);  // the first blank line
    const char* value = nullptr;
    ASSERT_EQ(IniDoc_GetString(doc.get(), "General", "name", &value), 1);
    EXPECT_STREQ(value, "Storage \"main\"\tx");
    ASSERT_EQ(IniDoc_GetRawString(doc.get(), "Long", "v", &value), 1);
    EXPECT_EQ(std::string(value), std::string(65, 'a') + std::string(65, 'b') + std::string(20, 'c'));
    // Both inputs must give the same text with bare line feeds: carriage returns read from the
    // second one are not written back.
    EXPECT_EQ(Written(doc.get()), CanonicalFile());
  }
}

TEST(IniWrite, LongValuesAreSplitIntoNumberedPieces) {
  const std::string value = std::string(67, 'a') + std::string(67, 'b') + std::string(66, 'c');
  auto doc = NewDoc();
  ASSERT_EQ(IniDoc_SetValue(doc.get(), "S", "k", value.c_str(), 0), 1);
  const std::string text = Written(doc.get());
  // The numbered name and the spaced separator take 13 columns, so an unquoted piece holds 67
  // characters at width 80, two more than a quoted one: 200 = 67 + 67 + 66.
  EXPECT_EQ(text, "[S]\n"
                  "k Line0001 = " + std::string(67, 'a') + "\n"
                  "k Line0002 = " + std::string(67, 'b') + "\n"
                  "k Line0003 = " + std::string(66, 'c') + "\n\n");
  auto again = NewDoc();
  ASSERT_EQ(ReadText(again.get(), text), 0);
  EXPECT_EQ(Dump(again.get()), "[S]k=" + value + ";");

  // Unlimited width writes one line.
  ASSERT_EQ(IniDoc_SetWriteLayout(doc.get(), -1, 0, 0x2E), 1);
  EXPECT_EQ(Written(doc.get()), "[S]\nk = " + value + "\n\n");
}

// A reader trims each piece and takes the quotes off one that stands between
// two of them; a value whose unquoted pieces would change that way is written
// in quoted pieces instead, which read back byte for byte.
TEST(IniWrite, SplitValuesReadBackByteForByte) {
  std::string blanks(150, 'w');
  // Unquoted pieces would cover the indexes 0 to 66, 67 to 133 and 134 on, so these blanks lie on
  // both sides of each cut, where trimming would eat them.
  for (size_t at : {66, 67, 133, 134}) blanks[at] = ' ';  // around the unquoted piece ends
  std::string quoted(150, 'q');
  quoted[67] = quoted[133] = '"';
  std::string single(150, 's');
  single[67] = single[133] = '\'';
  struct Case {
    const char* what;
    std::string value;
    int32_t width;
    int32_t breakChar;
  };
  const Case cases[] = {
      {"blanks at every piece end", blanks, 80, 0},
      {"a piece between double quotes", quoted, 80, 0},
      {"a piece between single quotes", single, 80, 0},
      {"pieces broken after blanks", "alpha beta gamma delta epsilon zeta eta theta iota", 30, ' '},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto doc = NewDoc();
    ASSERT_EQ(IniDoc_SetWriteLayout(doc.get(), c.width, c.breakChar, 0x2E), 1);
    ASSERT_EQ(IniDoc_SetValue(doc.get(), "S", "k", c.value.c_str(), 0), 1);
    const std::string text = Written(doc.get());
    ASSERT_NE(text.find("k Line0002"), std::string::npos) << "the value was not split";
    // The second reader also recognises single quotes, so only it could strip a piece that stands
    // between two of them.
    for (int32_t readFlags : {kIniReadDoubleQuotes, kIniReadDoubleQuotes | kIniReadSingleQuotes | 0x10}) {
      auto back = NewDoc();
      IniDoc_SetReadFlags(back.get(), readFlags);
      ASSERT_EQ(ReadText(back.get(), text), 0);
      const char* value = nullptr;
      ASSERT_EQ(IniDoc_GetRawString(back.get(), "S", "k", &value), 1);
      EXPECT_EQ(std::string(value), c.value) << "read flags " << readFlags;
    }
  }
}

TEST(IniWrite, BreakCharacterEndsPieces) {
  auto doc = NewDoc();
  ASSERT_EQ(IniDoc_SetWriteLayout(doc.get(), 40, ',', 0x00), 1);
  ASSERT_EQ(IniDoc_SetValue(doc.get(), "S", "k", "alpha,beta,gamma,delta,epsilon,zeta,eta", 0), 1);
  ASSERT_EQ(IniDoc_SetValue(doc.get(), "S", "n", "0123456789012345678901234567890123456789", 0), 1);
  // A piece has room for 27 characters. The last comma within that comes after delta, at 23, since
  // epsilon and its comma would make 31; the second value has no comma and is cut at the full 27,
  // leaving 13.
  EXPECT_EQ(Written(doc.get()),
            "[S]\n"
            "k Line0001=alpha,beta,gamma,delta,\n"
            "k Line0002=epsilon,zeta,eta\n"
            "n Line0001=012345678901234567890123456\n"
            "n Line0002=7890123456789\n"
            "\n");
}

TEST(IniWrite, NoRoomForAPieceFailsAndKeepsTheTarget) {
  const std::string path = PathOf("keep.ini");
  WriteBytes(path, "[Old]\nx=1\n");
  auto doc = NewDoc();
  // The plain line would be 70 + 3 + 11 = 84 columns, so the value has to be split, but the
  // numbered name and separator alone take 82 where 80 are allowed, which leaves no room for even
  // one character.
  ASSERT_EQ(IniDoc_SetValue(doc.get(), "S", std::string(70, 'k').c_str(), "0123456789x", 0), 1);
  EXPECT_EQ(IniDoc_WriteToFile(doc.get(), path.c_str()), kIniNoRoomForPiece);
  EXPECT_EQ(ReadBytes(path), "[Old]\nx=1\n");
  EXPECT_EQ(DirectoryEntries(), std::vector<std::string>({"data", "keep.ini", "shared", "tmp"}));
}

TEST(IniWrite, SetWriteLayoutRefusesWideBreakCharacters) {
  auto doc = NewDoc();
  EXPECT_EQ(IniDoc_SetWriteLayout(doc.get(), 30, 200, 0x00), kIniBadInt);
  ASSERT_EQ(IniDoc_PutInt(doc.get(), "S", "k", 7), 1);
  // A refused call changes none of the flags either: with 0x00 in force the line would read k=7.
  EXPECT_EQ(Written(doc.get()), "[S]\nk = 7\n\n");  // the default layout is still in force
}

TEST(IniWrite, LayoutKeepsSectionsReadFromAFileTogether) {
  auto doc = NewDoc();
  IniDoc_SetReadFlags(doc.get(), kIniReadColonAndNull);
  ASSERT_EQ(IniDoc_SetWriteLayout(doc.get(), 80, 0, kIniWriteKeepTogether | kIniWriteSpacedEquals), 1);
  ASSERT_EQ(ReadText(doc.get(), "top=0\n[A]\nx=1\n\n[B]\ny=2\n"), 0);
  ASSERT_EQ(IniDoc_PutInt(doc.get(), "C", "z", 3), 1);
  ASSERT_EQ(IniDoc_PutInt(doc.get(), "D", "w", 4), 1);
  // A and B came from the file and follow each other without a blank line; one comes after the
  // last of them and after each section added later.
  EXPECT_EQ(Written(doc.get()), "top = 0\n[A]\nx = 1\n[B]\ny = 2\n\n[C]\nz = 3\n\n[D]\nw = 4\n\n");

  // A new layout replaces the flags as a whole: with neither keep-together nor spaced equals
  // given, the separators are tight and even the nameless first section ends in a blank line.
  ASSERT_EQ(IniDoc_SetWriteLayout(doc.get(), 80, 0, kIniWriteUtf8Mark), 1);
  EXPECT_EQ(Written(doc.get()),
            "\xEF\xBB\xBFtop=0\n\n[A]\nx=1\n\n[B]\ny=2\n\n[C]\nz=3\n\n[D]\nw=4\n\n");
}

TEST(IniWrite, SavingKeepsModeAndLeavesNoTemporaryFile) {
  const std::string path = PathOf("mode.ini");
  WriteBytes(path, "[Old]\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // Under this mask a file created the plain way would get no group or other bits, so the 0640
  // kept and the 0644 of a new file show that the save sets the mode itself.
  const mode_t oldMask = umask(077);
  for (int32_t flags : {0x2E, 0x2A}) {  // with and without a unique temporary name
    SCOPED_TRACE(flags);
    auto doc = NewDoc();
    ASSERT_EQ(IniDoc_SetWriteLayout(doc.get(), 80, 0, flags), 1);
    ASSERT_EQ(IniDoc_PutInt(doc.get(), "New", "x", 1), 1);
    ASSERT_EQ(IniDoc_WriteToFile(doc.get(), path.c_str()), 0);
    EXPECT_EQ(ReadBytes(path), "[New]\nx = 1\n\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    const std::string fresh = PathOf("fresh" + std::to_string(flags) + ".ini");
    ASSERT_EQ(IniDoc_WriteToFile(doc.get(), fresh.c_str()), 0);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(IniDoc_HasFileChanged(doc.get()), 0);
  }
  umask(oldMask);
  EXPECT_EQ(DirectoryEntries(),
            std::vector<std::string>({"data", "fresh42.ini", "fresh46.ini", "mode.ini", "shared", "tmp"}));
}

TEST(IniWrite, SavingKeepsTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "handing a file to another owner needs root";
  const std::string path = PathOf("owned.ini");
  WriteBytes(path, "[Old]\n");
  // A temporary file put in the target's place starts out owned by the saving process, so the
  // owner has to be handed over. The two ids differ so that a swapped user and group would show.
  ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
  auto doc = NewDoc();
  ASSERT_EQ(IniDoc_PutInt(doc.get(), "New", "x", 1), 1);
  ASSERT_EQ(IniDoc_WriteToFile(doc.get(), path.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

// Every save writes a temporary file that it creates itself: whatever another
// user planted under a name the temporary might take (a link to a file this
// process may write) is neither opened nor given the old file's mode.
TEST(IniWrite, SavesNeverOpenOrChangeAPlantedTemporary) {
  struct Case {
    const char* target;  // relative to the test directory
    const char* planted;
    bool bare;           // written as a bare file name from inside the directory
    int32_t flags;
  };
  // Flags 0x2A use a temporary without a unique name, 0x28 writes the target directly and 0x2E
  // picks a unique name. The planted names cover a replaced extension as well as an added .TMP.
  const Case cases[] = {
      {"a.ini", "a.TMP", false, 0x2A},  {"noext", "noext.TMP", false, 0x2A},
      {"b.TMP", "b.TMP.TMP", false, 0x2A}, {"c.ini", "c.ini.TMP", true, 0x2A},
      {"d.ini", "d.TMP", false, 0x28},  {"e.ini", "ini$$.TMP", false, 0x2E},
  };
  const std::string cwd = std::filesystem::current_path();
  const std::string victim = PathOf("victim");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_EQ(chdir(cfxtest::TestDir().c_str()), 0);
    WriteBytes(victim, "victim");
    // Victim and target get different modes, so passing the old file's mode through the link would
    // turn 0600 into 0644.
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    WriteBytes(PathOf(c.target), "[Old]\n");
    ASSERT_EQ(chmod(PathOf(c.target).c_str(), 0644), 0);
    ASSERT_EQ(symlink(victim.c_str(), PathOf(c.planted).c_str()), 0);
    auto doc = NewDoc();
    ASSERT_EQ(IniDoc_SetWriteLayout(doc.get(), 80, 0, c.flags), 1);
    ASSERT_EQ(IniDoc_PutInt(doc.get(), "New", "x", 1), 1);
    const std::string target = c.bare ? std::string(c.target) : PathOf(c.target);
    EXPECT_EQ(IniDoc_WriteToFile(doc.get(), target.c_str()), 0);
    EXPECT_EQ(ReadBytes(PathOf(c.target)), "[New]\nx = 1\n\n");
    EXPECT_EQ(ReadBytes(victim), "victim");
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(lstat(PathOf(c.planted).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the planted link was replaced";
    ASSERT_EQ(unlink(PathOf(c.planted).c_str()), 0);
    ASSERT_EQ(unlink(PathOf(c.target).c_str()), 0);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
  }
  EXPECT_EQ(DirectoryEntries(), std::vector<std::string>({"data", "shared", "tmp", "victim"}))
      << "a temporary file was left behind";
}

TEST(IniWrite, SaveFailures) {
  auto doc = NewDoc();
  ASSERT_EQ(IniDoc_PutInt(doc.get(), "S", "x", 1), 1);
  EXPECT_EQ(IniDoc_WriteToFile(doc.get(), nullptr), kIniInvalid);
  EXPECT_EQ(IniDoc_WriteToFile(doc.get(), ""), kIniInvalid);
  EXPECT_EQ(IniDoc_WriteToFile(doc.get(), cfxtest::TestDir().c_str()), kIniAccess);
  const std::string orphan = PathOf("no/such/dir.ini");
  EXPECT_EQ(IniDoc_WriteToFile(doc.get(), orphan.c_str()), kIniAccess);
  ASSERT_EQ(IniDoc_SetWriteLayout(doc.get(), 80, 0, 0x28), 1);  // direct, no temporary file
  // The same missing directory now gives another code, because without a temporary it is the
  // opening of the target itself that fails.
  EXPECT_EQ(IniDoc_WriteToFile(doc.get(), orphan.c_str()), kIniOpenForWriteFailed);
  EXPECT_EQ(IniDoc_HasFileChanged(doc.get()), kIniNoPath);  // nothing remembered from failures
  const std::string direct = PathOf("direct.ini");
  EXPECT_EQ(IniDoc_WriteToFile(doc.get(), direct.c_str()), 0);
  EXPECT_EQ(ReadBytes(direct), "[S]\nx = 1\n\n");
}

TEST(IniWrite, WritingToStreams) {
  auto doc = NewDoc();
  ASSERT_EQ(IniDoc_PutInt(doc.get(), "S", "x", 1), 1);
  EXPECT_EQ(IniDoc_WriteToStream(doc.get(), nullptr, 0), kIniInvalid);

  const std::string path = PathOf("stream.ini");
  // Longer than the 9 bytes written below, and r+b cuts nothing on opening, so the comparison also
  // proves that a write with 0 as the last argument drops the old contents.
  WriteBytes(path, std::string(100, '#'));
  FILE* stream = fopen(path.c_str(), "r+b");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(IniDoc_WriteToStream(doc.get(), stream, 0), kIniStreamRefused);  // via-temp flag set
  ASSERT_EQ(IniDoc_SetWriteLayout(doc.get(), 80, 0, 0x00), 1);
  EXPECT_EQ(IniDoc_WriteToStream(doc.get(), stream, 0), 0);
  // Read while the stream is still open, so the write must have flushed its buffer.
  EXPECT_EQ(ReadBytes(path), "[S]\nx=1\n\n");
  EXPECT_EQ(IniDoc_WriteToStream(doc.get(), stream, 1), 0);
  EXPECT_EQ(ReadBytes(path), "[S]\nx=1\n\n[S]\nx=1\n\n");
  fclose(stream);

  FILE* readOnly = fopen(path.c_str(), "rb");
  ASSERT_NE(readOnly, nullptr);
  EXPECT_EQ(IniDoc_WriteToStream(doc.get(), readOnly, 0), kIniStreamRefused);
  fclose(readOnly);

  FILE* full = fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  // Writes to this device fail for lack of space. So short a text fits in the stream's buffer, so
  // the failure shows only on a flush, which must happen before the call returns.
  EXPECT_EQ(IniDoc_WriteToStream(doc.get(), full, 1), kIniWriteShort);
  fclose(full);
}

}  // namespace
