#include "objectdb/schema/OrbCaseFold.h"

#include <algorithm>
#include <cwchar>

#include "objectdb/schema/OrbError.h"

namespace {

// The entry of a code point and its width, or null outside every range.
const uint32_t* FindEntry(uint32_t c, int32_t& width) {
  for (const OrbCaseFoldRange& range : kOrbCaseFoldRanges) {
    if (c < range.first) break;  // ranges are in ascending order
    if (c <= range.last) {
      width = range.width;
      return range.table + size_t(c - range.first) * size_t(range.width);
    }
  }
  return nullptr;
}

enum class Match { kSelf, kMatched, kDifferent };

// Matches the fold of c against the text at cursor; on kMatched moves the cursor
// past the matched code points. Stops at the first difference, so it never reads
// past a NUL.
Match MatchFold(uint32_t c, const wchar_t*& cursor) {
  int32_t width = 0;
  const uint32_t* entry = FindEntry(c, width);
  if (entry == nullptr || (entry[0] == c && (width == 1 || entry[1] == 0))) return Match::kSelf;
  int32_t count = 0;
  for (; count < width && entry[count] != 0; ++count) {
    if (uint32_t(cursor[count]) != entry[count]) return Match::kDifferent;
  }
  cursor += count;
  return Match::kMatched;
}

// Settles two different code points at the cursors without building folded copies:
// the smaller one's fold is matched against the other text, else (when it folds to
// itself) the larger one's fold against this text. False when neither settles it.
bool Step(const wchar_t*& a, const wchar_t*& b) {
  const bool aSmaller = uint32_t(*a) < uint32_t(*b);
  const wchar_t*& small = aSmaller ? a : b;
  const wchar_t*& great = aSmaller ? b : a;
  switch (MatchFold(uint32_t(*small), great)) {
    case Match::kMatched:
      ++small;
      return true;
    case Match::kDifferent:
      return false;
    case Match::kSelf:
      break;
  }
  if (MatchFold(uint32_t(*great), small) == Match::kMatched) {
    ++great;
    return true;
  }
  return false;
}

// The folded code points of a range, one at a time.
class FoldStream {
 public:
  FoldStream(const wchar_t* begin, const wchar_t* end) : fNext(begin), fEnd(end) {}

  bool next(uint32_t& c) {
    if (fIndex == fCount) {
      if (fNext >= fEnd) return false;
      fCount = OrbCaseFoldChar(uint32_t(*fNext++), fBuffer);
      fIndex = 0;
    }
    c = fBuffer[fIndex++];
    return true;
  }

 private:
  const wchar_t* fNext;
  const wchar_t* fEnd;
  uint32_t fBuffer[3] = {};
  int32_t fCount = 0;
  int32_t fIndex = 0;
};

int CompareFull(const wchar_t* a, const wchar_t* aEnd, const wchar_t* b, const wchar_t* bEnd) {
  FoldStream as(a, aEnd), bs(b, bEnd);
  for (;;) {
    uint32_t x = 0, y = 0;
    const bool hasA = as.next(x);
    const bool hasB = bs.next(y);
    if (!hasA) return hasB ? -1 : 0;
    if (!hasB) return 1;
    if (x != y) return x < y ? -1 : 1;
  }
}

int PrefixFull(const wchar_t* text, const wchar_t* textEnd, const wchar_t* needle,
               const wchar_t* needleEnd) {
  FoldStream ts(text, textEnd), ns(needle, needleEnd);
  for (;;) {
    uint32_t x = 0, y = 0;
    if (!ns.next(y)) return 1;
    if (!ts.next(x) || x != y) return 0;
  }
}

// Whether the fold of c begins like the collected folded code points of a needle.
bool FoldBeginsLike(uint32_t c, const uint32_t* collected) {
  uint32_t fold[3];
  const int32_t count = OrbCaseFoldChar(c, fold);
  return std::equal(fold, fold + count, collected);
}

// Zero-filled; holds the folds of the needle's first characters up to 3 or more
// code points (at most 2 + 3).
struct NeedleStart {
  uint32_t points[5] = {};
};

NeedleStart CollectNeedleStart(const wchar_t* needle, int32_t needleLength) {
  NeedleStart start;
  int32_t collected = 0;
  for (int32_t i = 0; i < needleLength && collected < 3; ++i) {
    collected += OrbCaseFoldChar(uint32_t(needle[i]), start.points + collected);
  }
  return start;
}

bool MatchesAt(const wchar_t* text, int32_t length, int32_t i, const wchar_t* needle,
               int32_t needleLength, const NeedleStart& start) {
  const uint32_t c = uint32_t(text[i]);
  if (c != start.points[0] && !FoldBeginsLike(c, start.points)) return false;
  return OrbCaseFoldPrefix(text + i, text + length, needle, needle + needleLength) == 1;
}

}  // namespace

