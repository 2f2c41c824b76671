#pragma once
// zk::qal::StringBase: the base library's string template and its four
// instances. String (wide, 32-bit units) is the string of the whole system;
// ANSIString, ASCIIString and UTF8String hold 8-bit text and differ only in
// the encoding they convert through: the locale's, US-ASCII and UTF-8.
//
// Invariants after every operation, including one that throws: the buffer is
// never null, begin <= end <= capacity end, the unit at end is 0, and the
// buffer holds capacity + 1 units. Every string owns its buffer alone. After
// an exception the string keeps its previous text.
//
// Sizes, positions and counts are unsigned 32-bit unit counts; npos means "not
// found" and "up to the end". Every size computation is overflow-checked
// (exception::OutOfRange); a position beyond the end throws OutOfRange2
// "String offset out of range". A unit the target encoding cannot represent
// becomes '?'.
//
// Capacity: assignments fit the buffer to the text unless its capacity already
// lies between n and 2n; appends that do not fit grow it to twice the needed
// size; constructors and operator+ allocate exactly once.
//
// Serialised form: a 32-bit count in native byte order, then the bytes, no
// padding. String: the count of UTF-8 bytes (at most 0xFFFFFFFB; a longer text
// is cut to its longest leading part that fits) and those bytes. UTF8String:
// the size and the bytes. ANSIString and ASCIIString: size + 1, the bytes and
// one 0 byte. serialize() and deserialize() check all room first: on failure
// the cursor stays put, nothing is written and the string keeps its text.
//
// String <-> ANSIString convert through plain constructors; conversions to or
// from ASCIIString and UTF8String take kConvert as their first argument so
// they are always written out.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <functional>
#include <type_traits>
#include <utility>

#include "zk/qal/Compare.h"
#include "zk/qal/Memory.h"
#include "zk/qal/NumericCast.h"
#include "zk/qal/Raise.h"
#include "zk/qal/SourceName.h"
#include "zk/qal/SafeInteger.h"
#include "zk/qal/StringCodec.h"
#include "zk/qal/Utf8.h"

namespace zk::qal {

// Marks a conversion between String and ASCIIString or UTF8String.
struct ConvertTag {
  explicit constexpr ConvertTag() = default;
};
inline constexpr ConvertTag kConvert{};

template <class Unit, class Other, class Encoding>
class StringBase;

using String = StringBase<wchar_t, char, LocaleEncoding>;
using ANSIString = StringBase<char, wchar_t, LocaleEncoding>;
using ASCIIString = StringBase<char, wchar_t, AsciiEncoding>;
using UTF8String = StringBase<char, wchar_t, Utf8Encoding>;

template <class Unit, class Other, class Encoding>
class StringBase {
  static constexpr bool kWide = std::is_same_v<Unit, wchar_t>;
  static constexpr bool kNarrow = std::is_same_v<Unit, char>;
  static constexpr bool kLocale = std::is_same_v<Encoding, LocaleEncoding>;
  static constexpr bool kUtf8 = std::is_same_v<Encoding, Utf8Encoding>;
  static_assert(kWide != kNarrow && !std::is_same_v<Unit, Other>);

 public:
  using value_type = Unit;
  using size_type = uint32_t;
  using iterator = Unit*;
  using const_iterator = const Unit*;
  static constexpr size_type npos = 0xFFFFFFFF;

  // ---- Construction ----
  StringBase() { initCopy(nullptr, 0); }
  StringBase(const StringBase& other) { initCopy(other.begin_, other.size()); }
  StringBase(const Unit* text) { initCopy(text, Length(text)); }  // NOLINT: null = empty
  StringBase(const Unit* text, size_type n) { initCopy(text, n); }
  template <class P>
    requires(std::is_pointer_v<P> && std::is_convertible_v<P, const Unit*>)
  StringBase(P first, P last) {
    initCopy(first, RangeSize<Unit>(first, last));
  }
  StringBase(size_type n, Unit u) {
    begin_ = Allocate(n);
    std::fill(begin_, begin_ + n, u);
    capacityEnd_ = begin_ + n;
    setEnd(n);
  }
  // The units [pos, pos + count) of other, count clamped to its end.
  StringBase(const StringBase& other, size_type pos, size_type count = npos) {
    if (pos > other.size()) RaiseOffset(kSubstringLine);
    initCopy(other.begin_ + pos, Clamp(count, other.size() - pos));
  }
  ~StringBase() { FreeMemory(begin_); }

