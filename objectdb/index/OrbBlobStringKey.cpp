/*
 * Makes and compares index keys whose value is a text held in a blob, with one template for narrow
 * and wide characters. To make a key from an object, the member under a tag is looked up, its kind
 * checked and its text copied. To compare, the key hands its text and a character comparison to
 * OrbStringCompare, and its operator turns the relation into the answer.
 */
#include "objectdb/index/OrbBlobStringKey.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>

#include "objectdb/blob/OrbBlobMember.h"
#include "objectdb/index/OrbStringKey.h"
#include "objectdb/schema/OrbCaseFold.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbType.h"

namespace {

int NarrowCompare(const char* a, const char* b, size_t n) { return std::strncmp(a, b, n); }
int NarrowCaseCompare(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }
int WideCompare(const wchar_t* a, const wchar_t* b, size_t n) { return std::wcsncmp(a, b, n); }
int WideCaseCompare(const wchar_t* a, const wchar_t* b, size_t n) {
  // The count is capped before the cast to int32_t; uncapped, the largest size_t would become -1.
  return OrbWcsnicmp(a, b, int32_t(std::min<size_t>(n, kOrbUnlimitedText)));
}

}  // namespace

template <class Char>
TOrbBlobText<Char>* OrbObjectBlobText(const COrbPersistBase* object, uint32_t tag) {
  if (object == nullptr) return nullptr;
  COrbPersistBase* holder = nullptr;
  COrbMember* member = object->getMemberInfoByTag(tag, holder);
  // The cast checks both the kind and the width, so asking for wide text under a narrow member's
  // tag gives null. Only after it may the value pointer be cast, and the value is read from the
  // holder that the lookup reported.
  if (member == nullptr || dynamic_cast<TOrbBlobTextMember<Char>*>(member) == nullptr) return nullptr;
  return static_cast<TOrbBlobText<Char>*>(member->getValuePtr(holder, TOrbBlobTextKey<Char>::kValueType));
}

// The template's body is visible only here, so other files link to these two instantiations.
template TOrbBlobText<char>* OrbObjectBlobText<char>(const COrbPersistBase*, uint32_t);
template TOrbBlobText<wchar_t>* OrbObjectBlobText<wchar_t>(const COrbPersistBase*, uint32_t);

template <class Char>
TOrbBlobTextKey<Char>::TOrbBlobTextKey(uint32_t tag) : COrbTypeKey(tag) {
  setFlag(kOrbKeyUnicode, std::is_same_v<Char, wchar_t>);
}

template <class Char>
TOrbBlobTextKey<Char>::TOrbBlobTextKey(uint32_t tag, const TOrbBlobText<Char>& source) : TOrbBlobTextKey(tag) {
  copyText(source);
}

template <class Char>
TOrbBlobTextKey<Char>::TOrbBlobTextKey(const TOrbBlobTextKey& other) : COrbTypeKey(other) {
  copyText(other.fValue);
  fHash = 0;
}

// The const_cast is needed because text() is not const. Going through c_str() ends the copied text
// at its first zero character.
template <class Char>
void TOrbBlobTextKey<Char>::copyText(const TOrbBlobText<Char>& source) {
  // The source is read at once; the key keeps nothing of it.
  const std::basic_string<Char> text(const_cast<TOrbBlobText<Char>&>(source).text());
  fValue.setText(text.c_str());
}

template <class Char>
void TOrbBlobTextKey<Char>::New(COrbSwizzler& ref) {
  // A key of the right class already in the reference is kept as it is, with its tag and text;
  // anything else is replaced by an empty key.
  if (ref.isSet() && ref.getObject()->getClassID() == kClassID) return;
  ref.assign(new TOrbBlobTextKey());
}

template <class Char>
int32_t TOrbBlobTextKey<Char>::setValue(uint16_t dataType, const void* value) {
  // Cleared before the conversion, so the old hash is gone even if the conversion fails.
  fHash = 0;
  return COrbType::Convert(uint8_t(dataType), value, kValueType, &fValue);
}

template <class Char>
int32_t TOrbBlobTextKey<Char>::compare(COrbPersistBase* target, int32_t index, int32_t& position) {
  // A key that matches everything keeps this starting value, and the target is not read.
  int32_t relation = 2;
  if (!isMatchingAll()) {
    const std::basic_string<Char> text(fValue.text());
    TOrbTextCompare<Char> order;
    if constexpr (std::is_same_v<Char, char>) {
      order = isCaseSensitive() ? &NarrowCompare : &NarrowCaseCompare;
    } else {
      order = isCaseSensitive() ? &WideCompare : &WideCaseCompare;
    }
    // The local string keeps the text terminated for the whole call. An empty text goes in as
    // null, not as a pointer to a terminator.
    relation = OrbStringCompare(target, index, getTag(), order, text.empty() ? nullptr : text.c_str());
  }
  position = OrbCompareOperation(getOperator(), relation);
  return position;
}

template class TOrbBlobTextKey<char>;
template class TOrbBlobTextKey<wchar_t>;

namespace {

template <class Char>
TOrbBlobTextKey<Char>* MakeKey(const COrbPersistBase* object, uint32_t tag) {
  // The key copies the text, so it stays usable after the object changes; the caller takes over
  // the new key.
  TOrbBlobText<Char>* value = OrbObjectBlobText<Char>(object, tag);
  return value != nullptr ? new TOrbBlobTextKey<Char>(tag, *value) : nullptr;
}

}  // namespace

COrbBlobStringKey* OrbGetBlobStringKey(const COrbPersistBase* object, uint32_t tag) {
  return MakeKey<char>(object, tag);
}

COrbBlobUnicodeKey* OrbGetBlobUnicodeKey(const COrbPersistBase* object, uint32_t tag) {
  return MakeKey<wchar_t>(object, tag);
}
