#include "support/CcfIniMgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <new>

#include "support/CfxStoreFiles.h"
#include "support/IniDoc.h"
#include "support/Md5.h"
#include "zk/qal/Exception.h"
#include "zk/qal/osdep/Mutex.h"
#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/Path.h"

using zk::qal::ANSIString;
using zk::qal::String;
namespace osdep = zk::qal::osdep;
namespace path = zk::qal::osdep::path;

namespace {

constexpr int32_t kRejected = 1;

// Results of a read that say nothing about the file's content: the file is
// then left where it is instead of being quarantined.
bool IsReadFailure(int32_t result) { return result == kIniOutOfMemory; }

bool Matches(const std::string& bytes, const uint8_t* expected) {
  uint8_t digest[zk::qal::kMd5Size];
  zk::qal::ComputeMd5(bytes.data(), bytes.size(), digest);
  return std::memcmp(digest, expected, sizeof digest) == 0;
}

}  // namespace

CcfIniMgr::CcfIniMgr(const ANSIString& path, bool readOnly, const uint8_t* expectedDigest,
                     bool autoSave, bool escapeValues)
    : CcfIniDocument(escapeValues), path_(path), readOnly_(readOnly), autoSave_(autoSave) {
  Open(expectedDigest);
}

CcfIniMgr::~CcfIniMgr() {
  if (!readOnly_ && HasDocument() && autoSave_) Save();
  mutex_->unlock();
}

ANSIString CcfIniMgr::LockFilePath(const ANSIString& path) {
  ANSIString lock = path;
  lock += ".lock";
  return lock;
}

String CcfIniMgr::DigestFilePath(const String& path) { return cfxDigestFilePath(path); }

void CcfIniMgr::Open(const uint8_t* expectedDigest) {
  // The lock file lies beside the file: a missing folder is made first, and
  // one that is refused (traced) rejects the file.
  if (!readOnly_) {
    String directory = path::GetDirectory(String(path_));
    path::AddTrailingSeparator(directory);
    if (!path::IsAbsolute(directory) || FAILED(cfxMakeStoreDirectory(directory))) throw int32_t{kRejected};
  }
  mutex_ = std::make_unique<osdep::Mutex>(osdep::Mutex::PrivateFile{LockFilePath(path_)});
  if (!mutex_->lockFor(kLockWaitMs)) {
    mutex_.reset();
    const std::string why = std::string(LockFilePath(path_).c_str()) + " is held by another process";
    ZK_QAL_THROW(osdep::PosixError, ANSIString(why.c_str()), EWOULDBLOCK);
  }
  if (readOnly_) return;

  std::string bytes;
  const int32_t error = cfxReadStoreFile(path_.c_str(), bytes);
  if (error == ENOENT) {
    // Only a missing file is made anew; any other failure must not replace it.
    if (!CreateMissingFile()) Fail(false);
  } else if (error != 0 || (expectedDigest != nullptr && !Matches(bytes, expectedDigest))) {
    Fail(false);
  }
  const int32_t result = Parse(bytes);
  if (result != 0) Fail(!IsReadFailure(result));
  // A file made here is saved even when nothing is put into it.
  if (error == ENOENT) MarkChanged();
}

bool CcfIniMgr::CreateMissingFile() {
  const int fd = cfxOpenStoreFile(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void CcfIniMgr::Fail(bool quarantine) {
  Clear();
  if (quarantine) cfxQuarantineFile(String(path_));
  mutex_->unlock();
  mutex_.reset();
  throw int32_t{kRejected};
}

HRESULT CcfIniMgr::Save() {
  if (!Changed()) return S_OK;
  std::string bytes;
  return Serialize(bytes) && cfxReplaceStoreFile(path_.c_str(), bytes) == 0 ? S_OK : E_FAIL;
}

HRESULT CcfIniMgr::GetChecksum(uint8_t** digest) {
  if (digest == nullptr) return E_POINTER;
  *digest = nullptr;
  if (!HasDocument()) return E_FAIL;
  // The digest covers the file as it is on disk after the save: the bytes
  // just written, or, for a clean document, the file as read now.
  std::string bytes;
  if (Changed()) {
    if (!Serialize(bytes) || cfxReplaceStoreFile(path_.c_str(), bytes) != 0) return E_FAIL;
  } else if (cfxReadStoreFile(path_.c_str(), bytes) != 0) {
    return E_FAIL;
  }
  uint8_t* result = new (std::nothrow) uint8_t[zk::qal::kMd5Size];
  if (result == nullptr) return E_OUTOFMEMORY;
  // The document is read back from those bytes, and counts as clean: saving
  // it again unchanged would only move its layout away from the digest. The
  // one in memory stays when that fails, so a later save cannot write less.
  if (Parse(bytes) != 0) {
    delete[] result;
    return E_FAIL;
  }
  zk::qal::ComputeMd5(bytes.data(), bytes.size(), result);
  *digest = result;
  return S_OK;
}

void CcfIniMgr::GuidFromString(const String& text, zk::qal::Guid& guid) {
  String braced;
  bool hasBrace = false;
  for (const wchar_t c : text) hasBrace = hasBrace || c == L'{';
  if (!hasBrace) braced += L'{';
  braced += text;
  if (!hasBrace) braced += L'}';
  try {
    guid.parse(braced);
  } catch (const zk::qal::exception::BadGuidString&) {
    const uint8_t zeros[zk::qal::Guid::kSerializedSize] = {};
    const uint8_t* cursor = zeros;
    guid.deserialize(cursor, zeros + sizeof zeros);
  }
}

String CcfIniMgr::GuidToString(const zk::qal::Guid& guid) {
  String text;
  guid.toString(text);
  return text;
}