  // Converting construction. The counterpart of a narrow instance is String,
  // that of String is ANSIString. Between String and ANSIString (and from the
  // other unit's text pointers) the constructors are plain; ASCIIString and
  // UTF8String convert only when marked with kConvert. Null = empty.
  using Counterpart = StringBase<Other, Unit, LocaleEncoding>;

  StringBase(const Other* text) requires kLocale {  // NOLINT: null = empty
    initFromOther(text, text + Length(text));
  }
  StringBase(const Other* text, size_type n) requires kLocale { initFromOther(text, text + n); }
  template <class P>
    requires(kLocale && std::is_pointer_v<P> && std::is_convertible_v<P, const Other*>)
  StringBase(P first, P last) {
    initFromOther(first, last);
  }
  StringBase(const Counterpart& text) requires kLocale {  // NOLINT
    initFromOther(text.begin(), text.end());
  }
  StringBase(ConvertTag, const Other* text) requires kNarrow {
    initFromOther(text, text + Length(text));
  }
  StringBase(ConvertTag, const Other* first, const Other* last) requires kNarrow {
    initFromOther(first, last);
  }
  StringBase(ConvertTag, const String& text) requires kNarrow {
    initFromOther(text.begin(), text.end());
  }
  template <class E>
    requires kWide
  StringBase(ConvertTag, const StringBase<char, wchar_t, E>& text) {
    initFromNarrow(E(), text.begin(), text.end());
  }

  // ---- Assignment ----
  StringBase& operator=(const StringBase& other) { return assign(other); }
  StringBase& operator=(const Unit* text) { return assign(text); }
  // When the pointer is this string's own begin nothing changes at all.
  StringBase& assign(const Unit* text, size_type n) {
    if (text == begin_) return *this;
    if (text == nullptr) n = 0;
    if (Inside(text)) {  // a source inside the buffer would not survive a fit
      std::memmove(begin_, text, n * sizeof(Unit));
      setEnd(n);
      fitCapacity(n);
      return *this;
    }
    fitCapacity(n);
    std::memcpy(begin_, text, n * sizeof(Unit));
    setEnd(n);
    return *this;
  }
  StringBase& assign(const Unit* text) { return assign(text, Length(text)); }
  StringBase& assign(const StringBase& other) { return assign(other.begin_, other.size()); }
  // Converting assignments build a new buffer and free the old one.
  StringBase& assign(const Other* text) { return assign(text, Length(text)); }
  StringBase& assign(const Other* text, size_type n) {
    StringBase converted(FromOther(), text, text == nullptr ? text : text + n);
    swap(converted);
    return *this;
  }
  StringBase& assign(const Counterpart& text) { return assign(text.begin(), text.size()); }
  StringBase& operator=(const Other* text) { return assign(text); }
  StringBase& operator=(const Counterpart& text) { return assign(text); }

  // ---- Appending ----
  // A null pointer changes nothing. A source inside this string's buffer is
  // read from the buffer after any growth.
  StringBase& append(const Unit* text, size_type n) {
    if (text == nullptr || n == 0) return *this;
    const size_type oldSize = size();
    const size_type needed = SafeInteger::add(oldSize, n);
    if (capacity() - oldSize < n) {
      const bool inside = Inside(text);
      const size_type offset = inside ? static_cast<size_type>(text - begin_) : 0;
      grow(needed);
      if (inside) text = begin_ + offset;
    }
    std::memmove(end_, text, n * sizeof(Unit));
    setEnd(needed);
    return *this;
  }
  StringBase& append(const Unit* text) {
    return text == nullptr ? *this : append(text, Length(text));
  }
  StringBase& append(const StringBase& other, size_type pos, size_type count = npos) {
    if (pos > other.size()) RaiseOffset(__LINE__);
    return append(other.begin_ + pos, Clamp(count, other.size() - pos));
  }
  StringBase& append(const StringBase& other) { return append(other, 0, npos); }
  StringBase& append(size_type n, Unit u) {
    if (n == 0) return *this;
    const size_type needed = SafeInteger::add(size(), n);
    if (capacity() < needed) grow(needed);
    std::fill(end_, end_ + n, u);
    setEnd(needed);
    return *this;
  }
  StringBase& append(Unit u) { return append(1, u); }
  // Converting appends; an empty or null text changes nothing.
  StringBase& append(const Other* text) { return appendOther(text, text + Length(text)); }
  StringBase& append(const Other* text, size_type n) {
    return text == nullptr ? *this : appendOther(text, text + n);
  }
  StringBase& append(const Counterpart& text) { return appendOther(text.begin(), text.end()); }

