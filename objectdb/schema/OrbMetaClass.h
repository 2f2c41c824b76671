#pragma once
// COrbMetaClass: the process-wide description of a class: class ID (the counted
// object's ID) and name, its one superclass, its factory (a class with one is
// concrete), its key manager, its index records and where its record of members
// lies. Objects, keys and nodes are made by class ID through their metaclass.
//
// COrbIndex: one index of a class (memory only): index ID, owner class, the number
// of classes sharing it, and its order, whose first tag is the index's tag.
// A metaclass holds at most 8 index records; the index by object ID, when present,
// is always the first.
#include <cstdint>

#include "objectdb/index/OrbOrder.h"
#include "objectdb/schema/OrbRefCnt.h"
#include "objectdb/schema/OrbSwizzler.h"

class COrbDatabase;
class COrbIterator;
class COrbKey;
class COrbMember;
class COrbMetaClass;
class COrbMetaClassTable;
class COrbRecordMember;

using OrbFactory = void (*)(COrbSwizzler&);
using OrbKeyManager = void (*)(void*, uint32_t, const void*, const void*, const void*);

constexpr uint32_t kOrbDefaultIndexID = 0x815A0097;

class COrbIndex {
 public:
  COrbIndex(uint32_t indexID, int32_t owner, int16_t classCount, const COrbOrder& order)
      : fIndexID(indexID), fOwner(owner), fClassCount(classCount), fOrder(order) {}
  // The index by object ID of a class.
  static COrbIndex* MakeDefault(int32_t classID);

  uint32_t getIndexID() const { return fIndexID; }
  int32_t getOwnerID() const { return fOwner; }
  void setOwnerID(int32_t owner) { fOwner = owner; }
  int16_t getClassCount() const { return fClassCount; }
  void setClassCount(int16_t count) { fClassCount = count; }
  COrbOrder& getOrder() { return fOrder; }
  const COrbOrder& getOrder() const { return fOrder; }
  // The order's first tag, or the system tag for an empty order.
  uint32_t getTag() const { return fOrder.getCount() > 0 ? fOrder.getTag(0) : kOrbSystemTag; }
  // Kind 1 (bits 4-6) of a node class with top byte 0x81, or the default index ID.
  bool isIDIndex() const;
  COrbIndex* getNext() const { return fNext; }
  void setNext(COrbIndex* next) { fNext = next; }

 private:
  friend class COrbMetaClassBase;

  uint32_t fIndexID;
  int32_t fOwner;
  int16_t fClassCount;
  COrbOrder fOrder;
  COrbIndex* fNext = nullptr;
};

class COrbMetaClassBase : public COrbRefCntID {
 public:
  COrbMetaClassBase(int32_t classID, int32_t superID, const char* name, COrbRecordMember** members,
                    OrbFactory factory, OrbKeyManager keyManager, bool ownsName);
  COrbMetaClassBase(const COrbMetaClassBase& other);
  COrbMetaClassBase& operator=(const COrbMetaClassBase&) = delete;
  ~COrbMetaClassBase() override;

  bool isConcrete() const { return fFactory != nullptr; }
  OrbFactory getFactory() const { return fFactory; }
  void setGetOne(OrbFactory factory) {
    fFactory = factory;
    fMakesPersistent = fMakesKey = kUnknown;
  }
  // Whether the factory makes persistent objects, learnt from the object it made
  // first (a class ID read from a file may name any counted class).
  bool makesPersistent(const COrbRefCntBase* made) const;
  // The same for search keys.
  bool makesKey(const COrbRefCntBase* made) const;
  // The own key manager, else the first of the superclasses' (remembered).
  OrbKeyManager getKeyManager();
  OrbKeyManager calcKeyManager();
  const char* getName() const { return fName; }
  void setName(const char* name);
  COrbRecordMember* getMembers() const { return fMembers != nullptr ? *fMembers : nullptr; }
  void setMembers(COrbRecordMember* record) {
    if (fMembers != nullptr) *fMembers = record;
  }
  bool isTemporary() const { return fTemporary; }
  void markTemporary() { fTemporary = true; }
  bool isInvertedIndex() const { return (uint32_t(getID()) & 0x2000) != 0; }
  // A stand-in made for a superclass that no table knew.
  bool isPlaceholder() const { return fPlaceholder; }

  int16_t getSuperCount() const { return fSuperCount; }
  int32_t getSuperID(int16_t position) const { return position < fSuperCount ? fSuperID : 0; }
  // Stores the superclass while there is none.
  void addSuperclass(int32_t superID);
  // The superclass's metaclass; a registered placeholder named "Unknown" when the
  // global table has none.
  COrbMetaClass* getSuper(int16_t position) const;
  bool isA(int32_t classID) const;

