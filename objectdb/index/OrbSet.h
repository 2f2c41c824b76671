#pragma once
// EOrbSet: a persistent set, a B-tree of references to objects kept inside the
// record of the object that owns it (its container). Besides the tree's head it
// records the class of its members, their sort order, whether equal keys may
// repeat, whether members keep insertion order (random), whether the set holds one
// database use of each member (use counting), and, when the members live in
// another database, that database's location.
//
// Invariants: the object count equals the entries added less the entries removed
// through this set; while use counting is on and the leaves are stored and do not
// own their objects, every member holds exactly one use given by this set.
//
// COrbSet: a stand-alone persistent object whose only value is one set.
//
// Stored form (inside the container's record), format 0x600 on: head mark (container
// streams only) and leaf class ID, object count, order (not on filter streams),
// object class ID, random and duplicates flags and target location ID (not on filter
// streams); on filter streams the members follow inline. Older formats: see
// readObject.
#include <cstdint>
#include <memory>

#include "objectdb/index/OrbCollection.h"
#include "objectdb/index/OrbHead.h"
#include "objectdb/index/OrbOrder.h"
#include "objectdb/schema/OrbIDSwizzler.h"

class COrbContainerLocation;
class COrbIterator;
class COrbKey;
class COrbSetIterator;
class COrbStream;

constexpr uint32_t kOrbSetTag = 0xEEC00000;
// The leaf class of a set ordered by object ID: a list of IDs.
constexpr int32_t kOrbSetDefaultLeafClassID = kOrbIDListClassID;
// Leaf class bit of an inverted set: one entry per value of a member.
constexpr int32_t kOrbInvertedIndexBit = 0x2000;

#ifdef _WIN32
// The x86 build's set head also remembers the set's owner.
#include "objectdb/realtime/OrbHeadVeryHeavy.h"
using EOrbSetHead = EOrbHeadVeryHeavy;
#else
using EOrbSetHead = EOrbHeadHeavy;
#endif

class EOrbSet : public EOrbSetHead {
 public:
  using DoUntilFunction = int32_t (*)(COrbSwizzler& result, COrbCollection* node, int32_t index,
                                      int32_t lockType, void* userData);

  EOrbSet(COrbPersistBase* container, int32_t objClassID, int32_t leafClassID, uint32_t sortTag,
          bool dups, bool random, bool useCounts);
  EOrbSet(COrbPersistBase* container, int32_t objClassID, int32_t leafClassID, const COrbOrder* order,
          bool dups, bool random, bool useCounts);
  // Detaches the loaded root from the container.
  ~EOrbSet();
  EOrbSet(const EOrbSet&) = delete;
  EOrbSet& operator=(const EOrbSet&) = delete;

  // ---- Description. Each setter journals and marks the container changed.
  void setLeafClassID(int32_t leafClassID);
  void setObjClassID(int32_t objClassID);
  void setRandom(bool random);
  // The order becomes that tag (the ID tag for the system tag) and the leaf class
  // the index class that serves it.
  void setSortTag(uint32_t sortTag);
  // Copies the order; a non-empty one sets the leaf class for its first tag.
  void setOrder(const COrbOrder* order);
  // Answers the former state.
  bool setLocked(bool locked);
  void allowDups(bool allow);

  bool isLocked() const { return (fFlags & kLocked) != 0; }
  bool areDupsAllowed() const { return (fFlags & kDups) != 0; }
  bool isRandom() const { return (fFlags & kRandom) != 0; }
  bool countsUses() const { return (fFlags & kUseCounts) != 0; }
  bool isInverted() const { return (getClassID() & kOrbInvertedIndexBit) != 0; }
  int32_t getLeafClassID() const { return getClassID(); }
  int32_t getObjClassID() const { return fObjClassID; }
  int32_t getObjectCount() const { return fObjectCount; }
  const COrbOrder& getOrder() const { return fOrder; }
  uint32_t getTag() const { return fTag; }
  void setTag(uint32_t tag) { fTag = tag; }
  COrbPersistBase* getContainer() const { return fContainer; }
  // Binds the set to its object: the container and the target reference's owner.
  void setContainer(COrbPersistBase* container);
  // Binds the set to the member that describes it in its container's class.
  void bind(COrbPersistBase* container, uint32_t tag, int32_t objClassID) {
    setContainer(container);
    fTag = tag;
    fObjClassID = objClassID;
  }