  StringBase& operator+=(const StringBase& other) { return append(other); }
  StringBase& operator+=(const Unit* text) { return append(text); }
  StringBase& operator+=(Unit u) { return append(u); }
  StringBase& operator+=(const Other* text) { return append(text); }
  StringBase& operator+=(const Counterpart& text) { return append(text); }

  // ---- Erasing, resizing, replacing ----
  StringBase& erase(size_type pos = 0, size_type count = npos, bool shrink = true) {
    if (pos > size()) RaiseOffset(kEraseLine);
    count = Clamp(count, size() - pos);
    const size_type newSize = size() - count;
    // The tail moves down with its terminator.
    std::memmove(begin_ + pos, begin_ + pos + count, (size() - pos - count + 1) * sizeof(Unit));
    end_ = begin_ + newSize;
    if (shrink) fitCapacity(newSize);
    return *this;
  }
  // Returns the iterator at the first erased index in the (possibly moved) buffer.
  iterator erase(const_iterator first, const_iterator last, bool shrink = true) {
    const size_type pos = RangeSize<Unit>(begin_, first);
    erase(pos, RangeSize<Unit>(first, last), shrink);
    return begin_ + pos;
  }
  void resize(size_type n, Unit u = Unit(), bool shrink = true) {
    if (n < size()) {
      erase(n, npos, shrink);
    } else if (n > size()) {
      append(n - size(), u);
    }
  }
  void clear(bool shrink = true) { erase(0, npos, shrink); }

  // Replaces [pos, pos + count) by other's [pos2, pos2 + count2); the buffer is
  // fitted to the new size. Inserting is replace(pos, 0, other).
  StringBase& replace(size_type pos, size_type count, const StringBase& other, size_type pos2 = 0,
                      size_type count2 = npos) {
    if (&other == this) {
      const StringBase copy(other);
      return replace(pos, count, copy, pos2, count2);
    }
    if (pos > size() || pos2 > other.size()) RaiseOffset(kReplaceLine);
    count = Clamp(count, size() - pos);
    count2 = Clamp(count2, other.size() - pos2);
    const size_type kept = size() - count;
    if (static_cast<uint64_t>(kept) + count2 >= npos)
      exception::RaiseBoundExceeded2("Resulting string too large", ZK_QAL_SOURCE_NAME, kTooLargeLine);
    const size_type newSize = kept + count2;
    const size_type tail = size() - pos - count + 1;  // with the terminator
    if (count < count2) {
      fitCapacity(newSize);
      std::memmove(begin_ + pos + count2, begin_ + pos + count, tail * sizeof(Unit));
      end_ = begin_ + newSize;
    } else if (count2 < count) {
      std::memmove(begin_ + pos + count2, begin_ + pos + count, tail * sizeof(Unit));
      end_ = begin_ + newSize;
      fitCapacity(newSize);
    }
    std::memcpy(begin_ + pos, other.begin_ + pos2, count2 * sizeof(Unit));
    return *this;
  }

  // Copies up to n units from pos into destination (no terminator); returns
  // the count copied.
  size_type copy(Unit* destination, size_type n, size_type pos = 0) const {
    if (pos > size()) RaiseOffset(kCopyLine);
    n = Clamp(n, size() - pos);
    std::memmove(destination, begin_ + pos, n * sizeof(Unit));
    return n;
  }

  // pos + count is checked for overflow unless count is npos; the rest of the
  // string is taken when it passes the end.
  StringBase substr(size_type pos = 0, size_type count = npos) const {
    if (count != npos) SafeInteger::add(pos, count);
    return StringBase(*this, pos, count);
  }

  // Makes room for n units: when the capacity is smaller, exactly n.
  void reserve(size_type n) {
    if (capacity() < n) reallocate(n);
  }

  void swap(StringBase& other) noexcept {
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
    std::swap(capacityEnd_, other.capacityEnd_);
  }

