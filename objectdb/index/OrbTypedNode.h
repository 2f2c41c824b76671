#pragma once
// Typed index nodes: the leaves of an index on an attribute of one of the nine
// fixed-width types. Each entry pairs the identity of an indexed object with a copy
// of its value under the index tag (the first tag of COrbMetaClassBase::FSysOrder), so
// splits and merges move entries without touching the objects. The key manager
// answers an AND key of two terms, the typed value then the identity, so entries
// with equal values are ordered by ID.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "objectdb/index/OrbEntry.h"
#include "objectdb/index/OrbEntryKey.h"
#include "objectdb/index/OrbIDList.h"
#include "objectdb/index/OrbIndexArgs.h"
#include "objectdb/index/OrbNode.h"
#include "objectdb/index/OrbKeyCopy.h"
#include "objectdb/index/OrbSortedRun.h"
#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbListMember.h"

template <class P>
struct TOrbTypeEntry : EOrbEntryIndirect {
  typename P::Value value = P::FValueDefault;

  // The value under the index tag (converted for other types), else the ID's answer.
  int32_t getValue(uint32_t tag, uint16_t dataType, void* out) const {
    if (tag == COrbMetaClassBase::GetSysTag()) {
      if (dataType != P::kBaseType) return COrbType::Convert(P::kBaseType, &value, uint8_t(dataType), out);
      std::memcpy(out, &value, sizeof value);
      return 1;
    }
    return EOrbEntryIndirect::getValue(tag, dataType, out);
  }
};

// The entries of a typed leaf, ordered as its AND key (value, then ID) orders them.
template <class P>
class TOrbSortedRun final : public COrbSortedRun {
 public:
  using Entry = TOrbTypeEntry<P>;

  Take take(COrbPersistBase* values, int32_t id) override {
    Entry entry;
    entry.ID = id;
    if (!OrbReadTargetValue(values, -1, COrbMetaClassBase::GetSysTag(), P::kBaseType, &entry.value))
      return Take::kNoKey;
    if (entry.ID == 0 || !P::Equal(entry.value, entry.value)) return Take::kRefused;
    try {
      fEntries.push_back(entry);
    } catch (const std::bad_alloc&) {
      OrbFailure(kOrbErrNoMemory, "No memory for a sorted run");
    }
    return Take::kTaken;
  }
  void dropLast() override { fEntries.pop_back(); }
  void sort() override {
    if constexpr (kPacks) {
      sortPacked();
    } else {
      // Stable: of two equal entries (a float's -0 and +0 under one ID) the first stays.
      std::stable_sort(fEntries.begin(), fEntries.end(), [](const Entry& a, const Entry& b) {
        if (!P::Equal(a.value, b.value)) return P::Less(a.value, b.value);
        return a.ID < b.ID;
      });
    }
    const auto repeat = std::unique(fEntries.begin(), fEntries.end(), [](const Entry& a, const Entry& b) {
      return a.ID == b.ID && P::Equal(a.value, b.value);
    });
    fEntries.erase(repeat, fEntries.end());
  }
  int32_t count() const override { return int32_t(fEntries.size()); }
  EOrbEntry* entry(int32_t index) override { return &fEntries[size_t(index)]; }

 private:
  using Value = typename P::Value;
  // Integers of up to 32 bits order as their plain value; an entry and its sort key
  // (value, then ID, each shifted to order as unsigned) then fit one 64-bit number,
  // and equal keys are equal entries, so no stability is needed.
  static constexpr bool kPacks = std::is_integral_v<Value> && sizeof(Value) <= 4;

  void sortPacked() {
    std::vector<uint64_t> keys;
    try {
      keys.reserve(fEntries.size());
      for (const Entry& entry : fEntries) {
        const auto value = uint32_t(int64_t(entry.value) - int64_t(std::numeric_limits<Value>::min()));
        keys.push_back(uint64_t(value) << 32 | (uint32_t(entry.ID) ^ 0x80000000u));
      }
      OrbRadixSort(keys);
    } catch (const std::bad_alloc&) {
      OrbFailure(kOrbErrNoMemory, "No memory for a sorted run");
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      fEntries[i].ID = int32_t(uint32_t(keys[i]) ^ 0x80000000u);
      fEntries[i].value = Value(int64_t(keys[i] >> 32) + int64_t(std::numeric_limits<Value>::min()));
    }
  }

  std::vector<Entry> fEntries;
};

template <class P>
class TOrbKeyManager {
 public:
  static void KeyManager(void* result, uint32_t request, const void* a, const void* b, const void* c);
};

template <class P>
class TOrbNode : public COrbNode {
 public:
  using Entry = TOrbTypeEntry<P>;
  static constexpr int32_t kClassID = OrbTypedLeafClassID(P::kBaseType);

