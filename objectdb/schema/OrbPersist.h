#pragma once
// COrbPersistBase / COrbPersist: the base of every persistent object. Besides its
// count and ID it has a version, the mark (file offset) of its stored record (0
// while it is not in the file) and a 16-bit flags word:
//
//   0x0003 dirty level: 0 clean, 1 added, 2 changed, 3 removed
//   0x0020 made or read by the engine      0x0200 busy (not written, not purged)
//   0x0100 new root being filled           0x2000 temporary
//   0x4000 root node                       0x8000 leaf node
//
// Stored record on a container stream: the flags word (UShort, tag "fl"), then the
// members of the class's record in chain order: the base's version (ULong, when the
// format carries versions), then the members of each class from the root down to the
// leaf; big-endian, no gaps. On filter streams only the members. Objects are
// allocated through operator new, which keeps the cache's byte count and recycles
// cached objects when the count would pass the cache size.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbRefCnt.h"
#include "objectdb/schema/OrbSwizzler.h"

class COrbContainerStream;
class COrbFormat;
class COrbKey;
class COrbMember;
class COrbMetaClass;
class COrbObjectTable;
class COrbOrder;
class COrbPersistBase;
class COrbRecordMember;
class COrbStream;
class COrbString;

constexpr uint16_t kOrbDirtyMask = 0x0003;
constexpr uint16_t kOrbMadeFlag = 0x0020;
constexpr uint16_t kOrbNewRootFlag = 0x0100;
constexpr uint16_t kOrbBusyFlag = 0x0200;
constexpr uint16_t kOrbTemporaryFlag = 0x2000;
constexpr uint16_t kOrbRootFlag = 0x4000;
constexpr uint16_t kOrbLeafFlag = 0x8000;
constexpr uint16_t kOrbNewObjectFlags = 0xC020;
constexpr uint32_t kOrbObjectTag = OrbFourCC("obj ");

// Called by invert once per value of an object under an inverted index's order.
using OrbInvertFunction = void (*)(COrbPersistBase* object, const void* value, uint16_t dataType,
                                   void* data);

// Called once per object a walk visits: (reference, object, data, load flag, value);
// a non-zero answer ends the walk.
using OrbDoUntilFunction = uint32_t (*)(COrbSwizzler&, COrbPersistBase*, void*, int32_t, int32_t);

// Set while a database conversion runs: new objects are zero-filled.
extern bool g_ConvertingOrbCFX;

class COrbPersistBase : public COrbParent {
 public:
  COrbPersistBase() = default;
  // Takes the other's flags masked with 0xE1F0; a copy is a new, unstored object.
  COrbPersistBase(const COrbPersistBase& other);
  COrbPersistBase& operator=(const COrbPersistBase&) = delete;
  // Leaves the object table that knows it by ID.
  ~COrbPersistBase() override;

  int32_t getClassID() const override { return kOrbPersistClassID; }
  bool purge(COrbSwizzler& ref, int32_t* amount) override;

  COrbDatabase* getDatabase() const override;
  int32_t getMultiSemaphore() const override { return 0; }
  bool isPermanent() const override { return fMark != 0; }
  // Odd levels only for an unstored object; nothing without a database or when the
  // level is already set; otherwise the database's objectChanged.
  void setDirty(uint8_t level, COrbDatabase* database) override;
  bool isPersistObject() const override { return true; }

  // Use counts of the database (not of references): 1 for a stored object, else 0.
  virtual int32_t getUseCnt() const { return isPermanent() ? 1 : 0; }
  virtual int32_t incrementUseCnt() { return getUseCnt(); }
  virtual int32_t decrementUseCnt() { return getUseCnt(); }
  void addUse(COrbDatabase* database);
  void removeUse(COrbDatabase* database);
  void removeObject(COrbDatabase* database);

  void setID(int32_t id) override;
  void setTemporary(bool temporary);

  // Takes file space, dirty level 1 and, with ID 0, a new ID. The space is given
  // back when an error follows.
  virtual void add(COrbDatabase* database);
  // Calls function once per value the object has under the order's first tag;
  // an object with single values has none to give.
  virtual void invert(OrbInvertFunction, const COrbOrder&, void*) {}
  // Frees the space, dirty level 3, mark 0.
  virtual void remove(COrbDatabase* database);
  // Writes the record when forced or dirty; a busy object is not committed (false).
  virtual bool commit(COrbContainerStream* stream, bool force, bool compact, bool third);
  // Walks the stored children that the record's members hold (all, or with load
  // false only those in memory), then, when none answered and function is given,
  // calls function on this object. The first non-zero answer ends the walk.
  virtual uint32_t doUntil(COrbSwizzler& ref, OrbDoUntilFunction function, void* data, bool load,
                           int32_t value);
  // Returns to the stored image; true when the object is stored and still held by
  // more than one reference.
  virtual bool revert(COrbDatabase* database);

