#pragma once
// CcfIniDocument: an ini document held in memory with bounded copies out, the
// document that CcfIniMgr and the utility library's checked files share.
//
// A document is either loaded (HasDocument) or absent; an absent one answers
// every query E_FAIL or 0 and refuses every change. Changes mark it changed
// until it is parsed anew or marked clean.
#include <cstdint>
#include <string>

#include "support/HResult.h"

struct IniDoc;

// What a bounded read of a value finds.
enum class CcfIniLookup { kFound, kMissing, kTooLong };

class CcfIniDocument {
 public:
  // GetString decodes escapes when `escapeValues`, else hands out the value
  // as stored; PutString escapes likewise.
  explicit CcfIniDocument(bool escapeValues);
  virtual ~CcfIniDocument();
  CcfIniDocument(const CcfIniDocument&) = delete;
  CcfIniDocument& operator=(const CcfIniDocument&) = delete;

  // Replaces the content with the parsed bytes (an ini text): 0, or the ini
  // library's error code with the content kept as it was.
  int32_t Parse(const std::string& bytes);
  // The text a save writes: false when it cannot be made.
  bool Serialize(std::string& bytes) const;
  // Drops the content: the document is absent.
  void Clear();
  bool HasDocument() const { return doc_ != nullptr; }
  bool Changed() const { return dirty_; }
  void MarkChanged() { dirty_ = true; }

  // Results: S_OK, E_FAIL when absent, E_POINTER for a null text.
  HRESULT ItemExists(const char* section, const char* key);
  HRESULT SectionExists(const char* section);
  uint32_t GetSectionCount();
  uint32_t GetItemCount(const char* section);  // 0 for a null or missing section

  // Copy a text with its terminator into the caller's buffer of `size` bytes:
  // S_OK; E_FAIL when absent; E_POINTER for a null text or buffer;
  // E_NOT_SUFFICIENT_BUFFER, with the buffer made empty, when it does not fit.
  // Positions count from 1.
  HRESULT GetSectionName(uint32_t n, char* buffer, uint32_t size);
  HRESULT GetItemName(const char* section, uint32_t n, char* buffer, uint32_t size);
  HRESULT GetString(const char* section, const char* key, char* buffer, uint32_t size);
  // The whole value, decoded as GetString's: S_OK, E_FAIL when absent.
  HRESULT GetValue(const char* section, const char* key, std::string& value);
  // The value, decoded as GetString's, when it fits `size` bytes with its
  // terminator (the fixed read buffers of the store's file formats): a longer
  // one is reported, never cut.
  CcfIniLookup Lookup(const char* section, const char* key, uint32_t size, std::string& value);

  // Changes mark the document dirty. PutString creates section and key as
  // needed; the low byte of `quote` is the quote flag.
  HRESULT PutString(const char* section, const char* key, const char* value, uint32_t quote);
  HRESULT RemoveItem(const char* section, const char* key);
  HRESULT RemoveSection(const char* section);

 private:
  HRESULT CopyOut(int32_t found, const char* text, char* buffer, uint32_t size) const;

  IniDoc* doc_ = nullptr;
  bool dirty_ = false;
  bool escapeValues_;
};
