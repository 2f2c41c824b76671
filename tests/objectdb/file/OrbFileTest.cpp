// File stream and file location.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "objectdb/file/OrbFileLocation.h"
#include "objectdb/schema/OrbError.h"
#include "tests/objectdb/OrbStreamFixtures.h"

using namespace orbtest;

namespace {

COrbFileLocation LocationAt(const char* spec) {
  COrbFileLocation location(0, 0);
  COrbString text(spec);
  location.setPathName(text);
  return location;
}

}  // namespace

// A refused permission must leave the stream usable: the same object is opened properly right
// after the throw. Errors arrive as a thrown int32_t, with the text in gLastMessage.
TEST(OrbFileStream, OpenMeasuresTheFileAndRefusesUnknownPermissions) {
  std::string path = PathIn("open");
  WriteFile(path, Pattern(300));
  COrbFileStream stream;
  EXPECT_FALSE(stream.isOpen());
  EXPECT_EQ(stream.getHandle(), kOrbNoFile);
  EXPECT_EQ(stream.getCurrentLength(), 256u);
  COrbString spec(path.c_str());
  stream.setFileSpec(&spec);
  try {
    stream.open(0x12345678);
    FAIL();
  } catch (int32_t code) {
    EXPECT_NE(code, 0);
    EXPECT_STREQ(gLastMessage, "Error, could not understand file open permission string");
  }
  stream.open(kOrbPermRead);
  EXPECT_TRUE(stream.isReadOnly());
  EXPECT_EQ(stream.getLength(), 300u);
  EXPECT_EQ(stream.getRealLength(), 300u);
  EXPECT_EQ(stream.getClassID(), static_cast<int32_t>(0x87000001));
  stream.close();
  EXPECT_FALSE(stream.isOpen());

  // For a file that is not there, the thrown code is the system's own errno value. Opening for
  // reading and writing does not create the file.
  COrbFileStream missing;
  COrbString none(PathIn("missing").c_str());
  missing.setFileSpec(&none);
  try {
    missing.open(kOrbPermReadWrite);
    FAIL();
  } catch (int32_t code) {
    EXPECT_EQ(code, ENOENT);
    EXPECT_STREQ(gLastMessage, "File open failed!");
  }
}

// The flag separates the stream's length from the file's. With false the stream ends at 4096 while
// the file keeps its 8192 bytes; with true the file itself is cut or extended.
TEST(OrbFileStream, SetLengthTruncatesOnlyWhenAskedTo) {
  std::string path = PathIn("length");
  CountingFileStream stream;
  OpenOn(stream, path, Pattern(8192));
  {
    // Offset 5000 lies in the second 4096-byte block, past the length set next. The inner scope
    // ends the focus before the length changes.
    COrbIOFocus focus(&stream, 5000, kOrbIOWrite);
    focus.enter();
    stream.writeLong(1, kOrbSystemTag);
  }
  stream.setLength(4096, false);  // the cached block beyond is written and dropped
  // The long has 4 bytes, but the cache writes whole units of 8, and 5000 = 625 * 8 starts one.
  EXPECT_EQ(stream.writes, (std::vector<std::pair<uint32_t, int32_t>>{{5000, 8}}));
  EXPECT_EQ(stream.getLength(), 4096u);
  EXPECT_EQ(ReadFile(path).size(), 8192u);
  stream.setLength(1000, true);
  EXPECT_EQ(stream.getRealLength(), 1000u);
  EXPECT_EQ(stream.getCurrentLength(), 1000u);
  stream.setLength(20000, true);
  EXPECT_EQ(ReadFile(path).size(), 20000u);
}

