/*
 * Moves text between a persistent object's attributes, streams and callers, for attributes kept as
 * a COrbString or as a fixed array of char or wchar_t. The attribute is located through the base
 * member's offset; when validOffset() is false, reads give the default or empty text, setValue
 * fails, and writing to a stream still emits a field. Array text travels in two forms: padded to
 * the string length, perhaps with no terminator, or through copyText as a terminated copy for
 * conversions. OrbReadObjectText builds on both members, finding one by tag and filling a buffer
 * of kOrbTextCapacity characters.
 */
#include "objectdb/index/OrbStringMember.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "objectdb/file/OrbStream.h"
#include "objectdb/index/OrbBlobStringKey.h"
#include "objectdb/index/OrbStringKey.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbType.h"

namespace {

// One less than kOrbTextCapacity, so the longest value and its terminator just fit the local text
// buffers below. Raising one without the other would let copyText write past them.
constexpr int16_t kMaxStringLength = 255;

bool ValidLength(int16_t length) { return length >= 1 && length <= kMaxStringLength; }

template <class Char>
constexpr uint8_t kTextType = std::is_same_v<Char, char> ? kOrbStringType : kOrbUnicodeType;
template <class Char>
constexpr uint8_t kPointerType = std::is_same_v<Char, char> ? kOrbStringPtrType : kOrbUnicodePtrType;

// Copies at most n characters of a terminated text and pads with zeros to n.
template <class Char>
void CopyPadded(Char* to, const Char* from, int32_t n) {
  // With n = 5, "abc" becomes a, b, c, 0, 0, while "abcdef" becomes a, b, c, d, e with no
  // terminator. A null source gives n zeros.
  int32_t i = 0;
  if (from != nullptr)
    for (; i < n && from[i] != 0; ++i) to[i] = from[i];
  for (; i < n; ++i) to[i] = 0;
}

}  // namespace

// ---- native strings ---------------------------------------------------------------

COrbNativeStringMember::COrbNativeStringMember(int32_t offset, uint32_t tag, const char* name, int16_t stringLength)
    : COrbMember(offset, tag, name), fStringLength(kMaxStringLength) {
  // The initializer has already set 255, so a length that setStringLength rejects, such as -1 or
  // 300, still leaves a usable limit.
  setStringLength(stringLength);
}

void COrbNativeStringMember::setStringLength(int16_t length) {
  if (length == 0) length = kMaxStringLength;
  if (ValidLength(length)) fStringLength = length;
}

const COrbString& COrbNativeStringMember::text(const void* data) const {
  // Answers a reference, not a copy: it is good only as long as the object, or this member when
  // there is no storage.
  return validOffset() ? *static_cast<const COrbString*>(valueAddress(data)) : fDefault;
}

bool COrbNativeStringMember::getDefaultValue(uint8_t type, void* out) const {
  if (type == kOrbNativeStringType) {
    *static_cast<COrbString*>(out) = fDefault;
    return true;
  }
  // Convert answers 0 for failure, which becomes false here.
  return COrbType::Convert(kOrbNativeStringType, &fDefault, type, out) != 0;
}

COrbKey* COrbNativeStringMember::getKey() const { return new COrbNativeStringKey(); }

bool COrbNativeStringMember::getValue(const void* data, uint8_t type, void* out) const {
  if (type == kOrbNativeStringType) {
    *static_cast<COrbString*>(out) = COrbString(text(data).c_str());
    return true;
  }
  return COrbType::Convert(kOrbNativeStringType, &text(data), type, out) != 0;
}

bool COrbNativeStringMember::isEqual(const void* data, const void* other) const {
  const COrbString& a = text(data);
  const COrbString& b = text(other);
  // The lengths are compared first, so a text that is only a prefix of the other is unequal
  // without looking at its bytes.
  return a.length() == b.length() && COrbString::CompareStrings(a.c_str(), a.length(), b.c_str(), b.length()) == 0;
}

void COrbNativeStringMember::resetValue(void* data, COrbParent*) {
  if (validOffset()) *static_cast<COrbString*>(valueAddress(data)) = fDefault;
}

bool COrbNativeStringMember::setValue(void* data, uint8_t type, const void* value) {
  // The value is built in a local first, so a failed conversion leaves the attribute as it was.
  COrbString converted;
  if (type == kOrbNativeStringType) {
    converted = COrbString(static_cast<const COrbString*>(value)->c_str());
  } else if (COrbType::Convert(type, value, kOrbNativeStringType, &converted) == 0) {
    return false;
  }
  if (!validOffset()) return false;
  *static_cast<COrbString*>(valueAddress(data)) = converted;
  return true;
}

void COrbNativeStringMember::readObject(void* data, COrbStream* stream, COrbPersistBase*) {
  // Takes the value when the attribute has no storage, so the stream still reads past the field
  // and the next member starts at the right place.
  COrbString scratch;
  COrbString& into = validOffset() ? *static_cast<COrbString*>(valueAddress(data)) : scratch;
  stream->readNativeString(into, fStringLength, getTag());
}

