#pragma once
// Wildcard matching and map-based case-insensitive comparison of narrow texts.
// Bytes are compared as unsigned numbers, each through a 256-byte case map.
//
// Pattern characters: '*' matches any run of characters (the empty run too); '?'
// and '%' match exactly one character; every other character matches itself under
// the map. There is no escape. A pattern matches every subject that begins with a
// text it matches (a pattern without a trailing '*' is a prefix pattern).
#include <array>
#include <cstddef>
#include <cstdint>

// 'A'-'Z' and 0xC1-0xDA to lower case, and 0x80, 0x85, 0x86 to 0x8A, 0x9A, 0x9F.
extern const std::array<uint8_t, 256> kOrbCaseMapNoCase;
// Only 0xC1-0xDA to 0xE1-0xFA.
extern const std::array<uint8_t, 256> kOrbCaseMapExact;

// Matches subject against pattern: 0 is a match. Otherwise the sign orders the
// subject against the pattern's characters before its first '*': negative when the
// subject sorts before (or is shorter), positive when after; a subject that fails
// only behind a '*' answers negative.
//
// At most budget characters of the subject are read; a subject that fills them may
// go on (an index entry's cut copy), so a question that needs the characters
// behind them answers 0: the caller then decides on the whole text.
//
// Work is bounded by (subject length + 1) * (pattern length) steps: a '*' is
// retried from the last '*' only, never by recursion over every earlier one.
int OrbWildMatch(const char* subject, const char* pattern, const uint8_t* map, size_t budget);

// OrbWildMatch through kOrbCaseMapNoCase or kOrbCaseMapExact, answering -1, 0 or 1.
// Both have the form of a string key's comparison callback.
int OrbWildCompareNoCase(const char* subject, const char* pattern, size_t budget);
int OrbWildCompareExact(const char* subject, const char* pattern, size_t budget);

// Compare two texts (at most n characters) through kOrbCaseMapNoCase: -1, 0 or 1.
int OrbStrCaseCmp(const char* a, const char* b);
int OrbStrNCaseCmp(const char* a, const char* b, size_t n);
