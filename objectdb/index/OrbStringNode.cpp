/*
 * Keeps the leaves of a string index: entries that pair an object's ID with its text, and the keys
 * that put them in order. insertObject fills an entry through OrbReadObjectText and hands it to
 * the base node; KeyManager builds matching keys from either an object or an entry, so the two can
 * be compared. Both take the indexed attribute from COrbMetaClassBase::GetSysTag(), and object
 * lookup takes the class from GetObjClassID(). This shared state must describe the index in use
 * before a node is called.
 */
#include "objectdb/index/OrbStringNode.h"

#include <type_traits>

#include "objectdb/index/OrbBlobStringKey.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbType.h"

namespace {

template <class Char>
constexpr uint8_t kTextType = std::is_same_v<Char, char> ? kOrbStringType : kOrbUnicodeType;
template <class Char>
constexpr uint8_t kPointerType = std::is_same_v<Char, char> ? kOrbStringPtrType : kOrbUnicodePtrType;

// Unlike a copy that accepts null, this needs a real source. The count is tested before the
// character, so a source of n characters without a terminator is not overrun.
template <class Char>
void CopyPadded(Char* to, const Char* from, int32_t n) {
  int32_t i = 0;
  for (; i < n && from[i] != 0; ++i) to[i] = from[i];
  for (; i < n; ++i) to[i] = 0;
}

// The base type of the index tag's values.
uint8_t TagBase(uint32_t tag) {
  // A typed tag carries its type in the top byte: one starting with 0x95 gives 0x95. Other tags
  // are looked up in the current object class, and 0 means that the class was not found.
  if (OrbIsTypedTag(tag)) return uint8_t(tag >> 24);
  const COrbMetaClass* meta = COrbMetaClassBase::FindByID(COrbMetaClassBase::GetObjClassID());
  return meta != nullptr ? meta->getMemberType(tag) : 0;
}

// The blob-held text type a node's entries may copy: byte nodes BlobString, wide
// nodes BlobUnicode, native nodes none.
template <class T>
constexpr uint8_t kBlobTextType = std::is_same_v<T, POrbStringIndirectIndexClassTraits>    ? kOrbBlobStringType
                                  : std::is_same_v<T, POrbUnicodeIndirectIndexClassTraits> ? kOrbBlobUnicodeType
                                                                                           : 0;

// The key of an object's blob-held text; null when it has none.
COrbKey* BlobTextKey(uint8_t type, const COrbPersistBase* object, uint32_t tag) {
  if (type == kOrbBlobStringType) return OrbGetBlobStringKey(object, tag);
  return OrbGetBlobUnicodeKey(object, tag);
}

// The overloads hand each key class its text in the form its type code calls for, a COrbString or
// a plain character pointer, so KeyManager can treat the key classes alike.
void SetKeyText(COrbNativeStringKey& key, const char* text) {
  const COrbString value(text);
  key.setValue(kOrbNativeStringType, &value);
}
void SetKeyText(COrbStringPtrKey& key, const char* text) { key.setValue(kOrbStringType, text); }
void SetKeyText(COrbUnicodePtrKey& key, const wchar_t* text) { key.setValue(kOrbUnicodeType, text); }

// Picks the character of the buffer that KeyManager reads an object's text into: char for native
// and byte keys, wchar_t for wide ones.
template <class Key>
struct KeyChar {
  using Type = char;
};
template <>
struct KeyChar<COrbUnicodePtrKey> {
  using Type = wchar_t;
};

}  // namespace

// ---- entries ----------------------------------------------------------------------

int32_t EOrbNativeStringEntry::getValue(uint32_t tag, uint16_t dataType, void* out) const {
  // Only the index tag is answered from the stored text; other tags go to the base entry, which
  // knows the ID.
  if (tag != COrbMetaClassBase::GetSysTag()) return EOrbEntryIndirect::getValue(tag, dataType, out);
  if (dataType == kOrbNativeStringType) {
    *static_cast<COrbString*>(out) = value;
    return 1;
  }
  return COrbType::Convert(kOrbNativeStringType, &value, uint8_t(dataType), out);
}

void EOrbNativeStringEntry::fill(const COrbPersistBase* object) {
  ID = object->getID();
  // The result of the read is not tested, because an object without the text leaves an empty
  // string here and is still indexed under it.
  char text[kOrbTextCapacity];
  OrbReadObjectText(object, COrbMetaClassBase::GetSysTag(), text);
  value = COrbString(text);
}