  COrbMember* getMember(uint32_t tag) const;
  COrbMember* getMember(const char* name) const;
  uint32_t getMemberTag(uint32_t& index) const;
  uint8_t getMemberType(uint32_t tag) const;
  uint16_t getMemberDataType(uint32_t tag) const;
  const char* getMemberName(uint32_t tag) const;
  bool getMemberDefaultValue(uint32_t tag, uint8_t type, void* out) const;

  int16_t getIndexCount() const { return fIndexCount; }
  void setIndexCount(int16_t count) { fIndexCount = count; }
  COrbIndex* getIndices() const { return fIndices; }
  COrbIndex* getIndex(uint32_t tag, uint32_t indexID) const;
  COrbIndex* getIndex(const COrbOrder* order, uint32_t indexID) const;
  // The first record equivalent to the probe: same index ID and owner where the
  // probe gives them, and an order that begins with the probe's.
  COrbIndex* getIndex(const COrbIndex* probe) const;
  int32_t getIndexNum(uint32_t indexID, const COrbOrder* order) const;
  int32_t getIndexOffset(const COrbIndex* index) const;
#ifdef _WIN32
  // The x86 build's accessors of the record at a position (from 0); null or 0 for a
  // position outside the list.
  COrbIndex* getIndexByOffset(int16_t offset) const;
  uint32_t getIndexClassID(int16_t offset) const;
  const COrbOrder* getIndexOrder(int16_t offset) const;
  int32_t getIndexOwnerID(int16_t offset) const;
#endif
  // Takes ownership. An equivalent record already held wins; an ID index replaces
  // the first one; more than 8 records raise "LmtE". Answers the record kept.
  COrbIndex* addIndex(COrbIndex* index);
  // The index by object ID is replaced by a fresh default, never lost.
  void removeIndex(COrbIndex* index);
  bool removeIndexByID(uint32_t tag, uint32_t indexID);
  // Takes the other's index records (deep copy).
  void update(const COrbMetaClassBase* other);

  // The class's own values: "co", "te", "in", "sn", "i1".."i4", "mt", "s1".."s4", "mn".
  bool getValue(uint32_t tag, uint8_t type, void* out) const;

  // Makes an object of the class by ID into ref (left empty when no table knows it).
  static void GetObject(COrbSwizzler& ref, int32_t classID, const COrbDatabase* database);

  // Process-wide implicit arguments of the index code: set and restore around use.
  static int32_t FObjClassID;
  static COrbOrder FSysOrder;
  static int32_t GetObjClassID() { return FObjClassID; }
  static void SetObjClassID(int32_t classID) { FObjClassID = classID; }
  static const COrbOrder& GetSysOrder() { return FSysOrder; }
  static void SetSysOrder(const COrbOrder& order) { FSysOrder = order; }
  static uint32_t GetSysTag();
  static bool IsSysTag(uint32_t tag) { return FSysOrder.getTagOffset(tag) >= 0; }
  static COrbRecordMember* FNoMembers;

  // The global table (created by the first registration).
  static COrbMetaClassTable* FGlobalMetaClassTable;
  static COrbMetaClassTable* GetGlobalMetaClassTable() { return FGlobalMetaClassTable; }
  static void CreateMetaClassTable();
  static void Register(COrbMetaClass* meta);
  static void Unregister(COrbMetaClass* meta);
  static void UnregisterAll();
  // The global table's lookup; an unknown node class (top byte 0x81) falls back to
  // its class with bits 0x380 reduced to 0x80.
  static COrbMetaClass* FindByID(int32_t classID);
  static COrbMetaClass* GetMeta(int32_t classID, bool) { return FindByID(classID); }
  static COrbMetaClass* FindByName(const char* name);
  // Raises "prot" for a class ID no table knows.
  static COrbMetaClass* GetMetaClass(int32_t classID);
  static COrbMember* GetMember(int32_t classID, uint32_t tag);
  static uint8_t GetMemberType(int32_t classID, uint32_t tag);
  static uint16_t GetMemberDataType(int32_t classID, uint32_t tag);
  static const char* GetMemberName(int32_t classID, uint32_t tag);
  static bool GetMemberDefaultValue(int32_t classID, uint32_t tag, uint8_t type, void* out);
  // A typed tag answers its own base type; otherwise the class's member's.
  static uint8_t GetTagType(int32_t classID, uint32_t tag);
  static void SortMetaClasses();
  // Adds an index record to a class in the global table (taking ownership). A
  // record whose order has no tag is dropped (0); an index ID of 0 becomes the one
  // that serves the order's first tag in the class ("unkn" when the class does not
  // declare the tag). Answers the table's addIndex.
  static int32_t AddIndex(int32_t classID, COrbIndex* index, bool propagate);
  // A record of one class on the single tag; the system tag adds nothing (0).
  static int32_t AddIndex(int32_t classID, uint32_t tag, int32_t owner, bool propagate, int32_t indexID);
  // The global table's removeIndexByID; false without a table.
  static bool RemoveIndexByID(int32_t classID, uint32_t tag, bool propagate, uint32_t indexID);
  // The index ID that serves a value of the base type: COrbIndexID::GetIndexIDByType.
  static int32_t GetIndexIDByType(uint8_t type);

