/*
 * Converts a value described by a type code and an untyped address into another type, written in
 * place at the target. COrbType::Convert chooses a helper by target type, and the helper then
 * branches on the source type, usually bringing the source into a common form first: narrow text,
 * wide text or a Number. ConvertToText enters the same text path with a limit on the output. Each
 * route returns 1 when the pair is accepted and 0 when it is refused, and a refusal happens before
 * the target is written. The type codes are the only description of the memory, so they must match
 * what the two addresses really hold. No changeable state is kept here between calls, but text
 * conversion depends on the current C locale.
 */
#include "objectdb/schema/OrbType.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "objectdb/blob/OrbBlobString.h"
#include "objectdb/index/OrbOrder.h"
#include "objectdb/schema/OrbIDSwizzler.h"
#include "objectdb/schema/OrbLongLong.h"
#include "objectdb/schema/OrbString.h"
#include "objectdb/schema/OrbTypes.h"

namespace {

// ---- reading sources --------------------------------------------------------------

bool IsNarrowText(uint8_t type) {
  // Blob-held text is not included, because its characters must be fetched through the blob
  // object; callers test IsBlobText separately.
  return type == kOrbStringType || type == kOrbStringPtrType || type == kOrbNativeStringType;
}
bool IsWideText(uint8_t type) { return type == kOrbUnicodeType || type == kOrbUnicodePtrType; }

// The narrow text of a text source; null for a StringPtr slot holding null.
const char* NarrowSource(uint8_t type, const void* source) {
  switch (type) {
    case kOrbStringType: return static_cast<const char*>(source);
    case kOrbStringPtrType: return *static_cast<const char* const*>(source);
    case kOrbNativeStringType: return static_cast<const COrbString*>(source)->c_str();
    default: return nullptr;
  }
}
// Every code other than kOrbUnicodeType is read as a pointer slot, so callers must have ruled out
// the other types first. The result is null when the slot holds null.
const wchar_t* WideSource(uint8_t type, const void* source) {
  if (type == kOrbUnicodeType) return static_cast<const wchar_t*>(source);
  return *static_cast<const wchar_t* const*>(source);
}

bool IsBlobText(uint8_t type) { return type == kOrbBlobStringType || type == kOrbBlobUnicodeType; }

// The text of a blob-held string (loaded when needed), up to its terminator.
template <class Char>
std::basic_string<Char> BlobText(const void* source) {
  // text() needs a non-const object, hence the cast; fetching can load the blob even though the
  // source is passed as const.
  auto& text = const_cast<TOrbBlobText<Char>&>(*static_cast<const TOrbBlobText<Char>*>(source));
  return std::basic_string<Char>(text.text());
}

// A Blob value is a slot holding the address of an EOrbBlob, as a source and as
// a target; a slot holding null names no blob.
EOrbBlob* BlobInSlot(const void* slot) { return *static_cast<EOrbBlob* const*>(slot); }

// A blob's bytes as the text they hold: a first native 32-bit number below 0x80 is
// a wide character, anything else a narrow one. Each text ends at its first
// terminator or at the blob's end. A slot without a blob holds the empty text.
struct BlobContent {
  bool wide = false;
  std::string narrow;
  std::wstring wideText;
};
BlobContent ReadBlobContent(const void* slot) {
  BlobContent content;
  EOrbBlob* blob = BlobInSlot(slot);
  if (blob == nullptr) return content;
  const auto* bytes = static_cast<const unsigned char*>(blob->getBlob());
  // A null address and a zero or negative length are all treated as no bytes, so the unsigned
  // length used below cannot wrap.
  const size_t length = bytes != nullptr && blob->getLength() > 0 ? size_t(blob->getLength()) : 0;
  if (length == 0) return content;
  uint32_t first = 0;
  if (length >= sizeof first) std::memcpy(&first, bytes, sizeof first);
  // The four narrow characters "Hell" give a number far above 0x80 in either byte order, so they
  // stay narrow, while a 32-bit wide 'H' gives 0x48 and is wide. Fewer than four bytes are always
  // narrow, and four zero bytes are an empty wide text.
  content.wide = length >= sizeof first && first < 0x80;
  if (content.wide) {
    // Bytes left over after the last whole wide character are ignored.
    const size_t count = length / sizeof(wchar_t);
    for (size_t i = 0; i < count; ++i) {
      wchar_t c;
      // The characters are copied out bytewise because the blob's memory need not be aligned for
      // wchar_t.
      std::memcpy(&c, bytes + i * sizeof c, sizeof c);
      if (c == 0) break;
      content.wideText += c;
    }
  } else {
    const auto* text = reinterpret_cast<const char*>(bytes);
    content.narrow.assign(text, strnlen(text, length));
  }
  return content;
}

// Narrow text to wide: only when every byte is exactly one character.
std::optional<std::wstring> Widen(const char* text) {
  if (text == nullptr) return std::wstring();
  const size_t length = std::strlen(text);
  std::vector<wchar_t> work(length + 1);
  // mbstowcs returns the number of characters made, or the largest size_t for an invalid sequence.
  // Either a multibyte character or an error makes it differ from the byte count: in a UTF-8
  // locale a two-byte letter gives 1 instead of 2, and the text is refused.
  const size_t made = std::mbstowcs(work.data(), text, length + 1);
  if (made != length) return std::nullopt;
  return std::wstring(work.data(), made);
}

// Wide text to narrow; nullopt when a character has no multibyte form.
std::optional<std::string> Narrow(const wchar_t* text) {
  if (text == nullptr) return std::string();
  const size_t length = std::wcslen(text);
  // A wide character needs at most MB_CUR_MAX bytes, so the buffer also has room for the
  // terminator. With 3 characters and MB_CUR_MAX of 6 it is 8 + 18 = 26 bytes.
  std::vector<char> work(2 * (length + 1) + MB_CUR_MAX * length);
  const size_t made = std::wcstombs(work.data(), text, work.size());
  if (made == static_cast<size_t>(-1)) return std::nullopt;
  return std::string(work.data(), made);
}

// Text of any text source as narrow bytes for scanning numbers (wide characters
// outside ASCII cannot be part of a number and stop the scan).
std::optional<std::string> ScanText(uint8_t type, const void* source) {
  if (type == kOrbBlobStringType) return BlobText<char>(source);
  if (type == kOrbBlobUnicodeType) {
    const std::wstring text = BlobText<wchar_t>(source);
    std::string ascii;
    // The byte 1 is no blank, sign or digit, so it ends a scan where the foreign character stood:
    // "12", a non-ASCII letter and "3" scan as 12.
    for (wchar_t c : text) ascii += c > 0 && c < 0x80 ? char(c) : '\x01';
    return ascii;
  }
  if (IsNarrowText(type)) {
    const char* text = NarrowSource(type, source);
    return std::string(text != nullptr ? text : "");
  }
  const wchar_t* text = WideSource(type, source);
  std::string ascii;
  for (; text != nullptr && *text != 0; ++text) ascii += *text < 0x80 ? char(*text) : '\x01';
  return ascii;
}

// The whole text must equal one of the listed words, with case and blanks counting. "True", " 1"
// and "2" are therefore false, as is a slot holding null.
bool IsTrueText(uint8_t type, const void* source) {
  static const char* const kTrue[] = {"TRUE", "true", "T", "t", "1"};
  static const wchar_t* const kWideTrue[] = {L"TRUE", L"true", L"T", L"t", L"1"};
  if (type == kOrbBlobStringType) {
    const std::string text = BlobText<char>(source);
    for (const char* word : kTrue)
      if (text == word) return true;
    return false;
  }
  if (type == kOrbBlobUnicodeType) {
    const std::wstring text = BlobText<wchar_t>(source);
    for (const wchar_t* word : kWideTrue)
      if (text == word) return true;
    return false;
  }
  if (IsNarrowText(type)) {
    const char* text = NarrowSource(type, source);
    if (text == nullptr) return false;
    for (const char* word : kTrue)
      if (std::strcmp(text, word) == 0) return true;
    return false;
  }
  const wchar_t* text = WideSource(type, source);
  if (text == nullptr) return false;
  for (const wchar_t* word : kWideTrue)
    if (std::wcscmp(text, word) == 0) return true;
  return false;
}

// Integer scanning as the 32-bit target's C library does it: leading blanks, a sign,
// decimal digits; nullopt when there are no digits.
struct Scanned {
  bool negative;
  uint64_t magnitude;  // saturated far above 32 bits
};
// Scanning stops at the first character that is not a digit, so "  -42abc" gives negative with
// magnitude 42. A sign without digits is no number.
std::optional<Scanned> ScanInteger(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  uint64_t magnitude = 0;
  // Once the magnitude passes 2^40 it stops growing while the remaining digits are still consumed.
  // The largest possible result is about ten times 2^40, which fits in 64 bits, so a text of any
  // length cannot overflow.
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    magnitude = magnitude > (uint64_t(1) << 40) ? magnitude : magnitude * 10 + uint64_t(text[i] - '0');
  return Scanned{negative, magnitude};
}
// Values outside the signed 32-bit range are clamped: "3000000000" becomes 2147483647. The
// negation is done in 64 bits so that a magnitude of 0x80000000 gives INT32_MIN without overflow.
int32_t ToSigned(const Scanned& s) {
  if (s.negative) return s.magnitude > 0x80000000u ? INT32_MIN : int32_t(-int64_t(s.magnitude));
  return s.magnitude > 0x7FFFFFFFu ? INT32_MAX : int32_t(s.magnitude);
}
// A magnitude beyond 32 bits gives the maximum whatever its sign; otherwise a minus sign wraps
// modulo 2^32, so "-1" gives 4294967295.
uint32_t ToUnsigned(const Scanned& s) {
  if (s.magnitude > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  return s.negative ? uint32_t(0u - uint32_t(s.magnitude)) : uint32_t(s.magnitude);
}
// Only a leading number is needed, so "1.5kg" gives 1.5. The decimal point accepted is that of the
// current C locale.
std::optional<double> ScanFloating(const std::string& text) {
  double value = 0;
  if (std::sscanf(text.c_str(), "%lf", &value) != 1) return std::nullopt;
  return value;
}

// ---- numbers ---------------------------------------------------------------------

// A source value as one of the numeric kinds.
struct Number {
  // The conversions below only distinguish kFloating from the rest. Both whole-number kinds carry
  // their value in the 64-bit integer field, where a signed or unsigned 32-bit value fits
  // unchanged.
  enum Kind { kInteger, kUnsigned, kFloating } kind;
  int64_t integer = 0;  // kInteger and kUnsigned
  double floating = 0;
};

// Orders and pointers are not numbers here; ToNumeric handles their few permitted pairs before it
// asks this.
bool IsNumeric(uint8_t type) {
  switch (type) {
    case kOrbBooleanType: case kOrbUShortType: case kOrbShortType: case kOrbULongType:
    case kOrbLongType: case kOrbLongLongType: case kOrbFloatType: case kOrbDoubleType:
    case kOrbLongDoubleType:
      return true;
    default:
      return false;
  }
}

// A LongLong outside 0..0x7FFFFFFF narrows to its low word, or its high word when
// the low word is 0, taken as unsigned.
uint32_t NarrowLongLong(const EOrbLongLong& value) {
  // High 0 with low 7 gives 7, high 3 with low 5 gives 5, and high 3 with low 0 gives 3.
  if (value.fHigh == 0) return value.fLow;
  return value.fLow != 0 ? value.fLow : uint32_t(value.fHigh);
}

// Any type not listed is read as a double, so callers must have checked IsNumeric first.
// LongDouble values are stored as plain doubles and take that same path, and a Boolean byte is
// reduced to 0 or 1.
Number ReadNumber(uint8_t type, const void* source) {
  switch (type) {
    case kOrbBooleanType: return {Number::kInteger, *static_cast<const uint8_t*>(source) != 0};
    case kOrbUShortType: return {Number::kInteger, *static_cast<const uint16_t*>(source)};
    case kOrbShortType: return {Number::kInteger, *static_cast<const int16_t*>(source)};
    case kOrbULongType: return {Number::kUnsigned, *static_cast<const uint32_t*>(source)};
    case kOrbLongType: return {Number::kInteger, *static_cast<const int32_t*>(source)};
    case kOrbLongLongType:
      return {Number::kUnsigned, NarrowLongLong(*static_cast<const EOrbLongLong*>(source))};
    case kOrbFloatType: return {Number::kFloating, 0, *static_cast<const float*>(source)};
    default: return {Number::kFloating, 0, *static_cast<const double*>(source)};
  }
}

// The range is checked before the cast because converting an out-of-range floating value to an
// integer is undefined in C++. The fraction is dropped: 3.9 gives 3, and NaN and -3.7 give 0.
uint32_t FloatToUnsigned(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 4294967295.0) return 0xFFFFFFFFu;
  return uint32_t(value);
}
// Clamps in the same way to the signed range and truncates toward zero, so -2.9 gives -2.
int32_t FloatToSigned(double value) {
  if (std::isnan(value)) return 0;
  if (value <= -2147483648.0) return INT32_MIN;
  if (value >= 2147483647.0) return INT32_MAX;
  return int32_t(value);
}

// As high and low words, 5 gives (0, 5), 0x80000000 gives (1, 0) and -1 gives (-1, 0x7FFFFFFF).
EOrbLongLong LongLongFrom(int64_t value) {
  // high 0 or -1 by sign, low the value's low 31 bits; ULong values above 2^31-1
  // carry into the high word.
  return EOrbLongLong(int32_t(value >> 31), uint32_t(value & 0x7FFFFFFF));
}

// Text, pointer and order sources each have a branch that returns, so the code after them deals
// with numbers only. The target is written in the width of targetType and must be suitably aligned
// for it.
int ToNumeric(uint8_t sourceType, const void* source, uint8_t targetType, void* target) {
  // Text sources.
  if (IsNarrowText(sourceType) || IsWideText(sourceType) || IsBlobText(sourceType)) {
    if (sourceType == kOrbBlobUnicodeType && targetType == kOrbShortType) return 0;
    // Booleans are matched as words before any scanning, so the text "12" gives 0 rather than
    // counting as nonzero. Unlike the numeric targets, an unrecognised text does write the target.
    if (targetType == kOrbBooleanType) {
      *static_cast<uint8_t*>(target) = IsTrueText(sourceType, source) ? 1 : 0;
      return 1;
    }
    // A text that holds no number answers 1 and leaves the target as it was:
    // callers that must know check the text themselves.
    std::optional<std::string> text = ScanText(sourceType, source);
    if (!text) return 0;
    if (targetType == kOrbLongLongType) {
      // The scan only proves that digits exist and finds the sign; its magnitude is saturated and
      // so is not used for the value.
      std::optional<Scanned> digits = ScanInteger(*text);
      if (!digits) return 1;
      // A minus sign is refused with 0, even before a zero, whereas a text without a number
      // answers 1.
      if (digits->negative) return 0;
      // The digit run is cut out and handed on as text, which keeps digits beyond the scan's
      // limit. For "  +123abc" it is "123". When the digits reach the end of the text, end is npos
      // and substr stops at the end by itself.
      size_t start = text->find_first_not_of(" \t\n\v\f\r+");
      size_t end = text->find_first_not_of("0123456789", start);
      static_cast<EOrbLongLong*>(target)->set(text->substr(start, end - start).c_str());
      return 1;
    }
    if (targetType == kOrbFloatType || targetType == kOrbDoubleType ||
        targetType == kOrbLongDoubleType) {
      std::optional<double> value = ScanFloating(*text);
      if (!value) return 1;
      if (targetType == kOrbFloatType) *static_cast<float*>(target) = float(*value);
      else *static_cast<double*>(target) = *value;
      return 1;
    }
    std::optional<Scanned> digits = ScanInteger(*text);
    if (!digits) return 1;
    switch (targetType) {
      // The value is first clamped to 32 bits and then cut to its low 16: "70000" gives 4464, and
      // "-1" gives 65535 as UShort.
      case kOrbUShortType: *static_cast<uint16_t*>(target) = uint16_t(ToSigned(*digits)); break;
      case kOrbShortType: *static_cast<int16_t*>(target) = int16_t(ToSigned(*digits)); break;
      // ULong has its own clamp so that "3000000000" survives; the signed one would reduce it to
      // 2147483647.
      case kOrbULongType: *static_cast<uint32_t*>(target) = ToUnsigned(*digits); break;
      default: *static_cast<int32_t*>(target) = ToSigned(*digits); break;
    }
    return 1;
  }

  if (sourceType == kOrbPointerType) {
    if (targetType != kOrbBooleanType) return 0;
    *static_cast<uint8_t*>(target) = *static_cast<const void* const*>(source) != nullptr;
    return 1;
  }
  if (sourceType == kOrbOrderType) {
    if (targetType != kOrbLongType) return 0;
    // Only the first tag is taken, and an order without tags yields kOrbSystemTag. The opposite
    // direction is the kOrbOrderType case in Convert.
    const COrbOrder& order = *static_cast<const COrbOrder*>(source);
    *static_cast<uint32_t*>(target) = order.getCount() > 0 ? order.getTag(0) : kOrbSystemTag;
    return 1;
  }
  if (!IsNumeric(sourceType)) return 0;
  // The pairs the matrix leaves out.
  const bool fromLongLong = sourceType == kOrbLongLongType;
  const bool fromFloating = sourceType == kOrbFloatType || sourceType == kOrbDoubleType ||
                            sourceType == kOrbLongDoubleType;
  // LongLong goes to the 16-bit and floating targets through NarrowLongLong, but these two 32-bit
  // targets are refused.
  if (fromLongLong && (targetType == kOrbULongType || targetType == kOrbLongType)) return 0;
  if (fromFloating && targetType == kOrbLongLongType) return 0;

  // Equal types are copied byte for byte, which keeps both words of a LongLong; going through
  // ReadNumber would narrow it. memmove allows the source and target to be the same storage.
  if (sourceType == targetType) {
    const size_t size = targetType == kOrbBooleanType                                 ? 1
                        : targetType == kOrbUShortType || targetType == kOrbShortType ? 2
                        : targetType == kOrbLongLongType                              ? sizeof(EOrbLongLong)
                        : targetType == kOrbDoubleType || targetType == kOrbLongDoubleType ? 8
                                                                                           : 4;
    std::memmove(target, source, size);
    return 1;
  }
  if (targetType == kOrbBooleanType) {
    bool value;
    if (fromLongLong) {
      const auto& v = *static_cast<const EOrbLongLong*>(source);
      value = v.fHigh != 0 || v.fLow != 0;
    } else if (fromFloating) {
      const double d = ReadNumber(sourceType, source).floating;
      // The value is tested before any truncation, so 0.5 is true; NaN also counts as true.
      value = d != 0.0 || std::isnan(d);
    } else {
      value = ReadNumber(sourceType, source).integer != 0;
    }
    *static_cast<uint8_t*>(target) = value ? 1 : 0;
    return 1;
  }

  // From here on a LongLong source is already reduced to one unsigned 32-bit word.
  const Number n = ReadNumber(sourceType, source);
  switch (targetType) {
    case kOrbUShortType:
    case kOrbShortType: {
      // Floating values are clamped to 32 bits by the target's signedness, and then all values are
      // cut to 16 bits. So 70000.0 gives 4464, and -1.5 gives 0 as UShort but -1 as Short, while
      // an integer -1 gives 65535 as UShort.
      const uint32_t bits = n.kind == Number::kFloating
                                ? (targetType == kOrbUShortType ? FloatToUnsigned(n.floating)
                                                                : uint32_t(FloatToSigned(n.floating)))
                                : uint32_t(n.integer);
      *static_cast<uint16_t*>(target) = uint16_t(bits);
      return 1;
    }
    // Whole numbers keep their bit pattern, so a Long of -1 becomes 4294967295; floating values
    // clamp instead, so -1.0 becomes 0.
    case kOrbULongType:
      *static_cast<uint32_t*>(target) =
          n.kind == Number::kFloating ? FloatToUnsigned(n.floating) : uint32_t(n.integer);
      return 1;
    case kOrbLongType:
      *static_cast<int32_t*>(target) =
          n.kind == Number::kFloating ? FloatToSigned(n.floating) : int32_t(uint32_t(n.integer));
      return 1;
    case kOrbLongLongType: {
      // Signed sources keep their sign and a ULong stays positive: 3000000000 reaches LongLongFrom
      // as it is and gives high 1, low 852516352.
      const int64_t value = sourceType == kOrbShortType ? int64_t(n.integer)
                            : sourceType == kOrbLongType ? int64_t(int32_t(n.integer))
                                                         : n.integer;
      *static_cast<EOrbLongLong*>(target) = LongLongFrom(value);
      return 1;
    }
    // A float holds 24 significant bits, so larger whole numbers may be rounded: 16777217 becomes
    // 16777216.
    case kOrbFloatType:
      *static_cast<float*>(target) = n.kind == Number::kFloating ? float(n.floating) : float(n.integer);
      return 1;
    default:  // Double, LongDouble
      *static_cast<double*>(target) = n.kind == Number::kFloating ? n.floating : double(n.integer);
      return 1;
  }
}

// ---- text ------------------------------------------------------------------------

// The narrow text of a source for a text target; nullopt when the pair is refused
// or the text does not convert.
std::optional<std::string> RenderNarrow(uint8_t sourceType, const void* source) {
  char work[64];
  switch (sourceType) {
    case kOrbBooleanType: return std::string(*static_cast<const uint8_t*>(source) ? "TRUE" : "FALSE");
    case kOrbUShortType: std::snprintf(work, sizeof work, "%u", unsigned(*static_cast<const uint16_t*>(source))); return std::string(work);
    case kOrbShortType: std::snprintf(work, sizeof work, "%d", int(*static_cast<const int16_t*>(source))); return std::string(work);
    case kOrbULongType: std::snprintf(work, sizeof work, "%lu", static_cast<unsigned long>(*static_cast<const uint32_t*>(source))); return std::string(work);
    case kOrbLongType: std::snprintf(work, sizeof work, "%ld", static_cast<long>(*static_cast<const int32_t*>(source))); return std::string(work);
    // "%e" writes six digits after the point, so 1.5 becomes "1.500000e+00" and further digits of
    // a value are lost in the text.
    case kOrbFloatType: std::snprintf(work, sizeof work, "%e", double(*static_cast<const float*>(source))); return std::string(work);
    case kOrbDoubleType:
    case kOrbLongDoubleType: std::snprintf(work, sizeof work, "%e", *static_cast<const double*>(source)); return std::string(work);
    case kOrbLongLongType: static_cast<const EOrbLongLong*>(source)->get(work); return std::string(work);
    case kOrbStringType:
    case kOrbStringPtrType:
    case kOrbNativeStringType: {
      const char* text = NarrowSource(sourceType, source);
      return std::string(text != nullptr ? text : "");
    }
    case kOrbUnicodeType:
    // A character without a multibyte form makes the whole conversion fail; a null slot gives the
    // empty text.
    case kOrbUnicodePtrType: return Narrow(WideSource(sourceType, source));
    case kOrbBlobStringType: return BlobText<char>(source);
    case kOrbBlobType: {
      const BlobContent content = ReadBlobContent(source);
      if (!content.wide) return content.narrow;
      // A Blob source is not refused for its content: wide text that cannot be narrowed becomes
      // the empty text instead.
      return Narrow(content.wideText.c_str()).value_or(std::string());
    }
    // Blob-held wide text ends up here as well, so it has no narrow rendering.
    default: return std::nullopt;
  }
}

std::optional<std::wstring> RenderWide(uint8_t sourceType, const void* source) {
  if (sourceType == kOrbBlobUnicodeType) return BlobText<wchar_t>(source);
  if (sourceType == kOrbBlobStringType) return std::nullopt;  // only a blob-held wide text takes it
  if (sourceType == kOrbBlobType) {
    const BlobContent content = ReadBlobContent(source);
    if (content.wide) return content.wideText;
    return Widen(content.narrow.c_str()).value_or(std::wstring());
  }
  if (IsWideText(sourceType)) {
    const wchar_t* text = WideSource(sourceType, source);
    return std::wstring(text != nullptr ? text : L"");
  }
  // The remaining sources are rendered narrow first, so numbers look the same in both widths.
  std::optional<std::string> narrow = RenderNarrow(sourceType, source);
  if (!narrow) return std::nullopt;
  // Real text may hold multibyte characters and must go through Widen, which can refuse it; the
  // bytewise copy below suits only ASCII.
  if (IsNarrowText(sourceType)) return Widen(narrow->c_str());
  return std::wstring(narrow->begin(), narrow->end());  // ASCII number and word forms
}

// Convert passes this when it knows no buffer size; the whole text is then written, and the caller
// must provide room for it and its terminator.
constexpr int32_t kUnbounded = std::numeric_limits<int32_t>::max();

// capacity counts characters including the terminator and must be at least 1, because capacity - 1
// is converted to an unsigned size. With capacity 4, "12345" is stored as "123". The source is
// rendered into a separate string first, so it may share storage with the target.
int ToText(uint8_t sourceType, const void* source, uint8_t targetType, void* target,
           int32_t capacity) {
  if (targetType == kOrbUnicodeType) {
    std::optional<std::wstring> text = RenderWide(sourceType, source);
    if (!text) return 0;
    const size_t length = std::min<size_t>(text->size(), size_t(capacity - 1));
    wchar_t* out = static_cast<wchar_t*>(target);
    std::wmemmove(out, text->data(), length);
    out[length] = 0;
    return 1;
  }
  std::optional<std::string> text = RenderNarrow(sourceType, source);
  if (!text) return 0;
  // A COrbString has a fixed limit of its own, so capacity plays no part here and longer text is
  // cut at kMaxLength.
  if (targetType == kOrbNativeStringType) {
    COrbString& out = *static_cast<COrbString*>(target);
    const size_t length = std::min<size_t>(text->size(), COrbString::kMaxLength);
    std::memmove(out.data(), text->data(), length);
    out.data()[length] = '\0';
    return 1;
  }
  size_t length = std::min<size_t>(text->size(), size_t(capacity - 1));
  // Blob-held narrow text is cut at kMaxLength even when the buffer has more room; the other
  // sources are limited by capacity alone.
  if (sourceType == kOrbBlobStringType) length = std::min<size_t>(length, COrbString::kMaxLength);
  char* out = static_cast<char*>(target);
  std::memmove(out, text->data(), length);
  out[length] = '\0';
  return 1;
}

// ---- addresses -------------------------------------------------------------------

// The address of a blob-held text's characters (a static empty text when it has
// none); null when its bytes lack a terminator, which a caller would read past.
template <class Char>
const Char* BlobTextAddress(const void* source) {
  static const Char kEmpty[1] = {};
  auto& blob = const_cast<TOrbBlobText<Char>&>(*static_cast<const TOrbBlobText<Char>*>(source));
  // text() comes before the length checks because it is the call that loads the blob when needed.
  const std::basic_string_view<Char> text = blob.text();
  if (blob.isEmpty()) return kEmpty;
  // The view ends at the first terminator or at the end of the bytes, so a size equal to the whole
  // blob means no terminator was found. Five bytes "hello" are refused, while six bytes ending in
  // a zero give 5 < 6 and pass.
  if (text.size() >= size_t(blob.getLength()) / sizeof(Char)) return nullptr;
  return text.data() != nullptr ? text.data() : kEmpty;
}

// ---- blobs ------------------------------------------------------------------------

// A blob-held text target: the source rendered as text of the target's width.
template <class Char>
int ToBlobText(uint8_t sourceType, const void* source, void* target) {
  auto& out = *static_cast<TOrbBlobText<Char>*>(target);
  // The text is completed in this local string before the target changes, so a blob-held text can
  // be converted onto itself.
  std::basic_string<Char> text;
  if constexpr (std::is_same_v<Char, char>) {
    if (sourceType == kOrbPointerType) return 0;
    std::optional<std::string> narrow = RenderNarrow(sourceType, source);
    // A wide text without a narrow form gives the empty text here.
    if (!narrow && !IsWideText(sourceType)) return 0;
    text = narrow.value_or(std::string());
  } else {
    // Blob is turned away here although RenderWide can render it, so this pair is refused only for
    // a blob-held wide target.
    if (sourceType == kOrbPointerType || sourceType == kOrbBlobType) return 0;
    if (sourceType == kOrbBlobStringType) {
      // RenderWide refuses blob-held narrow text, so it is widened here; text that does not widen
      // becomes empty.
      text = Widen(BlobText<char>(source).c_str()).value_or(std::wstring());
    } else {
      std::optional<std::wstring> wide = RenderWide(sourceType, source);
      // A narrow text that does not widen gives the empty text here.
      if (!wide && !IsNarrowText(sourceType)) return 0;
      if (!wide) wide = std::wstring();
      // A StringPtr, Unicode or UnicodePtr text longer than 254 characters gives the empty text.
      const bool bounded = sourceType == kOrbStringPtrType || sourceType == kOrbUnicodeType ||
                           sourceType == kOrbUnicodePtrType;
      // An overlong text is dropped entirely, not shortened: 254 characters are kept and 255 give
      // the empty text. Other sources, such as String or blob-held wide text, have no such limit.
      text = bounded && wide->size() > size_t(COrbString::kMaxLength) ? std::wstring() : *wide;
    }
  }
  // A text stops at its first terminator.
  out.setText(std::basic_string<Char>(text.c_str()).c_str());
  return 1;
}

// A Blob target (a slot naming the receiving blob): the text with its
// terminator, or a copy of another blob's bytes.
int ToBlob(uint8_t sourceType, const void* source, void* target) {
  // The target is a slot, so the blob it names must already exist; none is created here, and an
  // empty slot is refused.
  EOrbBlob* receiver = BlobInSlot(target);
  if (receiver == nullptr) return 0;
  EOrbBlob& out = *receiver;
  switch (sourceType) {
    case kOrbStringType:
    case kOrbStringPtrType: {
      const char* text = NarrowSource(sourceType, source);
      // A null text answers 1 and leaves the receiving blob as it was, rather than emptying it.
      if (text == nullptr) return 1;
      // The terminator is part of the blob, so "abc" is stored as 4 bytes.
      out.createBlob(text, int32_t(std::strlen(text) + 1));
      return 1;
    }
    case kOrbUnicodeType:
    case kOrbUnicodePtrType: {
      const wchar_t* text = WideSource(sourceType, source);
      if (text == nullptr) return 1;
      // The length is in bytes: "abc" takes 16 where wchar_t has four bytes.
      out.createBlob(text, int32_t((std::wcslen(text) + 1) * sizeof(wchar_t)));
      return 1;
    }
    case kOrbBlobStringType:
    case kOrbBlobUnicodeType:
      // Here the source address is the blob object itself, not a slot. The direct cast relies on
      // the EOrbBlob part lying at the start of a blob-held text object.
      out.update(*static_cast<const EOrbBlob*>(source));
      return 1;
    case kOrbBlobType: {
      const EOrbBlob* from = BlobInSlot(source);
      // An empty source slot succeeds without changing the receiver, and a blob is not copied onto
      // itself.
      if (from != nullptr && from != &out) out.update(*from);
      return 1;
    }
    default:
      return 0;
  }
}


// Nothing is copied but an address, so the result stays usable only while the source's storage, or
// the blob behind it, exists unchanged.
int ToPointer(uint8_t sourceType, const void* source, uint8_t targetType, void* target) {
  const void* address;
  switch (sourceType) {
    case kOrbPointerType:
    case kOrbStringPtrType:
    case kOrbUnicodePtrType:
      // These sources are themselves pointer slots; the address in them is passed on, null
      // included.
      address = *static_cast<const void* const*>(source);
      break;
    case kOrbStringType:
    case kOrbNativeStringType:
    case kOrbUnicodeType:
      // The value lies directly at the source address, so that address is the result.
      address = source;
      break;
    case kOrbBlobStringType:
      if (targetType == kOrbUnicodePtrType) return 0;
      address = BlobTextAddress<char>(source);
      // Null from BlobTextAddress means unterminated bytes, not an empty text, which has an
      // address of its own; hence the refusal.
      if (address == nullptr) return 0;
      break;
    case kOrbBlobUnicodeType:
      if (targetType != kOrbStringPtrType) return 0;
      address = BlobTextAddress<wchar_t>(source);
      if (address == nullptr) return 0;
      break;
    case kOrbBlobType: {
      EOrbBlob* blob = BlobInSlot(source);
      address = blob != nullptr ? blob->getBlob() : nullptr;
      break;
    }
    default:
      // A number yields the address of its own storage, and only for an untyped Pointer; a text
      // pointer target would treat its bytes as characters.
      if (targetType != kOrbPointerType || !IsNumeric(sourceType)) return 0;
      address = source;
      break;
  }
  *static_cast<const void**>(target) = address;
  return 1;
}

}  // namespace

