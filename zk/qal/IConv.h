#pragma once
// Conversion between wide text (32-bit units) and 8-bit or UTF-16LE encodings
// through the platform's iconv. Encodings are iconv names: "" (the current
// character-type locale's), "US-ASCII", "UTF-16LE". Each call opens and closes
// its own converter, so calls may run on any threads at once.
//
// A unit that cannot be converted becomes '?' and the conversion goes on; a
// full output ends it without error. A converter that cannot be opened throws
// exception::InvalidLocale before anything is written. Allocating forms return
// zero-terminated new[] arrays (delete[] them).
#include <cstdint>

#include "zk/qal/String.h"

namespace zk::qal::osdep::IConv {

// Output estimates: one wide character per byte, four bytes per wide character.
uint32_t MultiByteInputSize(const char* first, const char* last, const char* encoding);
uint32_t WideInputSize(const wchar_t* first, const wchar_t* last, const char* encoding);

// Convert [first, last) into [out, outEnd); outEnd comes back one past the last
// unit written. The "Into" forms also return the count written.
void ConvertMultiByteToWide(const char* first, const char* last, const char* encoding,
                            wchar_t* out, wchar_t*& outEnd);
uint32_t MultiByteToWideInto(const char* first, const char* last, const char* encoding,
                             wchar_t* out, wchar_t*& outEnd);
void ConvertWideToMultiByte(const wchar_t* first, const wchar_t* last, char* out, char*& outEnd,
                            const char* encoding);
uint32_t WideToMultiByteInto(const wchar_t* first, const wchar_t* last, const char* encoding,
                             char* out, char*& outEnd);

wchar_t* MultiByteToWide(const char* first, const char* last, const char* encoding);
// The text up to its first 0 or `limit` bytes, whichever comes first.
wchar_t* MultiByteToWide(const char* text, int32_t limit, const char* encoding);
char* WideToMultiByte(const wchar_t* first, const wchar_t* last, const char* encoding);
char* WideToMultiByte(const wchar_t* text, const char* encoding);

// UTF-16LE text in [first, last) (bytes); a surrogate pair becomes one character.
String Utf16LEToWide(const char* first, const char* last);
// Bytes of the UTF-16LE form of text.
uint32_t Utf16LESize(const String& text);
// Writes the UTF-16LE form into [out, outEnd), stopping when it is full.
void WideToUtf16LE(const String& text, uint16_t* out, uint16_t* outEnd);

}  // namespace zk::qal::osdep::IConv
