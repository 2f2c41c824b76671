#pragma once
// One call's reading of section "STORAGE" of a settings file. Library-internal.
//
// The file is read once, without a lock (cfxValidatedIni.h), so a reader of
// any user gets its values or the defaults. It keeps the call's result: the
// open's, then the first failure of a read. A value longer than the read
// buffer is refused (the call fails), never cut.
#include <cstdint>
#include <memory>
#include <optional>

#include "support/CcfIniDocument.h"
#include "support/HResult.h"
#include "zk/qal/String.h"

namespace cfx::utils {

class ValidatedIni;

class SettingsFile {
 public:
  // `valueSize`: bytes of the read buffer, terminator included (at most 256).
  explicit SettingsFile(uint32_t valueSize);
  ~SettingsFile();
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;

  // Opens "<name>.ini" when useName is true and name is not null, else
  // "tessel.ini", in the existing data directory; without a data directory no
  // file is used. False when the values cannot be read: result() then tells why
  // (E_INVALIDARG for a name that cannot be a settings name, E_FAIL for a
  // refused data directory, or the open's failure).
  bool open(bool useName, const wchar_t* name);

  // The existing data directory; empty when there is none.
  const zk::qal::String& dataDirectory() const { return directory_; }

  // The key's value parsed as a 32-bit decimal number (saturating), or the
  // fallback when the key is missing; nothing when it is too long.
  std::optional<int32_t> signedValue(const char* key, int32_t fallback);
  std::optional<uint32_t> unsignedValue(const char* key, uint32_t fallback);
  // The key's text, or the fallback when the key is missing; nothing when it is
  // too long, or missing without a fallback (a null one).
  std::optional<zk::qal::String> textValue(const char* key, const wchar_t* fallback);

  // Records a failure; the first one stays.
  void fail(HRESULT failure);
  HRESULT result() const { return result_; }

 private:
  CcfIniLookup lookup(const char* key, zk::qal::String& value);

  uint32_t valueSize_;
  zk::qal::String directory_;
  std::unique_ptr<ValidatedIni> file_;
  HRESULT result_ = S_OK;
};

}  // namespace cfx::utils
