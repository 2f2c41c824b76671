#include "support/CcfIniMgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <new>

#include "support/CfxFileHelpers.h"
#include "support/IniDoc.h"
#include "support/Md5.h"
#include "zk/qal/Exception.h"
#include "zk/qal/osdep/DirectoryOperations.h"
#include "zk/qal/osdep/Eintr.h"
#include "zk/qal/osdep/FileOperations.h"
#include "zk/qal/osdep/Mutex.h"
#include "zk/qal/osdep/Path.h"

using zk::qal::ANSIString;
using zk::qal::String;
namespace osdep = zk::qal::osdep;
namespace path = zk::qal::osdep::path;

namespace {

constexpr int32_t kReadFlags = 0x16;
constexpr int32_t kWriteFlags = kIniWriteViaTemp | kIniWriteSpacedEquals | kIniWriteKeepTogether;
constexpr int32_t kRejected = 1;
constexpr mode_t kNewFileMode = 0644;
constexpr uint32_t kNewDirectoryMode = 0755;

// The MD5 of everything readable from the descriptor; false on a read error.
bool DigestOf(int fd, uint8_t digest[zk::qal::kMd5Size]) {
  zk::qal::Md5 md5;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = osdep::detail::RetryOnEintr([&] { return ::read(fd, chunk, sizeof chunk); });
    if (n < 0) return false;
    if (n == 0) break;
    md5.update(chunk, static_cast<size_t>(n));
  }
  md5.finish(digest);
  return true;
}

