#pragma once
// Ini files of the data directory checked against an MD5 digest: the settings
// files, the jar file and the component registry. Library-internal.
//
//   <dir>/<base>.<ext>        the ini file, only ever replaced by rename
//   <dir>/<base>.cf5          16 bytes: its digest as last saved
//   <dir>/<base>.cf5.new      16 bytes: the digest of the file a save is
//                             putting in place (pending)
//   <dir>/<base>.<ext>.lock   the writers' lock, private to its owner
//
// A save takes these steps, each durable before the next: a file without a
// side file gets its own digest there; the pending digest is written; the
// file is replaced; the side file gets the new digest; the pending digest is
// removed. A file that matches its side file or its pending digest is whole,
// so a stop at any step leaves the old file or the new one, accepted. A file that matches neither,
// whose side file is not 16 bytes long, or whose content cannot be parsed is
// damaged: it is quarantined (cfxQuarantineFile) and an empty document takes
// its place. A file without a side file is taken unchecked.
//
// Readers take no lock: the file is read first, then the pending digest, then
// the side file, which sees a whole file with one of its digests unless the
// file was replaced meanwhile, and then it is read again. Only a holder of
// the lock changes files. A reader that finds damage takes the lock to
// quarantine it; one that may not (another user, whom the lock file keeps
// out) answers from an empty document and changes nothing.
#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "support/CcfIniDocument.h"
#include "support/HResult.h"
#include "zk/qal/String.h"

namespace zk::qal::osdep {
class Mutex;
}

namespace cfx::utils {

// What tells one version of a file from another: equal stamps, an unchanged
// file (every save replaces the file, and an edit in place moves its times).
struct FileStamp {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = 0;
  int64_t modified = 0;  // nanoseconds
  int64_t changed = 0;   // nanoseconds
  bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const zk::qal::String& path);

// The test points a save passes: after the pending digest, after the file,
// after the side file (null: none).
struct SavePoints {
  const char* pending = nullptr;
  const char* replaced = nullptr;
  const char* digested = nullptr;
};

class ValidatedIni {
 public:
  // `path` absolute; `escapeValues` as CcfIniDocument's.
  ValidatedIni(const zk::qal::String& path, bool escapeValues);
  ~ValidatedIni();
  ValidatedIni(const ValidatedIni&) = delete;
  ValidatedIni& operator=(const ValidatedIni&) = delete;

  // Reads the file without its lock; with `createMissing` a missing file is
  // made empty when this user may. Results:
  // - S_OK: the document holds the file, or is empty for a missing or damaged
  //   file;
  // - E_FAIL with a document (empty): the side file was not 16 bytes long;
  // - E_FAIL without: the file cannot be read (a link, not a regular file, no
  //   right to read it), or damage was found while another holder kept the
  //   lock beyond CcfIniMgr::kLockWaitMs;
  // - E_OUTOFMEMORY without, the lockdown event set, when a test point says so.
  HRESULT read(bool createMissing);
  // Takes the lock, held until unlock() or destruction, then reads as above.
  // Also E_ACCESSDENIED when this user may not write the file (the lock file
  // cannot be opened or made), E_FAIL when the lock stayed held; the document
  // is then absent.
  HRESULT lockAndRead();
  // As read() and lockAndRead(), but the file is read again only when it is
  // not the one last read whole (its stamp moved) or the document was changed
  // without being saved: a writer that took the lock keeps what it read
  // before when nobody replaced the file meanwhile, as only lock holders do.
  HRESULT refresh();
  HRESULT lockAndRefresh();
  void unlock();

  bool hasDocument() const { return doc_.HasDocument(); }
  CcfIniDocument& doc() { return doc_; }
  // The file as read (not present when it was missing).
  const FileStamp& stamp() const { return stamp_; }
  const zk::qal::String& path() const { return path_; }

  // With the lock held: saves a changed document with its digests. S_OK (also
  // when unchanged); E_FAIL when a step fails (the file then is the old one or
  // the new one, each accepted); E_UNEXPECTED when an exception interrupts it.
  HRESULT save(const SavePoints& points);

 private:
  enum class Verdict;
  struct Snapshot;
  HRESULT open(bool createMissing, bool locked);
  HRESULT repair(Verdict verdict, bool createMissing);
  HRESULT takeLock();
  HRESULT lockThenRead(bool onlyWhenChanged);
  void createEmpty();

  bool fresh() const;

  zk::qal::String path_;
  CcfIniDocument doc_;
  FileStamp stamp_;
  HRESULT lastRead_ = E_FAIL;
  std::unique_ptr<zk::qal::osdep::Mutex> lock_;
};

}  // namespace cfx::utils
