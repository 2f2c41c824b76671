/*
 * Converts in two steps, measuring or bounding the result first and reporting failure as empty
 * text.
 */
#include "objectdb/file/OrbNativeText.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "objectdb/OrbUnicode.h"

std::unique_ptr<std::string> OrbWideToNative(const wchar_t* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::wcstombs(nullptr, text, 0);
  // Text the locale cannot express gives an empty string, while null input gives null.
  if (n == static_cast<size_t>(-1)) return std::make_unique<std::string>();
  std::string out(n, '\0');
  std::wcstombs(out.data(), text, n + 1);
  return std::make_unique<std::string>(std::move(out));
}

void OrbNativeToUnicode(const char* text, COrbUnicode& out) {
  // Cleared first, so each early return leaves an empty result.
  out.data()[0] = L'\0';
  if (text == nullptr) return;
  size_t bytes = std::strlen(text);
  std::vector<wchar_t> wide(bytes + 1);
  size_t n = std::mbstowcs(wide.data(), text, bytes + 1);
  // A two-byte character yields one wide one, so such text is rejected.
  if (n == static_cast<size_t>(-1) || n < bytes) return;
  wide[n] = L'\0';
  out.assign(wide.data());
}
