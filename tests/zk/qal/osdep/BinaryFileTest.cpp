#include "zk/qal/osdep/BinaryFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "tests/zk/qal/osdep/FileTestUtil.h"
#include "zk/qal/Exception.h"
#include "zk/qal/osdep/OSException.h"

namespace zk::qal::osdep {
namespace {

using test::InTestDir;
using test::ModeOf;
using test::ReadFile;
using test::Wide;
using test::WriteFile;

TEST(BinaryFileTest, OpenModes) {
  const std::string path = InTestDir("/f");
  {
    test::ScopedUmask mask(0277);
    BinaryFile created(Wide(path), BinaryFile::Write | BinaryFile::Create);
    ASSERT_EQ(created.write("hello", 5), 5);
  }
  EXPECT_EQ(ModeOf(path), 0400u);  // 0600 less the umask
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  {
    BinaryFile keep(Wide(path), BinaryFile::ReadWrite | BinaryFile::Create);
    char buffer[8] = {};
    EXPECT_EQ(keep.read(buffer, sizeof buffer), 5);  // Create alone keeps the content
    EXPECT_EQ(std::string(buffer), "hello");
  }
  {
    BinaryFile emptied(Wide(path), BinaryFile::Write | BinaryFile::Truncate);
    EXPECT_TRUE(emptied.isOpen());
  }
  EXPECT_EQ(ReadFile(path), "");
}

TEST(BinaryFileTest, OpenFailures) {
  const String missing = Wide(InTestDir("/missing"));
  errno = 0;
  BinaryFile quiet(missing, BinaryFile::Read, true);
  EXPECT_FALSE(quiet.isOpen());
  EXPECT_EQ(errno, ENOENT);
  try {
    BinaryFile loud(missing, BinaryFile::Read);
    ADD_FAILURE() << "no exception";
  } catch (const PosixError& e) {
    EXPECT_EQ(e.osError(), ENOENT);
    EXPECT_EQ(e.code(), 7);
  }

  const std::string path = InTestDir("/f");
  WriteFile(path, "first");
  BinaryFile file(Wide(path), BinaryFile::Read);
  EXPECT_EQ(file.tryOpen(missing, BinaryFile::Read), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_THROW(file.open(Wide(path), BinaryFile::Read), PosixError);
  char buffer[5];
  EXPECT_EQ(file.readExact(buffer, 5), 5);  // the first descriptor still works
  EXPECT_EQ(std::string(buffer, 5), "first");
}

TEST(BinaryFileTest, EveryOperationOnAClosedFileReturnsMinusOne) {
  BinaryFile file;
  char byte = 0;
  const std::function<int64_t()> calls[] = {
      [&] { return file.read(&byte, 1); },
      [&] { return file.write(&byte, 1); },
      [&] { return file.seek(0, SEEK_SET); },
      [&] { return file.readExact(&byte, 0); },
      [&] { return file.writeExact(&byte, 0); },
      [&] { return file.writeBlock(&byte, 1, false); },
      [&] { return file.truncate(0); },
      [&] { return file.sync(); },
  };
  for (const auto& call : calls) EXPECT_EQ(call(), -1);
}

// A short read must not move the file: the caller retries or reads another
// way from the same place.
TEST(BinaryFileTest, ShortExactReadRestoresThePosition) {
  const std::string path = InTestDir("/f");
  WriteFile(path, "0123456789");
  BinaryFile file(Wide(path), BinaryFile::Read);
  char buffer[16];
  EXPECT_EQ(file.readExact(buffer, 0), 0);
  ASSERT_EQ(file.seek(6, SEEK_SET), 6);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(file.readExact(buffer, 8), -1);
    EXPECT_EQ(file.seek(0, SEEK_CUR), 6);
  }
  EXPECT_EQ(file.readExact(buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
}

TEST(BinaryFileTest, ExactTransfersCollectPiecesAndRefuseHugeCounts) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    for (const char* piece : {"ab", "cd", "ef"}) {
      EXPECT_EQ(WriteFully(fds[1], piece, 2), 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  char buffer[6];
  EXPECT_EQ(ReadFully(fds[0], buffer, 6), 6);
  writer.join();
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
  EXPECT_THROW(ReadFully(fds[0], buffer, 0x80000000u), exception::OutOfRange);
  EXPECT_THROW(WriteFully(fds[1], buffer, 0x80000000u), exception::OutOfRange);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(BinaryFileTest, BlockPrefixInEitherByteOrder) {
  const std::string path = InTestDir("/f");
  {
    BinaryFile file(Wide(path), BinaryFile::Write | BinaryFile::Create);
    EXPECT_EQ(file.writeBlock("xyz", 3, false), 7);
    EXPECT_EQ(file.writeBlock("", 0, true), 4);
    EXPECT_EQ(file.writeBlock("q", 1, true), 5);
  }
  const uint32_t native = 3;
  std::string expected(reinterpret_cast<const char*>(&native), 4);
  expected += "xyz";
  expected += std::string(4, '\0');
  const uint32_t one = 1;
  std::string reversed(reinterpret_cast<const char*>(&one), 4);
  expected.append(reversed.rbegin(), reversed.rend());
  expected += "q";
  EXPECT_EQ(ReadFile(path), expected);
}

TEST(BinaryFileTest, TruncateSyncAndPositionsPastFourGigabytes) {
  const std::string path = InTestDir("/f");
  BinaryFile file(Wide(path), BinaryFile::ReadWrite | BinaryFile::Create);
  ASSERT_EQ(file.writeExact("abcdef", 6), 6);
  EXPECT_EQ(file.truncate(2), 0);
  EXPECT_EQ(file.sync(), 0);
  EXPECT_EQ(ReadFile(path), "ab");
  const int64_t far = (int64_t{1} << 32) + 10;
  EXPECT_EQ(file.seek(far, SEEK_SET), far);

  BinaryFile readOnly(Wide(path), BinaryFile::Read);
  EXPECT_THROW(readOnly.truncate(0), PosixError);
}

}  // namespace
}  // namespace zk::qal::osdep