// Returns 1 when the pair was accepted and 0 when it was refused or either address is null. An
// accepted pair can still leave the target unchanged, as when a text holds no number.
int COrbType::Convert(uint8_t sourceType, const void* source, uint8_t targetType, void* target) {
  if (source == nullptr || target == nullptr) return 0;
  switch (targetType) {
    case kOrbBooleanType: case kOrbUShortType: case kOrbShortType: case kOrbULongType:
    case kOrbLongType: case kOrbLongLongType: case kOrbFloatType: case kOrbDoubleType:
    case kOrbLongDoubleType:
      return ToNumeric(sourceType, source, targetType, target);
    case kOrbStringType:
    case kOrbUnicodeType:
    case kOrbNativeStringType:
      return ToText(sourceType, source, targetType, target, kUnbounded);
    case kOrbPointerType:
    case kOrbStringPtrType:
    case kOrbUnicodePtrType:
      return ToPointer(sourceType, source, targetType, target);
    case kOrbBlobStringType:
      return ToBlobText<char>(sourceType, source, target);
    case kOrbBlobUnicodeType:
      return ToBlobText<wchar_t>(sourceType, source, target);
    case kOrbBlobType:
      return ToBlob(sourceType, source, target);
    case kOrbSwizzlerType: {
      if (sourceType != kOrbIDSwizzlerType) return 0;
      auto& from = *const_cast<COrbIDSwizzler*>(static_cast<const COrbIDSwizzler*>(source));
      COrbPersistBase* object = from.isLoaded() ? from.getObject() : from.get();
      auto& to = *static_cast<COrbSwizzler*>(target);
      // assign is skipped when the target already refers to this object.
      if (to.getObject() != object) to.assign(object);
      return 1;
    }
    case kOrbIDSwizzlerType: {
      if (sourceType != kOrbSwizzlerType) return 0;
      COrbRefCntBase* held = static_cast<const COrbSwizzler*>(source)->getObject();
      // Only persistent objects can be referred to by ID.
      auto* object = dynamic_cast<COrbPersistBase*>(held);
      // dynamic_cast gives null both for an empty swizzler and for an object of the wrong kind, so
      // held tells them apart: the first passes on null, the second is refused.
      if (held != nullptr && object == nullptr) return 0;
      static_cast<COrbIDSwizzler*>(target)->setFreeStanding(object);
      return 1;
    }
    case kOrbOrderType: {
      if (sourceType != kOrbLongType) return 0;
      COrbOrder& order = *static_cast<COrbOrder*>(target);
      // Earlier tags are removed first, so the order ends up with exactly the one given.
      order.clear();
      order.addTag(*static_cast<const uint32_t*>(source));
      return 1;
    }
    default:
      return 0;
  }
}

// Works like Convert for character buffers, but shortens the text to fit. capacity is in
// characters of the target's width, not bytes, and a value below 1 is refused because not even the
// terminator would fit.
int COrbType::ConvertToText(uint8_t sourceType, const void* source, uint8_t targetType,
                            void* target, int32_t capacity) {
  if (source == nullptr || target == nullptr || capacity < 1) return 0;
  if (targetType != kOrbStringType && targetType != kOrbUnicodeType) return 0;
  return ToText(sourceType, source, targetType, target, capacity);
}
