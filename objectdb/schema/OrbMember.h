#pragma once
// COrbMember: the descriptor of one field of a persistent class. It knows where the
// field lies in an object's memory (offset), its tag and data type, its stored form
// and length, how its value is read, set, compared, reset and copied, and how it
// links the object to a related object (its relative). The members of a class form a
// chain through `next` (the class's record, COrbRecordMember); the persistent base
// walks that chain for every generic operation.
//
// Descriptors are process-wide and shared by every object of a class. They never own
// object data: every value operation gets the address of the object's memory (data)
// and works at data + offset.
//
// Stored form of a record: the members in chain order, each through the stream's
// typed operations, without gaps; offsets are positions in memory only.
#include <cstddef>
#include <cstdint>

#include "objectdb/schema/OrbPlainLayout.h"
#include "objectdb/schema/OrbSwizzler.h"
#include "objectdb/schema/OrbTypes.h"

class COrbComplexMember;
class COrbContainerStream;
class COrbDatabase;
class COrbFormat;
class COrbIterator;
class COrbKey;
class COrbParent;
class COrbPersistBase;
class COrbRecordMember;
class COrbSelect;
class COrbStream;

// Byte offset of a field of a persistent class. The classes are polymorphic but use
// single, non-virtual inheritance, where GCC's offsetof is well defined.
#define OrbOffsetOf(Class, field)                                      \
  ([]() constexpr {                                                    \
    _Pragma("GCC diagnostic push")                                     \
    _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"")           \
    return int32_t(offsetof(Class, field));                            \
    _Pragma("GCC diagnostic pop")                                      \
  }())

using OrbDoUntilFunction = uint32_t (*)(COrbSwizzler&, COrbPersistBase*, void*, int32_t, int32_t);

enum OrbStorage : int32_t { kOrbStorageDefault = 1 };
enum OrbScope : int32_t { kOrbScopeDefault = 1 };
enum OrbAspect : int32_t { kOrbAspectDefault = 0 };

class COrbMember {
 public:
  COrbMember(int32_t offset, uint32_t tag, const char* name)
      : fTag(tag), fOffset(offset), fName(name) {}
  virtual ~COrbMember() { fNext = nullptr; }
  COrbMember(const COrbMember&) = delete;
  COrbMember& operator=(const COrbMember&) = delete;

  virtual uint16_t getDataType() const { return kOrbNullDataType; }
  virtual bool getDefaultValue(uint8_t type, void* out) const = 0;
  virtual COrbKey* getKey() const { return nullptr; }
  virtual void setRelativeInfo(uint32_t relativeTag, int32_t relativeClassID, bool deeply);
  virtual void setStringLength(int16_t) {}
  virtual const void* getDefaultValuePtr() const = 0;
  virtual int32_t getFileLength(const void*, const COrbFormat*) const { return 0; }
  virtual bool getValue(const void* data, uint8_t type, void* out) const = 0;
  virtual void* getValuePtr(const void* data, uint8_t type) = 0;
  virtual bool isDifferentValue(void*, uint8_t, const void*) const { return false; }
  virtual bool isEqual(const void*, const void*) const { return false; }
  virtual void resetValue(void*, COrbParent*) {}
  virtual bool setDifferentValue(void* data, uint8_t type, const void* value) {
    return setValue(data, type, value);
  }
  virtual bool setValue(void* data, uint8_t type, const void* value) = 0;
  // Writes dependent data held outside the record; answers whether it wrote any.
  virtual bool commit(const void*, COrbContainerStream*, bool, bool, bool) { return false; }
  virtual void readObject(void*, COrbStream*, COrbPersistBase*) {}
  virtual void writeObject(const void*, COrbStream*) {}
  // Relative protocol: the relative is the object of the relative class whose field
  // under the relative tag equals this member's value.
  virtual bool adopt(void* data, COrbPersistBase* child, COrbPersistBase* parent);
  virtual uint32_t doUntil(COrbSwizzler& found, void*, OrbDoUntilFunction, void*, bool, int32_t) {
    found.clear();
    return 0;
  }
  virtual void getIterator(TOrbSwizzler<COrbIterator>& out, const void* data,
                           const COrbPersistBase* object, const COrbSelect* selection,
                           bool forward, int32_t limit) const;
  virtual void getRelative(COrbSwizzler& out, const void* data, COrbPersistBase* object) const;
  virtual int32_t getRelativeCount(const void* data, COrbPersistBase* object) const;
  // Puts the default back; when that changed the field, the relative loses the use
  // this object held (or is removed when the member owns it).
  virtual bool orphan(void* data, COrbPersistBase* object, COrbPersistBase* relative, bool reset);
  virtual bool orphanAll(void* data, COrbPersistBase* object, bool reset) {
    return orphan(data, object, nullptr, reset);
  }
  virtual void add(void* data, COrbDatabase* database, COrbPersistBase* object);
  virtual void fill(void*, COrbParent*, const COrbPersistBase*) {}
  virtual void remove(void* data, COrbPersistBase* object, COrbDatabase* database);
  virtual bool revert(void*) { return true; }
  // Copies the field from source, an object of the same class.
  virtual void update(void* data, COrbParent* parent, const COrbPersistBase* source) = 0;
  virtual void convert(void*, COrbFormat*, COrbFormat*) {}
  virtual bool purge(const void*, int32_t*) const { return true; }
  // Adds the member's stored form in the format to layout when the member is plain
  // (OrbPlainLayout.h); false, adding nothing, otherwise. Each answer holds for the
  // class that gives it alone: a subclass that reads or purges its own way is not
  // plain unless it says so itself.
  virtual bool addPlainStep(COrbPlainLayout&, const COrbPlainLayout::Form&) const { return false; }
  virtual COrbComplexMember* getComplexMembers() const { return nullptr; }
  virtual COrbMember* getMemberByOffset(int32_t offset) const;
  virtual COrbMember* setNext(COrbMember* next) {
    fNext = next;
    return this;
  }
  virtual COrbComplexMember* getComplex() { return nullptr; }
  virtual void lock(const void*) {}
  virtual void unlock(const void*) {}

