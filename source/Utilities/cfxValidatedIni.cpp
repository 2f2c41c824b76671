#include "source/Utilities/cfxValidatedIni.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTestPoint.h"
#include "support/CcfIniMgr.h"
#include "support/CfxStoreFiles.h"
#include "support/IniDoc.h"
#include "support/Md5.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/Mutex.h"
#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/Path.h"

using zk::qal::ANSIString;
using zk::qal::String;
namespace osdep = zk::qal::osdep;

namespace cfx::utils {

namespace {

constexpr char kSignature[] = "HRESULT CfxjarOpenIniWithValidation(const wchar_t*, CcfIniMgr**)";
constexpr size_t kDigestSize = zk::qal::kMd5Size;
// Reads that found the file replaced between its read and its digests'.
constexpr int kSnapshotAttempts = 4;

using Digest = std::array<uint8_t, kDigestSize>;

Digest DigestOf(const std::string& bytes) {
  Digest digest;
  zk::qal::ComputeMd5(bytes.data(), bytes.size(), digest.data());
  return digest;
}

std::string Narrow(const String& path) { return ANSIString(path).c_str(); }

// A digest file: S_OK with exactly 16 bytes, S_FALSE when it is missing,
// E_FAIL when it holds any other number of bytes or cannot be read.
HRESULT ReadDigest(const String& path, Digest& digest) {
  std::string bytes;
  const int32_t error = cfxReadStoreFile(Narrow(path), bytes, nullptr, kDigestSize + 1);
  if (error == ENOENT) return S_FALSE;
  if (error != 0 || bytes.size() != kDigestSize) return E_FAIL;
  std::memcpy(digest.data(), bytes.data(), kDigestSize);
  return S_OK;
}

bool WriteDigest(const String& path, const Digest& digest) {
  return cfxReplaceStoreFile(Narrow(path), std::string_view(reinterpret_cast<const char*>(digest.data()),
                                                            digest.size())) == 0;
}

void Point(const char* name) {
  if (name != nullptr) cfxTestHook(name);
}

FileStamp StampFrom(const struct stat& info) {
  FileStamp stamp;
  stamp.present = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.modified = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  stamp.changed = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
  return stamp;
}

}  // namespace

FileStamp StampOf(const String& path) {
  struct stat info;
  return ::lstat(Narrow(path).c_str(), &info) == 0 ? StampFrom(info) : FileStamp();
}

enum class ValidatedIni::Verdict { kWhole, kMissing, kUnreadable, kShortSide, kMismatch };

// One read of the file with its digests.
struct ValidatedIni::Snapshot {
  Verdict verdict = Verdict::kUnreadable;
  std::string bytes;
  FileStamp stamp;
  bool pendingOnly = false;  // whole by its pending digest, not its side file
  Digest pending{};

  explicit Snapshot(const String& path) {
    for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
      struct stat info;
      const int32_t error = cfxReadStoreFile(Narrow(path), bytes, &info);
      if (error != 0) {
        verdict = error == ENOENT ? Verdict::kMissing : Verdict::kUnreadable;
        return;
      }
      stamp = StampFrom(info);
      const bool hasPending = ReadDigest(cfxPendingDigestFilePath(path), pending) == S_OK;
      Digest side;
      const HRESULT sideRead = ReadDigest(cfxDigestFilePath(path), side);
      if (sideRead == S_FALSE) {
        verdict = Verdict::kWhole;
        return;
      }
      if (sideRead == E_FAIL) {
        verdict = Verdict::kShortSide;
        return;
      }
      const Digest digest = DigestOf(bytes);
      if (digest == side || (hasPending && digest == pending)) {
        pendingOnly = digest != side;
        verdict = Verdict::kWhole;
        return;
      }
      verdict = Verdict::kMismatch;
      // Replaced since it was read: its digests may be those of the new file.
      if (StampOf(path) == stamp) return;
    }
  }
};

ValidatedIni::ValidatedIni(const String& path, bool escapeValues) : path_(path), doc_(escapeValues) {}

ValidatedIni::~ValidatedIni() { unlock(); }

HRESULT ValidatedIni::read(bool createMissing) { return lastRead_ = open(createMissing, lock_ != nullptr); }

HRESULT ValidatedIni::lockAndRead() { return lockThenRead(false); }

HRESULT ValidatedIni::lockAndRefresh() { return lockThenRead(true); }

HRESULT ValidatedIni::lockThenRead(bool onlyWhenChanged) {
  const HRESULT locked = takeLock();
  if (SUCCEEDED(locked)) return onlyWhenChanged ? refresh() : read(false);
  // What was read without the lock must not be taken for a locked read.
  doc_.Clear();
  return lastRead_ = locked;
}

bool ValidatedIni::fresh() const {
  return lastRead_ == S_OK && doc_.HasDocument() && !doc_.Changed() && StampOf(path_) == stamp_;
}

HRESULT ValidatedIni::refresh() { return fresh() ? S_OK : read(false); }


void ValidatedIni::unlock() {
  if (lock_ == nullptr) return;
  lock_->unlock();
  lock_.reset();
}

