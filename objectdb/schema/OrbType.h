#pragma once
// COrbType::Convert: the one conversion of a value between base types. Every typed
// attribute, key and default value hands out and accepts values of other types
// through it. It is a fixed matrix (target base type, source base type); a pair
// outside it is refused with 0 and the target is left untouched.
//
// Forms of the values: integers and floating point as their C types (LongDouble is
// held as a double, its stored form), LongLong an EOrbLongLong, String a narrow
// array, StringPtr/UnicodePtr/Pointer a slot holding an address, NativeString a
// COrbString, Unicode a wchar_t array, Order a COrbOrder. Narrow text is the
// multibyte form of the current locale; wide text is wchar_t.
//
// Rules that keep results honest:
//  - A text that holds no number answers 1 and leaves a numeric target as it was
//    (callers that must know check the text). A text that does not convert between
//    narrow and wide is refused (0) and leaves the target as it was: an empty text
//    in its place would lose the value while reporting success.
//  - A negative text is refused as a LongLong: the two-word form's text reading
//    knows no sign.
//  - Number scanning follows the 32-bit target's C library on every host: 32-bit
//    results clamp at their range, 16-bit results are the low 16 bits of that.
//  - String and Unicode targets have no size here: ConvertToText bounds the copy.
//
// A Swizzler and an IDSwizzler convert into each other: the reference by ID loads
// its target when needed, and one made from a swizzler is free-standing.
// BlobString and BlobUnicode are EOrbString and EOrbUnicode values; a Blob value is
// a slot holding the address of an EOrbBlob, as a source and as a target (a slot
// holding null reads as an empty blob, and as a target is refused). A blob-held
// text target takes the rendered text (an empty text empties it); a Blob target
// the text with its terminator or the source's bytes.
// A Blob source is read by content: a first native 32-bit number below 0x80 makes
// it a wide text, anything else a narrow one. An address handed out from a blob stays
// valid while the blob keeps its bytes loaded.
#include <cstdint>

class COrbType {
 public:
  static int Convert(uint8_t sourceType, const void* source, uint8_t targetType, void* target);
  // Converts to a String (char array) or Unicode (wchar_t array) target of
  // `capacity` characters, the NUL included: the text is cut at capacity - 1
  // characters. Other targets are refused.
  static int ConvertToText(uint8_t sourceType, const void* source, uint8_t targetType,
                           void* target, int32_t capacity);
};
