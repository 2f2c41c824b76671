#pragma once
// String index nodes: the leaves of an index on a text attribute. Each entry pairs
// the ID of an indexed object with a copy of its text under the index tag (the
// first tag of COrbMetaClassBase::FSysOrder):
//
//   node class                                 ID          entry value
//   "COrbNativeStringIndirectNodeIndexClass"   0x819C0080  the whole native string
//   "COrbStringIndirectNodeIndex"              0x81940080  the first 32 bytes
//   "COrbUnicodeIndirectNodeIndex"             0x81B40080  the first 32 wide characters
//
// A byte or wide entry holds a shorter text with its terminator; a text of 32
// characters or more fills the array, so the last character is not 0 exactly when
// the entry's text is cut. In memory the array is followed by one more 0, so a
// pointer to it always reads as a C string (the prefix); the stored form is the
// array alone. Keys compare cut entries on their object's whole text.
//
// The key manager answers an AND key of two terms, the string key then the ID key,
// so entries with equal texts are ordered by ID. For a blob-held text (BlobString in
// byte nodes, BlobUnicode in wide nodes) an object's key is a blob key on its whole
// text, and entries have no key of their own. The case of a case-insensitive index
// is given to the key by COrbCollection::ObjectKey, not here.
#include <cstring>

#include "objectdb/index/OrbEntry.h"
#include "objectdb/index/OrbIndexArgs.h"
#include "objectdb/index/OrbNode.h"
#include "objectdb/index/OrbStringKey.h"
#include "objectdb/index/OrbStringMember.h"
#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/schema/OrbListMember.h"
#include "objectdb/schema/OrbRecyclable.h"

// The entry of a native string node.
struct EOrbNativeStringEntry : EOrbEntryIndirect {
  COrbString value;

  // The text under the index tag (converted for other types), else the ID's answer.
  int32_t getValue(uint32_t tag, uint16_t dataType, void* out) const;
  // ID and text of an object; an object without the text gives the empty text.
  void fill(const COrbPersistBase* object);
  bool isCut() const { return false; }
  const char* text() const { return value.c_str(); }
};

// The entry of a byte (Char = char) or wide (wchar_t) string node.
template <class Char>
struct TOrbArrayEntry : EOrbEntryIndirect {
  Char value[kOrbEntryTextLength] = {};
  Char terminator = 0;  // never stored; keeps the array a C string in memory

  // The index tag answers: the pointer type, the array's address; the text type, a
  // copy of at most 32 characters padded with zeros; other types, a conversion
  // (falling back to the ID's answer when it fails). Other tags: the ID's answer.
  int32_t getValue(uint32_t tag, uint16_t dataType, void* out) const;
  void fill(const COrbPersistBase* object);
  // Keeps the first 32 characters of a terminated text.
  void setText(const Char* text);
  bool isCut() const { return value[kOrbEntryTextLength - 1] != 0; }
  const Char* text() const { return value; }
};

// What differs between the three node classes.
struct POrbNativeStringIndirectIndexClassTraits {
  using Entry = EOrbNativeStringEntry;
  using Key = COrbNativeStringKey;
  static constexpr int32_t kClassID = OrbTypedLeafClassID(kOrbNativeStringType);
  static COrbMember* ValueMember(int32_t offset) {
    return new COrbNativeStringMember(offset, kOrbEntryValueTag, "Value", COrbString::kCapacity);
  }
};
struct POrbStringIndirectIndexClassTraits {
  using Entry = TOrbArrayEntry<char>;
  using Key = COrbStringPtrKey;
  static constexpr int32_t kClassID = OrbTypedLeafClassID(kOrbStringType);
  static COrbMember* ValueMember(int32_t offset) {
    return new COrbStringMember(offset, kOrbEntryValueTag, "Value", kOrbEntryTextLength);
  }
};
struct POrbUnicodeIndirectIndexClassTraits {
  using Entry = TOrbArrayEntry<wchar_t>;
  using Key = COrbUnicodePtrKey;
  static constexpr int32_t kClassID = OrbTypedLeafClassID(kOrbUnicodeType);
  static COrbMember* ValueMember(int32_t offset) {
    return new COrbUnicodeMember(offset, kOrbEntryValueTag, "Value", kOrbEntryTextLength);
  }
};

template <class T>
class TOrbStringNode : public COrbNode {
 public:
  using Entry = typename T::Entry;
  static constexpr int32_t kClassID = T::kClassID;

  int32_t getClassID() const override { return kClassID; }
  EOrbEntry* getEntry(int32_t index) override { return &fEntries[index]; }
  Entry& entryAt(int32_t index) { return fEntries[index]; }
  void cloneEntry(int32_t index, EOrbEntry* entry, const COrbPersistBase*) override { updateEntry(index, entry); }
  void updateEntry(int32_t index, EOrbEntry* entry) override { fEntries[index] = *static_cast<const Entry*>(entry); }
  bool getEntryValue(int32_t index, uint32_t tag, uint16_t dataType, void* out) override;
  // The object of an entry, found by ID in the node's database among the objects of
  // the current object class and its subclasses.
  void getObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index) override;
  void insertObject(COrbDoDBVerb& verb, int32_t index, COrbPersistBase* object) override;
  void getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) override;
  bool commit(COrbContainerStream* stream, bool force, bool compact, bool third) override {
    if (isBusy()) return false;
    return COrbNode::commit(stream, force, compact, third);
  }
  // A busy node stays; an idle one is dropped only once recycling is past calm.
  bool purge(COrbSwizzler& ref, int32_t* amount) override {
    if (isBusy() || COrbRecyclable::GetDesperation() <= kOrbDesperationCalm) return false;
    return COrbNode::purge(ref, amount);
  }

  // The factory of the node class: an empty leaf.
  static void New(COrbSwizzler& ref);
  // Requests 'ncsp', 'ngky' and 'ngek' (see the header comment).
  static void KeyManager(void* result, uint32_t request, const void* a, const void* b, const void* c);

  // Stored record: the node record whose "Entry" list holds, per entry, the "ID"
  // (Long) and the "Value" in the entry's stored form.
  COrbRecordMember* getMembers() const override { return Members(); }
  static COrbRecordMember* Members();
  // The slot the class's metaclass reads its record from.
  inline static COrbRecordMember* FMembers = nullptr;

 private:
  static COrbRecordMember* CreateMetadata();

  Entry fEntries[kOrbNodeCapacity];
};

using COrbNativeStringNode = TOrbStringNode<POrbNativeStringIndirectIndexClassTraits>;
using COrbStringNode = TOrbStringNode<POrbStringIndirectIndexClassTraits>;
using COrbUnicodeNode = TOrbStringNode<POrbUnicodeIndirectIndexClassTraits>;

extern template struct TOrbArrayEntry<char>;
extern template struct TOrbArrayEntry<wchar_t>;
extern template class TOrbStringNode<POrbNativeStringIndirectIndexClassTraits>;
extern template class TOrbStringNode<POrbStringIndirectIndexClassTraits>;
extern template class TOrbStringNode<POrbUnicodeIndirectIndexClassTraits>;
