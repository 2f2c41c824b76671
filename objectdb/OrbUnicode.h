#pragma once
// COrbUnicode: a fixed buffer of 256 wide characters holding a NUL-terminated wide
// string of at most 255 characters. Invariant: a NUL lies at or before index 255.
#include <cstdint>
#include <cwchar>

class COrbUnicode {
 public:
  static constexpr int32_t kCapacity = 256;
  static constexpr int32_t kMaxLength = kCapacity - 1;

  COrbUnicode() { fText[0] = L'\0'; }
  // The text cut at kMaxLength characters; null is the empty text.
  explicit COrbUnicode(const wchar_t* text) { assign(text); }

  void assign(const wchar_t* text) {
    int32_t n = 0;
    if (text != nullptr)
      while (n < kMaxLength && text[n] != L'\0') { fText[n] = text[n]; ++n; }
    fText[n] = L'\0';
  }
  const wchar_t* c_str() const { return fText; }
  wchar_t* data() { return fText; }  // kCapacity characters; keep the invariant
  int32_t length() const { return static_cast<int32_t>(std::wcslen(fText)); }

 private:
  wchar_t fText[kCapacity];
};
