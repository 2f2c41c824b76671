#pragma once
// COrbSubclass: the leaf of a class entry's list of direct subclasses: class IDs in
// the order in which the subclasses were recorded (not sorted), each once. A leaf
// holds 8; the stored record reserves room for 32 class IDs.
#include <set>

#include "objectdb/index/OrbEntry.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbNode.h"
#include "objectdb/schema/OrbError.h"

class COrbDatabaseBase;
struct COrbDoFindVerb;

class COrbSubclass : public COrbNode {
 public:
  static constexpr int32_t kCapacity = 8;
  static constexpr int32_t kStoredCapacity = 32;

  int32_t getClassID() const override { return kOrbSubclassClassID; }
  int32_t getMaxCount() const override { return kCapacity; }
  EOrbEntry* getEntry(int32_t index) override { return &fEntries[index]; }
  int32_t getEntryID(int32_t index) const { return fEntries[index].ID; }
  void updateEntry(int32_t index, EOrbEntry* source) override {
    fEntries[index].ID = static_cast<EOrbEntryIndirect*>(source)->ID;
  }
  void getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) override;
  // A stored root whose identity is not the list's class gets it and is changed.
  void readObject(COrbStream* stream, uint32_t tag) override;

  COrbRecordMember* getMembers() const override { return Members(); }
  static COrbRecordMember* Members();
  inline static COrbRecordMember* FMembers = nullptr;
  static void New(COrbSwizzler& ref);

  // Appends the class ID at the end of the last leaf; -84 when it is recorded
  // already (the directory lost the class's entry).
  static void AddSubclass(COrbDoDBVerb& verb, COrbCollection* root, int32_t classID);
  // Removes the first entry equal to classID; false when it is not recorded.
  static bool RemoveSubclass(COrbDoDBVerb& verb, COrbCollection* root, int32_t classID);
  // Calls fn(classID, data) for every recorded class in list order, until one
  // answers non-zero, which is answered. A class recorded twice is -84 (a walk
  // resumed after it would go round for ever), and a stored list is walked over at
  // most as many leaves as its file can hold records (-84 beyond: its marks repeat).
  template <class F>
  static uint32_t ForEach(COrbCollection* root, bool forward, F fn);
  // Walks the index slot `slot` of each recorded class, deep, in list order with
  // fn (the class directory's slot walk); the first non-null answer.
  static COrbRefCntBase* DoUntilObject(COrbSwizzler& result, COrbDatabaseBase* database, COrbCollection* root,
                                       int16_t slot, COrbIteratorBase::DoUntilFunction fn, void* data);
  // Walks each recorded class (after startClassID when it is not 0) with a find
  // verb of its own over that class, deep when verb's selection is; the first
  // non-zero answer.
  // A deep walk enters every class once: in a sound directory each class has one
  // superclass, so a class met again (lists that loop or join in a damaged file) is
  // -84, and the walk's work is bounded by the classes the directory holds.
  static uint32_t DoUntilClass(COrbDoFindVerb& verb, COrbCollection* root, int32_t startClassID);

 private:
  // The most leaves a walk of the list under root may visit.
  static uint32_t LeafBudget(COrbCollection* root);

  EOrbEntryIndirect fEntries[kCapacity];
};

template <class F>
uint32_t COrbSubclass::ForEach(COrbCollection* root, bool forward, F fn) {
  TOrbSwizzler<COrbCollection> leaf;
  if (forward) {
    root->getFirstLeaf(leaf);
  } else {
    root->getLastLeaf(leaf);
  }
  const uint32_t budget = LeafBudget(root);
  std::set<int32_t> listed;
  for (uint32_t leaves = 0; leaf; ++leaves) {
    if (leaves >= budget) OrbFailure(kOrbErrBadData, "subclass list with more leaves than its file holds");
    auto* node = static_cast<COrbSubclass*>(leaf.getObject());
    const int32_t count = node->getCount();
    for (int32_t k = 0; k < count; ++k) {
      const int32_t i = forward ? k : count - 1 - k;
      if (!listed.insert(node->getEntryID(i)).second) OrbFailure(kOrbErrBadData, "subclass list holds a class twice");
      if (const uint32_t answer = fn(node->getEntryID(i))) return answer;
    }
    TOrbSwizzler<COrbCollection> next;
    if (forward) {
      leaf->getNext(next);
    } else {
      leaf->getPrevious(next);
    }
    leaf = next;
  }
  return 0;
}