  // Iterators over the registered metaclasses that a key selects (forward, table
  // order). Databases share the process-wide table, which answers with or without
  // one. The kind iterators visit the index (top byte 0x81), key (0x82), iterator
  // (0x83), attribute (0x84) and dynamic (0xC5) classes, those with a type only when
  // bits 16-23 of the class ID hold every bit of it; the domain iterators visit the
  // classes with non-negative IDs or top byte 0xC5: with deep, those that are the
  // class. The last flag of the domain iterators has no effect.
  static void GetIterator(TOrbSwizzler<COrbIterator>& result, const COrbKey* key, const COrbDatabase* database);
  static void GetIndexIterator(TOrbSwizzler<COrbIterator>& result, uint8_t type, const COrbDatabase* database);
  static void GetKeyIterator(TOrbSwizzler<COrbIterator>& result, uint8_t type, const COrbDatabase* database);
  static void GetIteratorIterator(TOrbSwizzler<COrbIterator>& result, const COrbDatabase* database);
  static void GetAttributeIterator(TOrbSwizzler<COrbIterator>& result, uint8_t type, const COrbDatabase* database);
  static void GetDynaIterator(TOrbSwizzler<COrbIterator>& result, const COrbDatabase* database);
  static void GetDomainIterator(TOrbSwizzler<COrbIterator>& result, const COrbDatabase* database, int32_t classID,
                                bool deep, bool unused);
  static void GetDomainIterator(TOrbSwizzler<COrbIterator>& result, int32_t classID, bool deep, bool unused,
                                const COrbDatabase* database);

 protected:
  void makePlaceholder() { fPlaceholder = true; }

 private:
  void clearIndices();
  void copyIndices(const COrbIndex* from);

  OrbFactory fFactory;
  OrbKeyManager fKeyManager;
  bool fOwnsName;
  bool fTemporary = false;
  bool fPlaceholder = false;
  enum : int8_t { kUnknown = -1, kNo = 0, kYes = 1 };
  mutable int8_t fMakesPersistent = kUnknown;
  mutable int8_t fMakesKey = kUnknown;
  int16_t fIndexCount = 0;
  COrbIndex* fIndices = nullptr;
  COrbRecordMember** fMembers;
  const char* fName;
  int16_t fSuperCount = 0;
  int32_t fSuperID = 0;
};

class COrbMetaClass : public COrbMetaClassBase {
 public:
  // Registers itself in the global table.
  COrbMetaClass(int32_t classID, int32_t superID, const char* name, COrbRecordMember** members,
                OrbFactory factory, OrbKeyManager keyManager, bool ownsName);
  COrbMetaClass(const COrbMetaClass& other) = default;
  // A new metaclass with this one's values and a deep copy of its index records;
  // unlike a constructed one it is not registered.
  COrbMetaClass* clone() const;
};

// Makes one object of the class and constructs its complex members.
void OrbCallGetOne(COrbMetaClassBase* meta, COrbSwizzler& ref);

// The static reference through which a class keeps its metaclass until unload.
class COrbMetaSwizzler {
 public:
  COrbMetaSwizzler() = default;
  explicit COrbMetaSwizzler(COrbMetaClass* meta) { setObject(meta); }
  ~COrbMetaSwizzler();
  COrbMetaSwizzler(const COrbMetaSwizzler&) = delete;
  COrbMetaSwizzler& operator=(const COrbMetaSwizzler&) = delete;

  void setObject(COrbMetaClass* meta);
  void setObject2(COrbMetaClass* meta) { setObject(meta); }
  COrbMetaClass* getObject() const { return fMeta; }
  COrbMetaClass* operator->() const { return fMeta; }

 private:
  COrbMetaClass* fMeta = nullptr;
};
