#include "source/Servers/Out/Server/cfxCallerFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Utilities/cfxTestHook.h"
#include "support/Tracer.h"
#include "zk/qal/String.h"

namespace {

// The calling thread's file-system identity switched to the caller's for one
// scope. Active() is false when the switch did not take (a service that may
// not take other identities serves only its own user).
class CallerRights {
 public:
  explicit CallerRights(uid_t user) : oldUser_(static_cast<uid_t>(::setfsuid(user))) {
    gid_t group = static_cast<gid_t>(-1);
    std::vector<char> text(4096);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, text.data(), text.size(), &found) == 0 && found != nullptr) group = found->pw_gid;
    oldGroup_ = static_cast<gid_t>(::setfsgid(group));
    // Each call answers the identity before it: asking again tells whether
    // the switch took.
    active_ = static_cast<uid_t>(::setfsuid(user)) == user && group != static_cast<gid_t>(-1) &&
              static_cast<gid_t>(::setfsgid(group)) == group;
  }
  ~CallerRights() {
    ::setfsgid(oldGroup_);
    ::setfsuid(oldUser_);
  }
  CallerRights(const CallerRights&) = delete;
  CallerRights& operator=(const CallerRights&) = delete;
  bool Active() const noexcept { return active_; }

 private:
  uid_t oldUser_;
  gid_t oldGroup_ = 0;
  bool active_ = false;
};

HRESULT FromErrno(int error) {
  // ENXIO: a FIFO nobody reads, opened for writing without blocking.
  if (error == EACCES || error == EPERM || error == ELOOP || error == ENXIO) return E_ACCESSDENIED;
  return E_FAIL;
}

// Opens the caller's file as the caller, without following a final link; a
// file that is not regular is refused. Nothing is opened in a way that can
// block (a FIFO would hold the worker until a writer or reader came), and what
// is not regular already by its name is not opened at all.
HRESULT OpenAsCaller(const CcfxRpcCaller& caller, const wchar_t* path, int flags, int& fd) {
  fd = -1;
  if (path == nullptr || *path == L'\0') return E_INVALIDARG;
  const zk::qal::ANSIString narrow{zk::qal::String(path)};
  {
    const CallerRights rights(caller.user);
    if (!rights.Active()) return E_ACCESSDENIED;
    struct stat named {};
    if (::lstat(narrow.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) return E_ACCESSDENIED;
    fd = ::open(narrow.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  if (fd < 0) return FromErrno(errno);
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    fd = -1;
    return E_ACCESSDENIED;
  }
  return S_OK;
}

HRESULT Copy(int from, int to) {
  char block[65536];
  for (;;) {
    const ssize_t got = ::read(from, block, sizeof block);
    if (got == 0) return S_OK;
    if (got < 0) {
      if (errno == EINTR) continue;
      return E_FAIL;
    }
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = ::write(to, block + written, static_cast<size_t>(got - written));
      if (put < 0) {
        if (errno == EINTR) continue;
        return E_FAIL;
      }
      written += put;
    }
  }
}

// Writes the new file whole beside the caller's and renames it over, so a
// failure (a full disk) leaves the caller's old file as it was. The name is
// this thread's own; whatever is found there (a leftover, a planted link) is
// removed as the caller and the file made exclusively, so no link is followed.
HRESULT ReplaceAsCaller(const CcfxRpcCaller& caller, const std::string& target, const mode_t* keptMode, int from) {
  const std::string temporary =
      target + ".cfx-" + std::to_string(::getpid()) + "-" + std::to_string(static_cast<long>(::gettid()));
  const CallerRights rights(caller.user);
  if (!rights.Active()) return E_ACCESSDENIED;
  int to = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (to < 0 && errno == EEXIST && ::unlink(temporary.c_str()) == 0)
    to = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (to < 0) return FromErrno(errno);
  // A replaced file keeps its mode, which the umask would otherwise cut.
  HRESULT result = keptMode == nullptr || ::fchmod(to, *keptMode) == 0 ? Copy(from, to) : E_FAIL;
  // A test fails the sync as a failing device would.
  if (SUCCEEDED(result) && (cfxTestHook("CcfxStagedFile::Sync") != 0 || ::fsync(to) != 0)) result = E_FAIL;
  if (::close(to) != 0 && SUCCEEDED(result)) result = E_FAIL;
  if (SUCCEEDED(result) && ::rename(temporary.c_str(), target.c_str()) != 0) result = FromErrno(errno);
  if (FAILED(result)) {
    ::unlink(temporary.c_str());
    return result;
  }
  const std::string::size_type slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    // The new file is whole either way; this only makes the rename last.
    ::fsync(directory);
    ::close(directory);
  }
  return S_OK;
}

}  // namespace

HRESULT cfxCheckFileCaller(const CcfxRpcCaller& caller) {
  if (!caller.local || !caller.userKnown) {
    cfTraceIfFlagged("cfxsvr: a file operation of a remote or unknown caller is refused", kCfTraceFailure);
    return E_ACCESSDENIED;
  }
  return S_OK;
}

CcfxStagedFile::~CcfxStagedFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

HRESULT CcfxStagedFile::Create() {
  const char* directory = std::getenv("TMPDIR");
  std::string pattern = (directory != nullptr && *directory != '\0') ? directory : "/tmp";
  pattern += "/cfxsvr-staged-XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return E_FAIL;
  ::close(fd);
  path_ = pattern;
  widePath_.assign(pattern.begin(), pattern.end());
  return S_OK;
}

HRESULT CcfxStagedFile::CopyFromCaller(const CcfxRpcCaller& caller, const wchar_t* callerPath) {
  int from = -1;
  HRESULT result = OpenAsCaller(caller, callerPath, O_RDONLY, from);
  if (FAILED(result)) return result;
  const int to = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  result = to < 0 ? E_FAIL : Copy(from, to);
  if (to >= 0 && ::close(to) != 0 && SUCCEEDED(result)) result = E_FAIL;
  ::close(from);
  return result;
}

HRESULT CcfxStagedFile::CopyToCaller(const CcfxRpcCaller& caller, const wchar_t* callerPath) {
  if (callerPath == nullptr || *callerPath == L'\0') return E_INVALIDARG;
  const int from = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) return E_FAIL;
  // An existing file must be one the caller may write; it keeps its mode.
  mode_t mode = 0;
  bool exists = false;
  int existing = -1;
  HRESULT result = OpenAsCaller(caller, callerPath, O_WRONLY, existing);
  if (SUCCEEDED(result)) {
    struct stat status {};
    exists = ::fstat(existing, &status) == 0;
    mode = status.st_mode & 0777;
    ::close(existing);
  } else if (result == E_FAIL && errno == ENOENT) {
    result = S_OK;
  }
  if (SUCCEEDED(result)) result = ReplaceAsCaller(caller, zk::qal::ANSIString{zk::qal::String(callerPath)}.c_str(), exists ? &mode : nullptr, from);
  ::close(from);
  return result;
}
