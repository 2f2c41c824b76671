#pragma once
// Collections: the nodes of every tree the engine keeps. A collection gives entry
// access by index, the search of one node by key, the moving of entry runs between
// nodes (carrying the iterators that stand on them), the ordinal position of an
// entry in its tree and insertion and removal through a database verb.
//
//   COrbPersistBase > COrbCollectionBase > COrbCollection > COrbNode > COrbTnode > COrbInode
//                                                                               > COrbHnode
//
// A node below the root has its entry index in the parent as its identity and the
// parent as its owner; a root has the index class ID as its identity and the head's
// owner as its owner; a detached node has identity -1.
#include <cstdint>
#include <memory>

#include "objectdb/index/OrbCacheList.h"
#include "objectdb/index/OrbNodeImage.h"
#include "objectdb/index/OrbSortedRun.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbSwizzler.h"

class COrbCollection;
class COrbIteratorBase;
class COrbKey;
class EOrbHead;
struct COrbKeyCopy;

// Opaque base of the fixed-size entry records that nodes keep.
struct EOrbEntry {};

// Key-manager requests.
constexpr uint32_t kOrbCanSearchRequest = OrbFourCC("ncsp");
constexpr uint32_t kOrbObjectKeyRequest = OrbFourCC("ngky");
constexpr uint32_t kOrbEntryKeyRequest = OrbFourCC("ngek");
using OrbKeyManager = void (*)(void* result, uint32_t request, const void* a, const void* b,
                               const void* c);

// The index class bits that name flags rather than the node class.
constexpr int32_t kOrbIndexFlagBits = 0xFC20;
constexpr int32_t OrbNodeClassOfIndex(int32_t indexClassID) { return indexClassID & ~kOrbIndexFlagBits; }
// Whether an index class ID read from a file may name the leaves of an index: never
// the engine's own trees (class directory, subclass lists, free list, dirty list)
// or an inner node kind, whose nodes would be taken for index leaves. 0 (no tree)
// passes; a class that is not registered fails when its tree is read.
bool OrbIsIndexClassID(int32_t indexClassID);

// The context of one tree change, made on the stack by its caller.
struct COrbDoDBVerb {
  COrbDatabase* database = nullptr;  // null: the tree is not stored
  EOrbHead* head = nullptr;
  TOrbSwizzler<COrbParent> owner;
  int32_t objectClassID = kOrbPersistClassID;
  int32_t indexClassID = 0;
};

// The verb of an inverted index: the owner's class entry and slot where the class
// directory keeps the tree; unset (-1) elsewhere.
struct COrbDoInvertVerb : COrbDoDBVerb {
  bool headKnown = false;   // the head already points at the right slot
  int32_t entryIndex = -1;  // the owner's entry in its node
  int16_t slot = -1;        // the owner's slot
};

// Reads the value of a key comparison target: entry `index` of a node, or for a
// negative index the object itself. Answers whether a value was found; the buffer
// keeps its contents otherwise.
bool OrbReadTargetValue(COrbPersistBase* target, int32_t index, uint32_t tag, uint16_t dataType,
                        void* buffer);

// Converts one value handed over by an object's invert (its data type) to a node's
// base type. False when the types do not convert.
bool OrbReadInvertedValue(const void* value, uint16_t dataType, uint8_t baseType, void* buffer);

class COrbCollectionBase : public COrbPersist {
 public:
  virtual bool getEntryValue(int32_t index, uint32_t tag, uint16_t dataType, void* buffer) = 0;
  virtual void getObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index) = 0;
};

class COrbCollection : public COrbCollectionBase {
 public:
  COrbCollection();
  ~COrbCollection() override;

  // A node's identity is its slot; it never re-enters the database under it.
  void setID(int32_t id) override { COrbRefCntID::setID(id); }