template <class Char>
int32_t TOrbArrayEntry<Char>::getValue(uint32_t tag, uint16_t dataType, void* out) const {
  if (tag != COrbMetaClassBase::GetSysTag()) return EOrbEntryIndirect::getValue(tag, dataType, out);
  // The pointer leads into the entry itself, so it is good only while that entry keeps its place
  // and contents.
  if (dataType == kPointerType<Char>) {
    *static_cast<const Char**>(out) = value;
    return 1;
  }
  if (dataType == kTextType<Char>) {
    // A text that fills the entry is copied without a terminator, since only the array's own
    // length is written.
    CopyPadded(static_cast<Char*>(out), value, kOrbEntryTextLength);
    return 1;
  }
  // The array can be converted as a C string even when full, because the terminator member follows
  // it.
  if (COrbType::Convert(kTextType<Char>, value, uint8_t(dataType), out) != 0) return 1;
  return EOrbEntryIndirect::getValue(tag, dataType, out);
}

template <class Char>
void TOrbArrayEntry<Char>::setText(const Char* text) {
  // A text of 40 characters keeps its first 32, leaving the last place nonzero, which is how
  // isCut() recognizes it. Padding shorter texts with zeros keeps that test right when an entry is
  // reused.
  CopyPadded(value, text, kOrbEntryTextLength);
  terminator = 0;
}

template <class Char>
void TOrbArrayEntry<Char>::fill(const COrbPersistBase* object) {
  ID = object->getID();
  // Sized for a whole value, not for an entry: the read is bounded by kOrbTextCapacity, and only
  // setText cuts to the entry's length.
  Char text[kOrbTextCapacity];
  OrbReadObjectText(object, COrbMetaClassBase::GetSysTag(), text);
  setText(text);
}

template struct TOrbArrayEntry<char>;
template struct TOrbArrayEntry<wchar_t>;

// ---- nodes ------------------------------------------------------------------------

template <class T>
bool TOrbStringNode<T>::getEntryValue(int32_t index, uint32_t tag, uint16_t dataType, void* out) {
  // The entry answers first; the base node is asked only when the entry has no value for the tag.
  if (fEntries[index].getValue(tag, dataType, out) != 0) return true;
  return COrbNode::getEntryValue(index, tag, dataType, out);
}

template <class T>
void TOrbStringNode<T>::getObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index) {
  // Keeps a reference to this node until the call ends, so that clearing result or finding the
  // object cannot release the node while its entries are in use.
  TOrbSwizzler<COrbCollection> hold(this);
  result.clear();
  // The result is already cleared, so an index outside the entries answers no object.
  if (index < 0 || index >= getCount()) return;
  COrbPersistBase::FindByID(result, getDatabase(), COrbMetaClassBase::GetObjClassID(), fEntries[index].ID, true, -1);
}

template <class T>
void TOrbStringNode<T>::insertObject(COrbDoDBVerb& verb, int32_t index, COrbPersistBase* object) {
  // The entry is a local copy, complete before the base node makes room for it at index.
  Entry entry;
  entry.fill(object);
  insertEntry(verb, index, &entry, nullptr);
}

template <class T>
void TOrbStringNode<T>::getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) {
  TOrbSwizzler<COrbNode> node;
  New(node);
  // The new node joins the database only when one is given and this node has a nonzero mark;
  // otherwise it stays outside.
  if (database != nullptr && getMark() != 0) node->add(database);
  result = node;
}

template <class T>
void TOrbStringNode<T>::New(COrbSwizzler& ref) {
  // A reference that already holds a node of this class is kept as it is, contents included.
  if (ref.isSet() && ref.getObject()->getClassID() == kClassID) return;
  ref.assign(new TOrbStringNode());
}

template <class T>
COrbRecordMember* TOrbStringNode<T>::Members() {
  // Built on the first call and shared by later ones; the static initializer runs once even with
  // several threads.
  static COrbRecordMember* const record = CreateMetadata();
  return record;
}

template <class T>
COrbRecordMember* TOrbStringNode<T>::CreateMetadata() {
  // The offsets of ID and value are relative to one entry, while the list's offset below is
  // relative to the node. The terminator of array entries has no member here, which is why it is
  // not stored.
  auto* id = new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Entry, ID), kOrbIdentityTag, "ID");
  id->setNext(T::ValueMember(OrbOffsetOf(Entry, value)));
  auto* list = new TOrbListMember<Entry>(OrbOffsetOf(TOrbStringNode, fEntries), kOrbNodeCapacity, kOrbEntryListTag,
                                         "Entry", new COrbRecordMember(id, 0, ""));
  // FMembers stays null until Members() is first called.
  FMembers = COrbNode::CreateMetadata(list, kClassID);
  return FMembers;
}

