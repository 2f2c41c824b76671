#include "zk/qal/osdep/Mutex.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zk/qal/RefCounted.h"
#include "zk/qal/osdep/Directories.h"
#include "zk/qal/osdep/Eintr.h"
#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/RecursiveMutex.h"
#include "zk/qal/osdep/RegularFile.h"
#include "zk/qal/osdep/SafeClose.h"

namespace zk::qal::osdep {

namespace {

constexpr int32_t kLockFailedLine = 383;
constexpr int32_t kPrivateLine = 384;
constexpr mode_t kPrivateFileMode = 0600;
constexpr int32_t kNotOwnLine = 385;
constexpr uint32_t kPollMs = 2;

struct ExactLess {
  bool operator()(const String& a, const String& b) const { return a.compare(b) < 0; }
};
struct NoCaseLess {
  bool operator()(const String& a, const String& b) const { return a.lessNoCase(b); }
};

// One open lock file, shared by the Mutex objects of its exact name. holders,
// descriptor and detached change only while the per-name lock is held, so they
// need no other lock.
struct LockFile {
  int32_t descriptor = -1;
  int32_t users = 0;
  int32_t holders = 0;
  // The file is no longer at the name, and the lock stays on it: this process
  // removed it, or could make no file there (its folder gone).
  bool detached = false;
};

// The names that are equal but for letter case.
struct NameEntry {
  int32_t users = 0;
  std::unique_ptr<RecursiveMutexImpl> lock;
  std::map<String, LockFile, ExactLess> files;
};

// The process's registry of names. Its lock is held only while the maps
// change, never while a lock is waited for.
class MutexGlobalStatics : public RefCountedThreadSafePolicy {
 public:
  RecursiveMutex registryLock;
  std::map<String, NameEntry, NoCaseLess> names;
};

// Created with the first Mutex; this holder keeps it until exit, each Mutex
// keeps it while it lives.
RefCountedPtr<MutexGlobalStatics> Statics() {
  static RefCountedPtr<MutexGlobalStatics> holder(new MutexGlobalStatics);
  return holder;
}

// The lock file `path` cannot serve: the message names it and the reason.
[[noreturn]] void RefusePrivateFile(const ANSIString& path, int error, const char* why,
                                    int32_t line = kPrivateLine) {
  const std::string text = std::string("lock file ") + path.c_str() + " " + why + ": " + std::strerror(error);
  ZK_QAL_THROW_AT(PosixError, line, ANSIString(text.c_str()), error);
}

// Where this user's lock file of `name` lies: root's in a level of root's alone.
ANSIString SharedLockPath(const String& name) {
  return ::geteuid() == 0 ? GetRootSharedFilePath(String(L"rootMutex"), name)
                          : GetSharedUnixFilePath(String(L"mutex"), name);
}

// Whoever can open a lock file can hold it: it is its maker's alone.
int32_t OpenSharedLockFile(const ANSIString& path) {
  const SharedUnixFile file = CreateSharedUnixFile(path, kPrivateFileMode);
  if (!file.own) {
    SafeClose(file.fd);
    RefusePrivateFile(path, EACCES, "belongs to another user", kNotOwnLine);
  }
  return file.fd;
}

int32_t OpenPrivateLockFile(const ANSIString& path) {
  const int32_t descriptor = OpenRegularFile(path.c_str(), O_RDWR | O_CREAT, kPrivateFileMode);
  if (descriptor == -1) RefusePrivateFile(path, errno, "cannot be opened");
  struct stat info;
  const bool privateFile = ::fstat(descriptor, &info) == 0 && (info.st_mode & 077) == 0 &&
                           (info.st_uid == 0 || info.st_uid == ::geteuid());
  if (!privateFile) {
    SafeClose(descriptor);
    RefusePrivateFile(path, EPERM, "may be opened by other users");
  }
  return descriptor;
}

// Removes `name` (in the directory `dir`, or a path with AT_FDCWD) when it
// still names the file open as `descriptor`, whose lock the caller holds: no
// other remover can be between the look and the removal. True when it went.
bool RemoveName(int dir, const char* name, int32_t descriptor) {
  struct stat open{}, named{};
  return ::fstat(descriptor, &open) == 0 && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino && ::unlinkat(dir, name, 0) == 0;
}

// The files this process has open, by device and inode; false when they
// cannot be listed.
bool OpenFiles(std::set<std::pair<dev_t, ino_t>>& files) {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return false;
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    struct stat info{};
    if (end != entry->d_name && *end == '\0' && ::fstat(static_cast<int>(fd), &info) == 0)
      files.insert({info.st_dev, info.st_ino});
  }
  ::closedir(listing);
  return true;
}

int FlockOrEintr(int32_t descriptor, int operation) {
  return detail::RetryOnEintr([&] { return ::flock(descriptor, operation); });
}

}  // namespace

struct Mutex::Impl {
  String name;
  ANSIString path;
  bool privateFile = false;
  RefCountedPtr<MutexGlobalStatics> statics;
  // Stable while this object lives: its registration keeps both alive.
  NameEntry* entry = nullptr;
  LockFile* file = nullptr;
  int32_t holds = 0;  // holds taken through this object, released on destruction
};

Mutex::Mutex(const String& name) : impl_(std::make_unique<Impl>()) {
  impl_->name = name;
  impl_->path = SharedLockPath(name);
  registerName(OpenSharedLockFile(impl_->path));
}