  // Chain operations, from this member on.
  COrbMember* getLast();
  COrbMember* getMemberByTag(uint32_t tag);
  COrbMember* getMemberByName(const char* name);
  // Enumeration step: index 0 answers the tag, otherwise the index counts down and
  // the answer is the system tag.
  uint32_t getTag(uint32_t& index) const;

  uint8_t getType() const { return OrbDataTypeBase(getDataType()); }
  // The value converted from type into the member's default.
  void setDefaultValue(uint8_t type, const void* value);
  void* valueAddress(const void* data) const {
    return static_cast<char*>(const_cast<void*>(data)) + fOffset;
  }

  bool ownsRelative() const { return fOwnsRelative; }
  void setOwnership(bool owns) { fOwnsRelative = owns; }
  bool valuesRelative() const { return fValuesRelative; }
  void setValueRelative(bool values) { fValuesRelative = values; }
  bool updatesRelative() const { return fUpdatesRelative; }
  void setUpdateRelative(bool updates) { fUpdatesRelative = updates; }
  bool isRelativeDeeply() const { return fRelativeDeeply; }
  void setRelativeDeeply(bool deeply) { fRelativeDeeply = deeply; }
  int32_t getRelativeClassID() const { return fRelativeClassID; }
  void setRelativeClassID(int32_t classID) { fRelativeClassID = classID; }
  uint32_t getReflectionTag() const { return fReflectionTag; }
  void setReflectionTag(uint32_t tag) { fReflectionTag = tag; }
  uint32_t getTag() const { return fTag; }
  void setTag(uint32_t tag) { fTag = tag; }
  uint32_t getRelativeTag() const { return fRelativeTag; }
  void setRelativeTag(uint32_t tag) { fRelativeTag = tag; }
  int32_t getOffset() const { return fOffset; }
  void setOffset(int32_t offset) { fOffset = offset; }
  bool validOffset() const { return fOffset >= 0; }
  const char* getName() const { return fName; }
  void setName(const char* name) { fName = name; }
  COrbMember* getNext() const { return fNext; }
  COrbMember* getNextValued() const { return fNextValued; }
  void setNextValued(COrbMember* member) { fNextValued = member; }
  OrbStorage getStorage() const { return fStorage; }
  OrbScope getScope() const { return fScope; }
  OrbAspect getAspect() const { return fAspect; }
  void setStorage(OrbStorage storage, OrbScope scope, OrbAspect aspect) {
    fStorage = storage;
    fScope = scope;
    fAspect = aspect;
  }
  uint32_t getMainTag() const { return fMainTag; }
  void setMainTag(uint32_t tag) { fMainTag = tag; }
  // 1 for a member of the engine or the storage ("Identifier" and the like); a data
  // dictionary sets 0 on each member it declares. Kept in memory only.
  uint32_t getEngineMarker() const { return fEngineMarker; }
  void markDictionaryMember() { fEngineMarker = 0; }

  // The member that fits a data type, made with offset, tag and name. A data type
  // without a member kind raises "unkn".
  static COrbMember* GetByDataType(uint16_t dataType, int32_t offset, uint32_t tag,
                                   const char* name);

  // Process-wide list of the records of all classes, linked through `next`.
  static COrbMember* FMemberHead;
  static void RegisterClassMembers(COrbRecordMember* record);
  // Unlinks the record and deletes it with its chain; a record not listed is left.
  static void CleanupClassMembers(COrbRecordMember* record);
  static void Cleanup();

 private:
  bool fOwnsRelative = false;
  bool fValuesRelative = false;
  bool fUpdatesRelative = false;
  bool fRelativeDeeply = true;
  int32_t fRelativeClassID = int32_t(0x80000000u);
  uint32_t fReflectionTag = kOrbSystemTag;
  uint32_t fTag;
  uint32_t fRelativeTag = kOrbSystemTag;
  int32_t fOffset;
  const char* fName;
  COrbMember* fNext = nullptr;
  COrbMember* fNextValued = nullptr;
  OrbStorage fStorage = kOrbStorageDefault;
  OrbScope fScope = kOrbScopeDefault;
  OrbAspect fAspect = kOrbAspectDefault;
  uint32_t fMainTag = kOrbSystemTag;
  uint32_t fEngineMarker = 1;
};

// Class IDs of files before format 0x600 and their present numbers.
class COrbClassIDMap {
 public:
  static int32_t Old2New(int32_t classID);
  static int32_t New2Old(int32_t classID);
};

class COrbClassIDMetaMap {
 public:
  // Pair `index` (0 to 4) of the metaclasses an old file names; false beyond.
  static bool OldAndNew(int16_t index, int32_t& oldID, int32_t& newID);
};
