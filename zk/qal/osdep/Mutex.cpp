#include "zk/qal/osdep/Mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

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

// One open lock file, shared by the Mutex objects of its exact name. holders
// changes only while the per-name lock is held, so it needs no other lock.
struct LockFile {
  int32_t descriptor = -1;
  int32_t users = 0;
  int32_t holders = 0;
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

}  // namespace

struct Mutex::Impl {
  String name;
  RefCountedPtr<MutexGlobalStatics> statics;
  // Stable while this object lives: its registration keeps both alive.
  NameEntry* entry = nullptr;
  LockFile* file = nullptr;
  int32_t holds = 0;  // holds taken through this object, released on destruction
};

Mutex::Mutex(const String& name) : impl_(std::make_unique<Impl>()) {
  impl_->name = name;
  const ANSIString path =
      ::geteuid() == 0 ? GetRootSharedFilePath(String(L"rootMutex"), name) : GetSharedUnixFilePath(String(L"mutex"), name);
  // Whoever can open a lock file can hold it: it is its maker's alone.
  const SharedUnixFile file = CreateSharedUnixFile(path, kPrivateFileMode);
  if (!file.own) {
    SafeClose(file.fd);
    RefusePrivateFile(path, EACCES, "belongs to another user", kNotOwnLine);
  }
  registerName(file.fd);
}

Mutex::Mutex(const PrivateFile& lockFile) : impl_(std::make_unique<Impl>()) {
  impl_->name = String(lockFile.path);
  const int32_t descriptor = OpenRegularFile(lockFile.path.c_str(), O_RDWR | O_CREAT, kPrivateFileMode);
  if (descriptor == -1) RefusePrivateFile(lockFile.path, errno, "cannot be opened");
  struct stat info;
  const bool privateFile = ::fstat(descriptor, &info) == 0 && (info.st_mode & 077) == 0 &&
                           (info.st_uid == 0 || info.st_uid == ::geteuid());
  if (!privateFile) {
    SafeClose(descriptor);
    RefusePrivateFile(lockFile.path, EPERM, "may be opened by other users");
  }
  registerName(descriptor);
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

void Mutex::lock() {
  impl_->entry->lock->lock();
  if (detail::RetryOnEintr([&] { return ::flock(impl_->file->descriptor, LOCK_EX); }) != 0) {
    const int error = errno;
    impl_->entry->lock->unlock();
    ZK_QAL_THROW_AT(PosixError, kLockFailedLine, error);
  }
  ++impl_->file->holders;
  ++impl_->holds;
}

bool Mutex::tryLock() {
  if (!impl_->entry->lock->tryLock()) return false;
  if (detail::RetryOnEintr([&] { return ::flock(impl_->file->descriptor, LOCK_EX | LOCK_NB); }) !=
      0) {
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
  if (--impl_->file->holders == 0)
    detail::RetryOnEintr([&] { return ::flock(impl_->file->descriptor, LOCK_UN); });
  --impl_->holds;
  impl_->entry->lock->unlock();
}

}  // namespace zk::qal::osdep
