#pragma once
// Case-insensitive comparison of wide text by Unicode full case folding, limited to
// six ranges of Latin-script code points; every other code point folds to itself
// (Greek, Cyrillic and other scripts keep their case). Code points are compared as
// unsigned 32-bit numbers.
//
// Ranges are half-open [begin, end), but the text behind each range must be
// NUL-terminated: a fold that straddles the end of a range is matched against the
// code points behind it (so "ß" within one character of "ss" compares equal). A NUL
// never equals a fold code point, so no read passes the terminator.
#include <cstdint>

// One fold range: `width` code points per entry, from `first` to `last`; an entry
// holds the fold padded with zeros, or the code point itself when it does not fold.
struct OrbCaseFoldRange {
  uint32_t first;
  uint32_t last;
  int32_t width;
  const uint32_t* table;
};

constexpr int32_t kOrbCaseFoldRangeCount = 6;
// Generated from Unicode's CaseFolding data (objectdb/tools/gen_casefold.py).
extern const OrbCaseFoldRange kOrbCaseFoldRanges[kOrbCaseFoldRangeCount];

// Writes the fold of one code point to out and answers its length (1 to 3).
int32_t OrbCaseFoldChar(uint32_t codePoint, uint32_t out[3]);
int32_t OrbCaseFoldLength(uint32_t codePoint);

// 1 when a sorts after b under folding, 0 when equal, -1 when before.
int OrbCaseFoldCompare(const wchar_t* a, const wchar_t* aEnd, const wchar_t* b,
                       const wchar_t* bEnd);
// The same over whole NUL-terminated texts, and over at most n characters of each.
int OrbWcsicmp(const wchar_t* a, const wchar_t* b);
int OrbWcsnicmp(const wchar_t* a, const wchar_t* b, int32_t n);

// 1 when the whole needle matches at the start of the text under folding, else 0.
int OrbCaseFoldPrefix(const wchar_t* text, const wchar_t* textEnd, const wchar_t* needle,
                      const wchar_t* needleEnd);
// The first index from start up (the last from start down) at which the needle
// matches under folding, or -1.
int32_t OrbCaseFoldFind(const wchar_t* text, int32_t length, int32_t start,
                        const wchar_t* needle, int32_t needleLength);
int32_t OrbCaseFoldFindReverse(const wchar_t* text, int32_t length, int32_t start,
                               const wchar_t* needle, int32_t needleLength);

// Folds a NUL-terminated text in place and answers its folded length n. Capacity 0
// answers n only. When n exceeds capacity, sets error to kOrbErrFoldCapacity, answers
// 0 and leaves the text unchanged. A terminating 0 is written only when n < capacity.
// An error already negative on entry answers 0 and does nothing, so several calls
// can share one error variable.
int32_t OrbCaseFoldString(wchar_t* text, uint32_t capacity, int32_t& error);

// Upper-cases the Latin-1 small letters (not U+00F7 or U+00FF) of at most capacity
// characters up to the NUL and answers how many it processed; capacity 0 answers the
// text's length. A negative error on entry answers 0.
int32_t OrbUpperLatin1(wchar_t* text, int32_t capacity, int32_t& error);