  // ---- Access ----
  const Unit* c_str() const noexcept { return begin_; }
  iterator begin() noexcept { return begin_; }
  iterator end() noexcept { return end_; }
  const_iterator begin() const noexcept { return begin_; }
  const_iterator end() const noexcept { return end_; }
  Unit& operator[](size_type i) noexcept { return begin_[i]; }  // unchecked
  const Unit& operator[](size_type i) const noexcept { return begin_[i]; }
  size_type size() const noexcept { return static_cast<size_type>(end_ - begin_); }
  size_type length() const noexcept { return size(); }
  size_type capacity() const noexcept { return static_cast<size_type>(capacityEnd_ - begin_); }
  bool empty() const noexcept { return begin_ == end_; }
  bool containsNull() const noexcept { return find(Unit(0), 0) != npos; }

  // ---- Search: an index or npos ----
  size_type find(Unit u, size_type pos = 0) const noexcept {
    for (size_type i = pos; i < size(); ++i)
      if (begin_[i] == u) return i;
    return npos;
  }
  size_type find(const StringBase& str, size_type pos = 0) const noexcept {
    if (pos >= size()) return npos;
    if (str.empty()) return pos;
    if (str.size() > size()) return npos;
    for (size_type i = pos; i <= size() - str.size(); ++i)
      if (matchesAt(i, str)) return i;
    return npos;
  }
  size_type rfind(Unit u, size_type pos = npos) const noexcept {
    return findLast(pos, [u](Unit x) { return x == u; });
  }
  size_type rfind(const StringBase& str, size_type pos = npos) const noexcept {
    if (str.size() > size()) return npos;
    for (size_type i = Clamp(pos, size() - str.size()) + 1; i-- > 0;)
      if (matchesAt(i, str)) return i;
    return npos;
  }
  size_type find_first_of(const StringBase& set, size_type pos = 0) const noexcept {
    return findFirst(pos, [&set](Unit x) { return set.find(x) != npos; });
  }
  size_type find_first_not_of(const StringBase& set, size_type pos = 0) const noexcept {
    return findFirst(pos, [&set](Unit x) { return set.find(x) == npos; });
  }
  size_type find_last_of(const StringBase& set, size_type pos = npos) const noexcept {
    return findLast(pos, [&set](Unit x) { return set.find(x) != npos; });
  }
  size_type find_last_not_of(const StringBase& set, size_type pos = npos) const noexcept {
    return findLast(pos, [&set](Unit x) { return set.find(x) == npos; });
  }
  size_type find_last_of(Unit u, size_type pos = npos) const noexcept { return rfind(u, pos); }
  size_type find_last_not_of(Unit u, size_type pos = npos) const noexcept {
    return findLast(pos, [u](Unit x) { return x != u; });
  }

  // ---- Comparison: negative, zero or positive ----
  // Unit by unit (bytes unsigned; wide units by sign as unsigned 32-bit); when
  // one side runs out first, the difference of the sizes. UTF8String compares
  // code points instead and throws InvalidSequence at a malformed sequence.
  int32_t compare(const StringBase& other) const {
    if constexpr (kUtf8) return detail::CompareUtf8(begin_, end_, other.begin_, other.end_, false);
    return Compare(begin_, end_, other.begin_, other.end_);
  }
  // Against a zero-terminated text (null = empty), up to this string's first 0.
  int32_t compare(const Unit* text) const {
    if constexpr (kUtf8) return compareUtf8(text, false);
    return Compare(begin_, text);
  }
  // As compare, through toupper / towupper of the current locale (UTF8String:
  // the classic locale's wide upper-case mapping).
  int32_t compareNoCase(const StringBase& other) const {
    if constexpr (kUtf8) return detail::CompareUtf8(begin_, end_, other.begin_, other.end_, true);
    return CompareNoCase(begin_, end_, other.begin_, other.end_);
  }
  int32_t compareNoCase(const Unit* text) const {
    if constexpr (kUtf8) return compareUtf8(text, true);
    return CompareNoCase(begin_, text);
  }
  // The substring (pos, count) against text (zero-terminated when n is npos).
  int32_t compareNoCase(size_type pos, size_type count, const Unit* text, size_type n = npos) const {
    const StringBase part(*this, pos, count);
    return part.compareNoCase(n == npos ? StringBase(text) : StringBase(text, n));
  }
  bool equalsNoCase(const StringBase& other) const { return compareNoCase(other) == 0; }
  bool equalsNoCase(const Unit* text) const { return compareNoCase(text) == 0; }
  bool differsNoCase(const StringBase& other) const { return compareNoCase(other) != 0; }
  bool differsNoCase(const Unit* text) const { return compareNoCase(text) != 0; }
  bool lessNoCase(const StringBase& other) const { return compareNoCase(other) < 0; }
  bool lessNoCase(const Unit* text) const { return compareNoCase(text) < 0; }
  bool greaterNoCase(const StringBase& other) const { return compareNoCase(other) > 0; }
  bool greaterNoCase(const Unit* text) const { return compareNoCase(text) > 0; }

