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

  // As COrbString::CompareStrings, over 32-bit characters compared as unsigned.
  static int CompareStrings(const wchar_t* a, int32_t lengthA, const wchar_t* b, int32_t lengthB) {
    if (lengthA <= 0) return lengthB <= 0 ? 0 : -1;
    if (lengthB <= 0) return 1;
    const int32_t common = lengthA < lengthB ? lengthA : lengthB;
    for (int32_t i = 0; i < common; ++i) {
      const auto x = static_cast<uint32_t>(a[i]);
      const auto y = static_cast<uint32_t>(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
    return lengthA < lengthB ? -1 : lengthA > lengthB ? 1 : 0;
  }

 private:
  wchar_t fText[kCapacity];
};