  bool getEntryValue(int32_t index, uint32_t tag, uint16_t dataType, void* buffer) override;
  void getObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index) override;
  // getObject for a caller that holds this node until the call returns (an iterator
  // standing on it): a node that would hold itself while it loads may skip that.
  virtual void getHeldObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index) { getObject(result, index); }

  // Single entries through the node's "Entry" list member (export and import);
  // reading holds a write gate on the node. The flag is the node class's own.
  virtual void readEntry(COrbDoDBVerb& verb, int32_t index, COrbStream* stream, uint8_t flag);
  virtual void writeEntry(int32_t index, COrbStream* stream);
  virtual void cloneEntry(int32_t index, EOrbEntry* entry, const COrbPersistBase* object);
  virtual void deleteEntry(COrbDoDBVerb& verb, int32_t index);
  // Descends by key to a leaf: index is the first entry at or after the wanted
  // position, count when every entry lies before it. A given gate is locked on the
  // node answered.
  virtual void findEntry(TOrbSwizzler<COrbCollection>& result, COrbKey* key, int32_t& index,
                         int32_t* position, int32_t* match, COrbPersistGate* gate);
  virtual int32_t getCount() const = 0;
  // A key-only copy of entry index (OrbKeyCopy.h); false for nodes whose keys only
  // their objects or their own storage can answer.
  virtual bool copyKey(int32_t /*index*/, COrbKeyCopy& /*copy*/) const { return false; }
  // An image of what this clean node holds from its record (OrbNodeImage.h); null
  // for node classes that keep none or when the images' budget is spent.
  virtual std::unique_ptr<COrbNodeImage> takeImage() const { return nullptr; }
  // Fills a new node of the image's class from the image instead of its record.
  virtual void loadImage(const COrbNodeImage& /*image*/) {}
  virtual int32_t getEntryPosition(int32_t index, bool fromFront);
  virtual int32_t getFruitCount() const { return getCount(); }
  virtual EOrbEntry* getEntry(int32_t index) = 0;
  virtual void getFirstLeaf(TOrbSwizzler<COrbCollection>& result) { result.assign(this); }
  virtual void getLastLeaf(TOrbSwizzler<COrbCollection>& result) { result.assign(this); }
  virtual int32_t getMaxCount() const = 0;
  // A collector of this leaf class's entries for an empty sorted set to be built in
  // order (OrbSortedRun.h); null for nodes that cannot sort their entries apart.
  virtual std::unique_ptr<COrbSortedRun> makeSortedRun() const { return nullptr; }
  virtual void getNext(TOrbSwizzler<COrbCollection>& result);
  virtual void getNextChild(TOrbSwizzler<COrbCollection>& result, int32_t) { result.clear(); }
  virtual void getPrevChild(TOrbSwizzler<COrbCollection>& result, int32_t) { result.clear(); }
  virtual void getPrevious(TOrbSwizzler<COrbCollection>& result);
  virtual void incrementFruitCount(int32_t) {}
  // As incrementFruitCount, for a caller whose write gate on this node records the
  // change when it ends.
  virtual void addFruitUnderGate(int32_t) {}
  virtual void insertEntry(COrbDoDBVerb& verb, int32_t index, EOrbEntry* entry,
                           const COrbPersistBase* object) = 0;
  virtual void insertObject(COrbDoDBVerb&, int32_t, COrbPersistBase*) {}
  // One entry of an inverted index for one value of the object; nodes without
  // value entries keep nothing.
  virtual void insertInvertedObject(COrbDoInvertVerb&, int32_t, COrbPersistBase*, const void*, uint16_t) {}
  virtual void reallyDeleteEntry(COrbDoDBVerb& verb, int32_t index) = 0;
  virtual void removeTemps(bool) {}
  // Frees the file space of this stored subtree, children first: the tree's head
  // lets its root go.
  virtual void disposeStored(COrbDatabase* database);
  // Walks the objects the entries own (those in memory, or all when load is set),
  // each with its own walk, then the node itself when function is given.
  uint32_t doUntil(COrbSwizzler& ref, OrbDoUntilFunction function, void* data, bool load,
                   int32_t value) override;
  // The node's entries changed: inner nodes above it drop their key copies of the
  // subtrees on the way (an inner node all of its own), except while an
  // InsideChangeScope names the node.
  void entriesChanged();
  // While it lives, the changes of one leaf's entries leave the copies above alone:
  // for an entry put between its first and last, which moves neither (what the
  // copies hold), and whose child image, if any, went when the leaf was read.
  class InsideChangeScope {
   public:
    explicit InsideChangeScope(const COrbCollection* leaf) : fWas(FInsideChange) { FInsideChange = leaf; }
    ~InsideChangeScope() { FInsideChange = fWas; }
    InsideChangeScope(const InsideChangeScope&) = delete;
    InsideChangeScope& operator=(const InsideChangeScope&) = delete;

   private:
    const COrbCollection* fWas;
  };
  // Whether entry index holds its object in memory; entries that own no object
  // answer false.
  virtual bool isEntryLoaded(int32_t) const { return false; }
  virtual void setCount(int32_t count) = 0;
  virtual void updateEntry(int32_t, EOrbEntry*) {}
  // Drops the in-memory reference of entry index; true when the entry owned an
  // object whose record must be removed with it.
  virtual bool forgetChildren(int32_t) { return false; }
  // Nodes whose class ID ends in 0x1x or 0x9x keep their entries' object records themselves.
  bool ownsEntryObjects() const { return ((uint32_t(getClassID()) >> 4) & 7) == 1; }
  // The key manager registered with the node's class (or a superclass); the plain
  // collection's for a class without one.
  OrbKeyManager getKeyManager() const;
  // The key manager of a tree's index class (its leaves' node class): the one to ask
  // for keys whatever kind of node the root is.
  static OrbKeyManager GetIndexKeyManager(int32_t indexClassID);

  // Answers the match code of entry index; the root of the tree.
  void getExactEntry(TOrbSwizzler<COrbCollection>& result, COrbKey* key, int32_t& index,
                     COrbPersistGate* gate);
  void getRoot(TOrbSwizzler<COrbCollection>& result);
  // Copies count entries from `from` to destination at `to` (step -1 from the last
  // entry backward), moves fruit counts with entries that change parent, and moves
  // every iterator that stands on a moved entry.
  void moveEntries(int32_t from, COrbCollection* destination, int32_t to, int32_t count,
                   int32_t step);
  void removeObject(COrbDoDBVerb& verb, int32_t index, COrbPersistBase* object);

  bool isLeaf() const { return (getFlags() & kOrbLeafFlag) != 0; }
  bool isRoot() const { return (getFlags() & kOrbRootFlag) != 0; }
  void setRootFlag(bool on);
  void setLeafFlag(bool on);
  COrbCollection* getParentNode() const { return static_cast<COrbCollection*>(getParent()); }
  COrbCollection* asCollection() override { return this; }

  COrbIteratorBase* getIterators() const { return fIterators; }
  void setIterators(COrbIteratorBase* first) { fIterators = first; }

  // The node's place in its database's cache list (OrbCacheList.h).
  COrbCacheLink& cacheLink() { return fCacheLink; }
  bool isCacheListed() const { return fCacheLink.list != nullptr; }
  // A listed node becomes the most recently used active one.
  void cacheTouch() {
    if (fCacheLink.list != nullptr) fCacheLink.list->touch(this);
  }
  // How many entries hold a loaded child (object or node) and how many of those
  // children only this node holds.
  virtual void countLoaded(int32_t& loaded, int32_t& idle) const;
  // Whether any entry holds a loaded child: countLoaded's first answer, without
  // visiting the entries after the first loaded one.
  virtual bool anyLoaded() const;
  void childIdle() override { cacheTouch(); }

  // Reads the node stored at mark of a tree whose index class is classID: a leaf as
  // the index's node class, a record with the hashed flag in a hashed index (class
  // ID bit 0x0400) as a hashed node, any other node as an inode. It takes owner as
  // its owner and index as its identity.
  static void ReadCollection(TOrbSwizzler<COrbCollection>& result, COrbContainerStream* stream,
                             int32_t classID, uint32_t mark, COrbParent* owner, int32_t index);
  // The leaf at mark of such a tree made from its image, as ReadCollection would
  // read it; false (nothing made) when the image is not of the tree's leaf class.
  static bool ImageCollection(TOrbSwizzler<COrbCollection>& result, const COrbNodeImage& image,
                              int32_t classID, COrbParent* owner, int32_t index);
  // Inserts the object under the key its index's key manager gives it; nothing
  // without a key.
  static void AddObject(COrbDoDBVerb& verb, COrbCollection* root, COrbPersistBase* object);
  // The key under which an index (indexClassID, flag bits included) holds the
  // object: its key manager's 'ngky' answer, with the index's case sensitivity
  // given to its text terms. Everything that inserts, finds or removes an object's
  // own entry must use this key, or a case-insensitive index is searched in the
  // wrong order. Null when the manager makes no key.
  static void ObjectKey(TOrbSwizzler<COrbKey>& key, int32_t indexClassID, COrbCollection* root,
                        COrbPersistBase* object);
  // The key manager of plain collections: 'ngky' answers an ID key, 'ncsp' matches
  // the terms of an AND key against a tag list.
  static void KeyManager(void* result, uint32_t request, const void* a, const void* b,
                         const void* c);

 protected:
  // A node left to its parent was used: it and its parent are touched.
  void lastSharedUseGone() const override;
  // findEntry's search of this node's count (at least one) entries for key (not
  // null), with OrbSearchEntries's codes; node classes that can read a key's form
  // directly compare faster.
  virtual void searchEntries(COrbKey* key, int32_t count, int32_t& index, int32_t& pos, int32_t& match);

 private:
  static inline const COrbCollection* FInsideChange = nullptr;
  COrbIteratorBase* fIterators = nullptr;
  COrbCacheLink fCacheLink;
};
