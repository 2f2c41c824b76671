#pragma once
// The encodings of the string template's instances and the conversions the
// template runs through: the locale's multibyte encoding and US-ASCII through
// iconv, UTF-8 through the base library's own codec.
#include <cstdint>

namespace zk::qal {

struct LocaleEncoding {};  // the current character-type locale's (iconv name "")
struct AsciiEncoding {};   // US-ASCII
struct Utf8Encoding {};    // UTF-8

namespace detail {

// Locale and ASCII text go through iconv and differ only in the encoding name.
constexpr const char* IConvName(LocaleEncoding) { return ""; }
constexpr const char* IConvName(AsciiEncoding) { return "US-ASCII"; }

uint32_t IConvNarrowRoom(const char* encoding, const wchar_t* first, const wchar_t* last);
uint32_t IConvToNarrow(const char* encoding, const wchar_t* first, const wchar_t* last, char* out,
                       char* outEnd);
uint32_t IConvWideRoom(const char* encoding, const char* first, const char* last);
uint32_t IConvToWide(const char* encoding, const char* first, const char* last, wchar_t* out,
                     wchar_t* outEnd);

// Output room for converting the wide range to narrow text: an estimate of 4
// bytes per character for iconv encodings, the exact size for UTF-8.
template <typename E>
uint32_t NarrowRoom(E encoding, const wchar_t* first, const wchar_t* last) {
  return IConvNarrowRoom(IConvName(encoding), first, last);
}
uint32_t NarrowRoom(Utf8Encoding, const wchar_t* first, const wchar_t* last);
// Converts into [out, outEnd) and returns the bytes written.
template <typename E>
uint32_t ToNarrow(E encoding, const wchar_t* first, const wchar_t* last, char* out, char* outEnd) {
  return IConvToNarrow(IConvName(encoding), first, last, out, outEnd);
}
uint32_t ToNarrow(Utf8Encoding, const wchar_t* first, const wchar_t* last, char* out, char* outEnd);

// Output room for converting narrow text to wide: one unit per byte for iconv
// encodings, the exact count of code points for UTF-8.
template <typename E>
uint32_t WideRoom(E encoding, const char* first, const char* last) {
  return IConvWideRoom(IConvName(encoding), first, last);
}
uint32_t WideRoom(Utf8Encoding, const char* first, const char* last);
// Converts into [out, outEnd) and returns the units written.
template <typename E>
uint32_t ToWide(E encoding, const char* first, const char* last, wchar_t* out, wchar_t* outEnd) {
  return IConvToWide(IConvName(encoding), first, last, out, outEnd);
}
uint32_t ToWide(Utf8Encoding, const char* first, const char* last, wchar_t* out, wchar_t* outEnd);

// Code-point comparison of two UTF-8 ranges, optionally through the classic
// locale's upper-case mapping; when one side runs out, the bytes left decide.
int32_t CompareUtf8(const char* a, const char* aEnd, const char* b, const char* bEnd,
                    bool ignoreCase);

}  // namespace detail
}  // namespace zk::qal
