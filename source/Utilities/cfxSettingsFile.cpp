/*
 * Finds and reads one settings file, then answers single keys of its section as numbers or text.
 * open comes first and settles the path and the document; the three value readers share lookup,
 * which reports a key as missing while there is no document, so their fallbacks apply. The first
 * failure stays in result_, and a reader that fails returns no value, which lets callers read on
 * and ask for the result at the end.
 */
#include "source/Utilities/cfxSettingsFile.h"

#include <string>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxNumberText.h"
#include "source/Utilities/cfxDataDirectory.h"
#include "source/Utilities/cfxValidatedIni.h"
#include "support/CfxStoreFiles.h"

using zk::qal::String;

namespace cfx::utils {

namespace {

constexpr char kSection[] = "STORAGE";
constexpr uint32_t kLargestValue = 256;

}  // namespace

// Caps the buffer at 256 bytes: 64 stays 64, 1000 would become 256.
SettingsFile::SettingsFile(uint32_t valueSize) : valueSize_(valueSize < kLargestValue ? valueSize : kLargestValue) {}

SettingsFile::~SettingsFile() = default;

bool SettingsFile::open(bool useName, const wchar_t* name) {
  // A null name selects "tessel.ini" even when useName is set.
  const bool named = useName && name != nullptr;
  if (named && !IsUsableSettingsName(name)) {
    fail(E_INVALIDARG);
    return false;
  }
  String directory = DataDirectory();
  if (directory.empty()) return true;
  const HRESULT found = cfxFindStoreDirectory(directory);
  // S_FALSE is a success code, so FAILED would let it through; directory_ must stay empty here.
  if (found == S_FALSE) return true;
  if (FAILED(found)) {
    fail(found);
    return false;
  }
  directory_ = directory;
  String path = directory_;
  if (named) {
    path += name;
    path += L".ini";
  } else {
    path += L"tessel.ini";
  }
  // A settings file is never changed here, so no lock is taken: a missing
  // one is made empty when this user may, and one that cannot be had answers
  // the defaults.
  file_ = std::make_unique<ValidatedIni>(path, false);
  // A failed read may still leave a document; the values are then answered and the failure is
  // reported with them.
  fail(file_->read(true));
  return file_->hasDocument();
}

CcfIniLookup SettingsFile::lookup(const char* key, String& value) {
  if (file_ == nullptr || !file_->hasDocument()) return CcfIniLookup::kMissing;
  std::string text;
  const CcfIniLookup found = file_->doc().Lookup(kSection, key, valueSize_, text);
  if (found == CcfIniLookup::kFound) value = text.c_str();
  return found;
}

std::optional<int32_t> SettingsFile::signedValue(const char* key, int32_t fallback) {
  String text;
  switch (lookup(key, text)) {
    case CcfIniLookup::kFound: return cfxI32FromString(text.c_str());
    case CcfIniLookup::kMissing: return fallback;
    case CcfIniLookup::kTooLong: break;
  }
  fail(E_FAIL);
  return std::nullopt;
}

std::optional<uint32_t> SettingsFile::unsignedValue(const char* key, uint32_t fallback) {
  String text;
  switch (lookup(key, text)) {
    case CcfIniLookup::kFound: return cfxU32FromString(text.c_str());
    case CcfIniLookup::kMissing: return fallback;
    case CcfIniLookup::kTooLong: break;
  }
  fail(E_FAIL);
  return std::nullopt;
}

// A null fallback makes a missing key a failure, whereas an empty one is a valid answer.
std::optional<String> SettingsFile::textValue(const char* key, const wchar_t* fallback) {
  String text;
  switch (lookup(key, text)) {
    case CcfIniLookup::kFound: return text;
    case CcfIniLookup::kMissing:
      if (fallback != nullptr) return String(fallback);
      break;
    case CcfIniLookup::kTooLong: break;
  }
  fail(E_FAIL);
  return std::nullopt;
}

void SettingsFile::fail(HRESULT failure) {
  // After E_FAIL, a later E_OUTOFMEMORY is dropped.
  if (SUCCEEDED(result_) && FAILED(failure)) result_ = failure;
}

}  // namespace cfx::utils
