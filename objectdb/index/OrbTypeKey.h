#pragma once
// TOrbTypeKey<P>: the key on one tag's value of a fixed-width type, and COrbIDKey,
// the Long key on object IDs. The raw relation of the target's value to the key's
// is 2 equal, 1 when the key's value is greater, 4 otherwise (so an unordered
// floating pair gives 4); the key's operator is applied to it and the result is both
// the match and the position code.
#include <cstring>

#include "objectdb/index/OrbPool.h"
#include "objectdb/file/OrbStream.h"
#include "objectdb/index/OrbCollection.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbTypePolicy.h"
#include "objectdb/schema/OrbType.h"

template <class P>
class TOrbTypeKey : public COrbTypeKey {
 public:
  using Value = typename P::Value;
  static constexpr int32_t kClassID = OrbTypedKeyClassID(P::kBaseType);

  explicit TOrbTypeKey(uint32_t tag = kOrbSystemTag) : COrbTypeKey(tag), fValue(P::FValueDefault) {}
  TOrbTypeKey(uint32_t tag, const Value& value) : COrbTypeKey(tag), fValue(value) {}
  TOrbTypeKey(const TOrbTypeKey& other) = default;

  int32_t getClassID() const override { return kClassID; }
  COrbKey* clone() const override { return new TOrbTypeKey(*this); }
  COrbKey* getAnother() const override { return new TOrbTypeKey(); }

  // The factory registered with the key class: an empty key with no tag.
  static void New(COrbSwizzler& ref) {
    if (ref.isSet() && ref.getObject()->getClassID() == kClassID) return;
    ref.assign(new TOrbTypeKey());
  }

  // Keys of a class come from the class's pool of at most 10 kept blocks.
  static COrbPoolBase& FPool() {
    static COrbPoolBase pool(10);
    return pool;
  }
  static void* operator new(std::size_t size) { return FPool().alloc(uint32_t(size)); }
  static void operator delete(void* pointer, std::size_t size) { FPool().free(pointer, uint32_t(size)); }

  int32_t getValue(uint16_t dataType, void* out) const override {
    if (dataType != P::kBaseType) return COrbType::Convert(P::kBaseType, &fValue, uint8_t(dataType), out);
    std::memcpy(out, &fValue, sizeof(Value));
    return 1;
  }
  int32_t setValue(uint16_t dataType, const void* value) override {
    fHash = 0;
    if (dataType != P::kBaseType) return COrbType::Convert(uint8_t(dataType), value, P::kBaseType, &fValue);
    std::memcpy(&fValue, value, sizeof(Value));
    return 1;
  }
  uint32_t getHashValue() override {
    if (fHash == 0) {
      uint32_t h = P::HashValue(fValue);
      if (h == 0) h = 1;
      if (h == 0xFFFFFFFFu) h = 0xFFFFFFFEu;
      fHash = h;
    }
    return fHash;
  }
  const void* getValuePtr(uint16_t) const override { return &fValue; }
  void* valueAddress() { return &fValue; }
  const Value& value() const { return fValue; }
  void setTypedValue(const Value& value) {
    fValue = value;
    fHash = 0;
  }

  int32_t getFileLength(const COrbFormat* format) const override {
    return COrbTypeKey::getFileLength(format) + P::FValueFileLength;
  }
  void readObject(COrbStream* stream, uint32_t tag, int32_t op, uint32_t listTag) override {
    COrbTypeKey::readObject(stream, tag, op, listTag);
    if (!isMatchingAll()) fValue = P::ReadValue(stream, kOrbKeyValueTag);
  }
  void writeObject(COrbStream* stream, uint32_t listTag) const override {
    stream->openComparision(getClassID(), getOperator(), getTag(), isMatchingAll(), listTag);
    if (!storesNoValue()) P::WriteValue(stream, fValue, kOrbKeyValueTag);
    stream->closeComparision();
  }

  int32_t compare(COrbPersistBase* target, int32_t index, int32_t& position) override {
    int32_t relation = 2;
    if (!isMatchingAll()) {
      Value other = P::FValueDefault;
      OrbReadTargetValue(target, index, getTag(), P::kBaseType, &other);
      relation = OrbRelation<P>(other, fValue);
    }
    position = OrbCompareOperation(getOperator(), relation);
    return position;
  }

 private:
  Value fValue;
};

// A Long key on the object ID tag. Made with ID 0 it matches every object.
class COrbIDKey : public TOrbTypeKey<POrbLongType> {
 public:
  explicit COrbIDKey(int32_t id = 0) : TOrbTypeKey(kOrbIdentityTag, id) { setMatchAll(id == 0); }
  COrbIDKey(const COrbIDKey& other) = default;
  int32_t getClassID() const override { return kOrbIDKeyClassID; }
  COrbKey* clone() const override { return new COrbIDKey(*this); }
  COrbKey* getAnother() const override { return new COrbIDKey(); }
  static void New(COrbSwizzler& ref) {
    if (ref.isSet() && ref.getObject()->getClassID() == kOrbIDKeyClassID) return;
    ref.assign(new COrbIDKey());
  }
};
static_assert(sizeof(COrbIDKey) == sizeof(TOrbTypeKey<POrbLongType>), "ID keys share the Long key pool");
