#pragma once
// COrbIndexIterator: visits the objects of a class, with all its subclasses when
// deep, in the order of one of the class directory's indices, filtered by a key.
// Inside one index it steps with the iterator base; when an index is exhausted,
// cross() asks the class directory for the next class of the class tree that has
// objects to visit and for the index to read there. A shared index (one tree over a
// class and its subclasses) is read once: its owner goes on the owner list, and
// while the walk is restricted to one class of it, the key is the user's key joined
// with a class key.
//
// Invariants: the traversing info names the class being walked; the base's order is
// the requested order again after every reset and cross; every switched context
// value (target database, current object class, system order) is restored on every
// path.
#include <cstdint>
#include <memory>

#include "objectdb/index/OrbIndexOwnerList.h"
#include "objectdb/index/OrbTraversingInfo.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbOrder.h"

class COrbAndKey;
class COrbClass;
class COrbDatabaseBase;
class COrbSelect;

class COrbIndexIterator : public COrbIterator {
 public:
  // Without a selection: the root class, deep, ordered by the system tag.
  COrbIndexIterator(COrbDatabaseBase* database, const COrbSelect* select, bool forward, int32_t lockMode,
                    bool resetNow);
  // The owner list is copied, the class key shared.
  COrbIndexIterator(const COrbIndexIterator& other);
  ~COrbIndexIterator() override;

  int32_t getClassID() const override { return kOrbIndexIteratorClassID; }
  COrbIteratorBase* clone() const override;
  // The user's key (never the class-key conjunction).
  COrbKey* getKey() const override;
  void setKey(COrbKey* key) override;
  int32_t getObjClassID() const override { return fObjClassID; }
  // The restricting class while restricted, else the class being walked.
  int32_t getCurrentClass() const;
  bool isDeep() const { return fDeep; }
  // Restricts the walk of the current index to one class (0 lifts it).
  void setClassKey(int32_t classID);
  // Objects the iteration would visit; the iterator does not move.
  int32_t getCount() override;

  void addObject(COrbPersistBase* object) override;
  void addHere(COrbPersistBase* object, bool after) override;
  bool removeCurrent() override;

  void currentObject(TOrbSwizzler<COrbPersistBase>& result) override;
  void nextObject(TOrbSwizzler<COrbPersistBase>& result) override;
  void previousObject(TOrbSwizzler<COrbPersistBase>& result) override;
  int32_t leap(int32_t n) override;
  int32_t doUntil(COrbSwizzler& result, DoUntilFunction function, void* userData) override;
  int32_t advance(int32_t n) override;
  int32_t fastAdvance(int32_t n) override;
  bool cross(bool forward) override;
  void reset() override;

  // The class-directory side of the walk: where the iterator stands and with what.
  COrbDatabaseBase* getDatabase() const { return fDatabase.getObject(); }
  COrbTraversingInfo& traversingInfo() { return fInfo; }
  COrbIndexOwnerList* ownerList() const { return fOwners.get(); }
  const COrbOrder& getOrder() const { return fOrder; }
  void setOrder(const COrbOrder& order) { fOrder = order; }
  bool getResetDirection() const { return fResetForward; }
  void setCurrentClass(int32_t classID) { verb().objectClassID = classID; }
  void setTarget(COrbDatabaseBase* target) { fTarget = target; }
  // Places the iterator at the start (or end) of a root, or by key.
  void standAt(COrbCollection* node, int32_t index) { setNode(node, index); }
  // Stands on the first entry of the tree (in the direction given) that the key
  // accepts; false (on no node) when there is none.
  bool positionByKey(COrbCollection* root, bool forward);
  // Records the tree being walked: the slot's head, the class node that holds it,
  // the index ID, the owner class and its use count; a null head: none.
  void setIndex(EOrbHead* head, COrbParent* owner, int32_t indexClassID, int32_t ownerID, int16_t useCount);
  int32_t getIndexOwner() const { return fIndexOwner; }
  // Creates the owner list on first use.
  COrbIndexOwnerList& owners();

  // The callback the class directory calls for each subclass while resetting.
  static uint32_t SubclassResetIterator(COrbClass* node, int32_t entryIndex, int32_t classID, void* iterator);

 private:
  class Context;

  // Runs the walk's context (current class, order, target database) around work.
  template <class Work>
  auto inContext(Work&& work);

  TOrbSwizzler<COrbDatabaseBase> fDatabase;
  COrbDatabaseBase* fTarget = nullptr;
  int32_t fObjClassID;
  bool fDeep;
  bool fResetForward;
  COrbTraversingInfo fInfo;
  std::unique_ptr<COrbIndexOwnerList> fOwners;
  int32_t fIndexOwner = 0;
  int16_t fIndexUseCount = 0;
  TOrbSwizzler<COrbAndKey> fClassKey;
  bool fRestricted = false;
  // Set while a class is being entered: stepping inside it must not cross again.
  bool fNoCross = false;
  // Crossings since the last reset or turn: a deep walk enters each class once, so
  // more than the file could hold classes mean subclass lists that join (-84).
  uint32_t fCrossings = 0;
  bool fCrossForward = true;
  COrbOrder fOrder;
  COrbOrder fRequestedOrder;
  // Set while a step runs in the walk's context: steps called from it do not save
  // and restore the caller's context again.
  bool fInContext = false;
};

// The data of the class directory's per-class positioning callback.
struct COrbFindIndexData {
  bool forward;         // the direction of the crossing, in index order
  bool resetDirection;  // the crossing goes the way the last reset went
  COrbIndexIterator* iterator;
};
