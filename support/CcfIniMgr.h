#pragma once
// CcfIniMgr: exclusive use of one ini file by one holder at a time, across
// processes and threads, with the file checked against a 16-byte MD5 digest
// that its owner keeps in a side file.
//
// The lock is the private lock file "<path>.lock" beside the file (see
// zk::qal::osdep::Mutex): only those who may write the file's folder can
// make it, and nobody but its owner can open it, so no other user can hold
// the file's writers up. It is held from construction to destruction; the
// wait for it is bounded (kLockWaitMs). A manager that is not read-only has a
// loaded document for its whole life; a read-only one only holds the lock and
// must not be asked for its document. The file is read once, through a
// descriptor that refused links and anything but a regular file, and its
// digest and content come from that one read. A file this manager creates
// gets mode 0644 (its folder 0755); an existing file keeps its mode and
// owner, also across saves, which replace the file atomically.
#include <cstdint>
#include <memory>
#include <string>

#include "support/CcfIniDocument.h"
#include "support/HResult.h"
#include "zk/qal/Guid.h"
#include "zk/qal/String.h"

namespace zk::qal::osdep {
class Mutex;
}

class CcfIniMgr : public CcfIniDocument {
 public:
  // Makes a missing folder (unless read-only), takes the lock file beside the
  // path and, unless read-only, creates a missing file
  // (marking the document dirty), checks an existing file against
  // `expectedDigest` (16 bytes; null checks nothing) and loads it.
  // Throws the int32_t 1 when the file is rejected, with the lock released:
  //  - digest mismatch, or the file could not be read or created (a link, not
  //    a regular file): the file and its side file are left as they are;
  //  - the content cannot be parsed: the file is quarantined
  //    (cfxQuarantineFile) and its side file removed.
  // The lock's failures throw PosixError: EWOULDBLOCK when another holder
  // kept it beyond kLockWaitMs, EACCES when this user may not open the lock
  // file, others as the lock file's open gives them.
  CcfIniMgr(const zk::qal::ANSIString& path, bool readOnly, const uint8_t* expectedDigest,
            bool autoSave, bool escapeValues);
  // Unless read-only, saves when auto-save is set (errors ignored); unlocks.
  virtual ~CcfIniMgr();
  CcfIniMgr(const CcfIniMgr&) = delete;
  CcfIniMgr& operator=(const CcfIniMgr&) = delete;

  // Writes the document when dirty (the flag stays set): S_OK or E_FAIL.
  HRESULT Save();
  // Saves, then the MD5 digest of the whole file on disk as a new 16-byte
  // array freed with delete[]. *digest is null on failure: E_POINTER, E_FAIL,
  // E_OUTOFMEMORY. The document is read back from the saved file and counts
  // as clean until the next change, so the digest stays true for the file;
  // when that read fails the document in memory is kept and E_FAIL returned.
  HRESULT GetChecksum(uint8_t** digest);

  // A GUID from its text with or without braces; all zero bytes when malformed.
  static void GuidFromString(const zk::qal::String& text, zk::qal::Guid& guid);
  static zk::qal::String GuidToString(const zk::qal::Guid& guid);

  // The side file of `path`: everything from the last '.' replaced by ".cf5".
  static zk::qal::String DigestFilePath(const zk::qal::String& path);
  // The lock file of `path`: "<path>.lock".
  static zk::qal::ANSIString LockFilePath(const zk::qal::ANSIString& path);

  // How long a holder waits for the lock before the constructor gives up.
  static constexpr uint32_t kLockWaitMs = 10000;

 private:
  void Open(const uint8_t* expectedDigest);
  bool CreateMissingFile();
  [[noreturn]] void Fail(bool quarantine);

  zk::qal::ANSIString path_;
  bool readOnly_;
  bool autoSave_;
  std::unique_ptr<zk::qal::osdep::Mutex> mutex_;
};