  // Lower-cases every character in place under the process's current locale.
  void makeLower() requires kWide {
    for (Unit* p = begin_; p != end_; ++p) *p = static_cast<Unit>(std::towlower(static_cast<wint_t>(*p)));
  }

  // ---- Serialised form ----
  // Line recorded when a narrow form's last counted byte is not its 0.
  static constexpr int32_t kUnterminatedLine = 1660;
  // The UTF-8 bytes of String's form are limited to this count.
  static constexpr uint32_t kMaxUtf8Count = 0xFFFFFFFB;

  // The bytes serialize() writes, saturated at 0xFFFFFFFF.
  uint32_t serializedSize() const {
    const uint64_t size = formSize();
    return size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
  }
  // Writes the form at the cursor and advances it past the form;
  // exception::BufferOverflow (no location) when [cursor, limit) is too small.
  void serialize(uint8_t*& cursor, const uint8_t* limit) const {
    const uint64_t size = formSize();
    if (limit < cursor || static_cast<uint64_t>(limit - cursor) < size)
      exception::RaiseBufferOverflow(nullptr, 0);
    const uint32_t count = static_cast<uint32_t>(size - 4);
    std::memcpy(cursor, &count, 4);
    char* const out = reinterpret_cast<char*>(cursor + 4);
    if constexpr (kWide) {
      const Unit* text = begin_;
      WideToUtf8(text, end_, out, out + count, Utf8Fit::kPartial);
    } else if constexpr (kUtf8) {
      if (count != 0) std::memcpy(out, begin_, count);
    } else {
      std::memcpy(out, begin_, count);  // the text and its terminator
    }
    cursor += static_cast<std::size_t>(size);
  }
  // Replaces the text with the form at the cursor and advances the cursor past
  // it. exception::DeserializationError (no location) when the count or its
  // bytes pass the limit, or (narrow locale and ASCII forms, at
  // kUnterminatedLine) when the last counted byte is not 0; String throws
  // exception::InvalidSequence for malformed UTF-8. UTF8String takes the bytes
  // unchecked.
  void deserialize(const uint8_t*& cursor, const uint8_t* limit) {
    if (limit < cursor || limit - cursor < 4) exception::RaiseDeserializationError(nullptr, 0);
    uint32_t count;
    std::memcpy(&count, cursor, 4);
    const uint8_t* const bytes = cursor + 4;
    if (static_cast<uint64_t>(limit - bytes) < count) exception::RaiseDeserializationError(nullptr, 0);
    const char* const first = reinterpret_cast<const char*>(bytes);
    if constexpr (kWide) {
      const size_type units = count == 0 ? 0 : Utf8CharCount(first, first + count);
      fitCapacity(units);
      const char* input = first;
      if (units != 0) Utf8ToWide(input, first + count, begin_, begin_ + units, Utf8Fit::kStrict);
      setEnd(units);
    } else if constexpr (kUtf8) {
      fitCapacity(count);
      if (count != 0) std::memcpy(begin_, first, count);
      setEnd(count);
    } else {
      if (count == 0 || first[count - 1] != 0)
        exception::RaiseDeserializationError(ZK_QAL_SOURCE_NAME, kUnterminatedLine);
      fitCapacity(count - 1);
      std::memcpy(begin_, first, count - 1);
      setEnd(count - 1);
    }
    cursor = bytes + count;
  }

  // ---- Concatenation: a new string of exactly the summed size ----
  friend StringBase operator+(const StringBase& a, const StringBase& b) {
    return StringBase(a.begin_, a.size(), b.begin_, b.size());
  }
  friend StringBase operator+(const StringBase& a, const Unit* text) {
    return StringBase(a.begin_, a.size(), text, Length(text));
  }
  friend StringBase operator+(const StringBase& a, Unit u) { return StringBase(a.begin_, a.size(), &u, 1); }
  friend StringBase operator+(const StringBase& a, const Other* text) {
    return a + StringBase(FromOther(), text, text + Length(text));
  }
  friend StringBase operator+(const StringBase& a, const Counterpart& text) {
    return a + StringBase(FromOther(), text.begin(), text.end());
  }

