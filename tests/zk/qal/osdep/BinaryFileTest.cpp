/*
 * Tests the file class on real files and the ReadFully and WriteFully loops on a pipe. The rules
 * checked throughout are that an operation on a closed file returns -1, that an exact or block
 * read which comes up short puts the file position back, and that a failed read leaves the
 * caller's buffer as it was. Blocks are a 4-byte count followed by the payload, with the count in
 * native or reversed byte order. Errors arrive as a return value with errno or as an exception,
 * depending on the call.
 */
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
#include "zk/qal/AutoBuffer.h"
#include "zk/qal/Exception.h"
#include "zk/qal/osdep/OSException.h"

namespace zk::qal::osdep {
namespace {

using test::InTestDir;
using test::ModeOf;
using test::ReadFile;
using test::Wide;
using test::WriteFile;

// Takes the size from the buffer, so zero bytes in the content do not end the text.
std::string Content(const AutoBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

// Gives the count in this machine's byte order, as a block written without reversal has it.
std::string Prefix(uint32_t count) { return std::string(reinterpret_cast<const char*>(&count), 4); }

TEST(BinaryFileTest, OpenModes) {
  const std::string path = InTestDir("/f");
  {
    // The umask takes 0277 away from 0600 and leaves 0400. The write below still works on a file
    // without write permission, because permissions are checked at open, not on a descriptor
    // already held.
    test::ScopedUmask mask(0277);
    BinaryFile created(Wide(path), BinaryFile::Write | BinaryFile::Create);
    ASSERT_EQ(created.write("hello", 5), 5);
  }
  EXPECT_EQ(ModeOf(path), 0400u);  // 0600 less the umask
  // Gives the owner write permission back; without it, a run as an ordinary user could not reopen
  // the file for writing.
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
  // The third argument turns off the exception: the object stays closed and errno tells why.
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
  // EINVAL and not ENOENT, although the path is missing: an open object is refused before the path
  // is tried. Replacing the descriptor would lose the first one without closing it.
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
  AutoBuffer buffer;
  // The lambdas bring the differing return types to int64_t, so one loop can check them all. The
  // zero-length transfers matter here: on an open file readExact returns 0 for them, on a closed
  // one -1.
  const std::function<int64_t()> calls[] = {
      [&] { return file.readAppend(buffer, 1); },
      [&] { return file.readExactAppend(buffer, 1); },
      [&] { return file.readBlock(buffer, false); },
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
  // From position 6 only 4 of the 10 bytes are left, so a read of 8 fails. The second attempt
  // would start at the wrong place if the first had not gone back to 6.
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
    // Three separate writes with pauses make it likely that a single read returns only 2 bytes, so
    // ReadFully has to go on until it has 6.
    for (const char* piece : {"ab", "cd", "ef"}) {
      EXPECT_EQ(WriteFully(fds[1], piece, 2), 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  char buffer[6];
  EXPECT_EQ(ReadFully(fds[0], buffer, 6), 6);
  writer.join();
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
  // One more than the largest int32_t. The refusal must come before the transfer: the pipe is
  // empty and its write end still open, so a read would wait forever.
  EXPECT_THROW(ReadFully(fds[0], buffer, 0x80000000u), exception::OutOfRange);
  EXPECT_THROW(WriteFully(fds[1], buffer, 0x80000000u), exception::OutOfRange);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(BinaryFileTest, BlockPrefixInEitherByteOrder) {
  const std::string path = InTestDir("/f");
  {
    BinaryFile file(Wide(path), BinaryFile::Write | BinaryFile::Create);
    // The return value includes the prefix: 4 + 3 = 7, then 4 for an empty payload and 5 for one
    // byte.
    EXPECT_EQ(file.writeBlock("xyz", 3, false), 7);
    EXPECT_EQ(file.writeBlock("", 0, true), 4);
    EXPECT_EQ(file.writeBlock("q", 1, true), 5);
  }
  const uint32_t native = 3;
  std::string expected(reinterpret_cast<const char*>(&native), 4);
  expected += "xyz";
  expected += std::string(4, '\0');
  // Reversing the native bytes of 1 gives the right expectation on either kind of machine; a
  // little-endian 01 00 00 00 becomes 00 00 00 01.
  const uint32_t one = 1;
  std::string reversed(reinterpret_cast<const char*>(&one), 4);
  expected.append(reversed.rbegin(), reversed.rend());
  expected += "q";
  EXPECT_EQ(ReadFile(path), expected);
}

TEST(BinaryFileTest, ReadsAppendToWhatTheBufferHolds) {
  const std::string path = InTestDir("/f");
  WriteFile(path, "0123456789");
  BinaryFile file(Wide(path), BinaryFile::Read);
  // The leading "<" shows whether a read appends or overwrites.
  AutoBuffer buffer("<", 1);
  EXPECT_EQ(file.readExactAppend(buffer, 3), 3);
  EXPECT_EQ(file.readAppend(buffer, 2), 2);
  EXPECT_EQ(Content(buffer), "<01234");

  // Past the end: one read gives what is there, an exact read gives nothing
  // and puts the position back.
  EXPECT_EQ(file.readExactAppend(buffer, 6), -1);
  EXPECT_EQ(Content(buffer), "<01234");
  EXPECT_EQ(file.seek(0, SEEK_CUR), 5);
  // Five bytes are left, so a request for 100 returns 5. At the end of the file the next read
  // returns 0, which keeps it apart from the -1 of a failure.
  EXPECT_EQ(file.readAppend(buffer, 100), 5);
  EXPECT_EQ(file.readAppend(buffer, 100), 0);
  EXPECT_EQ(Content(buffer), "<0123456789");

  EXPECT_THROW(file.readExactAppend(buffer, 0x80000000u), exception::OutOfRange);
  EXPECT_EQ(Content(buffer), "<0123456789");

  // The descriptor cannot be read, so the system call itself fails. Any room made in the buffer
  // for the 4 bytes must not show up as content.
  BinaryFile writeOnly(Wide(path), BinaryFile::Write);
  errno = 0;
  EXPECT_EQ(writeOnly.readAppend(buffer, 4), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(Content(buffer), "<0123456789");
}

// A copy shares the buffer's block: reading into one must leave the other.
TEST(BinaryFileTest, ReadAppendLeavesACopyOfTheBufferAlone) {
  const std::string path = InTestDir("/f");
  WriteFile(path, "xyz");
  BinaryFile file(Wide(path), BinaryFile::Read);
  AutoBuffer buffer("ab", 2);
  const AutoBuffer copy = buffer;
  EXPECT_EQ(file.readAppend(buffer, 3), 3);
  EXPECT_EQ(Content(buffer), "abxyz");
  EXPECT_EQ(Content(copy), "ab");
}

TEST(BinaryFileTest, BlocksReadBackAsWritten) {
  const std::string path = InTestDir("/f");
  {
    BinaryFile file(Wide(path), BinaryFile::Write | BinaryFile::Create);
    ASSERT_EQ(file.writeBlock("xyz", 3, false), 7);
    ASSERT_EQ(file.writeBlock("", 0, false), 4);
    ASSERT_EQ(file.writeBlock("q", 1, true), 5);
  }
  BinaryFile file(Wide(path), BinaryFile::Read);
  AutoBuffer buffer;
  // The return value counts prefix and payload, but only the payload is appended, so the buffer
  // collects "xyz", nothing, then "q". The order flag has to match the one used for writing.
  EXPECT_EQ(file.readBlock(buffer, false), 7);
  EXPECT_EQ(file.readBlock(buffer, false), 4);
  EXPECT_EQ(Content(buffer), "xyz");
  EXPECT_EQ(file.readBlock(buffer, true), 5);
  EXPECT_EQ(Content(buffer), "xyzq");
  // An empty block returns 4, so -1 cannot be mistaken for one.
  EXPECT_EQ(file.readBlock(buffer, false), -1);  // end of file
  EXPECT_EQ(Content(buffer), "xyzq");
}

// A block that cannot be read whole leaves the buffer and the file position
// as they were, so that nothing half-read is taken for data.
TEST(BinaryFileTest, BadBlocksLeaveBufferAndPosition) {
  // Above the largest int32_t, so it is no valid count. The two swaps below turn its four bytes
  // round.
  const uint32_t topBitSet = 0x80000001u;
  std::string reversedTopBit = Prefix(topBitSet);
  std::swap(reversedTopBit[0], reversedTopBit[3]);
  std::swap(reversedTopBit[1], reversedTopBit[2]);
  struct Case {
    const char* name;
    std::string content;
    bool reverse;
  };
  // The explicit length 2 keeps the zero byte in the short prefix. A native count of 2 read in the
  // other order is 0x02000000 on either kind of machine, about 33 million bytes that the file does
  // not have.
  const Case cases[] = {
      {"short payload", Prefix(5) + "abc", false},
      {"short prefix", std::string("\x01\x00", 2), false},
      {"top bit set", Prefix(topBitSet) + "abcd", false},
      {"top bit set, reversed", reversedTopBit + "abcd", true},
      {"native count read reversed", Prefix(2) + "ab", true},
      {"count far beyond the file", Prefix(0x7FFFFFF0u) + "abcd", false},
  };
  const std::string path = InTestDir("/f");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, "HEAD" + c.content);
    BinaryFile file(Wide(path), BinaryFile::Read);
    // Starting behind "HEAD" tells a return to the start of the block from a rewind to 0.
    ASSERT_EQ(file.seek(4, SEEK_SET), 4);
    AutoBuffer buffer("kept", 4);
    EXPECT_EQ(file.readBlock(buffer, c.reverse), -1);
    EXPECT_EQ(Content(buffer), "kept");
    // One case claims almost 2 GiB in a file of a few bytes, so the count alone must not decide
    // how much memory is taken.
    EXPECT_LT(buffer.capacity(), 1u << 20) << "the buffer grew for bytes the file does not hold";
    EXPECT_EQ(file.seek(0, SEEK_CUR), 4);
  }
}

TEST(BinaryFileTest, CloseReportsAFailure) {
  const std::string path = InTestDir("/f");
  BinaryFile file(Wide(path), BinaryFile::Write | BinaryFile::Create);
  EXPECT_EQ(file.close(), 0);
  EXPECT_EQ(file.close(), 0) << "closing a closed file is no failure";

  file.open(Wide(path), BinaryFile::Write);
  // The object still believes it owns the descriptor, so its own close gets EBADF. It must count
  // as closed even so: a later close of the same number could hit a file opened in the meantime.
  ASSERT_EQ(::close(file.descriptor()), 0);  // gone behind the object's back
  errno = 0;
  EXPECT_EQ(file.close(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(file.isOpen());
}

TEST(BinaryFileTest, TruncateSyncAndPositionsPastFourGigabytes) {
  const std::string path = InTestDir("/f");
  BinaryFile file(Wide(path), BinaryFile::ReadWrite | BinaryFile::Create);
  ASSERT_EQ(file.writeExact("abcdef", 6), 6);
  EXPECT_EQ(file.truncate(2), 0);
  EXPECT_EQ(file.sync(), 0);
  EXPECT_EQ(ReadFile(path), "ab");
  // 4294967306 does not fit in 32 bits; an offset cut to that size would come back as 10.
  const int64_t far = (int64_t{1} << 32) + 10;
  EXPECT_EQ(file.seek(far, SEEK_SET), far);

  BinaryFile readOnly(Wide(path), BinaryFile::Read);
  // On an open file a failed truncate throws, whereas on a closed one it returns -1.
  EXPECT_THROW(readOnly.truncate(0), PosixError);
}

}  // namespace
}  // namespace zk::qal::osdep
