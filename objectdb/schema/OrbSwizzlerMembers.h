#pragma once
// Members for reference fields.
//
//   member                      data type  field                 stored as
//   COrbSwizzlerMember          0x10C0     COrbSwizzler          nothing (reading clears it)
//   COrbIDSwizzlerMember        0x20C0     COrbIDSwizzler        the target's ID, member's tag
//   TOrbOddIDSwizzlerMember<T>  0x30C0     TOrbOddIDSwizzler<T>  the target's ID, tag 0x5AC10000
//
// IDs are written in the stream's ID form; the length is the format's ID size. A
// member with a negative offset describes a field the object lacks: reading drops
// one ID, writing writes 0.
//
// adopt(data, target, owner) points the owner's field at target, as the persistent
// base's adopt(tag, target) asks; orphan(data, owner, target, reset) empties it.
#include "objectdb/database/OrbFormat.h"
#include "objectdb/file/OrbStream.h"
#include "objectdb/schema/OrbIDSwizzler.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbTypes.h"

// Bytes of a stored ID: the format's ID size, 4 without a format.
inline int32_t OrbStoredIDLength(const COrbFormat* format) {
  return format != nullptr ? format->getIDSize() : 4;
}

// A counted pointer held in memory only.
class COrbSwizzlerMember : public COrbComplexMember {
 public:
  using COrbComplexMember::COrbComplexMember;

  uint16_t getDataType() const override { return kOrbSwizzlerDataType; }
  bool getDefaultValue(uint8_t type, void* out) const override;
  const void* getDefaultValuePtr() const override { return &fDefault; }
  bool getValue(const void* data, uint8_t type, void* out) const override;
  void* getValuePtr(const void* data, uint8_t) override { return valueAddress(data); }
  bool isDifferentValue(void* data, uint8_t type, const void* value) const override;
  bool isEqual(const void* data, const void* other) const override;
  void resetValue(void* data, COrbParent*) override { field(data).assign(fDefault.getObject()); }
  bool setDifferentValue(void* data, uint8_t type, const void* value) override;
  bool setValue(void* data, uint8_t type, const void* value) override;
  void readObject(void* data, COrbStream*, COrbPersistBase*) override;
  bool adopt(void* data, COrbPersistBase* target, COrbPersistBase* owner) override;
  bool orphan(void* data, COrbPersistBase*, COrbPersistBase*, bool) override;
  void getRelative(COrbSwizzler& out, const void* data, COrbPersistBase*) const override {
    out.assign(field(data).getObject());
  }
  int32_t getRelativeCount(const void* data, COrbPersistBase*) const override {
    return field(data).isSet() ? 1 : 0;
  }
  void fill(void* data, COrbParent*, const COrbPersistBase* source) override;
  void update(void* data, COrbParent*, const COrbPersistBase* source) override;
  bool revert(void* data) override;
  bool purge(const void* data, int32_t* amount) const override;

 private:
  COrbSwizzler& field(const void* data) const { return *static_cast<COrbSwizzler*>(valueAddress(data)); }

  COrbSwizzler fDefault;
};

// A persistent reference by ID; targets are searched in the relative class.
class COrbIDSwizzlerMember : public COrbComplexMember {
 public:
  COrbIDSwizzlerMember(int32_t offset, uint32_t tag, const char* name,
                       int32_t relativeClassID = kOrbAnyClassID);

  uint16_t getDataType() const override { return kOrbIDSwizzlerDataType; }
  int32_t getFileLength(const void*, const COrbFormat* format) const override {
    return OrbStoredIDLength(format);
  }
  bool getDefaultValue(uint8_t type, void* out) const override;
  const void* getDefaultValuePtr() const override { return &fDefault; }
  // IDSwizzler copies the fields; Long and ULong give the target's ID.
  bool getValue(const void* data, uint8_t type, void* out) const override;
  void* getValuePtr(const void* data, uint8_t) override { return valueAddress(data); }
  bool isDifferentValue(void* data, uint8_t type, const void* value) const override;
  bool isEqual(const void* data, const void* other) const override;
  // An ID key that matches only the ID it is given.
  COrbKey* getKey() const override;
  // Empties the reference; the owner stays.
  void resetValue(void* data, COrbParent*) override;
  bool setDifferentValue(void* data, uint8_t type, const void* value) override;
  // Repoints the field at the given reference's target (use counts follow).
  bool setValue(void* data, uint8_t type, const void* value) override;
  void construct(const void* data, COrbPersistBase* owner) override { field(data).setOwner(owner); }
  void readObject(void* data, COrbStream* stream, COrbPersistBase* owner) override;
  void writeObject(const void* data, COrbStream* stream) override;
  void add(void* data, COrbDatabase* database, COrbPersistBase* owner) override;
  void remove(void* data, COrbPersistBase* owner, COrbDatabase* database) override;
  bool adopt(void* data, COrbPersistBase* target, COrbPersistBase* owner) override;
  bool orphan(void* data, COrbPersistBase* owner, COrbPersistBase* other, bool reset) override;
  // The loaded target only: no search.
  void getRelative(COrbSwizzler& out, const void* data, COrbPersistBase*) const override {
    out.assign(field(data).getObject());
  }
  int32_t getRelativeCount(const void* data, COrbPersistBase*) const override {
    return field(data).isEmpty() ? 0 : 1;
  }
  void fill(void* data, COrbParent*, const COrbPersistBase* source) override;
  // Takes the source field's target ID, unloaded.
  void update(void* data, COrbParent*, const COrbPersistBase* source) override;
  bool revert(void* data) override;
  bool purge(const void* data, int32_t*) const override { return field(data).purge(); }

