#pragma once
// UTF-8 <-> wide text (one 32-bit code point per wide unit), with sequences of
// one to six bytes: every value up to 0x7FFFFFFF is representable; surrogates
// pass and there is no limit at U+10FFFF.
//
// The decoder rejects malformed input (bad lead or continuation bytes,
// overlong forms, sequences cut off by the end of their input) with
// exception::InvalidSequence and never reads past the end of its input. The
// encoder writes "?" for what it cannot encode (0x80000000 and above).
//
// Range converters advance their input cursor past what they consumed; on an
// error the cursor stays at the start of the sequence that failed.
#include <cstdint>

namespace zk::qal {

// How a range converter treats output that is too small for the whole input:
// kPartial stops and reports how far it got, kStrict throws BufferOverflow.
enum class Utf8Fit { kPartial, kStrict };

// Decodes the sequence at `bytes`, which must be zero-terminated or hold a
// whole sequence (the decoder stops at the first byte that does not continue
// the sequence, so a terminator ends it). Returns its length (1 to 6) and,
// unless `measureOnly`, stores the code point (0 before decoding starts).
uint32_t DecodeUtf8(uint32_t& codePoint, const char* bytes, bool measureOnly = false);

// Decodes the sequence at cursor and returns the position after it. A null
// cursor or cursor == end stores 0 and returns cursor.
const char* NextUtf8CodePoint(const char* cursor, const char* end, uint32_t& codePoint);

// Code points in [begin, end); 0 for a null begin.
uint32_t Utf8CharCount(const char* begin, const char* end);

// Decodes into [out, outEnd) until the input is used up or the output is
// full; returns the units written (no terminator). A null `out` or `outEnd`
// before `out` throws InvalidArgument; a null cursor returns 0.
uint32_t Utf8ToWide(const char*& cursor, const char* end, wchar_t* out, wchar_t* outEnd,
                    Utf8Fit fit = Utf8Fit::kPartial);

// A new[] array of the decoded text and a 0 terminator (delete[] it). Null
// input gives an array holding only the terminator.
wchar_t* Utf8ToWide(const char* bytes, uint32_t length);

// The length of the sequence for codePoint (1 to 6), or -1 when it cannot be
// encoded. Unless `measureOnly`, writes the sequence into [out, outEnd), or
// returns -2 and writes nothing when it does not fit.
int32_t EncodeUtf8(char* out, char* outEnd, uint32_t codePoint, bool measureOnly = false);

// UTF-8 bytes of the wide text, an unencodable unit counting 1 byte (its "?").
// Adds whole characters only, stopping before one that would make the total
// exceed `limit` (or 32 bits).
uint32_t Utf8ByteCount(const wchar_t* begin, const wchar_t* end, uint32_t limit = 0xFFFFFFFF);
uint32_t Utf8ByteCount(const wchar_t* text, uint32_t limit = 0xFFFFFFFF);

// Encodes into [out, outEnd) until the input is used up or the next character
// does not fit; returns the bytes written (no terminator). A null `out` or
// `outEnd` before `out` throws InvalidArgument; a null or used-up input, or an
// empty output, returns 0.
uint32_t WideToUtf8(const wchar_t*& cursor, const wchar_t* end, char* out, char* outEnd,
                    Utf8Fit fit = Utf8Fit::kPartial);

// A new[] array of the encoded text and a 0 terminator (delete[] it). Null
// input gives a one-byte array holding 0.
char* WideToUtf8(const wchar_t* begin, const wchar_t* end);
char* WideToUtf8(const wchar_t* text);

}  // namespace zk::qal