HRESULT ValidatedIni::takeLock() {
  if (lock_ != nullptr) return S_OK;
  // The lock file lies beside the file: a missing folder is made first.
  String directory = zk::qal::osdep::path::GetDirectory(path_);
  zk::qal::osdep::path::AddTrailingSeparator(directory);
  if (FAILED(cfxMakeStoreDirectory(directory))) return E_FAIL;
  try {
    auto lock = std::make_unique<osdep::Mutex>(osdep::Mutex::PrivateFile{CcfIniMgr::LockFilePath(ANSIString(path_))});
    if (!lock->lockFor(CcfIniMgr::kLockWaitMs)) {
      const std::string text = Narrow(path_) + " is locked by another process";
      cfTraceIfFlagged(text.c_str(), kCfTraceFailure);
      return E_FAIL;
    }
    lock_ = std::move(lock);
    return S_OK;
  } catch (const osdep::PosixError& error) {
    // Another user's lock file, or a folder this user may not write; any other
    // refusal (a lock file that is a link, not private) is a failure, traced.
    const int code = error.osError();
    if (code == EACCES || code == EROFS) return E_ACCESSDENIED;
    cfTraceIfFlagged(error.what(), kCfTraceFailure);
    return E_FAIL;
  }
}

HRESULT ValidatedIni::open(bool createMissing, bool locked) {
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  Snapshot snapshot(path_);
  stamp_ = snapshot.stamp;
  switch (snapshot.verdict) {
    case Verdict::kUnreadable:
      return E_FAIL;
    case Verdict::kMissing:
      if (doc_.Parse(std::string()) != 0) return cfxOutOfMemory(kSignature);
      if (createMissing) createEmpty();
      return S_OK;
    case Verdict::kShortSide:
    case Verdict::kMismatch:
      break;
    case Verdict::kWhole: {
      const int32_t parsed = doc_.Parse(snapshot.bytes);
      if (parsed == kIniOutOfMemory) return cfxOutOfMemory(kSignature);
      if (parsed != 0) break;
      // A save stopped after the file: its pending digest becomes the side file.
      if (locked && snapshot.pendingOnly && WriteDigest(cfxDigestFilePath(path_), snapshot.pending))
        ::unlink(Narrow(cfxPendingDigestFilePath(path_)).c_str());
      return S_OK;
    }
  }
  return repair(snapshot.verdict, createMissing);
}

// A damaged file: quarantined under the lock (read again there, as a writer
// may just have replaced it), or, for a user who may not, left alone.
HRESULT ValidatedIni::repair(Verdict verdict, bool createMissing) {
  const HRESULT damaged = verdict == Verdict::kShortSide ? E_FAIL : S_OK;
  if (lock_ == nullptr) {
    const HRESULT locked = takeLock();
    if (locked == E_ACCESSDENIED) return doc_.Parse(std::string()) == 0 ? damaged : cfxOutOfMemory(kSignature);
    if (FAILED(locked)) return locked;
    const HRESULT reread = open(createMissing, true);
    unlock();
    return reread;
  }
  if (FAILED(cfxQuarantineFile(path_)))
    cfTraceIfFlagged("Insufficient privilege to delete cache file", kCfTraceFailure);
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  stamp_ = FileStamp();
  if (doc_.Parse(std::string()) != 0) return cfxOutOfMemory(kSignature);
  if (createMissing) createEmpty();
  return damaged;
}

void ValidatedIni::createEmpty() {
  const int fd = cfxOpenStoreFile(Narrow(path_), O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) return;  // made meanwhile, or not this user's to make
  ::close(fd);
  stamp_ = StampOf(path_);
}

HRESULT ValidatedIni::save(const SavePoints& points) {
  if (lock_ == nullptr || !doc_.HasDocument()) return E_FAIL;
  if (!doc_.Changed()) return S_OK;
  try {
    std::string bytes;
    if (!doc_.Serialize(bytes)) return E_FAIL;
    const Digest digest = DigestOf(bytes);
    const String side = cfxDigestFilePath(path_);
    const String pending = cfxPendingDigestFilePath(path_);
    // A file without a side file was taken unchecked: it gets its own digest
    // first, so that from now on no file is taken unchecked and a stop before
    // the new file is in place leaves the old one accepted.
    struct stat info;
    std::string old;
    if (::lstat(Narrow(side).c_str(), &info) != 0 && cfxReadStoreFile(Narrow(path_), old) == 0 &&
        !WriteDigest(side, DigestOf(old)))
      return E_FAIL;
    if (!WriteDigest(pending, digest)) return E_FAIL;
    Point(points.pending);
    if (cfxReplaceStoreFile(Narrow(path_), bytes) != 0) return E_FAIL;
    Point(points.replaced);
    if (!WriteDigest(side, digest)) return E_FAIL;
    Point(points.digested);
    ::unlink(Narrow(pending).c_str());
    stamp_ = StampOf(path_);
    // The document now is the file: parsing it again gives what a reader sees.
    lastRead_ = doc_.Parse(bytes) == 0 ? S_OK : E_FAIL;
    return lastRead_;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace cfx::utils