 private:
  template <class, class, class>
  friend class StringBase;

  // The form's true size: 4 + its count.
  uint64_t formSize() const {
    if constexpr (kWide) return 4 + static_cast<uint64_t>(Utf8ByteCount(begin_, end_, kMaxUtf8Count));
    else if constexpr (kUtf8) return 4 + static_cast<uint64_t>(size());
    else return 5 + static_cast<uint64_t>(size());
  }

  static size_type Length(const Unit* text) noexcept {
    if (text == nullptr) return 0;
    if constexpr (kWide) return static_cast<size_type>(std::wcslen(text));
    else return static_cast<size_type>(std::strlen(text));
  }
  static size_type Length(const Other* text) noexcept {
    if (text == nullptr) return 0;
    if constexpr (kNarrow) return static_cast<size_type>(std::wcslen(text));
    else return static_cast<size_type>(std::strlen(text));
  }
  static size_type Clamp(size_type count, size_type room) noexcept { return count < room ? count : room; }
  // Lines recorded by the offset and size checks: callers and logs know each
  // failure by them.
  static constexpr int32_t kSubstringLine = 699;   // substring and compareNoCase(pos, ...)
  static constexpr int32_t kCopyLine = 1183;
  static constexpr int32_t kEraseLine = 1355;      // also resize and clear
  static constexpr int32_t kReplaceLine = 1391;
  static constexpr int32_t kTooLargeLine = 1397;   // a replace reaching 0xFFFFFFFF units
  [[noreturn]] static void RaiseOffset(int32_t line) {
    exception::RaiseOutOfRange2("String offset out of range", ZK_QAL_SOURCE_NAME, line);
  }

  // A buffer for `room` units and the terminator.
  static Unit* Allocate(size_type room) {
    return static_cast<Unit*>(AllocateMemory(BufferBytes(room)));
  }
  static size_type BufferBytes(size_type room) {
    return SafeInteger::multiply(SafeInteger::add(room, 1), sizeof(Unit));
  }

  // The concatenation of two unit ranges, allocated once.
  StringBase(const Unit* a, size_type na, const Unit* b, size_type nb) {
    const size_type n = SafeInteger::add(na, nb);
    begin_ = Allocate(n);
    if (na != 0) std::memcpy(begin_, a, na * sizeof(Unit));
    if (nb != 0) std::memcpy(begin_ + na, b, nb * sizeof(Unit));
    capacityEnd_ = begin_ + n;
    setEnd(n);
  }

  // Converts the other unit's text: narrow instances through their encoding,
  // String through the locale's.
  struct FromOther {};
  StringBase(FromOther, const Other* first, const Other* last) { initFromOther(first, last); }
  void initFromOther(const Other* first, const Other* last) {
    if constexpr (kNarrow) initFromWide(first, last);
    else initFromNarrow(LocaleEncoding(), first, last);
  }

  bool Inside(const Unit* p) const noexcept {
    return std::greater_equal<const Unit*>()(p, begin_) && std::less_equal<const Unit*>()(p, end_);
  }
  void setEnd(size_type n) noexcept {
    end_ = begin_ + n;
    *end_ = 0;
  }
  void initCopy(const Unit* text, size_type n) {
    begin_ = Allocate(n);
    if (n != 0) std::memcpy(begin_, text, n * sizeof(Unit));
    capacityEnd_ = begin_ + n;
    setEnd(n);
  }

