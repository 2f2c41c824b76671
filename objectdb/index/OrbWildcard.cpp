/*
 * Compares narrow texts byte by byte through one of two case tables built by the same function.
 * The matcher orders the subject up to the first '*', then searches with a single retry point;
 * thin wrappers choose the table and reduce the answer to its sign. The plain comparison shares
 * the wider table but knows no wildcards.
 */
#include "objectdb/index/OrbWildcard.h"

#include <array>
#include <cstring>

namespace {

// Starts as the identity; no folded byte is itself remapped, so one lookup suffices.
constexpr std::array<uint8_t, 256> MakeMap(bool ascii) {
  std::array<uint8_t, 256> map{};
  for (int i = 0; i < 256; ++i) map[size_t(i)] = uint8_t(i);
  for (int i = 0xC1; i <= 0xDA; ++i) map[size_t(i)] = uint8_t(i + 0x20);
  if (ascii) {
    for (int i = 'A'; i <= 'Z'; ++i) map[size_t(i)] = uint8_t(i + 0x20);
    map[0x80] = 0x8A;
    map[0x85] = 0x9A;
    map[0x86] = 0x9F;
  }
  return map;
}

bool MatchesOne(uint8_t s, uint8_t p, const uint8_t* map) { return p == '?' || p == '%' || map[s] == map[p]; }

int Sign(int value) { return value < 0 ? -1 : value > 0 ? 1 : 0; }

}  // namespace

const std::array<uint8_t, 256> kOrbCaseMapNoCase = MakeMap(true);
const std::array<uint8_t, 256> kOrbCaseMapExact = MakeMap(false);

int OrbWildMatch(const char* subject, const char* pattern, const uint8_t* map, size_t budget) {
  const auto* s = reinterpret_cast<const uint8_t*>(subject);
  const auto* p = reinterpret_cast<const uint8_t*>(pattern);
  const size_t n = strnlen(subject, budget);
  // With budget 3, "abc" against "abcd" answers 0, because no terminator was seen.
  const bool mayGoOn = n == budget;
  size_t si = 0;
  size_t pi = 0;
  // Before the first '*' the subject is ordered against the pattern.
  for (; p[pi] != '*'; ++pi, ++si) {
    if (p[pi] == 0) return 0;
    if (si == n) return mayGoOn ? 0 : -1;
    if (!MatchesOne(s[si], p[pi], map)) return int(map[s[si]]) - int(map[p[pi]]);
  }
  // From there on only match or not: on a mismatch the last '*' takes one more
  // character and the pattern behind it is tried again.
  size_t starPattern = pi;
  size_t starSubject = si;
  while (true) {
    if (p[pi] == '*') {
      while (p[pi] == '*') ++pi;
      starPattern = pi;
      starSubject = si;
    }
    if (p[pi] == 0) return 0;
    if (si < n && MatchesOne(s[si], p[pi], map)) {
      ++si;
      ++pi;
      continue;
    }
    // For "abcbd" against "a*bd", the 'b' at 1 fails at 'c', so the star grows until the 'b' at 3
    // fits.
    if (starSubject < n) {
      si = ++starSubject;
      pi = starPattern;
      continue;
    }
    return mayGoOn ? 0 : -1;
  }
}

int OrbWildCompareNoCase(const char* subject, const char* pattern, size_t budget) {
  return Sign(OrbWildMatch(subject, pattern, kOrbCaseMapNoCase.data(), budget));
}

int OrbWildCompareExact(const char* subject, const char* pattern, size_t budget) {
  return Sign(OrbWildMatch(subject, pattern, kOrbCaseMapExact.data(), budget));
}

int OrbStrNCaseCmp(const char* a, const char* b, size_t n) {
  const auto* x = reinterpret_cast<const uint8_t*>(a);
  const auto* y = reinterpret_cast<const uint8_t*>(b);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t mx = kOrbCaseMapNoCase[x[i]];
    const uint8_t my = kOrbCaseMapNoCase[y[i]];
    if (mx != my) return mx < my ? -1 : 1;
    // Only 0 maps to 0, so equal mapped bytes mean both texts end here.
    if (x[i] == 0) return 0;
  }
  return 0;
}

int OrbStrCaseCmp(const char* a, const char* b) { return OrbStrNCaseCmp(a, b, size_t(-1)); }