// A writer's raw reads come from a map of the file: they must follow its own
// writes and lengths, however far the file grows past the first map, and never
// read bytes a truncation took away.
TEST(OrbFileStream, AWritersReadsFollowItsWritesAndLengths) {
  std::string path = PathIn("view");
  CountingFileStream stream;
  OpenOn(stream, path, Pattern(8192));
  // Goes to reallyReadChunk directly, so the result shows what the raw read returns and not a
  // cached block.
  auto read = [&stream](uint32_t offset, uint32_t length) {
    Bytes got(length);
    stream.reallyReadChunk(got.data(), offset, int32_t(length));
    return got;
  };
  const Bytes pattern = Pattern(8192);
  EXPECT_EQ(read(4000, 100), Bytes(pattern.begin() + 4000, pattern.begin() + 4100));
  const Bytes changed = Hex("de ad be ef");
  stream.reallyWriteChunk(changed.data(), 4000, 4);
  EXPECT_EQ(read(4000, 4), changed);

  constexpr uint32_t kFar = 17u << 20;  // past the first map's reach
  // The file must reach past kFar before the write there. The read at 4000 further down checks
  // that the earlier change survives the growth.
  stream.setLength(kFar + 4096, true);
  stream.reallyWriteChunk(changed.data(), kFar, 4);
  EXPECT_EQ(read(kFar, 4), changed);
  EXPECT_EQ(read(4000, 4), changed);

  // Cutting and growing again must yield zeros from 4096 on; the old pattern there would mean the
  // reads still showed bytes from before the cut.
  stream.setLength(4096, true);
  stream.setLength(8192, true);
  EXPECT_EQ(read(4096, 4096), Bytes(4096, 0));
  try {
    // 8000 + 400 passes the end at 8192. The whole read fails with EIO, although its first 192
    // bytes exist.
    read(8000, 400);
    FAIL() << "a read past the end succeeded";
  } catch (int32_t code) {
    EXPECT_EQ(code, EIO);
  }
  stream.close();
  EXPECT_EQ(ReadFile(path).size(), 8192u);
}

// Creating over an existing file empties it: the 10 bytes written first are gone afterwards.
// Removing a file that is no longer there throws, whereas asking whether it exists does not.
TEST(OrbFileLocation, CreateExistsAndRemove) {
  std::string path = PathIn("made.cfx");
  COrbFileLocation location = LocationAt(path.c_str());
  EXPECT_FALSE(location.exists());
  // A missing file is an ordinary answer, so exists() leaves no error behind in errno.
  EXPECT_EQ(errno, 0);
  WriteFile(path, Pattern(10));
  location.create(0);
  EXPECT_TRUE(location.exists());
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  location.removeContainer();
  EXPECT_FALSE(location.exists());
  EXPECT_THROW(location.removeContainer(), int32_t);
  EXPECT_FALSE(LocationAt("").exists());
}

TEST(OrbFileLocation, StoredPathsKeepTheirSlashes) {
  COrbFileLocation written = LocationAt("/var/local/config3.cfx");
  COrbString universal;
  written.getUniversalPath(universal);
  EXPECT_STREQ(universal.c_str(), "file:///var/local/config3.cfx");

  COrbFileLocation readBack(0, 0);  // as read from a database: not yet consistent
  readBack.setUniversalPath(&universal);
  COrbString spec, name;
  readBack.getPathName(spec);
  readBack.getName(name);
  EXPECT_STREQ(spec.c_str(), "/var/local/config3.cfx");
  EXPECT_STREQ(name.c_str(), "config3.cfx");
  EXPECT_TRUE(readBack == written);
  COrbUnicode wide;
  readBack.getName(wide);
  EXPECT_EQ(std::wcscmp(wide.c_str(), L"config3.cfx"), 0);

  COrbString tooShort("file:");
  readBack.setUniversalPath(&tooShort);
  EXPECT_STREQ(readBack.getFileSpec()->c_str(), "");
}

// The name is what follows the last slash, so "dir/" has an empty one; the lone "/" is the
// exception and is its own name.
TEST(OrbFileLocation, NamesAndEquality) {
  struct {
    const char* spec;
    const char* name;
  } names[] = {{"dir/file", "file"}, {"file", "file"}, {"dir/", ""}, {"/", "/"}, {"", ""}};
  for (const auto& c : names) {
    COrbString name;
    LocationAt(c.spec).getName(name);
    EXPECT_STREQ(name.c_str(), c.name) << c.spec;
  }
  EXPECT_FALSE(LocationAt("/a/Config") == LocationAt("/a/config"));  // case counts
  // With equal paths, differing database IDs make two locations unequal. Turning the match off on
  // the left operand alone is enough to leave the IDs out.
  COrbFileLocation a = LocationAt("/a/b");
  COrbFileLocation b = LocationAt("/a/b");
  a.setTargetDatabaseID(5);
  b.setTargetDatabaseID(6);
  EXPECT_FALSE(a == b);
  a.setMatchDatabaseID(false);
  EXPECT_TRUE(a == b);
}
