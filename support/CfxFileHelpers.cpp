/*
 * Small helpers for store code: a date suffix that quarantined files get in their names, a C-style
 * text copy, a file's time and a search by extension.
 */
#include "support/CfxFileHelpers.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cwchar>

#include "zk/qal/osdep/AbsTimeToString.h"
#include "zk/qal/osdep/Clock.h"
#include "zk/qal/osdep/FindFiles.h"

using zk::qal::ANSIString;
using zk::qal::String;

String cfxFormatDateSuffix() {
  return zk::qal::osdep::AbsTimeToString(zk::qal::osdep::CurrentAbsTime(), L"_%m%d%Y", L"", 0, 1, false,
                                         nullptr, zk::qal::osdep::kDotSeparator);
}

HRESULT cfxDuplicateWideString(const wchar_t* text, wchar_t** copy) {
  if (text == nullptr || copy == nullptr) return E_POINTER;
  const size_t length = std::wcslen(text);
  // The terminator is counted and copied too: "abc" takes 4 wide characters. The caller releases
  // the copy with free, not delete.
  auto* result = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
  if (result == nullptr) return E_OUTOFMEMORY;
  std::wmemcpy(result, text, length + 1);
  *copy = result;
  return S_OK;
}

zk::qal::AbsTime cfxGetFileModificationTime(const String& path) {
  return zk::qal::osdep::GetFileModificationTime(path);
}

HRESULT cfxListFilesByExtension(const String& directory, const String& extension,
                                zk::qal::StringVector& paths) {
  String pattern = directory;
  pattern += L"/*.";
  pattern += extension;
  // The search may throw, so its result reaches the caller's list only once complete.
  zk::qal::StringVector found = zk::qal::osdep::FindFiles(pattern);
  paths = std::move(found);
  return paths.empty() ? S_FALSE : S_OK;
}
