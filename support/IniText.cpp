/*
 * Converts between the text of ini values and C++ strings, integers, doubles and booleans. Escape
 * and Decode work byte by byte, so bytes from 0x80 up, such as UTF-8 sequences, pass unchanged.
 * The Parse functions first set blank text apart from malformed text and write the result only
 * when they return kOk. Both integer parsers share ParseMagnitude for sign, digits and surrounding
 * white space, then apply their own range.
 */
#include "support/IniText.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "support/IniModel.h"

namespace ini {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The sign and magnitude of a decimal integer text, or false when malformed.
bool ParseMagnitude(std::string_view text, bool* negative, uint32_t* magnitude) {
  size_t i = 0;
  while (i < text.size() && IsSpace(static_cast<unsigned char>(text[i]))) ++i;
  *negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) *negative = text[i++] == '-';
  const size_t digits = i;
  uint64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[i++] - '0');
    // Checked after every digit: the value before the step fits 32 bits, so ten times it plus nine
    // stays far inside 64 bits. "4294967296" fails at its last digit.
    if (value > UINT32_MAX) return false;
  }
  if (i == digits) return false;
  while (i < text.size() && IsSpace(static_cast<unsigned char>(text[i]))) ++i;
  if (i != text.size()) return false;
  *magnitude = static_cast<uint32_t>(value);
  return true;
}

locale_t CLocale() {
  // Made once and kept for the life of the process, so strtod_l reads '.' as the decimal point
  // under any process locale.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return c;
}

}  // namespace

std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // A carriage return, 0x0D, becomes "\x0d"; both digits are written even for small values
        // because Decode takes exactly two.
        if (IsControl(c)) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Set by a backslash for the next character only; a backslash that ends the text therefore
  // leaves nothing.
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!escaped) {
      if (c == '\\') {
        escaped = true;
      } else {
        out += c;
      }
      continue;
    }
    escaped = false;
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'x': {
        const int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
        // Digits missing at the end count as -1 too, and what follows is then read as ordinary
        // text: "\x4" gives "x4".
        if (high < 0 || low < 0) {
          out += 'x';
        } else {
          out += static_cast<char>(high * 16 + low);
          i += 2;
        }
        break;
      }
      default: out += c;  // '\\', '"' and every ordinary character
    }
  }
  return out;
}

ParseResult ParseInt32(std::string_view text, int32_t* value) {
  if (Trim(text).empty()) return ParseResult::kBlank;
  bool negative = false;
  uint32_t magnitude = 0;
  if (!ParseMagnitude(text, &negative, &magnitude)) return ParseResult::kMalformed;
  // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not.
  if (magnitude > (negative ? 2147483648u : 2147483647u)) return ParseResult::kMalformed;
  *value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                    : static_cast<int32_t>(magnitude);
  return ParseResult::kOk;
}

ParseResult ParseUInt32(std::string_view text, uint32_t* value) {
  if (Trim(text).empty()) return ParseResult::kBlank;
  bool negative = false;
  uint32_t magnitude = 0;
  if (!ParseMagnitude(text, &negative, &magnitude) || negative) return ParseResult::kMalformed;
  *value = magnitude;
  return ParseResult::kOk;
}

ParseResult ParseDouble(std::string_view text, double* value) {
  const std::string trimmed(Trim(text));
  if (trimmed.empty()) return ParseResult::kBlank;
  if (WordsEqual(trimmed, "Inf") || WordsEqual(trimmed, "+Inf")) {
    *value = HUGE_VAL;
    return ParseResult::kOk;
  }
  if (WordsEqual(trimmed, "-Inf")) {
    *value = -HUGE_VAL;
    return ParseResult::kOk;
  }
  char* end = nullptr;
  // strtod_l does not clear errno on success, so an old ERANGE would reject a good number. "1e999"
  // sets it and is malformed.
  errno = 0;
  const double parsed = strtod_l(trimmed.c_str(), &end, CLocale());
  if (end != trimmed.c_str() + trimmed.size() || errno == ERANGE) return ParseResult::kMalformed;
  *value = parsed;
  return ParseResult::kOk;
}

ParseResult ParseBool(std::string_view text, int32_t* value) {
  if (Trim(text).empty()) return ParseResult::kBlank;
  if (WordsEqual(text, "True")) {
    *value = 1;
  } else if (WordsEqual(text, "False")) {
    *value = 0;
  } else {
    return ParseResult::kMalformed;
  }
  return ParseResult::kOk;
}

std::string FormatDouble(double value) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 14);
  // to_chars adds no terminating NUL, so the end comes from its result. The longest form, such as
  // "-1.00000000000000e-308", has 22 characters and fits the buffer.
  return std::string(buffer, result.ptr);
}

}  // namespace ini