  // Reallocates to exactly `room` units (+ terminator), keeping the text that
  // fits.
  void reallocate(size_type room) {
    const size_type kept = Clamp(size(), room);
    begin_ = static_cast<Unit*>(ReallocateMemory(begin_, BufferBytes(room)));
    capacityEnd_ = begin_ + room;
    setEnd(kept);
  }
  // Keeps the buffer when its capacity lies in [n, 2n], else fits it to n.
  void fitCapacity(size_type n) {
    const size_type room = capacity();
    if (room >= n && room <= 2 * static_cast<uint64_t>(n)) return;
    reallocate(n);
  }
  // Grows to twice the needed size `n`, or to exactly n when that is too big
  // or cannot be had.
  void grow(size_type n) {
    const uint64_t doubled = 2 * static_cast<uint64_t>(n) + 1;  // units with the terminator
    if (n < 0x80000000u && doubled * sizeof(Unit) <= UINT32_MAX) {
      const size_type kept = size();
      if (void* p = ReallocateMemoryNoThrow(begin_, static_cast<std::size_t>(doubled * sizeof(Unit)))) {
        begin_ = static_cast<Unit*>(p);
        capacityEnd_ = begin_ + 2 * n;
        end_ = begin_ + kept;
        return;
      }
    }
    reallocate(n);
  }

  // For constructors only: a buffer of `room` units filled by the converter,
  // freed again when it throws.
  template <class Convert>
  void initConverted(size_type room, Convert convert) {
    begin_ = Allocate(room);
    capacityEnd_ = begin_ + room;
    setEnd(0);
    if (room == 0) return;
    try {
      convertInto(room, convert);
    } catch (...) {
      FreeMemory(begin_);
      throw;
    }
  }
  void initFromWide(const Other* first, const Other* last) requires kNarrow {
    if (first == nullptr) last = first;
    const size_type room = first == last ? 0 : detail::NarrowRoom(Encoding(), first, last);
    initConverted(room, [&](Unit* out, Unit* outEnd) {
      return detail::ToNarrow(Encoding(), first, last, out, outEnd);
    });
  }
  template <class E>
  void initFromNarrow(E, const Other* first, const Other* last) requires kWide {
    if (first == nullptr) last = first;
    const size_type room = first == last ? 0 : detail::WideRoom(E(), first, last);
    initConverted(room, [&](Unit* out, Unit* outEnd) {
      return detail::ToWide(E(), first, last, out, outEnd);
    });
  }
  StringBase& appendOther(const Other* first, const Other* last) {
    if (first == nullptr || first == last) return *this;
    size_type room;
    if constexpr (kNarrow) room = detail::NarrowRoom(Encoding(), first, last);
    else room = detail::WideRoom(LocaleEncoding(), first, last);
    const size_type needed = SafeInteger::add(size(), room);
    if (capacity() < needed) grow(needed);
    convertInto(room, [&](Unit* out, Unit* outEnd) {
      if constexpr (kNarrow) return detail::ToNarrow(Encoding(), first, last, out, outEnd);
      else return detail::ToWide(LocaleEncoding(), first, last, out, outEnd);
    });
    return *this;
  }
  // Runs a converter into the `room` units after end (already reserved); on
  // failure the terminator goes back at the old end.
  template <class Convert>
  void convertInto(size_type room, Convert convert) {
    size_type written;
    try {
      written = convert(end_, end_ + room);
    } catch (...) {
      *end_ = 0;
      throw;
    }
    setEnd(size() + written);
  }

  bool matchesAt(size_type i, const StringBase& str) const noexcept {
    return std::memcmp(begin_ + i, str.begin_, str.size() * sizeof(Unit)) == 0;
  }
  template <class Pred>
  size_type findFirst(size_type pos, Pred pred) const noexcept {
    for (size_type i = pos; i < size(); ++i)
      if (pred(begin_[i])) return i;
    return npos;
  }
  template <class Pred>
  size_type findLast(size_type pos, Pred pred) const noexcept {
    if (empty()) return npos;
    for (size_type i = Clamp(pos, size() - 1) + 1; i-- > 0;)
      if (pred(begin_[i])) return i;
    return npos;
  }
  int32_t compareUtf8(const Unit* text, bool ignoreCase) const requires kUtf8 {
    const Unit* other = text != nullptr ? text : "";
    return detail::CompareUtf8(begin_, begin_ + Length(begin_), other, other + Length(other),
                               ignoreCase);
  }

  Unit* begin_;
  Unit* end_;
  Unit* capacityEnd_;
};

}  // namespace zk::qal

namespace zk::qal {

// Built once in the library.
extern template class StringBase<wchar_t, char, LocaleEncoding>;
extern template class StringBase<char, wchar_t, LocaleEncoding>;
extern template class StringBase<char, wchar_t, AsciiEncoding>;
extern template class StringBase<char, wchar_t, Utf8Encoding>;

}  // namespace zk::qal
