/*
 * Runs glob and reshapes its matches, and reads a file's size with stat. Both FindFiles forms go
 * through Find, which turns flag bits into glob options and then, for each match, drops dot
 * entries, resolves links and filters directories, in that order.
 */
#include "zk/qal/osdep/FindFiles.h"

#include <glob.h>
#include <sys/stat.h>

#include <cerrno>

#include "zk/qal/Exception.h"
#include "zk/qal/osdep/Eintr.h"
#include "zk/qal/osdep/FileOperations.h"
#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/Path.h"

namespace zk::qal::osdep {

namespace {

class GlobResult {
 public:
  GlobResult() = default;
  // Runs on every way out of Find, exceptions included; result_ starts zeroed so that there is
  // nothing to free if glob was never reached.
  ~GlobResult() { ::globfree(&result_); }
  GlobResult(const GlobResult&) = delete;
  GlobResult& operator=(const GlobResult&) = delete;
  glob_t* get() { return &result_; }

 private:
  glob_t result_{};
};

// The match without the "/" that GLOB_MARK adds to directories.
String Unmarked(const String& match) {
  // "/tmp/d/" becomes "/tmp/d", while a match of slashes alone, such as "/", is kept. With the
  // slash left on, a link to a directory would be examined as the directory itself.
  const String::size_type end = match.find_last_not_of(L'/');
  return end == String::npos ? match : String(match, 0, end + 1);
}

bool IsDotEntry(const String& match) {
  const String name = path::GetFileName(Unmarked(match));
  return name.compare(L".") == 0 || name.compare(L"..") == 0;
}

StringVector Find(const String& pattern, int globFlags, uint32_t flags) {
  if (flags & kFindHidden) globFlags |= GLOB_PERIOD;
  if (flags & kFindDirectoriesOnly) globFlags |= GLOB_ONLYDIR | GLOB_MARK;
  GlobResult found;
  // Not every glob failure sets errno, so it is cleared first and a zero left afterwards is
  // reported as EIO.
  errno = 0;
  const int status = ::glob(ANSIString(pattern).c_str(), globFlags, nullptr, found.get());
  if (status == GLOB_NOMATCH) return StringVector();
  if (status != 0) exception::ThrowAt<PosixError>("FindFiles", 417, errno != 0 ? errno : EIO);

  StringVector matches;
  for (size_t i = 0; i < found.get()->gl_pathc; ++i) {
    String match(found.get()->gl_pathv[i]);
    if (IsDotEntry(match)) continue;
    if ((flags & kFindResolveLinks) && path::IsSymbolicLink(Unmarked(match)))
      match = path::ReadSymbolicLink(Unmarked(match));
    if (flags & kFindDirectoriesOnly) {
      // GLOB_ONLYDIR is only a hint to glob, so each match is checked again.
      if (!path::IsDirectory(match)) continue;
      path::AddTrailingSeparator(match);
    }
    matches.push_back(match);
  }
  // This is glob's own count, so the two entries are added even when the loop filtered out every
  // match.
  if ((flags & kFindAddDotEntries) && found.get()->gl_pathc > 0) {
    const String directory = path::GetDirectory(String(found.get()->gl_pathv[0]));
    matches.push_back(path::Combine(directory, String(L".")));
    matches.push_back(path::Combine(directory, String(L"..")));
  }
  return matches;
}

}  // namespace

StringVector FindFiles(const String& pattern) { return Find(pattern, 0, 0); }

StringVector FindFiles(const String& pattern, uint32_t flags) {
  return Find(pattern, GLOB_ERR, flags);
}

int64_t GetFileSize(const String& path) {
  const ANSIString narrow(path);
  struct stat info;
  if (detail::RetryOnEintr([&] { return ::stat(narrow.c_str(), &info); }) == -1)
    exception::ThrowAt<PosixError>("GetFileSize", 47);
  return static_cast<int64_t>(info.st_size);
}

}  // namespace zk::qal::osdep