template <class T>
void TOrbStringNode<T>::KeyManager(void* result, uint32_t request, const void* a, const void* b, const void* c) {
  using Key = typename T::Key;
  using Char = typename KeyChar<Key>::Type;
  const uint32_t indexTag = COrbMetaClassBase::GetSysTag();
  // The type behind result depends on the request: a bool here, a key reference for the others.
  // This branch must therefore return before the cast further down.
  if (request == kOrbCanSearchRequest) {
    const auto* key = static_cast<const COrbKey*>(a);
    bool& answer = *static_cast<bool*>(result);
    if (key == nullptr) {
      answer = true;
    } else if (key->getTag() == indexTag) {
      // A key on the index tag can use the order of the entries unless it has to be tested one by
      // one.
      answer = !key->isLinear();
    } else {
      // Gives the base the tags this index is ordered by, the index tag and then the ID. When the
      // index is on the ID itself, the middle place takes the system tag, so the list is ID,
      // system, system.
      const uint32_t tags[3] = {indexTag, indexTag == kOrbIdentityTag ? kOrbSystemTag : kOrbIdentityTag,
                                kOrbSystemTag};
      COrbCollection::KeyManager(result, request, a, tags, c);
    }
    (void)b;
    return;
  }
  auto& out = *static_cast<TOrbSwizzler<COrbKey>*>(result);
  const bool fromObject = request == kOrbObjectKeyRequest;
  // The test against 0 matters for native nodes: their blob type is 0, and TagBase also gives 0
  // for an unknown class, which would otherwise look like a match.
  const bool blobText = kBlobTextType<T> != 0 && TagBase(indexTag) == kBlobTextType<T>;
  // Other requests get no key, and neither does an entry of a blob-held text, whose stored prefix
  // cannot stand for the whole.
  if ((!fromObject && request != kOrbEntryKeyRequest) || (!fromObject && blobText)) {
    out.clear();
    return;
  }
  TOrbSwizzler<COrbKey> key;
  int32_t id = 0;
  if (blobText) {
    // The whole text, so that two objects whose texts differ only past an entry's
    // prefix still order apart.
    const auto* object = static_cast<const COrbPersistBase*>(a);
    key.assign(BlobTextKey(kBlobTextType<T>, object, indexTag));
    // An object without a blob text has no key, so the caller must be ready for an empty result.
    if (!key) {
      out.clear();
      return;
    }
    id = object->getID();
  } else if (fromObject) {
    // The key owns a bounded copy of the text: an object's array need not be
    // terminated, and an entry's prefix must not be read past its array.
    TOrbSwizzler<Key> text(new Key(indexTag));
    const auto* object = static_cast<const COrbPersistBase*>(a);
    Char value[kOrbTextCapacity];
    OrbReadObjectText(object, indexTag, value);
    SetKeyText(*text, value);
    // key takes its own reference before text goes out of scope.
    key.assign(text.getObject());
    id = object->getID();
  } else {
    TOrbSwizzler<Key> text(new Key(indexTag));
    const auto* entry = static_cast<const Entry*>(a);
    // For a cut entry this is only the prefix: an object with 40 characters gives a key of 40, its
    // entry a key of 32.
    SetKeyText(*text, entry->text());
    key.assign(text.getObject());
    id = entry->ID;
  }
  out.assign(new COrbAndKey());
  auto* andKey = static_cast<COrbAndKey*>(out.getObject());
  // The text must be the first term, as it decides the order; the ID only separates equals. Two
  // objects with the text "abc" and IDs 5 and 9 agree on the first term and differ on the second.
  andKey->addTerm(key, -1);
  andKey->addTerm(new COrbIDKey(id), -1);
  // Must match the number of terms added above.
  andKey->setConcatCount(2);
}

// The header declares these instantiations extern, so a new traits class needs a line here as well
// as there.
template class TOrbStringNode<POrbNativeStringIndirectIndexClassTraits>;
template class TOrbStringNode<POrbStringIndirectIndexClassTraits>;
template class TOrbStringNode<POrbUnicodeIndirectIndexClassTraits>;
