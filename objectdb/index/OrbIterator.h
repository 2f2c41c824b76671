#pragma once
// Iterators: the engine's cursor over one tree, forwards or backwards in entry
// order, yielding the entries (or their objects) that a key accepts. An iterator
// registers with the leaf it stands on; nodes move their iterators with the
// entries they move and ask them to step aside before an entry is deleted, so an
// iterator keeps standing on the same entry across inserts, splits and merges.
//
// States: 0 on an entry, 1 done past the end of the walk, 2 done before its start,
// 3 no node.
//
// A key that can position (the walk is not linear) starts the walk at the first
// entry of its range in the walking direction and ends it at the first entry
// outside; entries inside the range that the key rejects are passed over.
//
// Removing while walking. When the entry an iterator stands on is deleted (by its
// removeCurrent, or by removing the object through the database or a set), the
// iterator steps aside: to the next entry of its walk or, when none follows, back
// to the one before; the caller cannot tell which. "Remove the current object,
// then take the next" therefore skips or repeats objects. To remove while walking,
// step first and then remove the object left behind, which the iterator no longer
// stands on:
//     it->currentObject(object);
//     while (object) {
//       it->nextObject(next);   // on the next object, or done with none
//       remove(object);
//       object = next;          // none: the walk is over, whatever the step aside did
//     }
// When removing one object may remove others of the walk (objects it owns), collect
// the objects first and remove them after the walk.
#include <cstdint>

#include "objectdb/index/OrbCollection.h"
#include "objectdb/index/OrbKey.h"

class COrbIteratorBase : public COrbRefCntID {
 public:
  using DoUntilFunction = int32_t (*)(COrbSwizzler& result, COrbCollection* node, int32_t index,
                                      int32_t lockType, void* userData);

  enum State : uint16_t { kOnEntry = 0, kPastEnd = 1, kBeforeStart = 2, kEmpty = 3 };

  COrbIteratorBase(EOrbHead* head, int32_t nodeClassID, COrbParent* owner, int32_t headOffset,
                   COrbKey* key, bool forward, int32_t lockType, bool resetNow);
  // Stands on the same entry; the key is cloned when deepKey is set, else dropped.
  COrbIteratorBase(const COrbIteratorBase& other, bool deepKey);
  ~COrbIteratorBase() override;

  int32_t getClassID() const override { return kOrbIteratorClassID; }
  virtual COrbIteratorBase* clone() const = 0;
  virtual COrbKey* getKey() const { return fKey.getObject(); }
  virtual void setKey(COrbKey* key) { fKey.assign(key); }
  virtual bool cross(bool) { return false; }
  // The class of the objects walked; 0 when the iterator does not know it.
  virtual int32_t getObjClassID() const { return 0; }
  // The entries the walk yields; 0 unless a subclass counts them.
  virtual int32_t getCount() { return 0; }
  // Inserts at the iterator's place where the collection keeps insertion order.
  virtual void addHere(COrbPersistBase*, bool) {}
  virtual void reset();
  virtual int32_t advance(int32_t delta);
  // Moves n entries without testing the key; answers the positions left to move.
  virtual int32_t fastAdvance(int32_t n);
  virtual bool more() const { return currentEntryOrNull() != nullptr; }
  virtual void currentObject(TOrbSwizzler<COrbPersistBase>& result);
  virtual void nextObject(TOrbSwizzler<COrbPersistBase>& result);
  virtual void previousObject(TOrbSwizzler<COrbPersistBase>& result);
  virtual int32_t leap(int32_t n);
  virtual int32_t doUntil(COrbSwizzler& result, DoUntilFunction function, void* userData);
  virtual void addObject(COrbPersistBase* object);
  virtual bool removeCurrent();
  virtual int32_t removeAll();

  EOrbEntry* currentEntry() { return currentEntryOrNull(); }
  EOrbEntry* nextEntry();
  EOrbEntry* previousEntry();
  void setNode(COrbCollection* node, int32_t index);
  int32_t getEntryPosition();
  // Steps off the entry that is being deleted; true when it cannot leave it.
  bool deletingEntry();
  // Leaves the node without touching its iterator list (the node empties it).
  void detach();

  COrbCollection* getNode() const { return fNode.getObject(); }
  int32_t getIndex() const { return fIndex; }
  uint16_t getState() const { return fState; }
  bool isValid() const { return fValid; }
  bool isForward() const { return fForward; }
  bool isLinear() const { return fLinear; }
  void setLinear(bool linear) { fLinear = linear; }
  COrbIteratorBase* getNextIterator() const { return fNextIterator; }
  COrbDoDBVerb& verb() { return fVerb; }

 protected:
  void setState(uint16_t state) { fState = state; }
  void setValid(bool valid) { fValid = valid; }
  void step(int32_t delta);
  // The walk's next entry when it lies in the same node and no key tests it: what
  // advance would stand on, found without its checks. False, with nothing moved,
  // anywhere else.
  bool stepWithinNode();
  void findFirstMatch(bool forward);
  // Standing on the first entry of the key's range, moves to the first match in the
  // range, or ends the walk when there is none.
  void enterRange();

 private:
  EOrbEntry* currentEntryOrNull() const;
  bool testCurrent();
  // The done state for running off the tree while moving by delta.
  uint16_t doneState(int32_t delta) const;
  void standOnEnd(COrbCollection* root, bool front);
  void unlinkFromNode();

  static int32_t FID;

  bool fForward;
  bool fLinear = true;
  bool fValid = false;
  uint16_t fState = kOnEntry;
  int32_t fIndex = 0;
  int32_t fLockType;
  TOrbSwizzler<COrbKey> fKey;
  COrbDoDBVerb fVerb;
  int32_t fHeadOffset;
  TOrbSwizzler<COrbCollection> fNode;
  COrbIteratorBase* fNextIterator = nullptr;
  COrbIteratorBase* fPreviousIterator = nullptr;
};

class COrbIterator : public COrbIteratorBase {
 public:
  using COrbIteratorBase::COrbIteratorBase;
  COrbIteratorBase* clone() const override { return new COrbIterator(*this, true); }
};

// The iterator a node makes on the stack to follow an entry it deletes.
class COrbTempIterator : public COrbIterator {
 public:
  using COrbIterator::COrbIterator;
  COrbIteratorBase* clone() const override;
};
