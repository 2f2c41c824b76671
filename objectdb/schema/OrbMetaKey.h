#pragma once
// Keys over metaclass tables, and the walk of a table with them.
//
// COrbMetaTableKey: a Long key whose value is the class ID sought; it orders the
// entries of a table by class ID as unsigned numbers, as the table sorts them.
// COrbMetaKey: selects metaclasses by kind (the top byte of the class ID, optionally
// with every bit of a base type in bits 16-23) or by hierarchy (the classes of the
// domain: non-negative IDs and top byte 0xC5, optionally those that are a class).
//
// Both compare with entry `index` of a collection whose entries answer the "mete"
// tag with their metaclass (COrbMetaTableLeaf). A metaclass is not a persistent
// object, so a target given with a negative index never matches.
//
// COrbMetaTableLeaf: one leaf holding a snapshot of a table's entries (class ID and
// a use of the metaclass) in table order, for a COrbIterator to walk; the table may
// change meanwhile. It is read-only.
#include <cstdint>
#include <vector>

#include "objectdb/index/OrbCollection.h"
#include "objectdb/index/OrbEntry.h"
#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/schema/OrbMetaClass.h"

class COrbIteratorBase;
class COrbMetaClassTable;

constexpr uint32_t kOrbMetaTag = OrbFourCC("mete");

// Kinds of metaclass: the top byte of their class IDs.
enum OrbSignature : int32_t {
  kOrbNoSignature = 0,
  kOrbIndexSignature = 129,
  kOrbKeySignature = 130,
  kOrbIteratorSignature = 131,
  kOrbAttributeSignature = 132,
  kOrbDynaSignature = 197,
};

class COrbMetaTableKey : public TOrbTypeKey<POrbLongType> {
 public:
  explicit COrbMetaTableKey(int32_t classID = 0) : TOrbTypeKey(kOrbMetaTag, classID) {}
  COrbMetaTableKey(const COrbMetaTableKey& other) = default;
  COrbKey* clone() const override { return new COrbMetaTableKey(*this); }
  COrbKey* getAnother() const override { return new COrbMetaTableKey(); }
  // 2 for the class sought (or match-all), 4 for a class ID above it, 1 below; the
  // operator applied; position = the result.
  int32_t compare(COrbPersistBase* target, int32_t index, int32_t& position) override;
};
static_assert(sizeof(COrbMetaTableKey) == sizeof(TOrbTypeKey<POrbLongType>),
              "metaclass-table keys share the Long key pool");

class COrbMetaKey : public COrbKey {
 public:
  // Domain visible set; deeply, persist and static clear; no type, no signature.
  explicit COrbMetaKey(int32_t id = 0);
  COrbMetaKey(const COrbMetaKey& other);
  COrbKey* clone() const override { return new COrbMetaKey(*this); }
  COrbKey* getAnother() const override { return new COrbMetaKey(0); }
  const void* getValuePtr(uint16_t) const override { return nullptr; }
  // Raw relation 2 for a selected metaclass, else 0; the operator applied;
  // position = the result.
  int32_t compare(COrbPersistBase* target, int32_t index, int32_t& position) override;
  // Whether the key selects the metaclass, before the operator.
  bool selects(const COrbMetaClassBase* meta) const;

  bool isDeeply() const { return (fMetaFlags & kDeeply) != 0; }
  void setDeeply(bool on) { setMetaFlag(kDeeply, on); }
  bool isDomainVisible() const { return (fMetaFlags & kDomainVisible) != 0; }
  void setDomainVisible(bool on) { setMetaFlag(kDomainVisible, on); }
  bool isPersist() const { return (fMetaFlags & kPersist) != 0; }
  void setPersist(bool on) { setMetaFlag(kPersist, on); }
  bool isStatic() const { return (fMetaFlags & kStatic) != 0; }
  void setStatic(bool on) { setMetaFlag(kStatic, on); }
  int32_t getID() const { return fID; }
  void setID(int32_t id) { fID = id; }
  int32_t getType() const { return fType; }
  void setType(int32_t type) { fType = type; }
  OrbSignature getSignature() const { return fSignature; }
  void setSignature(OrbSignature signature) { fSignature = signature; }

 private:
  static constexpr uint8_t kDeeply = 0x01;
  static constexpr uint8_t kDomainVisible = 0x02;
  static constexpr uint8_t kPersist = 0x04;
  static constexpr uint8_t kStatic = 0x08;
  void setMetaFlag(uint8_t bit, bool on) { fMetaFlags = on ? uint8_t(fMetaFlags | bit) : uint8_t(fMetaFlags & ~bit); }

  uint8_t fMetaFlags = kDomainVisible;
  int32_t fID;
  int32_t fType = 0;
  OrbSignature fSignature = kOrbNoSignature;
};

struct EOrbMetaEntry : EOrbEntryIndirect {
  COrbSwizzler meta;
  // "mete" as Pointer: the metaclass; "mete" as any other type: nothing; other tags
  // as the indirect entry (the ID is the class ID).
  int32_t getValue(uint32_t tag, uint16_t dataType, void* out) const;
};

class COrbMetaTableLeaf : public COrbCollection {
 public:
  explicit COrbMetaTableLeaf(const COrbMetaClassTable& table);

  int32_t getCount() const override { return int32_t(fEntries.size()); }
  int32_t getMaxCount() const override { return 0x7FFF; }
  EOrbEntry* getEntry(int32_t index) override { return &fEntries[index]; }
  bool getEntryValue(int32_t index, uint32_t tag, uint16_t dataType, void* out) override;
  int32_t getEntryPosition(int32_t index, bool fromFront) override {
    return fromFront ? index : getCount() - 1 - index;
  }
  // Read-only: changes raise -84.
  void insertEntry(COrbDoDBVerb&, int32_t, EOrbEntry*, const COrbPersistBase*) override;
  void reallyDeleteEntry(COrbDoDBVerb&, int32_t) override;
  void setCount(int32_t) override;
  void updateEntry(int32_t, EOrbEntry*) override;
  bool commit(COrbContainerStream*, bool, bool, bool) override { return false; }
  bool purge(COrbSwizzler&, int32_t*) override { return false; }
  void add(COrbDatabase*) override {}
  void remove(COrbDatabase*) override {}

  COrbMetaClass* metaAt(int32_t index) const {
    return static_cast<COrbMetaClass*>(fEntries[index].meta.getObject());
  }

 private:
  std::vector<EOrbMetaEntry> fEntries;
};

// The metaclass of the entry an iterator from a metaclass iterator stands on, or
// null when it stands on none.
COrbMetaClass* OrbCurrentMetaClass(COrbIteratorBase* iterator);
