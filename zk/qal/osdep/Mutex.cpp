#include "zk/qal/osdep/Mutex.h"

#include <sys/file.h>

#include <map>
#include <mutex>

#include "zk/qal/RefCounted.h"
#include "zk/qal/osdep/Directories.h"
#include "zk/qal/osdep/Eintr.h"
#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/RecursiveMutex.h"
#include "zk/qal/osdep/SafeClose.h"

namespace zk::qal::osdep {

namespace {

constexpr int32_t kLockFailedLine = 383;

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
  impl_->statics = Statics();
  int32_t descriptor = CreateSharedUnixFile(GetSharedUnixFilePath(String(L"mutex"), name));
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

void Mutex::unlock() noexcept {
  // Only the holding thread may touch the hold counts.
  if (!impl_->entry->lock->isLockedByCurrentThread() || impl_->file->holders == 0) return;
  if (--impl_->file->holders == 0)
    detail::RetryOnEintr([&] { return ::flock(impl_->file->descriptor, LOCK_UN); });
  --impl_->holds;
  impl_->entry->lock->unlock();
}

}  // namespace zk::qal::osdep
