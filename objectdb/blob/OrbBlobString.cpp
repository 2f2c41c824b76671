/*
 * Implements the blob-held texts and the two joining functions. A text is stored as its characters
 * plus one terminator, and setText, the blob reader or a filter stream's string reader fills it.
 * Reading goes through text(), which gets the bytes by getBlob and ends the view at the first
 * terminator; the comparisons use the lengths first and load bytes only when those do not decide.
 */
#include "objectdb/blob/OrbBlobString.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "objectdb/database/OrbFilter.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbRecyclable.h"

namespace {

size_t TextLength(const char* text) { return std::strlen(text); }
// Both overloads count characters, not bytes; setText multiplies by the character size.
size_t TextLength(const wchar_t* text) { return std::wcslen(text); }

// Joins two byte runs into a new buffer with room for a terminator of
// terminatorSize bytes at total rounded down to the terminator's alignment.
void* Concat(const void* a, int32_t lengthA, const void* b, int32_t lengthB, int32_t& total,
             uint32_t terminatorSize) {
  const int32_t n = lengthA > 0 ? lengthA : 0;
  total = n;
  // The mask needs a terminatorSize that is a power of two. With 4, a total of 14 rounds to 12, so
  // the buffer has 16 bytes and the terminator covers 12 to 15; with 1 nothing is rounded.
  const uint32_t align = ~(terminatorSize - 1);
  size_t size = 0;
  if (lengthB > 0) {
    total = n + lengthB;
    size = size_t(uint32_t(total) & align) + terminatorSize;
  } else if (n > 0) {
    size = size_t(uint32_t(n) & align) + terminatorSize;
  }
  if (size == 0) return nullptr;
  auto* buffer = static_cast<unsigned char*>(OrbFailNil(std::malloc(size)));
  if (n > 0) std::memcpy(buffer, a, size_t(n));
  // The second run starts at the rounded end of the first, so it must be copied after it: a stray
  // tail of the first run is overwritten.
  if (lengthB > 0) std::memcpy(buffer + (uint32_t(n) & align), b, size_t(lengthB));
  std::memset(buffer + (uint32_t(total) & align), 0, terminatorSize);
  return buffer;
}

}  // namespace

char* OrbConcatStrings(const char* a, int32_t lengthA, const char* b, int32_t lengthB, int32_t& total) {
  return static_cast<char*>(Concat(a, lengthA, b, lengthB, total, 1));
}

wchar_t* OrbConcatUnicode(const wchar_t* a, int32_t lengthA, const wchar_t* b, int32_t lengthB,
                          int32_t& total) {
  return static_cast<wchar_t*>(Concat(a, lengthA, b, lengthB, total, sizeof(wchar_t)));
}

const EOrbString kOrbEmptyBlobString;
const EOrbUnicode kOrbEmptyBlobUnicode;

template <class Char>
std::basic_string_view<Char> TOrbBlobText<Char>::text() {
  const auto* bytes = static_cast<const Char*>(getBlob());
  if (bytes == nullptr) return {};
  // A stored text that lacks its terminator ends with its bytes.
  const size_t count = size_t(getLength()) / sizeof(Char);
  // The scan is bounded by the stored length: 12 bytes of 4-byte characters give a count of 3, and
  // a text of two characters stops at n = 2.
  size_t n = 0;
  while (n < count && bytes[n] != Char(0)) ++n;
  return std::basic_string_view<Char>(bytes, n);
}

template <class Char>
void TOrbBlobText<Char>::setText(const Char* text) {
  const size_t n = text != nullptr ? TextLength(text) : 0;
  // Null and "" both become length 0 without bytes, the form that isEmpty and the comparisons rely
  // on.
  if (n == 0) {
    setBlob(nullptr, 0);
    return;
  }
  // The byte length with its terminator must fit in an int32_t. For 4-byte characters the longest
  // text has 536870910 characters, which takes 2147483644 bytes.
  if (n > size_t(INT32_MAX) / sizeof(Char) - 1) OrbFailure(kOrbErrNoMemory, nullptr);
  createBlob(text, int32_t((n + 1) * sizeof(Char)));
}