  int32_t getClassID() const override { return kClassID; }
  EOrbEntry* getEntry(int32_t index) override { return &fEntries[index]; }
  Entry& entryAt(int32_t index) { return fEntries[index]; }
  void cloneEntry(int32_t index, EOrbEntry* entry, const COrbPersistBase*) override { updateEntry(index, entry); }
  void updateEntry(int32_t index, EOrbEntry* entry) override {
    const auto* from = static_cast<const Entry*>(entry);
    fEntries[index].ID = from->ID;
    fEntries[index].value = from->value;
  }
  bool getEntryValue(int32_t index, uint32_t tag, uint16_t dataType, void* out) override {
    if (fEntries[index].getValue(tag, dataType, out) != 0) return true;
    return COrbNode::getEntryValue(index, tag, dataType, out);
  }
  // A key of this leaf's own form is compared with the entries directly: they
  // answer its value term under the index tag and its ID term under the ID tag.
  void searchEntries(COrbKey* key, int32_t count, int32_t& index, int32_t& pos, int32_t& match) override {
    COrbEntryKey aimed;
    if (!key->aimEntryKey(aimed) || !aimed.direct || aimed.native != &AnswerFromCopy) {
      COrbNode::searchEntries(key, count, index, pos, match);
      return;
    }
    const auto compareAt = [&](int32_t at, int32_t& code) {
      const Entry& entry = fEntries[at];
      int32_t answer = 0;
      aimed.compare<P>(
          [&](typename P::Value& out) {
            out = entry.value;
            return true;
          },
          [&](int32_t& out) {
            out = entry.ID;
            return true;
          },
          answer, code);
      return answer;
    };
    OrbSearchEntries(count, compareAt, index, pos, match);
  }
  // The ID and the value: what getEntryValue answers before it asks the object.
  bool copyKey(int32_t index, COrbKeyCopy& copy) const override {
    static_assert(sizeof(typename P::Value) <= sizeof copy.value &&
                  std::is_trivially_copyable_v<typename P::Value>);
    copy.ID = fEntries[index].ID;
    std::memcpy(copy.value, &fEntries[index].value, sizeof(typename P::Value));
    copy.answer = &AnswerFromCopy;
    return true;
  }
  // Entries are an ID and a fixed-width value: the image is their bytes.
  std::unique_ptr<COrbNodeImage> takeImage() const override {
    static_assert(std::is_trivially_copyable_v<Entry>);
    std::unique_ptr<COrbNodeImage> image = COrbNodeImage::Make(kClassID, getCount(), sizeof(Entry));
    if (!image) return image;
    image->flags = getFlags();
    image->version = getVersion();
    std::memcpy(image->entries(), fEntries, size_t(image->count) * sizeof(Entry));
    image->copyKey = &CopyFromImage;
    return image;
  }
  void loadImage(const COrbNodeImage& image) override {
    // ImageCollection made this node for the image's class, so the entries fit.
    checkStoredCount(image.count);
    setFlags(FlagsAsRead(image.flags));
    setVersion(image.version);
    setCountField(image.count);
    std::memcpy(fEntries, image.entries(), size_t(image.count) * sizeof(Entry));
  }
  // The entry's object, found by its ID (in the target database when one is set).
  void getObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index) override {
    result.clear();
    if (index < 0 || index >= getCount()) return;
    TOrbSwizzler<TOrbNode> hold(this);
    OrbFindIndexedObject(result, getDatabase(), fEntries[index].ID);
  }
  // An entry of the object's ID and its value under the index tag (the policy's zero
  // when it has none) goes in at index.
  void insertObject(COrbDoDBVerb& verb, int32_t index, COrbPersistBase* object) override {
    Entry entry;
    entry.ID = object->getID();
    if (!OrbReadTargetValue(object, -1, COrbMetaClassBase::GetSysTag(), P::kBaseType, &entry.value))
      entry.value = P::FValueDefault;
    insertEntry(verb, index, &entry, nullptr);
  }
  // One entry of an inverted index: the object's ID with one of its values.
  void insertInvertedObject(COrbDoInvertVerb& verb, int32_t index, COrbPersistBase* object, const void* value,
                            uint16_t dataType) override {
    Entry entry;
    entry.ID = object->getID();
    if (!OrbReadInvertedValue(value, dataType, P::kBaseType, &entry.value)) entry.value = P::FValueDefault;
    insertEntry(verb, index, &entry, nullptr);
  }
  std::unique_ptr<COrbSortedRun> makeSortedRun() const override { return std::make_unique<TOrbSortedRun<P>>(); }
  void getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) override {
    TOrbSwizzler<COrbNode> node;
    New(node);
    if (database != nullptr && getMark() != 0) node->add(database);
    result = node;
  }
  bool commit(COrbContainerStream* stream, bool force, bool compact, bool third) override {
    if (isBusy()) return false;
    return COrbNode::commit(stream, force, compact, third);
  }

  static void CopyFromImage(const COrbNodeImage& image, int32_t index, COrbKeyCopy& copy) {
    Entry entry;
    std::memcpy(static_cast<void*>(&entry), image.entries() + size_t(index) * sizeof(Entry), sizeof(Entry));
    copy.ID = entry.ID;
    std::memcpy(copy.value, &entry.value, sizeof entry.value);
    copy.answer = &AnswerFromCopy;
  }
  static bool AnswerFromCopy(const COrbKeyCopy& copy, uint32_t tag, uint16_t dataType, void* out) {
    Entry entry;
    entry.ID = copy.ID;
    std::memcpy(&entry.value, copy.value, sizeof entry.value);
    return entry.getValue(tag, dataType, out) != 0;
  }

  // The factory of the node class: an empty leaf.
  static void New(COrbSwizzler& ref) {
    if (ref.isSet() && ref.getObject()->getClassID() == kClassID) return;
    ref.assign(new TOrbNode());
  }

  // Stored record: the node record whose "Entry" list holds, per entry, the ID
  // (Long) and the value in the policy's stored form.
  COrbRecordMember* getMembers() const override { return Members(); }
  static COrbRecordMember* Members() {
    static COrbRecordMember* const record = CreateMetadata();
    return record;
  }
  // The slot the class's metaclass reads its record from.
  inline static COrbRecordMember* FMembers = nullptr;

 private:
  static COrbRecordMember* CreateMetadata() {
    auto* id = new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Entry, ID), kOrbIdentityTag, "ID");
    id->setNext(new TOrbTypeMember<P>(OrbOffsetOf(Entry, value), kOrbEntryValueTag, "Value"));
    auto* list = new TOrbListMember<Entry>(OrbOffsetOf(TOrbNode, fEntries), kOrbNodeCapacity, kOrbEntryListTag,
                                           "Entry", new COrbRecordMember(id, 0, ""));
    FMembers = COrbNode::CreateMetadata(list, kClassID);
    return FMembers;
  }

  Entry fEntries[kOrbNodeCapacity];
};

