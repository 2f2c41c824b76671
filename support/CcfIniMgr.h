#pragma once
// CcfIniMgr: exclusive use of one ini file by one holder at a time, across
// processes and threads, with the file checked against a 16-byte MD5 digest
// that its owner keeps in a side file.
//
// The named mutex of the path is held from construction to destruction. A
// manager that is not read-only has a loaded document for its whole life; a
// read-only one only holds the lock and must not be asked for its document.
// A file this manager creates gets mode 0644 (its directory 0755); an existing
// file keeps its mode and owner, also across saves, which replace the file
// atomically.
#include <cstdint>
#include <memory>

#include "support/HResult.h"
#include "zk/qal/Guid.h"
#include "zk/qal/String.h"

struct IniDoc;
namespace zk::qal::osdep {
class Mutex;
}

class CcfIniMgr {
 public:
  // Locks the path's named mutex and, unless read-only, creates a missing file
  // (marking the document dirty), checks an existing file against
  // `expectedDigest` (16 bytes; null checks nothing) and loads it.
  // Throws the int32_t 1 when the file is rejected, with the lock released:
  //  - digest mismatch, or the file could not be read or created: the file
  //    and its side file are left as they are;
  //  - the content cannot be parsed: the file is renamed to its quarantine
  //    name and its side file removed.
  // Base-library exceptions of the named mutex pass through.
  CcfIniMgr(const zk::qal::ANSIString& path, bool readOnly, const uint8_t* expectedDigest,
            bool autoSave, bool escapeValues);
  // Unless read-only, saves when auto-save is set (errors ignored); unlocks.
  virtual ~CcfIniMgr();
  CcfIniMgr(const CcfIniMgr&) = delete;
  CcfIniMgr& operator=(const CcfIniMgr&) = delete;

  // Results: S_OK, E_FAIL when absent, E_POINTER for a null text.
  HRESULT ItemExists(const char* section, const char* key);
  HRESULT SectionExists(const char* section);
  uint32_t GetSectionCount();
  uint32_t GetItemCount(const char* section);  // 0 for a null or missing section

  // Copy a text with its terminator into the caller's buffer of `size` bytes:
  // S_OK; E_FAIL when absent; E_POINTER for a null text or buffer;
  // E_NOT_SUFFICIENT_BUFFER, with the buffer made empty, when it does not fit.
  // Positions count from 1. GetString decodes escapes when the manager was
  // made with escapeValues, else hands out the value as stored.
  HRESULT GetSectionName(uint32_t n, char* buffer, uint32_t size);
  HRESULT GetItemName(const char* section, uint32_t n, char* buffer, uint32_t size);
  HRESULT GetString(const char* section, const char* key, char* buffer, uint32_t size);

  // Changes mark the document dirty. PutString creates section and key as
  // needed; the low byte of `quote` is the quote flag.
  HRESULT PutString(const char* section, const char* key, const char* value, uint32_t quote);
  HRESULT RemoveItem(const char* section, const char* key);
  HRESULT RemoveSection(const char* section);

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
  // The lock name of `path`: no '\', '/', ':' or '.', upper case.
  static zk::qal::String MutexName(const zk::qal::ANSIString& path);

 private:
  void Open(const uint8_t* expectedDigest);
  bool CreateMissingFile();
  int32_t Load(IniDoc*& doc) const;
  [[noreturn]] void Fail(bool quarantine);
  void Quarantine() const;
  HRESULT CopyOut(int32_t found, const char* text, char* buffer, uint32_t size) const;

  IniDoc* doc_ = nullptr;
  zk::qal::ANSIString path_;
  bool readOnly_;
  bool dirty_ = false;
  bool autoSave_;
  bool escapeValues_;
  std::unique_ptr<zk::qal::osdep::Mutex> mutex_;
};
