#pragma once
// Value texts of the ini library: escaping and decoding of strings, and the
// strict number and boolean forms of the typed gets and puts. Every parser
// here is independent of the process locale.
#include <cstdint>
#include <string>
#include <string_view>

namespace ini {

// Tab, line feed, '"' and '\' become "\t", "\n", "\"" and "\\"; any other
// control character becomes "\x" and two lower-case hex digits.
std::string Escape(std::string_view text);
// Undoes Escape; a backslash before any other character disappears. "\x" not
// followed by two hex digits gives a plain 'x'. Never reads past the end.
std::string Decode(std::string_view text);

enum class ParseResult { kOk, kBlank, kMalformed };

// Optional white space, one optional sign, decimal digits, optional white space.
ParseResult ParseInt32(std::string_view text, int32_t* value);
// As ParseInt32 but any '-' is malformed.
ParseResult ParseUInt32(std::string_view text, uint32_t* value);
// "Inf", "+Inf", "-Inf" (any case), else a complete strtod number without a
// range error.
ParseResult ParseDouble(std::string_view text, double* value);
// "True" or "False", any case.
ParseResult ParseBool(std::string_view text, int32_t* value);

// "%.14e" in the "C" locale.
std::string FormatDouble(double value);

}  // namespace ini