bool DigestOfFile(const char* file, uint8_t digest[zk::qal::kMd5Size]) {
  const int fd = osdep::detail::RetryOnEintr([&] { return ::open(file, O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return false;
  const bool ok = DigestOf(fd, digest);
  ::close(fd);
  return ok;
}

// Results of a read that say nothing about the file's content: the file is
// then left where it is instead of being quarantined.
bool IsReadFailure(int32_t result) {
  return result == kIniSeekFailed || result == kIniOutOfMemory || result == kIniInvalid ||
         result == kIniOpenForReadFailed || result == kIniReadError;
}

}  // namespace

CcfIniMgr::CcfIniMgr(const ANSIString& path, bool readOnly, const uint8_t* expectedDigest,
                     bool autoSave, bool escapeValues)
    : path_(path), readOnly_(readOnly), autoSave_(autoSave), escapeValues_(escapeValues) {
  Open(expectedDigest);
}

CcfIniMgr::~CcfIniMgr() {
  if (!readOnly_ && doc_ != nullptr) {
    if (autoSave_) Save();
    IniDoc_Destroy(doc_);
  }
  mutex_->unlock();
}

String CcfIniMgr::MutexName(const ANSIString& path) {
  const String wide(path);
  String name;
  for (const wchar_t c : wide) {
    if (c == L'\\' || c == L'/' || c == L':' || c == L'.') continue;
    name += static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  }
  return name;
}

String CcfIniMgr::DigestFilePath(const String& path) {
  String result;
  const wchar_t* dot = nullptr;
  for (const wchar_t& c : path) {
    if (c == L'.') dot = &c;
  }
  result.assign(path.begin(), dot != nullptr ? static_cast<uint32_t>(dot - path.begin()) : path.size());
  result += L".cf5";
  return result;
}

void CcfIniMgr::Open(const uint8_t* expectedDigest) {
  mutex_ = std::make_unique<osdep::Mutex>(MutexName(path_));
  mutex_->lock();
  if (readOnly_) return;

  const int fd = osdep::detail::RetryOnEintr([&] { return ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    // Only a missing file is made anew; any other failure must not replace it.
    if (errno != ENOENT || !CreateMissingFile()) Fail(false);
  } else {
    bool accepted = true;
    if (expectedDigest != nullptr) {
      uint8_t digest[zk::qal::kMd5Size];
      accepted = DigestOf(fd, digest) && std::memcmp(digest, expectedDigest, sizeof digest) == 0;
    }
    ::close(fd);
    if (!accepted) Fail(false);
  }

  const int32_t result = Load(doc_);
  if (result != 0) Fail(!IsReadFailure(result));
}

bool CcfIniMgr::CreateMissingFile() {
  try {
    String directory = path::GetDirectory(String(path_));
    path::AddTrailingSeparator(directory);
    if (!path::IsDirectory(directory)) path::CreateDirectory(directory, kNewDirectoryMode);
  } catch (const zk::qal::exception::Exception&) {
    // The creation of the file below reports what matters.
  }
  dirty_ = true;
  const int fd = osdep::detail::RetryOnEintr(
      [&] { return ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode); });
  if (fd < 0) return errno == EEXIST;
  ::fchmod(fd, kNewFileMode);  // exactly 0644, whatever the umask
  ::close(fd);
  return true;
}

int32_t CcfIniMgr::Load(IniDoc*& doc) const {
  doc = IniDoc_Create(0);
  if (doc == nullptr) return kIniOutOfMemory;
  IniDoc_SetReadFlags(doc, kReadFlags);
  IniDoc_SetWriteLayout(doc, -1, ' ', kWriteFlags);
  return IniDoc_ReadFromFile(doc, path_.c_str());
}

void CcfIniMgr::Fail(bool quarantine) {
  IniDoc_Destroy(doc_);
  doc_ = nullptr;
  if (quarantine) Quarantine();
  mutex_->unlock();
  mutex_.reset();
  throw int32_t{kRejected};
}

void CcfIniMgr::Quarantine() const {
  try {
    const String file(path_);
    if (!path::IsAbsolute(file)) return;
    if (path::IsFile(file)) {
      String bad = file;
      bad += cfxFormatDateSuffix();
      bad += L".bad";
      path::Rename(file, bad);
    }
    const String side = DigestFilePath(file);
    if (path::IsFile(side)) path::RemoveFile(side, path::kRemoveStrict);
  } catch (const zk::qal::exception::Exception&) {
    // A file that cannot be moved aside stays; the caller is told by the rejection.
  }
}

HRESULT CcfIniMgr::ItemExists(const char* section, const char* key) {
  if (section == nullptr || key == nullptr) return E_POINTER;
  if (doc_ == nullptr) return E_FAIL;
  return IniDoc_ItemExists(doc_, section, key) == 1 ? S_OK : E_FAIL;
}

HRESULT CcfIniMgr::SectionExists(const char* section) {
  if (section == nullptr) return E_POINTER;
  if (doc_ == nullptr) return E_FAIL;
  return IniDoc_SectionExists(doc_, section) == 1 ? S_OK : E_FAIL;
}

uint32_t CcfIniMgr::GetSectionCount() {
  return doc_ != nullptr ? static_cast<uint32_t>(IniDoc_GetNumberOfSections(doc_)) : 0;
}

uint32_t CcfIniMgr::GetItemCount(const char* section) {
  if (section == nullptr || doc_ == nullptr) return 0;
  return static_cast<uint32_t>(IniDoc_GetNumberOfItems(doc_, section));
}

HRESULT CcfIniMgr::CopyOut(int32_t found, const char* text, char* buffer, uint32_t size) const {
  if (found != 1) return E_FAIL;
  const size_t length = std::strlen(text);
  if (length >= size) {
    if (size != 0) buffer[0] = '\0';
    return E_NOT_SUFFICIENT_BUFFER;
  }
  std::memcpy(buffer, text, length + 1);
  return S_OK;
}

HRESULT CcfIniMgr::GetSectionName(uint32_t n, char* buffer, uint32_t size) {
  if (buffer == nullptr) return E_POINTER;
  if (doc_ == nullptr || n > INT32_MAX) return E_FAIL;
  const char* name = nullptr;
  const int32_t found = IniDoc_GetNthSectionName(doc_, static_cast<int32_t>(n), &name);
  return CopyOut(found, name, buffer, size);
}

HRESULT CcfIniMgr::GetItemName(const char* section, uint32_t n, char* buffer, uint32_t size) {
  if (section == nullptr || buffer == nullptr) return E_POINTER;
  if (doc_ == nullptr || n > INT32_MAX) return E_FAIL;
  const char* key = nullptr;
  const int32_t found = IniDoc_GetNthItemName(doc_, section, static_cast<int32_t>(n), &key);
  return CopyOut(found, key, buffer, size);
}

HRESULT CcfIniMgr::GetString(const char* section, const char* key, char* buffer, uint32_t size) {
  if (section == nullptr || key == nullptr || buffer == nullptr) return E_POINTER;
  if (doc_ == nullptr) return E_FAIL;
  const char* value = nullptr;
  const int32_t found = escapeValues_ ? IniDoc_GetString(doc_, section, key, &value)
                                      : IniDoc_GetRawString(doc_, section, key, &value);
  return CopyOut(found, value, buffer, size);
}

HRESULT CcfIniMgr::PutString(const char* section, const char* key, const char* value, uint32_t quote) {
  if (section == nullptr || key == nullptr || value == nullptr) return E_POINTER;
  if (doc_ == nullptr) return E_FAIL;
  if (IniDoc_PutStringEx(doc_, section, key, value, static_cast<int32_t>(quote & 0xFF),
                         escapeValues_ ? 1 : 0) != 1)
    return E_FAIL;
  dirty_ = true;
  return S_OK;
}

HRESULT CcfIniMgr::RemoveItem(const char* section, const char* key) {
  if (section == nullptr || key == nullptr) return E_POINTER;
  if (doc_ == nullptr || IniDoc_RemoveItem(doc_, section, key) != 1) return E_FAIL;
  dirty_ = true;
  return S_OK;
}

HRESULT CcfIniMgr::RemoveSection(const char* section) {
  if (section == nullptr) return E_POINTER;
  if (doc_ == nullptr || IniDoc_RemoveSection(doc_, section) != 1) return E_FAIL;
  dirty_ = true;
  return S_OK;
}

HRESULT CcfIniMgr::Save() {
  if (!dirty_) return S_OK;
  if (doc_ == nullptr) return E_FAIL;
  return IniDoc_WriteToFile(doc_, path_.c_str()) == 0 ? S_OK : E_FAIL;
}

HRESULT CcfIniMgr::GetChecksum(uint8_t** digest) {
  if (digest == nullptr) return E_POINTER;
  *digest = nullptr;
  if (doc_ == nullptr) return E_FAIL;
  const HRESULT saved = Save();
  if (saved != S_OK) return saved;

  uint8_t computed[zk::qal::kMd5Size];
  if (!DigestOfFile(path_.c_str(), computed)) return E_FAIL;
  // The document is read back from the file the digest covers; the one in
  // memory stays when that read fails, so a later save cannot write less.
  IniDoc* reloaded = nullptr;
  if (Load(reloaded) != 0) {
    IniDoc_Destroy(reloaded);
    return E_FAIL;
  }
  uint8_t* result = new (std::nothrow) uint8_t[zk::qal::kMd5Size];
  if (result == nullptr) {
    IniDoc_Destroy(reloaded);
    return E_OUTOFMEMORY;
  }
  IniDoc_Destroy(doc_);
  doc_ = reloaded;
  // The file now is the document: saving it again unchanged would only move
  // its layout away from the digest handed out.
  dirty_ = false;
  std::memcpy(result, computed, sizeof computed);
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
