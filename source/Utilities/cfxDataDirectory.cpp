#include "source/Utilities/cfxDataDirectory.h"

#include <wchar.h>

#include <cwchar>
#include <cwctype>

#include "support/CfxStoreFiles.h"
#include "zk/qal/osdep/Directories.h"
#include "zk/qal/osdep/Path.h"

using zk::qal::ANSIString;
using zk::qal::String;
namespace path = zk::qal::osdep::path;

namespace cfx::utils {

namespace {

// Whether the name survives the trip to the locale's narrow form and back.
bool SurvivesNarrowing(const wchar_t* name) {
  const String wide(name);
  return String(ANSIString(wide)).compare(wide) == 0;
}

}  // namespace

String DataDirectory() {
  String directory = zk::qal::osdep::GetPublicAppDataDirectory();
  if (directory.empty()) return directory;
  path::AddTrailingSeparator(directory);
  directory += L"cfx/Data/";
  return directory;
}

String ExistingDataDirectory() {
  String directory = DataDirectory();
  if (directory.empty() || cfxFindStoreDirectory(directory) != S_OK) return String();
  return directory;
}

HRESULT PrepareDataDirectory(String& directory) {
  directory = DataDirectory();
  if (!directory.empty() && SUCCEEDED(cfxMakeStoreDirectory(directory))) return S_OK;
  directory.clear();
  return E_FAIL;
}

bool IsUsableSettingsName(const wchar_t* name) {
  if (!IsUsableFileName(name)) return false;
  // "<name>.ini", its side file "<name>.cf5" and its lock "<name>.ini.lock"
  // must not be the files of the default settings, the jar, the registry or
  // the default storage's class-map cache.
  for (const wchar_t* own : {L"tessel", L"cfxjar", L"cfx", L"config", L"config3"}) {
    if (::wcscasecmp(name, own) == 0) return false;
  }
  return true;
}

bool IsUsableFileName(const wchar_t* name) {
  if (name == nullptr || *name == L'\0') return false;
  if (std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0) return false;
  if (std::wcschr(name, L'/') != nullptr) return false;
  return SurvivesNarrowing(name);
}

bool IsUsableIniName(const wchar_t* name) {
  if (name == nullptr || *name == L'\0' || *name == L';') return false;
  const size_t length = std::wcslen(name);
  if (std::iswspace(static_cast<wint_t>(name[0])) || std::iswspace(static_cast<wint_t>(name[length - 1])))
    return false;
  for (size_t i = 0; i < length; ++i) {
    const wchar_t c = name[i];
    if (std::iswcntrl(static_cast<wint_t>(c)) || c < 0x20 || c == 0x7F) return false;
    if (c == L'=' || c == L'[' || c == L']') return false;
  }
  return SurvivesNarrowing(name);
}

}  // namespace cfx::utils
