#include "source/Utilities/cfxDataDirectory.h"

#include <cwchar>
#include <cwctype>

#include "zk/qal/Exception.h"
#include "zk/qal/osdep/Directories.h"
#include "zk/qal/osdep/DirectoryOperations.h"
#include "zk/qal/osdep/Path.h"

using zk::qal::ANSIString;
using zk::qal::String;
namespace path = zk::qal::osdep::path;

namespace cfx::utils {

namespace {

constexpr uint32_t kDirectoryMode = 0755;

String DataDirectoryPath() {
  String directory = zk::qal::osdep::GetPublicAppDataDirectory();
  if (directory.empty()) return directory;
  path::AddTrailingSeparator(directory);
  directory += L"cfx/Data/";
  return directory;
}

// Whether the name survives the trip to the locale's narrow form and back.
bool SurvivesNarrowing(const wchar_t* name) {
  const String wide(name);
  return String(ANSIString(wide)).compare(wide) == 0;
}

}  // namespace

String ExistingDataDirectory() {
  String directory = DataDirectoryPath();
  if (directory.empty() || !path::IsDirectory(directory)) return String();
  return directory;
}

HRESULT PrepareDataDirectory(String& directory) {
  try {
    directory = DataDirectoryPath();
    if (directory.empty()) return E_FAIL;
    if (!path::IsDirectory(directory)) path::CreateDirectory(directory, kDirectoryMode);
    return S_OK;
  } catch (const zk::qal::exception::Exception&) {
    directory.clear();
    return E_FAIL;
  }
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
