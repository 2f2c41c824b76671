/*
 * Keeps one parsed ini text behind a single owned IniDoc pointer and turns that library's result
 * codes into HRESULTs. Parse fills the pointer and Clear empties it; while it is null, queries and
 * edits fail or count 0 without asking the library. Reads copy into the caller's buffer through
 * CopyOut or into a std::string, and each successful edit sets the flag that a saving owner reads
 * through Changed.
 */
#include "support/CcfIniDocument.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "support/IniDoc.h"

namespace {

constexpr int32_t kReadFlags = 0x16;
constexpr int32_t kWriteFlags = kIniWriteViaTemp | kIniWriteSpacedEquals | kIniWriteKeepTogether;

}  // namespace

CcfIniDocument::CcfIniDocument(bool escapeValues) : escapeValues_(escapeValues) {}

CcfIniDocument::~CcfIniDocument() { IniDoc_Destroy(doc_); }

int32_t CcfIniDocument::Parse(const std::string& bytes) {
  // The text is read into a second document, so a failed read destroys only that one and leaves
  // doc_ and dirty_ untouched.
  IniDoc* parsed = IniDoc_Create(0);
  if (parsed == nullptr) return kIniOutOfMemory;
  IniDoc_SetReadFlags(parsed, kReadFlags);
  // The layout stays with the document, which is why Serialize sets none before it writes.
  IniDoc_SetWriteLayout(parsed, -1, ' ', kWriteFlags);
  const int32_t result = IniDoc_ReadFromBuffer(parsed, bytes.data(), bytes.size());
  if (result != 0) {
    IniDoc_Destroy(parsed);
    return result;
  }
  IniDoc_Destroy(doc_);
  doc_ = parsed;
  dirty_ = false;
  return 0;
}

void CcfIniDocument::Clear() {
  IniDoc_Destroy(doc_);
  doc_ = nullptr;
}

bool CcfIniDocument::Serialize(std::string& bytes) const {
  if (doc_ == nullptr) return false;
  char* written = nullptr;
  size_t size = 0;
  if (IniDoc_WriteToBuffer(doc_, &written, &size) != 0) return false;
  // Frees the library's buffer on every way out, also when assign throws.
  const std::unique_ptr<char, void (*)(void*)> owned(written, std::free);
  bytes.assign(written, size);
  return true;
}

HRESULT CcfIniDocument::ItemExists(const char* section, const char* key) {
  if (section == nullptr || key == nullptr) return E_POINTER;
  if (doc_ == nullptr) return E_FAIL;
  // Anything but 1 counts as not there, a library error included.
  return IniDoc_ItemExists(doc_, section, key) == 1 ? S_OK : E_FAIL;
}

HRESULT CcfIniDocument::SectionExists(const char* section) {
  if (section == nullptr) return E_POINTER;
  if (doc_ == nullptr) return E_FAIL;
  return IniDoc_SectionExists(doc_, section) == 1 ? S_OK : E_FAIL;
}

uint32_t CcfIniDocument::GetSectionCount() {
  return doc_ != nullptr ? static_cast<uint32_t>(IniDoc_GetNumberOfSections(doc_)) : 0;
}

uint32_t CcfIniDocument::GetItemCount(const char* section) {
  if (section == nullptr || doc_ == nullptr) return 0;
  return static_cast<uint32_t>(IniDoc_GetNumberOfItems(doc_, section));
}

HRESULT CcfIniDocument::CopyOut(int32_t found, const char* text, char* buffer, uint32_t size) const {
  // Must come before strlen: callers start with a null text, which a failed lookup may leave as it
  // is. The buffer is not touched then.
  if (found != 1) return E_FAIL;
  const size_t length = std::strlen(text);
  // The terminator needs a byte too: "abc" fits size 4, but with size 3 the test 3 >= 3 refuses
  // it. Size 0 leaves no room even for the empty text, so nothing is written.
  if (length >= size) {
    if (size != 0) buffer[0] = '\0';
    return E_NOT_SUFFICIENT_BUFFER;
  }
  std::memcpy(buffer, text, length + 1);
  return S_OK;
}

