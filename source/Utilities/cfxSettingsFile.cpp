#include "source/Utilities/cfxSettingsFile.h"

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxNumberText.h"
#include "source/Utilities/cfxDataDirectory.h"
#include "source/Utilities/cfxValidatedIni.h"
#include "support/CcfIniMgr.h"

using zk::qal::String;

namespace cfx::utils {

namespace {

constexpr char kSection[] = "STORAGE";
constexpr uint32_t kLargestValue = 256;

}  // namespace

SettingsFile::SettingsFile(uint32_t valueSize) : valueSize_(valueSize < kLargestValue ? valueSize : kLargestValue) {}

SettingsFile::~SettingsFile() = default;

bool SettingsFile::open(bool useName, const wchar_t* name) {
  const bool named = useName && name != nullptr;
  if (named && !IsUsableFileName(name)) {
    fail(E_INVALIDARG);
    return false;
  }
  directory_ = ExistingDataDirectory();
  if (directory_.empty()) return true;
  String path = directory_;
  if (named) {
    path += name;
    path += L".ini";
  } else {
    path += L"tessel.ini";
  }
  CcfIniMgr* manager = nullptr;
  fail(CfxjarOpenIniWithValidation(path.c_str(), &manager));
  manager_.reset(manager);
  return manager_ != nullptr;
}

SettingsFile::Lookup SettingsFile::lookup(const char* key, String& value) {
  if (manager_ == nullptr) return Lookup::kMissing;
  char buffer[kLargestValue];
  const HRESULT found = manager_->GetString(kSection, key, buffer, valueSize_);
  if (found == E_NOT_SUFFICIENT_BUFFER) return Lookup::kTooLong;
  if (found != S_OK) return Lookup::kMissing;
  value = buffer;
  return Lookup::kFound;
}

std::optional<int32_t> SettingsFile::signedValue(const char* key, int32_t fallback) {
  String text;
  switch (lookup(key, text)) {
    case Lookup::kFound: return cfxI32FromString(text.c_str());
    case Lookup::kMissing: return fallback;
    case Lookup::kTooLong: break;
  }
  fail(E_FAIL);
  return std::nullopt;
}

std::optional<uint32_t> SettingsFile::unsignedValue(const char* key, uint32_t fallback) {
  String text;
  switch (lookup(key, text)) {
    case Lookup::kFound: return cfxU32FromString(text.c_str());
    case Lookup::kMissing: return fallback;
    case Lookup::kTooLong: break;
  }
  fail(E_FAIL);
  return std::nullopt;
}

std::optional<String> SettingsFile::textValue(const char* key, const wchar_t* fallback) {
  String text;
  switch (lookup(key, text)) {
    case Lookup::kFound: return text;
    case Lookup::kMissing:
      if (fallback != nullptr) return String(fallback);
      break;
    case Lookup::kTooLong: break;
  }
  fail(E_FAIL);
  return std::nullopt;
}

void SettingsFile::fail(HRESULT failure) {
  if (SUCCEEDED(result_) && FAILED(failure)) result_ = failure;
}

}  // namespace cfx::utils