template <class P>
void TOrbKeyManager<P>::KeyManager(void* result, uint32_t request, const void* a, const void* b,
                                   const void* c) {
  const uint32_t indexTag = COrbMetaClassBase::GetSysTag();
  if (request == kOrbCanSearchRequest) {
    const auto* key = static_cast<const COrbKey*>(a);
    bool& answer = *static_cast<bool*>(result);
    if (key == nullptr) {
      answer = true;
    } else if (key->getTag() == indexTag) {
      answer = !key->isLinear();
    } else {
      const uint32_t tags[3] = {indexTag, indexTag == kOrbIdentityTag ? kOrbSystemTag : kOrbIdentityTag,
                                kOrbSystemTag};
      COrbCollection::KeyManager(result, request, a, tags, c);
    }
    (void)b;
    return;
  }
  auto& out = *static_cast<TOrbSwizzler<COrbKey>*>(result);
  if (request != kOrbObjectKeyRequest && request != kOrbEntryKeyRequest) {
    out.clear();
    return;
  }
  TOrbSwizzler<TOrbTypeKey<P>> typed(new TOrbTypeKey<P>(indexTag));
  int32_t answered = 0;
  int32_t id = 0;
  if (request == kOrbObjectKeyRequest && b != nullptr) {
    // One value of an object under an inverted index; c gives its data type.
    const uint16_t dataType = c != nullptr ? *static_cast<const uint16_t*>(c) : uint16_t(P::kBaseType << 8);
    answered = OrbReadInvertedValue(b, dataType, P::kBaseType, typed->valueAddress()) ? 1 : 0;
    id = static_cast<const COrbPersistBase*>(a)->getID();
  } else if (request == kOrbObjectKeyRequest) {
    const auto* object = static_cast<COrbPersistBase*>(const_cast<void*>(a));
    answered = OrbReadTargetValue(const_cast<COrbPersistBase*>(object), -1, indexTag, P::kBaseType,
                                  typed->valueAddress())
                   ? 1
                   : 0;
    id = object->getID();
  } else {
    const auto* entry = static_cast<const TOrbTypeEntry<P>*>(a);
    answered = entry->getValue(indexTag, P::kBaseType, typed->valueAddress());
    id = entry->ID;
  }
  if (answered == 0) {
    out.clear();
    return;
  }
  if (!out || out->getClassID() != kOrbAndKeyClassID) out.assign(new COrbAndKey());
  auto* andKey = static_cast<COrbAndKey*>(out.getObject());
  andKey->addTerm(typed, -1);
  andKey->addTerm(new COrbIDKey(id), -1);
  andKey->setConcatCount(2);
}
