/*
 * Compares, hashes, stores and loads the text search keys. A key's compare picks a comparison
 * function by its case flag, OrbStringCompare fetches the target's text from an object or a node
 * entry and reduces the result to 1, 2 or 4, and OrbCompareOperation combines that with the key's
 * operator. The pointer keys hold either a borrowed address or a malloc copy, told apart by one
 * flag, so each change of text has to keep flag and pointer in step. The hash is computed on
 * demand and kept in fHash, where 0 means not yet known.
 */
#include "objectdb/index/OrbStringKey.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <type_traits>

#include "objectdb/file/OrbStream.h"
#include "objectdb/index/OrbBlobStringKey.h"
#include "objectdb/index/OrbCollection.h"
#include "objectdb/index/OrbStringMember.h"
#include "objectdb/schema/OrbCaseFold.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbType.h"

namespace {

// Bounded, so an array without a terminator is not read past max; the answer is then max itself.
size_t Length(const char* text, size_t max) { return strnlen(text, max); }
size_t Length(const wchar_t* text, size_t max) { return wcsnlen(text, max); }

// The node base type whose entries keep a 32-character prefix of this width.
template <class Char>
constexpr uint8_t kPrefixNodeBase = std::is_same_v<Char, char> ? kOrbStringType : kOrbUnicodeType;
template <class Char>
constexpr uint8_t kPointerType = std::is_same_v<Char, char> ? kOrbStringPtrType : kOrbUnicodePtrType;

// The extra byte carries the terminator along, so out needs room for the text and one more.
bool FromNative(const COrbString& native, char* out) {
  std::memcpy(out, native.c_str(), size_t(native.length()) + 1);
  return true;
}
bool FromNative(const COrbString& native, wchar_t* out) {
  return COrbType::ConvertToText(kOrbNativeStringType, &native, kOrbUnicodeType, out, kOrbTextCapacity) != 0;
}

// The text of entry index. A node that keeps prefixes of this width gives the
// entry's prefix and whether it was cut; any other node gives its entry's value
// as a native string.
template <class Char>
bool ReadEntryText(COrbPersistBase* node, int32_t index, uint32_t tag, Char* out, bool& cut) {
  cut = false;
  auto* collection = static_cast<COrbCollectionBase*>(node);
  const auto classID = uint32_t(node->getClassID());
  // The top byte of the class ID must be 0x81 and the next one the base type for this character
  // width. Under a tag other than the system tag even such a node is asked for a native string.
  const bool prefixNode = (classID >> 24) == 0x81 && uint8_t(classID >> 16) == kPrefixNodeBase<Char> &&
                          tag == COrbMetaClassBase::GetSysTag();
  if (prefixNode) {
    const Char* prefix = nullptr;
    if (!collection->getEntryValue(index, tag, kPointerType<Char>, &prefix) || prefix == nullptr) return false;
    const size_t n = Length(prefix, kOrbEntryTextLength);
    std::copy(prefix, prefix + n, out);
    out[n] = 0;
    // A text of exactly 32 characters looks the same in the entry as a longer one, so it counts as
    // cut too; 31 or fewer are surely whole.
    cut = n == size_t(kOrbEntryTextLength);
    return true;
  }
  COrbString native;
  if (!collection->getEntryValue(index, tag, kOrbNativeStringType, &native)) return false;
  return FromNative(native, out);
}

// Only the sign of order counts: -7 gives 1, 0 gives 2 and 5 gives 4.
int32_t Relation(int order) {
  return order < 0 ? 1 : order == 0 ? 2 : 4;
}

// The relation of an object's text under tag to keyString: a blob-held text is
// compared whole, any other text as its bounded copy.
template <class Char>
int32_t CompareObjectText(COrbPersistBase* object, uint32_t tag, TOrbTextCompare<Char> compare,
                          const Char* keyString) {
  if (TOrbBlobText<Char>* blob = OrbObjectBlobText<Char>(object, tag)) {
    const std::basic_string<Char> whole(blob->text());
    // Settled without compare, which must not be handed a null key. Nothing sorts before the empty
    // text, so 1 cannot occur here.
    if (keyString == nullptr || keyString[0] == 0) return whole.empty() ? 2 : 4;
    return Relation(compare(whole.c_str(), keyString, kOrbUnlimitedText));
  }
  Char value[kOrbTextCapacity] = {};
  const bool found = OrbReadObjectText(object, tag, value);
  if (keyString == nullptr || keyString[0] == 0) return value[0] == 0 ? 2 : 4;
  // Reached only with a non-empty key, before which an absent value sorts.
  if (!found) return 1;
  return Relation(compare(value, keyString, kOrbUnlimitedText));
}

template <class Char>
int32_t CompareText(COrbPersistBase* target, int32_t index, uint32_t tag, TOrbTextCompare<Char> compare,
                    const Char* keyString) {
  // A negative index says that target is the object itself; otherwise target is cast to a
  // collection, so it must be a node.
  if (index < 0) return CompareObjectText(target, tag, compare, keyString);
  Char value[kOrbTextCapacity] = {};
  bool cut = false;
  const bool found = ReadEntryText(target, index, tag, value, cut);
  // An absent text on either side is the empty text.
  if (keyString == nullptr || keyString[0] == 0) return value[0] == 0 ? 2 : 4;
  if (!found) return 1;
  if (!cut) return Relation(compare(value, keyString, kOrbUnlimitedText));
  // Limited to 32 characters, since the entry knows nothing beyond them. A difference inside them
  // is final: a prefix starting "abcd" against the key "abc" gives 4 without fetching the object.
  const int prefixOrder = compare(value, keyString, size_t(kOrbEntryTextLength));
  if (prefixOrder != 0) return Relation(prefixOrder);
  // The prefixes tie and the entry's text goes on: only the object can decide.
  TOrbSwizzler<COrbPersistBase> object;
  // The local reference holds the object while its text is compared. This fetch is the costly
  // path, taken only on a tie with a cut prefix.
  static_cast<COrbCollectionBase*>(target)->getObject(object, index);
  if (!object) return 1;
  return CompareObjectText<Char>(object, tag, compare, keyString);
}

template <class Char>
uint32_t Hash(const Char* text) {
  if (text == nullptr || text[0] == 0) return 1;
  uint32_t h = 0;
  for (; *text != 0; ++text) {
    // Bytes pass through uint8_t so that a character above 0x7F adds 0x80 to 0xFF and not a
    // sign-extended number. "ab" gives 0x61, then 0x610 + 0x62 = 0x672.
    const uint32_t c = std::is_same_v<Char, char> ? uint32_t(uint8_t(*text)) : uint32_t(*text);
    h = (h << 4) + c;
    const uint32_t g = h & 0xF0000000u;
    // The top four bits are folded into bits 4 to 7 and then cleared, so the next shift by four
    // pushes nothing out of the word.
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  // 0 is kept free because the keys' fHash uses it for a hash not yet computed.
  if (h == 0) return 1;
  return h == 0xFFFFFFFFu ? 0xFFFFFFFEu : h;
}

int NarrowCompare(const char* a, const char* b, size_t n) { return std::strncmp(a, b, n); }
int NarrowCaseCompare(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }
int WideCompare(const wchar_t* a, const wchar_t* b, size_t n) { return std::wcsncmp(a, b, n); }
int WideCaseCompare(const wchar_t* a, const wchar_t* b, size_t n) {
  // OrbWcsnicmp takes its count as int32_t; the cap 0x7FFFFFFF is the largest that fits, so a
  // bigger n cannot turn negative.
  return OrbWcsnicmp(a, b, int32_t(std::min<size_t>(n, kOrbUnlimitedText)));
}

// A heap copy of a text; null for an empty or null text.
template <class Char>
const Char* Duplicate(const Char* text) {
  // Empty and null both become null, so an owned key has the same single form of "no text" as a
  // borrowed one.
  if (text == nullptr || text[0] == 0) return nullptr;
  const size_t n = std::is_same_v<Char, char> ? std::strlen(reinterpret_cast<const char*>(text))
                                              : std::wcslen(reinterpret_cast<const wchar_t*>(text));
  // Comes from malloc, so the owner must release it with std::free, not delete.
  auto* copy = static_cast<Char*>(OrbFailNil(std::malloc((n + 1) * sizeof(Char))));
  std::copy(text, text + n + 1, copy);
  return copy;
}

}  // namespace

int32_t OrbStringCompare(COrbPersistBase* target, int32_t index, uint32_t tag, TOrbTextCompare<char> compare,
                         const char* keyString) {
  return CompareText<char>(target, index, tag, compare, keyString);
}

int32_t OrbStringCompare(COrbPersistBase* target, int32_t index, uint32_t tag,
                         TOrbTextCompare<wchar_t> compare, const wchar_t* keyString) {
  return CompareText<wchar_t>(target, index, tag, compare, keyString);
}

uint32_t OrbStringHash(const char* text) { return Hash(text); }
uint32_t OrbStringHash(const wchar_t* text) { return Hash(text); }

// ---- native string key ------------------------------------------------------------

TOrbKey<POrbNativeStringType>::TOrbKey(const TOrbKey& other) : COrbTypeKey(other), fValue(other.fValue) {
  // The copy works out its own hash when first asked.
  fHash = 0;
}

// A reference that already holds a key of exactly this class keeps it, value and flags included;
// any other content is replaced by a new key.
void TOrbKey<POrbNativeStringType>::New(COrbSwizzler& ref) {
  if (ref.isSet() && ref.getObject()->getClassID() == kClassID) return;
  ref.assign(new TOrbKey());
}

COrbPoolBase& TOrbKey<POrbNativeStringType>::FPool() {
  // Built on the first call, so a key made while other static objects are still being constructed
  // finds the pool ready.
  static COrbPoolBase pool(10);
  return pool;
}

int32_t TOrbKey<POrbNativeStringType>::getValue(uint16_t dataType, void* out) const {
  if (dataType != kOrbNativeStringType) return 0;
  *static_cast<COrbString*>(out) = fValue;
  return 1;
}

int32_t TOrbKey<POrbNativeStringType>::setValue(uint16_t dataType, const void* value) {
  // Dropped before the value is touched, so a conversion that fails cannot leave a hash of some
  // earlier text.
  fHash = 0;
  if (dataType == kOrbNativeStringType) {
    fValue = COrbString(static_cast<const COrbString*>(value)->c_str());
    return 1;
  }
  return COrbType::Convert(uint8_t(dataType), value, kOrbNativeStringType, &fValue);
}

uint32_t TOrbKey<POrbNativeStringType>::getHashValue() {
  if (fHash == 0) fHash = OrbStringHash(fValue.c_str());
  return fHash;
}

int32_t TOrbKey<POrbNativeStringType>::getFileLength(const COrbFormat* format) const {
  // The 2 stands for the two case bytes that writeObject puts before the text.
  return COrbTypeKey::getFileLength(format) + 2 + POrbNativeStringType::kValueFileLength;
}

void TOrbKey<POrbNativeStringType>::readObject(COrbStream* stream, uint32_t tag, int32_t op, uint32_t listTag) {
  COrbTypeKey::readObject(stream, tag, op, listTag);
  setFlag(kOrbKeyCaseSensitive, stream->readBoolean(kOrbCaseSensitiveTag));
  setFlag(kOrbKeyCaseConcerned, stream->readBoolean(kOrbCaseConcernedTag));
  // A key that matches all reads no text field and keeps the fValue it had.
  if (!isMatchingAll()) stream->readNativeString(fValue, COrbString::kCapacity, kOrbKeyValueTag);
  fHash = 0;
}

void TOrbKey<POrbNativeStringType>::writeObject(COrbStream* stream, uint32_t listTag) const {
  stream->openComparision(kClassID, getOperator(), getTag(), storesNoValue(), listTag);
  stream->writeBoolean(isCaseSensitive(), kOrbCaseSensitiveTag);
  stream->writeBoolean((getFlags() & kOrbKeyCaseConcerned) != 0, kOrbCaseConcernedTag);
  if (!storesNoValue()) stream->writeNativeString(fValue, COrbString::kCapacity, kOrbKeyValueTag);
  stream->closeComparision();
}

int32_t TOrbKey<POrbNativeStringType>::compare(COrbPersistBase* target, int32_t index, int32_t& position) {
  // A key that matches all counts as equal without reading the target; the operator still has the
  // last word.
  int32_t relation = 2;
  if (!isMatchingAll()) {
    const TOrbTextCompare<char> order = isCaseSensitive() ? &NarrowCompare : &NarrowCaseCompare;
    relation = OrbStringCompare(target, index, getTag(), order, fValue.c_str());
  }
  position = OrbCompareOperation(getOperator(), relation);
  return position;
}

// ---- byte and wide string keys ----------------------------------------------------

template <class P>
TOrbKey<P>::TOrbKey(uint32_t tag, const Char* text) : COrbTypeKey(tag) {
  // An empty text is kept as null, which the hash and the comparison both take for the empty text.
  fValue = text != nullptr && text[0] != 0 ? text : nullptr;
  setFlag(kOrbKeyUnicode, std::is_same_v<Char, wchar_t>);
}

template <class P>
TOrbKey<P>::TOrbKey(const TOrbKey& other) : COrbTypeKey(other) {
  // The base constructor has already copied the ownership flag. Sharing an owned pointer would
  // make both destructors free the same block.
  fValue = ownsText() ? Duplicate(other.fValue) : other.fValue;
  fHash = 0;
}

template <class P>
TOrbKey<P>::~TOrbKey() {
  if (ownsText()) std::free(const_cast<Char*>(fValue));
}

template <class P>
void TOrbKey<P>::New(COrbSwizzler& ref) {
  if (ref.isSet() && ref.getObject()->getClassID() == kClassID) return;
  ref.assign(new TOrbKey());
}

template <class P>
COrbPoolBase& TOrbKey<P>::FPool() {
  static COrbPoolBase pool(10);
  return pool;
}

template <class P>
int32_t TOrbKey<P>::getValue(uint16_t dataType, void* out) const {
  if (dataType != P::kBaseType) return 0;
  *static_cast<const Char**>(out) = fValue;
  return 1;
}

template <class P>
void TOrbKey<P>::replaceText(const Char* text) {
  // A borrowed key stays borrowed: only the address changes, and the text must outlive the key.
  if (!ownsText()) {
    fValue = text != nullptr && text[0] != 0 ? text : nullptr;
    return;
  }
  // Copied before the old text is freed, since text may be the key's own, as when a caller passes
  // back what text() gave.
  const Char* copy = Duplicate(text);
  std::free(const_cast<Char*>(fValue));
  fValue = copy;
}

template <class P>
int32_t TOrbKey<P>::setValue(uint16_t dataType, const void* value) {
  if (dataType == P::kTextType) {
    const Char* copy = Duplicate(static_cast<const Char*>(value));
    if (ownsText()) std::free(const_cast<Char*>(fValue));
    // Set only after the old text was dealt with under the old flag. Set earlier, ownsText() would
    // answer true for a borrowed address and free memory the key does not own.
    setFlag(kOrbKeyFreeOnDestruct, true);
    fValue = copy;
  } else if (dataType == P::kBaseType) {
    replaceText(static_cast<const Char*>(value));
  } else {
    // Leaves before the hash is cleared; the text is unchanged, so the hash still fits it.
    return 0;
  }
  fHash = 0;
  return 1;
}

template <class P>
uint32_t TOrbKey<P>::getHashValue() {
  if (fHash == 0) fHash = OrbStringHash(fValue);
  return fHash;
}

template <class P>
int32_t TOrbKey<P>::getFileLength(const COrbFormat* format) const {
  return COrbTypeKey::getFileLength(format) + 2 + P::kValueFileLength;
}

template <class P>
void TOrbKey<P>::readObject(COrbStream* stream, uint32_t tag, int32_t op, uint32_t listTag) {
  COrbTypeKey::readObject(stream, tag, op, listTag);
  if (ownsText()) std::free(const_cast<Char*>(fValue));
  // Nulled at once, because a key that matches all returns below without reading a text and would
  // otherwise keep a freed pointer.
  fValue = nullptr;
  fHash = 0;
  // Makes the destructor free the copy made at the end. If no text is read, fValue stays null and
  // freeing it does nothing.
  setFlag(kOrbKeyFreeOnDestruct, true);
  setFlag(kOrbKeyCaseSensitive, stream->readBoolean(kOrbCaseSensitiveTag));
  setFlag(kOrbKeyCaseConcerned, stream->readBoolean(kOrbCaseConcernedTag));
  if (isMatchingAll()) return;
  Char field[kOrbTextCapacity];
  if constexpr (std::is_same_v<Char, char>) {
    stream->readString(field, kOrbTextCapacity, kOrbKeyValueTag);
  } else {
    stream->readUnicode(field, kOrbTextCapacity, kOrbKeyValueTag);
  }
  // The length stops at 255, so a field filled to the end loses its last character to the
  // terminator, while a shorter text has its own NUL written again.
  field[Length(field, kOrbTextCapacity - 1)] = 0;
  fValue = Duplicate<Char>(field);
}

// The class ID is a parameter so that a derived key can store the same record under its own ID.
template <class P>
void TOrbKey<P>::writeRecord(COrbStream* stream, int32_t classID, uint32_t listTag) const {
  stream->openComparision(classID, getOperator(), getTag(), storesNoValue(), listTag);
  stream->writeBoolean(isCaseSensitive(), kOrbCaseSensitiveTag);
  stream->writeBoolean((getFlags() & kOrbKeyCaseConcerned) != 0, kOrbCaseConcernedTag);
  if (!storesNoValue()) {
    // Zero-filled, so the bytes after the text are stored as zeros and not as whatever the stack
    // held. At most 255 characters are copied, which leaves the last one as terminator.
    Char field[kOrbTextCapacity] = {};
    if (fValue != nullptr) {
      const size_t n = Length(fValue, kOrbTextCapacity - 1);
      std::copy(fValue, fValue + n, field);
    }
    if constexpr (std::is_same_v<Char, char>) {
      stream->writeString(field, kOrbTextCapacity, kOrbKeyValueTag);
    } else {
      stream->writeUnicode(field, kOrbTextCapacity, kOrbKeyValueTag);
    }
  }
  stream->closeComparision();
}

template <class P>
void TOrbKey<P>::writeObject(COrbStream* stream, uint32_t listTag) const {
  writeRecord(stream, kClassID, listTag);
}

template <class P>
int32_t TOrbKey<P>::compare(COrbPersistBase* target, int32_t index, int32_t& position) {
  int32_t relation = 2;
  if (!isMatchingAll()) {
    TOrbTextCompare<Char> order;
    if constexpr (std::is_same_v<Char, char>) {
      order = isCaseSensitive() ? &NarrowCompare : &NarrowCaseCompare;
    } else {
      order = isCaseSensitive() ? &WideCompare : &WideCaseCompare;
    }
    // fValue may be null here; OrbStringCompare takes that as the empty text and does not call
    // order.
    relation = OrbStringCompare(target, index, getTag(), order, fValue);
  }
  position = OrbCompareOperation(getOperator(), relation);
  return position;
}

// The member bodies are in this file only and the header declares these instantiations extern, so
// a key for another P would need a line of its own here.
template class TOrbKey<POrbStringPtrType>;
template class TOrbKey<POrbUnicodePtrType>;