 private:
  COrbIDSwizzler& field(const void* data) const {
    return *static_cast<COrbIDSwizzler*>(valueAddress(data));
  }

  COrbIDSwizzler fDefault;
};

// Shared by the odd-ID members of every target class.
class COrbOddIDMemberBase : public COrbComplexMember {
 public:
  static constexpr uint32_t kStoredTag = kOrbIdentityTag;
  using COrbComplexMember::COrbComplexMember;
  uint16_t getDataType() const override { return kOrbOddIDSwizzlerDataType; }
  int32_t getFileLength(const void*, const COrbFormat* format) const override {
    return OrbStoredIDLength(format);
  }
};

template <class T>
class TOrbOddIDSwizzlerMember : public COrbOddIDMemberBase {
 public:
  using Field = TOrbOddIDSwizzler<T>;
  using COrbOddIDMemberBase::COrbOddIDMemberBase;

  bool getDefaultValue(uint8_t type, void* out) const override { return give(fDefault, type, out); }
  const void* getDefaultValuePtr() const override { return &fDefault; }
  // OddIDSwizzler gives a reference by the same ID (no use taken); Long and ULong the ID.
  bool getValue(const void* data, uint8_t type, void* out) const override {
    return give(field(data), type, out);
  }
  void* getValuePtr(const void* data, uint8_t) override { return valueAddress(data); }
  bool isDifferentValue(void* data, uint8_t type, const void* value) const override {
    if (type == kOrbOddIDSwizzlerType) return !(field(data) == *static_cast<const Field*>(value));
    if (type == kOrbLongType || type == kOrbULongType)
      return field(data).getID() != *static_cast<const int32_t*>(value);
    return true;
  }
  bool isEqual(const void* data, const void* other) const override {
    return field(data) == field(other);
  }
  void resetValue(void* data, COrbParent*) override { field(data).readID(fDefault.getID()); }
  // Takes the given reference's ID; other types do not convert.
  bool setValue(void* data, uint8_t type, const void* value) override {
    if (type != kOrbOddIDSwizzlerType) return false;
    field(data).readID(static_cast<const Field*>(value)->getID());
    return true;
  }
  bool setDifferentValue(void* data, uint8_t type, const void* value) override {
    return isDifferentValue(data, type, value) && setValue(data, type, value);
  }
  void readObject(void* data, COrbStream* stream, COrbPersistBase*) override {
    const int32_t id = stream->readID(kStoredTag);
    if (validOffset()) field(data).readID(id);
  }
  void writeObject(const void* data, COrbStream* stream) override {
    stream->writeID(validOffset() ? field(data).getID() : 0, kStoredTag);
  }
  void add(void* data, COrbDatabase* database, COrbPersistBase* owner) override {
    field(data).add(owner, database);
  }
  void remove(void* data, COrbPersistBase* owner, COrbDatabase* database) override {
    field(data).remove(database);
    if (getRelativeTag() != kOrbSystemTag) orphanAll(data, owner, true);
  }
  // The change runs under a write gate so that a stored owner is journalled and
  // marked changed.
  bool adopt(void* data, COrbPersistBase* target, COrbPersistBase* owner) override {
    if (target != nullptr) OrbCheckKindOf(target, T::kClassID);
    COrbPersistGate gate(owner, kOrbWriteGate);
    field(data).setObject(static_cast<T*>(target), owner->getDatabase());
    return true;
  }
  bool orphan(void* data, COrbPersistBase* owner, COrbPersistBase*, bool) override {
    COrbPersistGate gate(owner, kOrbWriteGate);
    field(data).setObject(static_cast<T*>(nullptr), owner->getDatabase());
    return true;
  }
  void getRelative(COrbSwizzler& out, const void* data, COrbPersistBase*) const override {
    out.assign(field(data).getLoaded());
  }
  int32_t getRelativeCount(const void* data, COrbPersistBase*) const override {
    return field(data).isAssigned() ? 1 : 0;
  }
  void fill(void* data, COrbParent* parent, const COrbPersistBase* source) override {
    if (source != nullptr) OrbCheckKindOf(source, T::kClassID);
    field(data).setObject(static_cast<T*>(const_cast<COrbPersistBase*>(source)),
                          parent != nullptr ? parent->getDatabase() : nullptr);
  }
  void update(void* data, COrbParent* parent, const COrbPersistBase* source) override {
    field(data).update(parent, &field(source));
  }
  bool revert(void* data) override { return field(data).revert(); }
  bool purge(const void* data, int32_t*) const override { return field(data).purge(); }

 private:
  Field& field(const void* data) const { return *static_cast<Field*>(valueAddress(data)); }
  static bool give(const Field& value, uint8_t type, void* out) {
    if (type == kOrbOddIDSwizzlerType) {
      static_cast<Field*>(out)->readID(value.getID());
      return true;
    }
    if (type == kOrbLongType || type == kOrbULongType) {
      *static_cast<int32_t*>(out) = value.getID();
      return true;
    }
    return false;
  }

  Field fDefault;
};