int32_t OrbCaseFoldChar(uint32_t codePoint, uint32_t out[3]) {
  int32_t width = 0;
  const uint32_t* entry = FindEntry(codePoint, width);
  if (entry == nullptr) {
    out[0] = codePoint;
    return 1;
  }
  int32_t count = 0;
  for (; count < width && entry[count] != 0; ++count) out[count] = entry[count];
  return count;
}

int32_t OrbCaseFoldLength(uint32_t codePoint) {
  uint32_t fold[3];
  return OrbCaseFoldChar(codePoint, fold);
}

int OrbCaseFoldCompare(const wchar_t* a, const wchar_t* aEnd, const wchar_t* b,
                       const wchar_t* bEnd) {
  while (a < aEnd && b < bEnd) {
    if (*a == *b) {
      ++a;
      ++b;
    } else if (!Step(a, b)) {
      return CompareFull(a, aEnd, b, bEnd);
    }
  }
  if (a < aEnd) return 1;
  if (b < bEnd) return -1;
  return 0;
}

int OrbWcsicmp(const wchar_t* a, const wchar_t* b) {
  return OrbCaseFoldCompare(a, a + wcslen(a), b, b + wcslen(b));
}

int OrbWcsnicmp(const wchar_t* a, const wchar_t* b, int32_t n) {
  const size_t limit = size_t(std::max<int32_t>(n, 0));
  return OrbCaseFoldCompare(a, a + std::min(wcslen(a), limit), b, b + std::min(wcslen(b), limit));
}

int OrbCaseFoldPrefix(const wchar_t* text, const wchar_t* textEnd, const wchar_t* needle,
                      const wchar_t* needleEnd) {
  while (text < textEnd && needle < needleEnd) {
    if (*text == *needle) {
      ++text;
      ++needle;
    } else if (!Step(text, needle)) {
      return PrefixFull(text, textEnd, needle, needleEnd);
    }
  }
  return needle >= needleEnd ? 1 : 0;
}

int32_t OrbCaseFoldFind(const wchar_t* text, int32_t length, int32_t start,
                        const wchar_t* needle, int32_t needleLength) {
  const NeedleStart first = CollectNeedleStart(needle, needleLength);
  for (int32_t i = std::max<int32_t>(start, 0); i < length; ++i) {
    if (MatchesAt(text, length, i, needle, needleLength, first)) return i;
  }
  return -1;
}

int32_t OrbCaseFoldFindReverse(const wchar_t* text, int32_t length, int32_t start,
                               const wchar_t* needle, int32_t needleLength) {
  const NeedleStart first = CollectNeedleStart(needle, needleLength);
  for (int32_t i = std::min(start, length - 1); i >= 0; --i) {
    if (MatchesAt(text, length, i, needle, needleLength, first)) return i;
  }
  return -1;
}

int32_t OrbCaseFoldString(wchar_t* text, uint32_t capacity, int32_t& error) {
  if (error < 0) return 0;
  const size_t length = wcslen(text);
  uint32_t folded = 0;
  for (size_t i = 0; i < length; ++i) folded += uint32_t(OrbCaseFoldLength(uint32_t(text[i])));
  if (capacity == 0) return int32_t(folded);
  if (folded > capacity) {
    error = kOrbErrFoldCapacity;
    return 0;
  }
  // From the back, each fold ending just before the folds already written: the
  // folds of the characters before i take at least i places, so no unread character
  // is overwritten.
  uint32_t end = folded;
  for (size_t i = length; i-- > 0;) {
    uint32_t fold[3];
    const int32_t count = OrbCaseFoldChar(uint32_t(text[i]), fold);
    end -= uint32_t(count);
    for (int32_t k = 0; k < count; ++k) text[end + uint32_t(k)] = wchar_t(fold[k]);
  }
  if (folded < capacity) text[folded] = 0;
  return int32_t(folded);
}

int32_t OrbUpperLatin1(wchar_t* text, int32_t capacity, int32_t& error) {
  if (error < 0) return 0;
  if (capacity == 0) return int32_t(wcslen(text));
  int32_t i = 0;
  for (; i < capacity && text[i] != 0; ++i) {
    const uint32_t c = uint32_t(text[i]);
    if ((c >= 0x61 && c <= 0x7A) || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
      text[i] = wchar_t(c - 0x20);
    }
  }
  return i;
}
