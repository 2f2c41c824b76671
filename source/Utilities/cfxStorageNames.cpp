// Recognising offline and default storage names.
#include <cwchar>
#include <cwctype>

#include "source/Common/cfxMemory.h"
#include "source/Utilities/cfxBoundary.h"
#include "source/Utilities/cfxSettings.h"
#include "zk/qal/String.h"

namespace {

constexpr wchar_t kOfflinePrefix[] = L"CFXOFFLINESTORAGE=";

// The loop stops at the first terminator, so the last comparison is true only when both strings
// end together: "config" does not equal "config.cfx".
bool EqualIgnoringCase(const wchar_t* a, const wchar_t* b) {
  for (; *a != L'\0' && *b != L'\0'; ++a, ++b) {
    if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b))) return false;
  }
  return *a == *b;
}

}  // namespace

extern "C" HRESULT cfxIsOfflineStorage(const wchar_t* storageName, BOOL* isOffline, wchar_t** offlineName) {
  if (isOffline == nullptr) return E_POINTER;
  *isOffline = 0;
  // The marker is found anywhere in the name, with case respected; a null name is not offline.
  const wchar_t* prefix = storageName != nullptr ? std::wcsstr(storageName, kOfflinePrefix) : nullptr;
  if (prefix == nullptr) return S_OK;
  *isOffline = 1;
  if (offlineName == nullptr) return S_OK;
  return cfx::utils::Guarded("HRESULT cfxIsOfflineStorage(const wchar_t*, BOOL*, wchar_t**)", [&] {
    // The array size counts the terminator, hence the minus one. "CFXOFFLINESTORAGE=abc:x" gives
    // "abc"; without a colon the whole rest is taken, even when empty.
    const wchar_t* start = prefix + (sizeof kOfflinePrefix / sizeof kOfflinePrefix[0] - 1);
    const wchar_t* colon = std::wcschr(start, L':');
    const zk::qal::String name(start, colon != nullptr ? static_cast<uint32_t>(colon - start)
                                                         : static_cast<uint32_t>(std::wcslen(start)));
    return cfxDuplicateString2(name.c_str(), offlineName);
  });
}

// A null name counts as default. Only the part after the last slash is compared, so
// "/data/Config.CFX" gives 1.
extern "C" BOOL cfxIsDefaultStorage(const wchar_t* storageName) {
  if (storageName == nullptr) return 1;
  const wchar_t* slash = std::wcsrchr(storageName, L'/');
  const wchar_t* file = slash != nullptr ? slash + 1 : storageName;
  return EqualIgnoringCase(file, L"config.cfx") || EqualIgnoringCase(file, L"config3.cfx") ? 1 : 0;
}
