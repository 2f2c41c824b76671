/*
 * Implements copying, moving, removing, linking and naming of files with POSIX calls, repeating
 * those that a signal interrupts. CopyFile and the cross-device path of Rename share one transfer
 * loop; Rename tries the kernel's rename first and falls back to copying, then deleting.
 * PosixError takes its code from errno, so cleanup between a failing call and its throw must leave
 * errno unchanged.
 */
#include "zk/qal/osdep/FileOperations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "zk/qal/Exception.h"
#include "zk/qal/osdep/BinaryFile.h"
#include "zk/qal/osdep/Directories.h"
#include "zk/qal/osdep/Eintr.h"
#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/Path.h"

namespace zk::qal::osdep::path {

namespace {

constexpr uint32_t kCopyChunk = 4096;

// Reads until end of file, so a short read only means another round. Both descriptors stay open
// for the caller.
void CopyContents(int from, int to) {
  unsigned char chunk[kCopyChunk];
  for (;;) {
    const ssize_t got = detail::RetryOnEintr([&] { return ::read(from, chunk, sizeof chunk); });
    if (got == 0) return;
    if (got == -1) ZK_QAL_THROW(exception::FileReadFailed);
    if (WriteFully(to, chunk, static_cast<uint32_t>(got)) == -1)
      ZK_QAL_THROW(exception::FileWriteFailed);
  }
}

// Removes a file this module created, keeping errno for the caller's report.
void Discard(const std::vector<char>& path) {
  const int error = errno;
  ::unlink(path.data());
  errno = error;
}

// Copies source into a new file beside target and renames it over target.
void ReplaceByCopy(const String& source, const String& target) {
  // The temporary lives in the target's directory so that the final rename stays within one file
  // system and swaps the file in one step. For /data/a.txt the pattern is /data/.a.txt.XXXXXX.
  const String pattern = Combine(GetDirectory(target), String(L".") + GetFileName(target) + L".XXXXXX");
  const ANSIString narrowPattern(pattern);
  // mkstemp overwrites the X characters in place, so it needs a writable copy; the + 1 keeps the
  // terminating null.
  std::vector<char> temporary(narrowPattern.c_str(), narrowPattern.c_str() + narrowPattern.size() + 1);
  // Opened before mkstemp, so an unreadable source leaves no temporary behind.
  BinaryFile from(source, BinaryFile::Read);
  const int fd = detail::RetryOnEintr([&] { return ::mkstemp(temporary.data()); });
  if (fd == -1) ZK_QAL_THROW(PosixError);
  try {
    CopyContents(from.descriptor(), fd);
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete contents.
    if (detail::RetryOnEintr([&] { return ::fsync(fd); }) == -1) ZK_QAL_THROW(PosixError);
  } catch (...) {
    ::close(fd);
    Discard(temporary);
    throw;
  }
  // On Linux the descriptor is released even when close reports EINTR, so it is not closed again;
  // the data was flushed above.
  if (::close(fd) == -1 && errno != EINTR) {
    Discard(temporary);
    ZK_QAL_THROW(PosixError);
  }
  const ANSIString narrowTarget(target);
  if (detail::RetryOnEintr([&] { return ::rename(temporary.data(), narrowTarget.c_str()); }) == -1) {
    Discard(temporary);
    ZK_QAL_THROW(PosixError);
  }
}

}  // namespace

void CopyFile(const String& source, const String& target, bool overwrite) {
  if (!IsAbsolute(source) || !IsAbsolute(target)) ZK_QAL_THROW(exception::InvalidArgument);
  if (!overwrite && IsFile(target)) ZK_QAL_THROW(exception::FileAlreadyExists);
  // Opening the target with Truncate would empty this same file before it was read.
  if (source.compare(target) == 0) return;
  BinaryFile from(source, BinaryFile::Read);
  uint32_t mode = BinaryFile::ReadWrite | BinaryFile::Create;
  if (overwrite) mode |= BinaryFile::Truncate;
  BinaryFile to(target, mode);
  CopyContents(from.descriptor(), to.descriptor());
  // Closed by hand because some file systems report a failed write only at close.
  if (to.close() == -1) ZK_QAL_THROW(PosixError);
}

void Rename(const String& source, const String& target) {
  if (!IsAbsolute(source) || !IsAbsolute(target)) ZK_QAL_THROW(exception::InvalidArgument);
  if (source.compare(target) == 0) return;
  const ANSIString from(source);
  const ANSIString to(target);
  if (detail::RetryOnEintr([&] { return ::rename(from.c_str(), to.c_str()); }) == 0) return;
  if (errno != EXDEV) ZK_QAL_THROW(PosixError);

  ReplaceByCopy(source, target);
  try {
    RemoveFile(source, kRemoveStrict);
  } catch (const exception::Exception&) {
    // The old target is already replaced here. A second failure is swallowed so that the throw
    // below passes on the first exception, the one about the source.
    try {
      RemoveFile(target, kRemoveStrict);
    } catch (const exception::Exception&) {
    }
    throw;
  }
}

void RemoveFile(const String& path, int32_t mode) {
  if (mode == kRemoveStrict && !IsAbsolute(path)) ZK_QAL_THROW(exception::InvalidArgument);
  const ANSIString narrow(path);
  if (detail::RetryOnEintr([&] { return ::unlink(narrow.c_str()); }) == -1 && mode != kRemoveQuiet)
    ZK_QAL_THROW(PosixError);
}

void CreateSymbolicLink(const String& link, const String& target) {
  const ANSIString narrowLink(link);
  const ANSIString narrowTarget(target);
  // symlink takes the target text first, the reverse of this function's parameters.
  if (detail::RetryOnEintr([&] { return ::symlink(narrowTarget.c_str(), narrowLink.c_str()); }) == -1)
    ZK_QAL_THROW(PosixError);
}

String ReadSymbolicLink(const String& path) {
  if (!IsAbsolute(path) || !IsSymbolicLink(path)) ZK_QAL_THROW(exception::InvalidArgument);
  const ANSIString narrow(path);
  struct stat info;
  if (detail::RetryOnEintr([&] { return ::lstat(narrow.c_str(), &info); }) == -1)
    ZK_QAL_THROW(PosixError);
  // The link may change between lstat and readlink, and some links report
  // size 0: grow until the whole target fits.
  std::vector<char> buffer(static_cast<size_t>(info.st_size) + 1);
  for (;;) {
    const ssize_t length = detail::RetryOnEintr(
        [&] { return ::readlink(narrow.c_str(), buffer.data(), buffer.size()); });
    if (length == -1) ZK_QAL_THROW(PosixError);
    // readlink cuts silently and adds no null, so only a result shorter than the buffer is known
    // to be whole. With a reported size of 0 and the target "/a/b", buffers of 1, 2 and 4 bytes
    // come back full and 8 succeeds.
    if (static_cast<size_t>(length) < buffer.size()) return String(buffer.data(), buffer.data() + length);
    buffer.resize(buffer.size() * 2);
  }
}

String GetTemporaryFileName(const String& prefix, const String& directory) {
  if (prefix.empty()) ZK_QAL_THROW(exception::InvalidArgument);
  const String where = directory.empty() ? GetTempDirectory() : directory;
  if (!IsAbsolute(where)) ZK_QAL_THROW(exception::InvalidArgument);
  if (!IsDirectory(where)) ZK_QAL_THROW(exception::NonexistentException);

  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device source;
  // sizeof counts 62 characters plus the null, so indexes run from 0 to 61.
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    String name(prefix);
    for (int i = 0; i < 6; ++i) name += static_cast<wchar_t>(kLetters[pick(source)]);
    const String candidate = Combine(where, name);
    struct stat info;
    const ANSIString narrow(candidate);
    // lstat also sees a dangling link as an existing entry. Errors other than ENOENT count as
    // taken, and after 100 attempts the call gives up with EEXIST.
    if (detail::RetryOnEintr([&] { return ::lstat(narrow.c_str(), &info); }) == -1 && errno == ENOENT)
      return candidate;
  }
  ZK_QAL_THROW(PosixError, EEXIST);
}

String SetCurrentDirectory(const String& path) {
  const String previous = GetCurrentDirectory();
  const ANSIString narrow(path);
  if (detail::RetryOnEintr([&] { return ::chdir(narrow.c_str()); }) == -1) ZK_QAL_THROW(PosixError);
  return previous;
}

}  // namespace zk::qal::osdep::path
