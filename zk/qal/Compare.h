#pragma once
// Free comparisons of zero-terminated texts and of ranges, shared by the string
// template. Results are negative, zero or positive. In the zero-terminated
// forms a null pointer counts as the empty text. Bytes compare as unsigned
// bytes and wide units as unsigned 32-bit values on every platform. When one
// range ends first, the result is (units left in the first) - (units left in
// the second), clamped to the 32-bit range.
#include <cstdint>

namespace zk::qal {

int32_t Compare(const char* a, const char* b);
int32_t Compare(const wchar_t* a, const wchar_t* b);
int32_t Compare(const char* aFirst, const char* aLast, const char* bFirst, const char* bLast);
int32_t Compare(const wchar_t* aFirst, const wchar_t* aLast, const wchar_t* bFirst,
                const wchar_t* bLast);

// Case-insensitive forms: bytes through toupper, wide units through towupper
// (the process's current locale). The narrow zero-terminated form counts the
// terminator as a byte; the wide zero-terminated form compares the raw units
// once either text ends.
int32_t CompareNoCase(const char* a, const char* b);
int32_t CompareNoCase(const wchar_t* a, const wchar_t* b);
int32_t CompareNoCase(const char* aFirst, const char* aLast, const char* bFirst,
                      const char* bLast);
int32_t CompareNoCase(const wchar_t* aFirst, const wchar_t* aLast, const wchar_t* bFirst,
                      const wchar_t* bLast);

}  // namespace zk::qal