template <class Char>
void TOrbBlobText<Char>::readObject(COrbStream* stream, uint32_t tag) {
  if (!stream->isFilterStream()) {
    EOrbBlob::readObject(stream, tag);
    return;
  }
  int32_t length = 0;
  char* bytes = static_cast<COrbFilter*>(stream)->readBlobString(length, getOption(), tag);
  // Without a string from the filter nothing is adopted, and the value keeps what it held.
  if (bytes == nullptr) return;
  adoptBlob(bytes, length);
}

template <class Char>
void TOrbBlobText<Char>::writeObject(COrbStream* stream, uint32_t tag) {
  if (!stream->isFilterStream()) {
    EOrbBlob::writeObject(stream, tag);
    return;
  }
  const void* bytes = getBlob();
  if (bytes != nullptr)
    static_cast<COrbFilter*>(stream)->writeBlobString(static_cast<const char*>(bytes), getLength(), tag);
}

// The const_casts are needed because loading bytes changes the blob. Both holds are taken before
// either text is loaded and last until fn returns, since the views point into the blobs' bytes.
template <class Char>
template <class Fn>
bool TOrbBlobText<Char>::compare(const TOrbBlobText& other, Fn fn) const {
  auto& a = const_cast<TOrbBlobText&>(*this);
  auto& b = const_cast<TOrbBlobText&>(other);
  Busy holdA(a);
  Busy holdB(b);
  return fn(a.text(), b.text());
}

template <class Char>
bool TOrbBlobText<Char>::operator==(const TOrbBlobText& other) const {
  // Different lengths settle the answer without loading either text; two empty values are equal
  // for the same reason.
  if (getLength() != other.getLength()) return false;
  if (isEmpty()) return true;
  return compare(other, [](auto a, auto b) { return a == b; });
}

template <class Char>
bool TOrbBlobText<Char>::operator!=(const TOrbBlobText& other) const {
  if (getLength() != other.getLength()) return true;
  if (isEmpty()) return false;
  return compare(other, [](auto a, auto b) { return a != b; });
}

template <class Char>
bool TOrbBlobText<Char>::operator<(const TOrbBlobText& other) const {
  // The empty text sorts before every other and is not less than another empty one. The other
  // order operators follow the same rule, so compare runs only when both sides have bytes.
  if (isEmpty()) return !other.isEmpty();
  return !other.isEmpty() && compare(other, [](auto a, auto b) { return a < b; });
}

template <class Char>
bool TOrbBlobText<Char>::operator<=(const TOrbBlobText& other) const {
  if (isEmpty()) return true;
  return !other.isEmpty() && compare(other, [](auto a, auto b) { return a <= b; });
}

template <class Char>
bool TOrbBlobText<Char>::operator>(const TOrbBlobText& other) const {
  if (isEmpty()) return false;
  return other.isEmpty() || compare(other, [](auto a, auto b) { return a > b; });
}

template <class Char>
bool TOrbBlobText<Char>::operator>=(const TOrbBlobText& other) const {
  if (other.isEmpty()) return true;
  return !isEmpty() && compare(other, [](auto a, auto b) { return a >= b; });
}

template <class Char>
bool TOrbBlobText<Char>::operator==(const Char* other) const {
  // Null and "" are answered from the length alone, before a string_view is built from other,
  // which must not be null.
  if (other == nullptr || other[0] == Char(0)) return isEmpty();
  if (isEmpty()) return false;
  auto& a = const_cast<TOrbBlobText&>(*this);
  Busy hold(a);
  return a.text() == std::basic_string_view<Char>(other);
}

// The member templates are defined in this source file, so both character types are instantiated
// here for the code that includes only the header.
template class TOrbBlobText<char>;
template class TOrbBlobText<wchar_t>;
