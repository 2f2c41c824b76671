#include "zk/qal/osdep/DirectoryOperations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "zk/qal/Exception.h"
#include "zk/qal/osdep/Eintr.h"
#include "zk/qal/osdep/FileOperations.h"
#include "zk/qal/osdep/FindFiles.h"
#include "zk/qal/osdep/Path.h"

namespace zk::qal::osdep::path {

namespace {

// Sets the mode of a directory this process has just made, through a
// descriptor that refuses symbolic links, so that a link swapped in since
// mkdir cannot redirect the change to another file.
bool SetNewDirectoryMode(const char* path, mode_t mode) {
  const int fd = detail::RetryOnEintr(
      [&] { return ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd == -1) return false;
  const int result = detail::RetryOnEintr([&] { return ::fchmod(fd, mode); });
  ::close(fd);
  return result == 0;
}

void MakeLevel(const String& prefix, std::optional<mode_t> mode) {
  const ANSIString narrow(prefix);
  const mode_t bits = mode.value_or(0700);
  if (detail::RetryOnEintr([&] { return ::mkdir(narrow.c_str(), bits); }) == -1) {
    if (errno == EEXIST) {
      if (IsDirectory(prefix)) return;  // made by someone else meanwhile
      ZK_QAL_THROW(exception::ObjectAlreadyExists);
    }
    ZK_QAL_THROW(exception::AccessDenied, prefix);
  }
  if (mode && !SetNewDirectoryMode(narrow.c_str(), *mode)) {
    ::rmdir(narrow.c_str());
    ZK_QAL_THROW(exception::AccessDenied, prefix);
  }
}

void CreateLevels(const String& path, std::optional<mode_t> mode) {
  if (!IsAbsolute(path)) ZK_QAL_THROW(exception::InvalidArgument);
  const String::size_type last = path.rfind(L'/');
  for (String::size_type slash = path.find(L'/', 1); slash != String::npos && slash <= last;
       slash = path.find(L'/', slash + 1)) {
    const String prefix(path, 0, slash);
    if (!IsDirectory(prefix)) MakeLevel(prefix, mode);
  }
}

// The pattern listing everything in `directory`. Pattern characters in the
// directory's own name are escaped: unescaped, a name such as "a*" would list
// (and remove or copy) the contents of other directories too.
String EntriesOf(const String& directory) {
  String escaped;
  for (const wchar_t c : directory) {
    if (c == L'*' || c == L'?' || c == L'[' || c == L'\\') escaped += L'\\';
    escaped += c;
  }
  return Combine(escaped, String(L"*"));
}

}  // namespace

void CreateDirectory(const String& path) { CreateLevels(path, std::nullopt); }

void CreateDirectory(const String& path, uint32_t mode) {
  CreateLevels(path, static_cast<mode_t>(mode));
}

void RemoveDirectory(const String& path) {
  if (!IsDirectory(path)) ZK_QAL_THROW(exception::NonexistentException);
  if (IsSymbolicLink(path)) {
    RemoveFile(path, kRemoveStrict);
    return;
  }
  const ANSIString narrow(path);
  if (detail::RetryOnEintr([&] { return ::rmdir(narrow.c_str()); }) == -1)
    ZK_QAL_THROW(exception::AccessDenied, path);
}

void RemoveDirectoryTree(const String& path) {
  if (!IsDirectory(path)) ZK_QAL_THROW(exception::NonexistentException);
  if (IsSymbolicLink(path)) {
    RemoveFile(path, kRemoveStrict);
    return;
  }
  for (const String& entry : FindFiles(EntriesOf(path), kFindHidden)) {
    if (IsDirectory(entry)) {
      RemoveDirectoryTree(entry);
    } else {
      RemoveFile(entry, kRemoveStrict);
    }
  }
  RemoveDirectory(path);
}

void CopyDirectory(const String& source, const String& target) {
  if (!IsAbsolute(source) || !IsAbsolute(target)) ZK_QAL_THROW(exception::InvalidArgument);
  if (!IsDirectory(source)) ZK_QAL_THROW(exception::NonexistentException);
  if (!IsDirectory(target)) CreateDirectory(target, 0700);
  for (const String& entry : FindFiles(EntriesOf(source), 0)) {
    const String name = GetFileName(entry);
    if (name.equalsNoCase(L".") || name.equalsNoCase(L"..")) continue;
    String copy = Combine(target, name);
    if (IsDirectory(entry)) {
      AddTrailingSeparator(copy);
      CopyDirectory(entry, copy);
    } else {
      CopyFile(entry, copy, true);
    }
  }
}

}  // namespace zk::qal::osdep::path