  virtual void readObject(COrbStream* stream, uint32_t tag);
  virtual void writeObject(COrbStream* stream, uint32_t tag);
  // The read of a record with a plain layout (OrbPlainLayout.h) in one pass over its
  // bytes where the stream's cache holds them; false, with nothing read, otherwise.
  bool readPlain(COrbContainerStream* stream);
  // Its inverse for a record of 32-bit fields: the flags and the fields in one write,
  // the bytes the members' own writes make; false, with nothing written, otherwise.
  bool writePlain(COrbContainerStream* stream);
  // The record's length in a format: the members and the 2-byte flags word.
  virtual int32_t getFileLength(const COrbFormat* format) const;
  // The flags word stored at mark, and its bit 0x8000.
  static uint16_t ReadStoredFlags(COrbContainerStream* stream, uint32_t mark);
  static bool IsLeaf(COrbContainerStream* stream, uint32_t mark) {
    return (ReadStoredFlags(stream, mark) & kOrbLeafFlag) != 0;
  }

  // The class's record of members; the root record unless a class has its own.
  virtual COrbRecordMember* getMembers() const { return FMembers; }
  // Puts the base members ("Identity", "Version", "Database Mark") in front of rest,
  // tags the record with the class ID, links its complex members and registers it.
  static COrbRecordMember* CreateMetadata(COrbRecordMember* rest, int32_t classID);
  // The root class's record.
  static COrbRecordMember* FMembers;

  // Member access by tag. Lookups without a member answer false, null, 0 or the
  // Null data type. Setters run under a write gate; a stored object whose tag is
  // the key of one of its class's indices is unindexed before and indexed after.
  COrbMember* getMemberInfoByTag(uint32_t tag, COrbPersistBase*& holder) const;
  bool getValue(uint32_t tag, uint8_t type, void* out) const;
  bool setValue(uint32_t tag, uint8_t type, const void* value);
  bool setDifferentValue(uint32_t tag, uint8_t type, const void* value);
  bool isDifferentValue(uint32_t tag, uint8_t type, const void* value) const;
  void* getValuePtr(uint32_t tag, uint8_t type);
  // The value's address; type receives the member's base type.
  void* getValueInfo(uint32_t tag, uint8_t& type);
  uint16_t getTagDataType(uint32_t tag) const;
  uint8_t getTagType(uint32_t tag) const;
  uint32_t getTag(uint32_t& index) const;
  bool getTagName(uint32_t tag, COrbString& name) const;
  COrbMember* getMemberByName(const char* name) const;
  COrbMember* getMemberByOffset(int32_t offset) const;
  // Relatives: the member's protocol under a write gate (false without a database).
  bool adopt(uint32_t tag, COrbPersistBase* other);
  bool orphan(uint32_t tag, COrbPersistBase* other, bool reset);
  bool orphanAll();
  void lockAllMembers();
  void unlockAllMembers();
  // Copies the values of source, an object of the same class, under a write gate.
  virtual void update(const COrbPersistBase* source);

  // The class's metaclass. Databases share the process-wide table; "prot" when no
  // table knows the class.
  COrbMetaClass* getMetaClass(COrbDatabase* db = nullptr) const;
  // A new object of the class made by its metaclass's factory (constructed members
  // included); empty when the class is abstract; "prot" when it is unknown; -84
  // when it is not a persistent class.
  static void GetByClassID(COrbSwizzler& ref, int32_t classID, COrbDatabase* db);
  // A new empty object of this class; with db given and this object stored, the new
  // one is added to db.
  void getAnother(COrbSwizzler& ref, COrbDatabase* db);
  // A new unstored object with this one's values.
  void clone(COrbSwizzler& ref);
  // Converts a stored object's values from one format to another; when its record
  // needs another number of 8-byte units it moves to new space. Answers the new
  // mark, or 0 when it stays where it is.
  virtual uint32_t convert(COrbFormat* from, COrbFormat* to);
  // An empty key of the typed key class of the tag's member (value left unset);
  // empty without a metaclass or member.
  static void GetTagKey(TOrbSwizzler<COrbKey>& key, COrbDatabase* db, int32_t classID, uint32_t tag);
  // The same with this object's value; key is untouched without a member.
  void getTagKey(TOrbSwizzler<COrbKey>& key, uint32_t tag);
  // The relative that the tag's member links this object to; empty without a member.
  void getRelative(COrbSwizzler& ref, uint32_t tag);
  int32_t getRelativeCount(uint32_t tag);