HRESULT CcfIniDocument::GetSectionName(uint32_t n, char* buffer, uint32_t size) {
  if (buffer == nullptr) return E_POINTER;
  // The library takes a signed position; a larger n would turn negative in the cast.
  if (doc_ == nullptr || n > INT32_MAX) return E_FAIL;
  const char* name = nullptr;
  const int32_t found = IniDoc_GetNthSectionName(doc_, static_cast<int32_t>(n), &name);
  return CopyOut(found, name, buffer, size);
}

HRESULT CcfIniDocument::GetItemName(const char* section, uint32_t n, char* buffer, uint32_t size) {
  if (section == nullptr || buffer == nullptr) return E_POINTER;
  if (doc_ == nullptr || n > INT32_MAX) return E_FAIL;
  const char* key = nullptr;
  const int32_t found = IniDoc_GetNthItemName(doc_, section, static_cast<int32_t>(n), &key);
  return CopyOut(found, key, buffer, size);
}

HRESULT CcfIniDocument::GetString(const char* section, const char* key, char* buffer, uint32_t size) {
  if (section == nullptr || key == nullptr || buffer == nullptr) return E_POINTER;
  if (doc_ == nullptr) return E_FAIL;
  const char* value = nullptr;
  const int32_t found = escapeValues_ ? IniDoc_GetString(doc_, section, key, &value)
                                      : IniDoc_GetRawString(doc_, section, key, &value);
  return CopyOut(found, value, buffer, size);
}

HRESULT CcfIniDocument::GetValue(const char* section, const char* key, std::string& value) {
  if (section == nullptr || key == nullptr) return E_POINTER;
  if (doc_ == nullptr) return E_FAIL;
  const char* found = nullptr;
  // Makes the same choice as GetString, so both read a value alike.
  const int32_t result = escapeValues_ ? IniDoc_GetString(doc_, section, key, &found)
                                       : IniDoc_GetRawString(doc_, section, key, &found);
  if (result != 1) return E_FAIL;
  value = found;
  return S_OK;
}

CcfIniLookup CcfIniDocument::Lookup(const char* section, const char* key, uint32_t size, std::string& value) {
  std::string found;
  // A null argument or an absent document also ends as kMissing.
  if (GetValue(section, key, found) != S_OK) return CcfIniLookup::kMissing;
  // A value of 4 characters needs size 5. The caller's string is assigned only after this test, so
  // it keeps its text unless kFound is returned.
  if (found.size() >= size) return CcfIniLookup::kTooLong;
  value = std::move(found);
  return CcfIniLookup::kFound;
}

HRESULT CcfIniDocument::PutString(const char* section, const char* key, const char* value, uint32_t quote) {
  if (section == nullptr || key == nullptr || value == nullptr) return E_POINTER;
  if (doc_ == nullptr) return E_FAIL;
  // Bits above the low byte are dropped: 0x101 is passed on as 1.
  if (IniDoc_PutStringEx(doc_, section, key, value, static_cast<int32_t>(quote & 0xFF),
                         escapeValues_ ? 1 : 0) != 1)
    return E_FAIL;
  dirty_ = true;
  return S_OK;
}

HRESULT CcfIniDocument::RemoveItem(const char* section, const char* key) {
  if (section == nullptr || key == nullptr) return E_POINTER;
  // A refused removal returns before dirty_ is set, so it causes no save.
  if (doc_ == nullptr || IniDoc_RemoveItem(doc_, section, key) != 1) return E_FAIL;
  dirty_ = true;
  return S_OK;
}

HRESULT CcfIniDocument::RemoveSection(const char* section) {
  if (section == nullptr) return E_POINTER;
  if (doc_ == nullptr || IniDoc_RemoveSection(doc_, section) != 1) return E_FAIL;
  dirty_ = true;
  return S_OK;
}

