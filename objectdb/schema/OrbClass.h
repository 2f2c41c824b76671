#pragma once
// The class directory: one entry per class whose objects a database holds or has
// held. An entry names its class, counts its objects, says where they live and where
// new ones go (location references, empty for this database), heads the list of its
// direct subclasses and up to eight index trees over its objects. Slot 0 is the
// class extent (every object of the class by ID); the other slots are the class's
// own indices and those it shares with a superclass (Owner ID names the owner).
//
// The directory is a B-tree ordered by class ID whose leaves are COrbClass nodes of
// up to 16 entries; a class is found with an ID key on its class ID. The database's
// class root head holds it.
//
// Stored entry, from format 0x600 on (big-endian, every field with the no-tag):
//   ID, Object Count (ULong), Temporary (Boolean), Target and Add Location IDs,
//   subclass-list mark, Subclass Count (ULong), locks mark, Index Count (UShort),
//   then per slot in use: mark, index ID, Owner ID (old class-ID numbering), order.
// Older formats are read and written in their own layouts (see OrbClassRecord.cpp).
#include <cstdint>
#include <functional>

#include "objectdb/index/OrbHead.h"
#include "objectdb/index/OrbIndexOwnerList.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbNode.h"
#include "objectdb/index/OrbOrder.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/schema/OrbIDSwizzler.h"

class COrbClass;
class COrbComplexKeyBase;
class COrbDatabaseBase;
class COrbMetaClass;
class COrbMetaClassBase;
struct COrbDoFindVerb;
struct COrbDoInvertVerb;
class COrbIndexIterator;
class COrbKey;
class COrbTraversingInfo;

constexpr int32_t kOrbClassEntryCapacity = 16;
constexpr int32_t kOrbClassIndexCapacity = 8;
// The directory's place among the database's children (its class root head).
constexpr int32_t kOrbClassRootOffset = 3;

// Per-class callback of a class walk: (node, entry index, user data, data); a
// non-zero answer ends the walk and is answered by it.
using OrbClassFunction = uint32_t (*)(COrbClass* node, int32_t index, int32_t userData, void* data);
// Per-object callback of a search: (reference, index node, position, extra, data).
using OrbFindObjectFunction = uint32_t (*)(COrbSwizzler& ref, COrbCollection* node, int32_t position,
                                           int32_t extra, void* data);

// One index slot of a class entry. Use Count and Rebuild live in memory only.
struct EOrbClassIndex {
  EOrbHeadHeavy head;          // root mark, loaded root, index ID (with flag bits)
  COrbClass* container = nullptr;  // the node holding the slot: parent of the root
  int32_t ownerID = 0;         // class whose index tree this is; 0 for none
  COrbOrder order;
  int16_t useCount = -1;       // classes using the owner's index; -1 not yet counted
  bool rebuild = false;        // the tree is stale and is not maintained

  int32_t getIndexID() const { return head.getClassID(); }
  // Empties the slot; a loaded root is detached and released, the tree is kept.
  void clear();
  // Detaches and releases a loaded root; the mark stays.
  void releaseRoot();
};

// The head of an entry's subclass list and the number of direct subclasses.
struct EOrbClassSubclass {
  EOrbHead head;
  int16_t count = 0;
};

class EOrbClassEntry : public EOrbEntry {
 public:
  EOrbClassEntry() = default;
  ~EOrbClassEntry();
  EOrbClassEntry(const EOrbClassEntry&) = delete;
  EOrbClassEntry& operator=(const EOrbClassEntry&) = delete;

  int32_t ID = 0;
  bool temporary = false;
  uint32_t objectCount = 0;
  COrbIDSwizzler targetLocation;
  COrbIDSwizzler addLocation;
  EOrbClassSubclass subclasses;
  int16_t indexCount = 0;
  EOrbClassIndex indices[kOrbClassIndexCapacity];
  EOrbHead locks;

  // The node of both location references and every slot.
  void setContainer(COrbClass* node);
  // The database the Target Location opens: where the extent's objects live when
  // they were placed in another database. Null when there is none.
  COrbDatabaseBase* getTargetDatabase();
  // Back to a new entry's state; loaded roots are released, no tree is freed.
  void reset();

  // The stored form for the stream's engine format (read or write format). A stored
  // index count beyond the slots is bad data (-84).
  void writeObject(COrbStream* stream);
  // A slot whose index class names another kind of tree is -84 too.
  void readObject(COrbStream* stream);
  // Bytes reserved for one entry: the longest form the format can hold.
  static int32_t GetFileLength(const COrbFormat* format);

