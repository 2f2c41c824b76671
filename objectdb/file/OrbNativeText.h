#pragma once
// Conversions between wide text and the multibyte text of the C library's current
// locale, as the database's names need them.
#include <memory>
#include <string>

class COrbUnicode;

// The whole text in the locale's encoding; null for null; empty when it cannot be
// converted.
std::unique_ptr<std::string> OrbWideToNative(const wchar_t* text);

// The text as wide characters, at most 255; empty when it cannot be converted or
// yields fewer wide characters than it has bytes.
void OrbNativeToUnicode(const char* text, COrbUnicode& out);