void COrbNativeStringMember::writeObject(const void* data, COrbStream* stream) {
  // Rebuilt from the C string, so what is written ends at the first zero byte of the buffer.
  const COrbString copy(text(data).c_str());
  stream->writeNativeString(copy, fStringLength, getTag());
}

void COrbNativeStringMember::update(void* data, COrbParent*, const COrbPersistBase* source) {
  if (validOffset()) *static_cast<COrbString*>(valueAddress(data)) = COrbString(text(source).c_str());
}

// ---- byte and wide arrays ---------------------------------------------------------

template <class Char>
TOrbTextArrayMember<Char>::TOrbTextArrayMember(int32_t offset, uint32_t tag, const char* name, int16_t stringLength)
    : COrbMember(offset, tag, name), fStringLength(kMaxStringLength) {
  setStringLength(stringLength);
}

template <class Char>
uint16_t TOrbTextArrayMember<Char>::getDataType() const {
  // This is the pointer data type, although getValue and setValue treat the plain text type as the
  // array's own form.
  return std::is_same_v<Char, char> ? kOrbStringPtrDataType : kOrbUnicodePtrDataType;
}

template <class Char>
void TOrbTextArrayMember<Char>::setStringLength(int16_t length) {
  if (length == 0) length = kMaxStringLength;
  if (ValidLength(length)) fStringLength = length;
}

template <class Char>
COrbKey* TOrbTextArrayMember<Char>::getKey() const {
  if constexpr (std::is_same_v<Char, char>) {
    return new COrbStringPtrKey();
  } else {
    return new COrbUnicodePtrKey();
  }
}

template <class Char>
void TOrbTextArrayMember<Char>::copyText(const void* data, Char* out) const {
  // Without storage n is 0, so nothing is copied and the terminator lands in out[0]. With a string
  // length of 255 it lands in out[255], the last place of the buffer.
  const int32_t n = validOffset() ? fStringLength : 0;
  CopyPadded(out, validOffset() ? static_cast<const Char*>(valueAddress(data)) : nullptr, n);
  out[n] = 0;
}

template <class Char>
bool TOrbTextArrayMember<Char>::getDefaultValue(uint8_t type, void* out) const {
  // Writes a single zero character, not a padded array, unlike getValue for the same type.
  if (type == kTextType<Char>) {
    *static_cast<Char*>(out) = 0;
    return true;
  }
  return COrbType::Convert(kTextType<Char>, &fDefault, type, out) != 0;
}

template <class Char>
bool TOrbTextArrayMember<Char>::getValue(const void* data, uint8_t type, void* out) const {
  if (type == kTextType<Char>) {
    // Writes exactly fStringLength characters, so a value that fills the array arrives without a
    // terminator. Without storage the source is the lone zero fDefault; copying stops at it, so
    // nothing beyond that one character is read.
    CopyPadded(static_cast<Char*>(out), validOffset() ? static_cast<const Char*>(valueAddress(data)) : &fDefault,
               fStringLength);
    return true;
  }
  // No copy is made: the pointer leads into the object, shows later changes to the attribute and
  // must not outlive it.
  if (type == kPointerType<Char>) {
    *static_cast<const Char**>(out) = validOffset() ? static_cast<const Char*>(valueAddress(data)) : &fDefault;
    return true;
  }
  // Conversion needs a terminated source, which the array itself may not be.
  Char copy[kOrbTextCapacity];
  copyText(data, copy);
  return COrbType::Convert(kTextType<Char>, copy, type, out) != 0;
}

template <class Char>
bool TOrbTextArrayMember<Char>::isEqual(const void* data, const void* other) const {
  if (!validOffset()) return true;
  // Compares the whole array, including what follows a terminator. The zero padding done by
  // setValue and resetValue is what makes equal texts equal here: leftover characters after a
  // short text would make it differ.
  return std::memcmp(valueAddress(data), valueAddress(other), sizeof(Char) * size_t(fStringLength)) == 0;
}

template <class Char>
void TOrbTextArrayMember<Char>::resetValue(void* data, COrbParent*) {
  // The default is one zero character, so the padding clears the full array.
  if (validOffset()) CopyPadded(static_cast<Char*>(valueAddress(data)), &fDefault, fStringLength);
}

template <class Char>
bool TOrbTextArrayMember<Char>::setValue(void* data, uint8_t type, const void* value) {
  if (type == kTextType<Char>) {
    if (!validOffset()) return false;
    // A null value is accepted and clears the array. A text longer than the string length is cut
    // without an error.
    CopyPadded(static_cast<Char*>(valueAddress(data)), static_cast<const Char*>(value), fStringLength);
    return true;
  }
  Char converted[kOrbTextCapacity];
  // Converts into a full-size buffer before the attribute is touched; a failure leaves the old
  // text, and a long result is cut only by the copy below.
  if (COrbType::ConvertToText(type, value, kTextType<Char>, converted, kOrbTextCapacity) == 0) return false;
  if (!validOffset()) return false;
  CopyPadded(static_cast<Char*>(valueAddress(data)), converted, fStringLength);
  return true;
}