  // ---- Membership
  // False for a refused duplicate (nothing changes) and for an inverted set.
  bool addToSet(COrbPersistBase* object);
  bool addToSetByID(int32_t id, bool load);
  // Filling an empty set in one go: a run that collects the members' entries (take
  // each object after admit, with the set's context in force), then appendSorted
  // builds the tree from the sorted run. Null when the set is not empty, not plainly
  // sorted (random, inverted, repeats allowed), would move member uses, or its leaf
  // class cannot sort entries apart; then objects go in one by one.
  std::unique_ptr<COrbSortedRun> startSortedRun();
  // What addToSet does to an object before its entry is made: an ID when it has
  // none, and the members' database when it lives in another.
  void admit(COrbPersistBase* object);
  void appendSorted(COrbSortedRun& run);
  // False when the object is not in the set, and for an inverted set.
  bool deleteFromSet(COrbPersistBase* object);
  bool deleteFromSetByID(int32_t id, bool load);
  bool hasMatchingEntry(COrbKey* key);
  // Random sets only: inserts at that place of that node and counts the entry.
  void insertEntry(COrbPersistBase* object, COrbCollection* node, int32_t index);
  // Removes one entry; with an object, its use goes once the entry is gone.
  void deleteEntry(COrbCollection* node, int32_t index, COrbPersistBase* object);
  // Empties the set; with removeTree the tree's file space goes too, and with
  // removeMembers (and use counting) the members are removed from the database.
  void removeSet(COrbDatabase* database, bool removeTree, bool removeMembers);
  // The object's key in this set's index class; empty when it has none.
  void getKey(TOrbSwizzler<COrbKey>& result, COrbPersistBase* object);
  void getSetRoot(TOrbSwizzler<COrbCollection>& result, bool create, COrbPersistGate* gate);
  void getIterator(TOrbSwizzler<COrbIterator>& result, COrbKey* key, bool forward, int32_t lockMode);
  int32_t doUntilSet(COrbSwizzler& result, DoUntilFunction function, void* data);
  // The walk of the set's tree (Collections' doUntil) with the set's context in
  // force; with load false only a tree already in memory is walked. 0 without one.
  uint32_t doUntil(COrbSwizzler& ref, OrbDoUntilFunction function, void* data, bool load, int32_t lockMode);

  // ---- Where the members live
  // The target location's database (opened on demand), else the container's.
  COrbDatabase* getTargetDatabase();
  void setTargetLocation(COrbContainerLocation* location);
  const COrbIDSwizzler& getTargetReference() const { return fTarget; }

  // ---- Life with the container
  int32_t getFileLength(const COrbFormat* format) const;
  void readObject(COrbStream* stream, uint32_t tag);
  void writeObject(COrbStream* stream, uint32_t tag);
  bool commit(COrbContainerStream* stream, bool force, bool compact, bool deep);
  bool convert(COrbFormat* from, COrbFormat* to);
  // Offers the tree to the recycler; true when nothing stays loaded.
  bool purge(int32_t* budget);
  void revert();
  void add(COrbDatabase* database);
  void remove(COrbDatabase* database);
  void update(EOrbSet* source) { reallyUpdate(source, false); }
  // Takes the source's description and members: copied entry by entry when its
  // tree is stored or copy is set, else its tree is taken over.
  void reallyUpdate(EOrbSet* source, bool copy);

 private:
  friend class COrbSetIterator;
  friend class SetInverter;

  // The x86 build's head learns the owner with the set.
  void tellHead(COrbPersistBase* container) {
#ifdef _WIN32
    EOrbHeadVeryHeavy::setContainer(container);
#else
    (void)container;
#endif
  }

  static constexpr uint8_t kLocked = 0x01;
  static constexpr uint8_t kDups = 0x02;
  static constexpr uint8_t kRandom = 0x04;
  static constexpr uint8_t kUseCounts = 0x08;

  void IOrbSet(int32_t objClassID, int32_t leafClassID, bool dups, bool random, bool useCounts);
  void setFlag(uint8_t bit, bool on) { fFlags = uint8_t(on ? fFlags | bit : fFlags & ~bit); }
  COrbDatabase* containerDatabase() const { return fContainer != nullptr ? fContainer->getDatabase() : nullptr; }
  void fillVerb(COrbDoDBVerb& verb);
  // Whether a change of this node's entries moves the members' uses.
  bool movesUses(const COrbCollection* node) const;
  // The index class that serves the tag in the member class (the ID list for none).
  int32_t leafClassFor(uint32_t tag) const;
  // Changes the description under a write gate on the container.
  template <class F>
  void change(F&& apply);
  // Empties the target location reference; a stored container gives back its use.
  void clearTarget();
  // Makes the target location a loaded reference again, when it can be found.
  void reloadTarget();
  // Gives or takes one use of every member.
  void moveMemberUses(COrbDatabase* database, bool add);
  bool firstLeafMovesUses();
  void readMembers(COrbStream* stream);
  void writeMembers(COrbStream* stream);
  void appendEntry(COrbDoDBVerb& verb, COrbPersistBase* object, bool keyed);

  COrbPersistBase* fContainer = nullptr;
  uint8_t fFlags = 0;
  uint32_t fTag = kOrbSetTag;
  int32_t fObjClassID = kOrbPersistClassID;
  int32_t fObjectCount = 0;
  COrbOrder fOrder;
  COrbIDSwizzler fTarget;
};

class COrbSet : public COrbPersist {
 public:
  static constexpr int32_t kClassID = kOrbSetClassID;
  static constexpr const char* kClassName = "COrbSet";

  COrbSet(int32_t objClassID, int32_t leafClassID, uint32_t sortTag);
  COrbSet(int32_t objClassID, int32_t leafClassID, const COrbOrder* order);

  int32_t getClassID() const override { return kClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  // Iterators over the set member with that tag.
  void getIterator(TOrbSwizzler<COrbIterator>& result, uint32_t tag, COrbKey* key, COrbOrder* order,
                   bool forward, int32_t lockMode);
  void getIterator(TOrbSwizzler<COrbIterator>& result, uint32_t tag, bool forward, int32_t lockMode);

  EOrbSet& set() { return fSet; }

  // A set of any persistent class, ordered by ID, counting uses.
  static void New(COrbSwizzler& ref);
  static COrbRecordMember* FMembers;

 private:
  EOrbSet fSet;
};