  bool commit(COrbContainerStream* stream, COrbClass* node, bool force, bool compact, bool deep);
  // Fails with -84 when a shared index would go to a format of 0x300 or lower.
  void convert(COrbFormat* from, COrbFormat* to, COrbClass* node);
  bool purge(int32_t* budget);
  void revert();
  void forgetChildren();
  // Takes over src's trees and values (a move between places of the directory).
  void update(COrbClass* node, EOrbClassEntry& src);
  // Shares src's trees and copies its values.
  void fill(const EOrbClassEntry& src);

  // Calls fn on every object of exactly this class (its extent, in ID order) until
  // fn answers true; answers whether one did. Objects are held one at a time and
  // IDs one leaf at a time. fn may add and remove objects: each object there at the
  // start and still there at its turn is visited once; added ones only when their ID
  // lies between the point reached and the extent's highest ID at the start.
  bool forEachObject(COrbClass* node, const std::function<bool(COrbPersistBase*)>& fn);

  // Walks the trees of the slots in use, then the subclass list (Collections'
  // doUntil), with this class as the indexed objects' class and the slot's target
  // database in force. With load false only roots in memory are walked.
  uint32_t doUntil(COrbSwizzler& ref, COrbClass* node, int32_t index, OrbDoUntilFunction fn, void* data,
                   bool load, int32_t value);
  // The verb's callback on this entry, then, for a deep selection, the subclasses.
  uint32_t doUntilClass(COrbDoFindVerb& verb, COrbClass* node, int32_t index);

  // Fills an empty entry from the metaclass (its index records become the slots).
  void addClass(COrbClass* node, const COrbMetaClassBase* meta);
  // Use counts (-1 means not counted).
  int16_t getIndexUseCnt(COrbClass* node, int16_t slot);
  void recalcIndexUseCounts(COrbClass* node);
  // Brings the slots in line with the metaclass's index records, rebuilding what
  // changed; true when anything changed.
  bool updateIndices(COrbDatabaseBase* database, const COrbMetaClassBase* meta, bool deep, COrbClass* node,
                     int32_t index);
  // Adds to the database's metaclass table the index records this entry keeps.
  void updateMetaClassTable(COrbClass* node);
  // Drops the objects of a temporary class (all: also the temporary objects of
  // other classes).
  void removeTemps(COrbClass* node, bool all);

  // Objects (OrbClassAdd.cpp, OrbClassFind.cpp).
  // Takes the object out of the tree that slot k of entry i (in node) stands for.
  void removeObject(COrbPersistBase* object, COrbClass* node, int32_t i, int16_t k, COrbDoInvertVerb* verb);
  // The slot a key can position in (optimize) or whose order begins with the
  // requested one (optimizeOnOrder); with a list, false when its owner is on it.
  bool optimize(COrbClass* node, COrbIndexOwnerList* list, COrbKey* key, int16_t& slot, int32_t& owner);
  bool optimizeOnOrder(COrbIndexOwnerList* list, const COrbOrder* order, int16_t& slot, int32_t& owner);

  // Removes slot c: the following slots move down one place.
  void removeSlot(COrbClass* node, int32_t c);
  // Drops slot c's tree with its order as the system order.
  void dropSlotTree(COrbClass* node, int32_t c);

 private:
  // The stored fields in the stream's format, unchecked.
  void readFields(COrbStream* stream);
};

// The context of a class walk or a search.
struct COrbDoFindVerb : COrbDoDBVerb {
  COrbDoFindVerb();
  ~COrbDoFindVerb();
  COrbDoFindVerb(const COrbDoFindVerb&) = delete;
  COrbDoFindVerb& operator=(const COrbDoFindVerb&) = delete;

  bool forward = true;
  int32_t userData = 0;
  OrbClassFunction classFunction = nullptr;
  OrbFindObjectFunction objectFunction = nullptr;
  void* data = nullptr;
  int32_t extra = -1;
  COrbSelect selection;
  COrbIndexOwnerList ownerList;
  TOrbSwizzler<COrbComplexKeyBase> compositeKey;
  TOrbSwizzler<COrbPersistBase> result;
  // Levels of subclass lists above this walk; at most kMaxDepth.
  int32_t depth = 0;
  static constexpr int32_t kMaxDepth = 32;
  // The class walked: the selection's class.
  int32_t getClassID() const { return selection.getClassID(); }
};

class COrbClass : public COrbNode {
 public:
  COrbClass();
  ~COrbClass() override;