template <class Char>
void TOrbTextArrayMember<Char>::readObject(void* data, COrbStream* stream, COrbPersistBase*) {
  if (validOffset()) {
    if constexpr (std::is_same_v<Char, char>) {
      stream->readString(valueAddress(data), fStringLength, getTag());
    } else {
      stream->readUnicode(static_cast<wchar_t*>(valueAddress(data)), fStringLength, getTag());
    }
    return;
  }
  // No storage to read into, but the field still occupies its full size in the stream: a wide
  // array of 32 characters at 4 bytes each takes 128 bytes.
  const int32_t bytes = getFileLength(nullptr, nullptr);
  if (stream->isContainerStream()) {
    // A container stream can be repositioned, so the field is skipped by moving the mark.
    stream->setMark(stream->getMark() + uint32_t(bytes));
  } else if (stream->isFilterStream()) {
    // A filter stream is made to pass the field by reading its bytes into a buffer that is then
    // dropped.
    std::vector<unsigned char> scratch(size_t(bytes), 0);
    stream->readString(scratch.data(), bytes, getTag());
  }
}

template <class Char>
void TOrbTextArrayMember<Char>::writeObject(const void* data, COrbStream* stream) {
  // Declared outside the branch because field may point into it until the write is done.
  std::vector<Char> zeros;
  const Char* field = nullptr;
  if (validOffset()) {
    field = static_cast<const Char*>(valueAddress(data));
  } else {
    // A field of zeros keeps the stored size the same with or without storage, so the members
    // after it stay aligned for the reader.
    zeros.assign(size_t(fStringLength), 0);
    field = zeros.data();
  }
  if constexpr (std::is_same_v<Char, char>) {
    stream->writeString(field, fStringLength, getTag());
  } else {
    stream->writeUnicode(field, fStringLength, getTag());
  }
}

template <class Char>
void TOrbTextArrayMember<Char>::update(void* data, COrbParent*, const COrbPersistBase* source) {
  // memmove, because source may be the same object as data and the two ranges may then overlap.
  if (validOffset()) std::memmove(valueAddress(data), valueAddress(source), sizeof(Char) * size_t(fStringLength));
}

// The template bodies exist only in this source file and the header declares these two
// instantiations extern, so both must be made here for other users to link.
template class TOrbTextArrayMember<char>;
template class TOrbTextArrayMember<wchar_t>;

bool COrbStringMember::isDifferentValue(void* data, uint8_t, const void* value) const {
  // Compares addresses, not characters: an equal text held elsewhere still counts as different.
  return !validOffset() || value != valueAddress(data);
}

// ---- reading an object's text -----------------------------------------------------

namespace {

template <class Char, class Member>
bool ReadText(const COrbPersistBase* object, uint32_t tag, Char* out) {
  // Emptied before the first test, so the early returns below leave a valid empty text.
  out[0] = 0;
  if (object == nullptr) return false;
  COrbPersistBase* holder = nullptr;
  // The lookup also reports in holder the object that the member's offset applies to; the reads
  // below must use holder, not object.
  COrbMember* member = object->getMemberInfoByTag(tag, holder);
  if (member == nullptr) return false;
  // Matches only an array of the same character type. A wide array asked for as char falls through
  // to the native string conversion at the end.
  if (const auto* array = dynamic_cast<const Member*>(member)) {
    array->copyText(holder, out);
    return true;
  }
  if (TOrbBlobText<Char>* blob = OrbObjectBlobText<Char>(object, tag)) {
    const std::basic_string_view<Char> text = blob->text();
    // Leaves room for the terminator: a blob text of 300 characters gives its first 255.
    const size_t n = std::min<size_t>(text.size(), kOrbTextCapacity - 1);
    std::copy(text.begin(), text.begin() + std::ptrdiff_t(n), out);
    out[n] = 0;
    return true;
  }
  // Any other member: as a native string, which is bounded by its type.
  COrbString native;
  if (!member->getValue(holder, kOrbNativeStringType, &native)) return false;
  if constexpr (std::is_same_v<Char, char>) {
    // The extra byte copies the terminator along with the text.
    std::memcpy(out, native.c_str(), size_t(native.length()) + 1);
    return true;
  } else {
    return COrbType::ConvertToText(kOrbNativeStringType, &native, kOrbUnicodeType, out, kOrbTextCapacity) != 0;
  }
}

}  // namespace

bool OrbReadObjectText(const COrbPersistBase* object, uint32_t tag, char* out) {
  return ReadText<char, COrbStringMember>(object, tag, out);
}

bool OrbReadObjectText(const COrbPersistBase* object, uint32_t tag, wchar_t* out) {
  return ReadText<wchar_t, COrbUnicodeMember>(object, tag, out);
}