  // Points ref at the object of the class (or a subclass when deep) with the ID in
  // db, loading it if needed; empties it for ID 0, without a database or when none
  // is found.
  static void FindByID(COrbSwizzler& ref, COrbDatabase* db, int32_t classID, int32_t id, bool deep,
                       int32_t flags);
  static void Find(COrbSwizzler& ref, COrbDatabase* db, int32_t classID, bool deep, COrbKey* key,
                   int32_t flags);

  static int32_t VersionOffset();
  static int32_t MarkOffset();

  uint16_t getFlags() const { return fFlags; }
  // For the database and node code that own these bits.
  void setFlags(uint16_t flags) { fFlags = flags; }
  // The flags a read of a record stored with these flags leaves in memory.
  static uint16_t FlagsAsRead(uint16_t stored);
  uint8_t getDirtyLevel() const { return uint8_t(fFlags & kOrbDirtyMask); }
  void setDirtyBits(uint8_t level) { fFlags = uint16_t((fFlags & ~kOrbDirtyMask) | (level & 3)); }
  bool isBusy() const { return (fFlags & kOrbBusyFlag) != 0; }
  // Answers the former state.
  bool setBusy(bool busy) {
    const bool was = isBusy();
    fFlags = busy ? uint16_t(fFlags | kOrbBusyFlag) : uint16_t(fFlags & ~kOrbBusyFlag);
    return was;
  }
  bool isTemporary() const { return (fFlags & kOrbTemporaryFlag) != 0; }
  uint32_t getVersion() const { return fVersion; }
  void setVersion(uint32_t version) { fVersion = version; }
  uint32_t getMark() const { return fMark; }
  void setMark(uint32_t mark) { fMark = mark; }
  // The table of loaded objects that has this one under its ID (OrbObjectTable.h);
  // only the table sets it.
  COrbObjectTable* getObjectTable() const { return fTable; }
  void setObjectTable(COrbObjectTable* table) { fTable = table; }
  // Whether the object was found again in memory since the recycler's clock hand
  // last passed it (OrbIDIndex.h: OrbDropIdleObjects); the hand clears it. An object
  // just made from its record is not marked, so one read only once goes first.
  void markUsed() { fRecentlyUsed = true; }
  bool takeRecentUse() {
    const bool used = fRecentlyUsed;
    fRecentlyUsed = false;
    return used;
  }
  bool wasRecentlyUsed() const { return fRecentlyUsed; }

  static void* operator new(std::size_t size);
  static void operator delete(void* pointer, std::size_t size);

 protected:
  // Tells the parent that this child was just used and is left to it.
  void lastSharedUseGone() const override;

 private:
  uint32_t fVersion = 1;
  uint32_t fMark = 0;
  uint16_t fFlags = kOrbNewObjectFlags;
  bool fRecentlyUsed = false;
  COrbObjectTable* fTable = nullptr;
};

class COrbPersist : public COrbPersistBase {
 public:
  static constexpr const char* kClassName = "COrbPersist";
};

enum OrbGateType : int32_t {
  kOrbReadGate = 1,
  kOrbWalkGate = 2,
  kOrbWriteGate = 3,
};

// COrbPersistGate: the scoped busy mark of a persistent object, the engine's only
// locking. A write gate journals a clean stored object before its first change and
// raises it to dirty level 2, marks it busy while it lives, and on every exit path
// restores the busy bit and records the change (dirty level 2). Read and walk gates
// only record their object.
class COrbPersistGate {
 public:
  COrbPersistGate() = default;
  COrbPersistGate(COrbPersistBase* object, OrbGateType type, int32_t wait = -1);
  // Ends the gate; an engine error from recording the change passes on unless the
  // gate ends because another error is passing already.
  ~COrbPersistGate() noexcept(false);
  COrbPersistGate(const COrbPersistGate&) = delete;
  COrbPersistGate& operator=(const COrbPersistGate&) = delete;

  void lockObject(COrbPersistBase* object);
  void lock(int32_t wait);
  void unBusyObject();
  void unlock() { unBusyObject(); }
  // As unBusyObject, then forgets the object.
  void unlockObject();

  // Gates ref's object when set; answers whether it is set.
  bool test(COrbParent* parent, int32_t index, const COrbSwizzler& ref);
  bool needsPurging(COrbParent*, int32_t, const COrbSwizzler& ref) const { return ref.isSet(); }
  void read(COrbSwizzler& ref, COrbPersistBase* object);

  COrbPersistBase* getObject() const { return fObject; }
  OrbGateType getGateType() const { return fType; }
  void setGateType(OrbGateType type) { fType = type; }

 private:
  COrbPersistBase* fObject = nullptr;
  OrbGateType fType = kOrbWriteGate;
  bool fWasBusy = false;
  bool fLocked = false;
};