  int32_t getClassID() const override { return kOrbClassClassID; }
  int32_t getMaxCount() const override { return kOrbClassEntryCapacity; }
  EOrbEntry* getEntry(int32_t index) override { return &fEntries[index]; }
  EOrbClassEntry& entryAt(int32_t index) { return fEntries[index]; }
  const EOrbClassEntry& entryAt(int32_t index) const { return fEntries[index]; }
  // The ID tag answers the entry's class ID, so the tree orders entries by class.
  bool getEntryValue(int32_t index, uint32_t tag, uint16_t dataType, void* out) override;
  // The entry whose slot root, subclass-list root or locks root is child; -1 else.
  int32_t getChildOffset(const COrbPersistBase* child) const;
  bool commit(COrbContainerStream* stream, bool force, bool compact, bool deep) override;
  uint32_t convert(COrbFormat* from, COrbFormat* to) override;
  bool purge(COrbSwizzler& ref, int32_t* amount) override;
  bool revert(COrbDatabase* database) override;
  bool forgetChildren(int32_t index) override;
  void updateEntry(int32_t index, EOrbEntry* source) override;
  void removeTemps(bool all) override;
  // Each entry's walk in order, then the node itself.
  uint32_t doUntil(COrbSwizzler& ref, OrbDoUntilFunction fn, void* data, bool load, int32_t value) override;
  void getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) override;
  COrbRecordMember* getMembers() const override { return Members(); }

  // The slot of entry i for an index (ID with or without flag bits, and order); -1.
  int32_t getIndexNum(int32_t i, int32_t indexID, const COrbOrder* order) const;
  // Record or drop a direct subclass of entry i.
  void addSubclass(int32_t i, int32_t subclassID);
  void removeSubclass(int32_t i, int32_t subclassID);
  // The class whose subclass-list root is list; 0 when none.
  int32_t getIDOfSubclass(const COrbCollection* list);

  // The leaf and index of a class's entry; ref empty when the class is not in the
  // directory. The leaf is locked with gate (a write gate to change the entry).
  static void GetEntry(TOrbSwizzler<COrbClass>& ref, COrbDatabaseBase* database, int32_t classID,
                       int32_t& index, bool create, COrbPersistGate* gate);
  static uint32_t DoOnce(COrbDatabaseBase* database, int32_t classID, OrbClassFunction function, void* data);
  // The class walk: the verb's class alone (with its subclasses when deep), or for
  // class 0 every entry in the verb's direction. The first non-zero answer.
  static uint32_t DoUntilClass(COrbDoFindVerb& verb);
  // -1 when the class is not in the directory; deep adds every class a deep walk of
  // the subclass lists reaches, once per path.
  static int32_t GetObjectCount(COrbDatabaseBase* database, int32_t classID, bool deep);
  // Enters a class (and, first, its superclasses); false when it was there.
  static bool AddClass(COrbDatabaseBase* database, const COrbMetaClassBase* meta);
  static int32_t GetIndexID(COrbDatabaseBase* database, int32_t classID, int16_t slot);
  // The use count of the verb's class's slot for the verb's index ID and order.
  static int16_t GetIndexUseCnt(COrbDatabaseBase* database, int32_t classID, int32_t indexID,
                                const COrbOrder& order);
  static bool UpdateIndices(COrbDatabaseBase* database, int32_t classID, bool deep);
  // Class-walk callbacks of the database's passes.
  static uint32_t UpdateMetaClassTableFunc(COrbClass* node, int32_t index, int32_t, void* out);
  static uint32_t UpdateConsistencyTableFunc(COrbClass* node, int32_t index, int32_t, void* out);

  // Objects (OrbClassAdd.cpp): enter or take an object out of every tree of its
  // class (the indices whose order holds the tag), keeping the object count.
  static void AddObject(COrbDatabaseBase* database, COrbPersistBase* object, COrbDatabase* target);
  static void RemoveObject(COrbDatabaseBase* database, COrbPersistBase* object);
  static void IndexObject(COrbDatabaseBase* database, COrbPersistBase* object, uint32_t tag);
  static void UnindexObject(COrbDatabaseBase* database, COrbPersistBase* object, uint32_t tag);
  // Marks a class temporary; never clears the mark.
  static void MarkClassTemporary(COrbDatabaseBase* database, int32_t classID, bool temporary);
  // Placement in other databases (OrbClassPlace.cpp). Before an object is indexed:
  // stores a new object where the class's (else the database's) add destination or
  // the target says, and records the first placement outside the database as the
  // entry's Target Location, where the extent's objects are read from. True when
  // the object stays in the database: node and i are then its class's entry.
  static bool PlaceObject(COrbDatabaseBase* database, COrbPersistBase* object, COrbDatabase* target,
                          TOrbSwizzler<COrbClass>& node, int32_t& i);
  // The database that entry i's Add Location opens; null when it has none.
  COrbDatabaseBase* getAddDestination(int32_t i);
  // Sets the Add Location of the class (and, when deep, of its subclasses) to
  // destination's location; null or the database itself empties it.
  static void SetAddDestination(COrbDatabaseBase* database, const COrbDatabase* destination, int32_t classID,
                                bool deep);
  // Class-walk callback of the deep form: location is the COrbContainerLocation.
  static uint32_t SetAddDestinationFunc(COrbClass* node, int32_t i, int32_t, void* location);
  // Searches and walks (OrbClassFind.cpp).
  static uint32_t FindObject(TOrbSwizzler<COrbPersistBase>& ref, COrbDoFindVerb& verb);
  static uint32_t DoUntilKey(COrbDoFindVerb& verb);
  static uint32_t FindObjectFunc(COrbClass* node, int32_t index, int32_t, void* verb);
  // The object of the class's own extent that an ID key names, by one descent of
  // the extent; false when the descent cannot tell (the general search then decides).
  static bool FindInExtent(TOrbSwizzler<COrbPersistBase>& ref, COrbDatabaseBase* database, int32_t classID,
                           COrbKey* key);
  // What a search of the class with a one-term equality key answers (the first
  // object the key accepts, or none), read as the search reads it but by one descent
  // of the chosen index; false when that cannot tell, and the general search decides.
  static bool FindFirst(TOrbSwizzler<COrbPersistBase>& ref, COrbDatabaseBase* database, int32_t classID, bool deep,
                        COrbKey* key);
  static COrbRefCntBase* DoUntilObject(COrbSwizzler& ref, COrbPersistBase* start, COrbDatabaseBase* database,
                                       int32_t classID, int16_t slot, bool deep,
                                       COrbIteratorBase::DoUntilFunction fn, void* data);
  // The owner of the index chosen for a key and order (0: none); slot, the order it
  // delivers and whether it is read from an end without positioning.
  static int32_t GetOptimizerInfo(COrbDatabaseBase* database, int32_t classID, COrbKey* key, COrbOrder* order,
                                  int16_t& slot, bool& scan);
  static int32_t GetDenominatorID(COrbDatabaseBase* database, int32_t classID, int32_t ownerID, int32_t indexID,
                                  const COrbOrder* order, int16_t useCount);
  static uint32_t FindIndexFunc(COrbClass* node, int32_t index, int32_t previous, void* data);
  static bool ResetIterator(COrbIndexIterator* iterator);
  bool getIterFirstSubclass(COrbIndexIterator* iterator, int32_t index);
  static uint32_t TraverseSubtree(COrbDatabaseBase* database, COrbTraversingInfo* info, bool forward,
                                  int32_t after, OrbClassFunction fn, void* data);

  static void New(COrbSwizzler& ref);
  static void GetOne(TOrbSwizzler<COrbClass>& ref, COrbDatabase* database);
  static void KeyManager(void* result, uint32_t request, const void* a, const void* b, const void* c);
  // The node record: the node part, then "Entry", the used entries in their stored form.
  static COrbRecordMember* Members();
  inline static COrbRecordMember* FMembers = nullptr;

  // Set by the layer that adds objects to indices: enters one object into an
  // inverted index (the owner's node, entry and slot; the object's class).
  inline static void (*FInvertObject)(COrbClass* ownerNode, int32_t ownerIndex, int32_t slot, int32_t classID,
                                      COrbPersistBase* object) = nullptr;
  // Set by the layer that walks objects: removes the objects of a class (and its
  // subclasses) that carry the temporary flag.
  inline static void (*FRemoveTempObjects)(COrbDatabaseBase* database, int32_t classID) = nullptr;

 private:
  EOrbClassEntry fEntries[kOrbClassEntryCapacity];
};

// Sets the class of the indexed objects (and keeps the system order) for a scope.
class COrbObjClassScope {
 public:
  explicit COrbObjClassScope(int32_t classID);
  ~COrbObjClassScope();
  COrbObjClassScope(const COrbObjClassScope&) = delete;
  COrbObjClassScope& operator=(const COrbObjClassScope&) = delete;

 private:
  int32_t fClassID;
  COrbOrder fOrder;
};
