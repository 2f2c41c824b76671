/*
 * Cuts the host and the port text out of a storage name and turns port text into a number:
 * "srv:ep,57616,x" gives "srv" and "57616".
 */
#include "source/Servers/Out/Client/proxy/cfxRemoteEventAddress.h"

#include "source/Common/cfxMemory.h"
#include "source/Utilities/cfxSettings.h"

namespace {

constexpr uint32_t kServerIndex = 3;

std::wstring SettingPort() {
  wchar_t* port = nullptr;
  const HRESULT result =
      cfxGetClientSettings(kServerIndex, 1, 0, nullptr, nullptr, nullptr, nullptr, &port, nullptr);
  // Copied before cfxFree releases the buffer; a failed or null answer becomes empty text, which
  // cfxParseEventPort refuses.
  std::wstring text = SUCCEEDED(result) && port != nullptr ? port : L"";
  cfxFree(port);
  return text;
}

}  // namespace

std::wstring cfxEventHost(const std::wstring& url) { return url.substr(0, url.rfind(L':')); }

std::wstring cfxEventPortText(const std::wstring& url) {
  const size_t colon = url.find(L':');
  if (colon == std::wstring::npos) return L"";
  const std::wstring rest = url.substr(colon + 1);
  const size_t first = rest.find(L',');
  if (first == std::wstring::npos) return SettingPort();
  const size_t last = rest.rfind(L',');
  if (last == first) return rest.substr(first + 1);
  return rest.substr(first + 1, last - first - 1);
}

bool cfxParseEventPort(const std::wstring& text, uint16_t& port) {
  // Five characters at most keep the value at 99999 or less, so the 32-bit sum cannot wrap before
  // the range check. "00080" passes as 80; on refusal port stays untouched.
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<uint32_t>(c - L'0');
  }
  if (value < 1 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}