Mutex::Mutex(const PrivateFile& lockFile) : impl_(std::make_unique<Impl>()) {
  impl_->name = String(lockFile.path);
  impl_->path = lockFile.path;
  impl_->privateFile = true;
  registerName(OpenPrivateLockFile(lockFile.path));
}

void Mutex::registerName(int32_t descriptor) {
  const String& name = impl_->name;
  impl_->statics = Statics();
  auto lock = std::make_unique<RecursiveMutexImpl>();
  try {
    std::lock_guard<RecursiveMutex> registry(impl_->statics->registryLock);
    NameEntry& entry = impl_->statics->names[name];
    LockFile& file = entry.files[name];
    if (entry.users++ == 0) entry.lock = std::move(lock);
    if (file.users++ == 0) file.descriptor = std::exchange(descriptor, -1);
    impl_->entry = &entry;
    impl_->file = &file;
  } catch (...) {
    SafeClose(descriptor);
    throw;
  }
  // Another object of this name already has the file open.
  if (descriptor != -1) SafeClose(descriptor);
}

Mutex::~Mutex() {
  for (int32_t left = impl_->holds; left > 0 && impl_->entry->lock->isLockedByCurrentThread(); --left)
    unlock();
  int32_t descriptor = -1;
  std::unique_ptr<RecursiveMutexImpl> lock;
  {
    std::lock_guard<RecursiveMutex> registry(impl_->statics->registryLock);
    auto& names = impl_->statics->names;
    const auto entry = names.find(impl_->name);
    const auto file = entry->second.files.find(impl_->name);
    if (--file->second.users == 0) {
      descriptor = file->second.descriptor;
      entry->second.files.erase(file);
    }
    if (--entry->second.users == 0) {
      lock = std::move(entry->second.lock);
      names.erase(entry);
    }
  }
  // Closing drops any flock this process still has on the file.
  if (descriptor != -1) SafeClose(descriptor);
}

bool Mutex::lockFile(bool wait) {
  LockFile& file = *impl_->file;
  for (;;) {
    if (FlockOrEintr(file.descriptor, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
      if (!wait) return false;
      ZK_QAL_THROW_AT(PosixError, kLockFailedLine, errno);
    }
    struct stat info{};
    if (file.holders > 0 || file.detached || (::fstat(file.descriptor, &info) == 0 && info.st_nlink > 0))
      return true;
    // Another process removed the file while this one had it open: the lock
    // now lies on the file at the name. Where none can be had, this one stays.
    int32_t fresh = -1;
    try {
      fresh = impl_->privateFile ? OpenPrivateLockFile(impl_->path) : OpenSharedLockFile(impl_->path);
    } catch (const PosixError&) {
      file.detached = true;
      return true;
    }
    SafeClose(std::exchange(file.descriptor, fresh));
  }
}

void Mutex::lock() {
  impl_->entry->lock->lock();
  try {
    lockFile(true);
  } catch (...) {
    impl_->entry->lock->unlock();
    throw;
  }
  ++impl_->file->holders;
  ++impl_->holds;
}

bool Mutex::tryLock() {
  if (!impl_->entry->lock->tryLock()) return false;
  if (!lockFile(false)) {
    impl_->entry->lock->unlock();
    return false;
  }
  ++impl_->file->holders;
  ++impl_->holds;
  return true;
}

bool Mutex::lockFor(uint32_t milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!tryLock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  return true;
}

void Mutex::unlock() noexcept {
  // Only the holding thread may touch the hold counts.
  if (!impl_->entry->lock->isLockedByCurrentThread() || impl_->file->holders == 0) return;
  if (--impl_->file->holders == 0) FlockOrEintr(impl_->file->descriptor, LOCK_UN);
  --impl_->holds;
  impl_->entry->lock->unlock();
}

void Mutex::removeFile() {
  if (!tryLock()) return;
  LockFile& file = *impl_->file;
  if (!file.detached && RemoveName(AT_FDCWD, impl_->path.c_str(), file.descriptor)) file.detached = true;
  unlock();
}

uint32_t Mutex::RemoveUnheld(const std::function<bool(const std::string& name)>& leftOver) {
  const std::string anyPath = SharedLockPath(String(L"any")).c_str();
  const std::string level = anyPath.substr(0, anyPath.rfind('/'));
  const int dir = detail::RetryOnEintr(
      [&] { return ::open(level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (dir < 0) return 0;
  const std::unique_ptr<const int, void (*)(const int*)> closing(&dir, [](const int* fd) { SafeClose(*fd); });
  std::vector<std::string> names;
  const int listed = ::dup(dir);
  DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
  if (listing == nullptr) {
    if (listed >= 0) SafeClose(listed);
    return 0;
  }
  while (const dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
  ::closedir(listing);
  std::erase_if(names, [&](const std::string& name) { return !leftOver(name); });
  uint32_t removed = 0;
  std::set<std::pair<dev_t, ino_t>> inUse;
  if (!names.empty() && !OpenFiles(inUse)) return 0;
  for (const std::string& name : names) {
    // Never waiting on a FIFO planted at the name.
    const int fd = detail::RetryOnEintr(
        [&] { return ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) continue;
    struct stat info{};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        inUse.count({info.st_dev, info.st_ino}) == 0 && FlockOrEintr(fd, LOCK_EX | LOCK_NB) == 0 &&
        RemoveName(dir, name.c_str(), fd))
      ++removed;
    SafeClose(fd);
  }
  return removed;
}

}  // namespace zk::qal::osdep
