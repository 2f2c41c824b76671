#pragma once
// COrbTransaction: a unit of changes of one database. Its dirty-object list (a
// COrbLaundry tree held in memory) holds a counted reference to every object
// changed since the last commit, in the order they were first changed; child
// transactions commit before their parent.
//
// Invariant: every listed object has a non-zero dirty code, and the database's
// dirty-object count equals the number of objects listed by all its transactions.
// While kept, the list's sequence index names exactly the objects it holds.
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "objectdb/index/OrbHead.h"
#include "objectdb/schema/OrbRefCnt.h"
#include "objectdb/schema/OrbSwizzler.h"

class COrbContainerStream;
class COrbDatabaseBase;
class COrbPersistBase;

class COrbTransaction : public COrbParent {
 public:
  // An ID of 0 takes the next FID. With a parent, the transaction joins the end of
  // the parent's child chain.
  COrbTransaction(COrbDatabaseBase* database, COrbPersistBase* object, COrbTransaction* parent,
                  int32_t id);
  // Clears the dirty codes of the objects still listed and leaves the parent's chain.
  ~COrbTransaction() override;

  int32_t getClassID() const override { return 0; }
  COrbDatabase* getDatabase() const override;
  int32_t getMultiSemaphore() const override { return 0; }
  bool isPermanent() const override { return false; }
  void setDirty(uint8_t, COrbDatabase*) override {}

  // Applies a change to the dirty list; the transaction is busy meanwhile.
  void objectChanged(COrbPersistBase* object, uint8_t code);
  // Writes every listed object that is not busy to the stream at its mark (or, with
  // revert, re-reads it), children first. True when every object of it and its
  // children was handled and the lists are empty; a busy object stays listed.
  // Objects leave the list only after all writes succeeded, so a failed write leaves
  // every list as it was.
  bool commit(COrbContainerStream* stream, bool flag, bool force, bool compact, bool revert);
  // After every write of a commit succeeded: each written object is clean and leaves
  // the list (children included); busy objects stay, and so does every object of a
  // transaction with a child left dirty, since its commit wrote none of them.
  void finishCommit();
  // Whether no object is listed here or in a child.
  bool isClean() const;
  // Visits every listed object, children first.
  void forEachDirty(const std::function<void(COrbPersistBase*)>& visit) const;
  // Appends the stored image of an object to the database's journal.
  void journalObject(const COrbPersistBase* object);
  COrbTransaction* findByPeerIDNID(int32_t, int32_t) { return this; }

  // The head of the dirty-object list.
  EOrbHead* getLaundryHead() { return &fLaundry; }
  // The sequence number of each listed object's entry (COrbLaundry.h), so that
  // taking one out finds it without walking the list; null until the first object
  // is taken out, and again once the list is emptied: a list nothing leaves before
  // its commit costs no index.
  using SequenceIndex = std::unordered_map<const COrbPersistBase*, uint64_t>;
  SequenceIndex* getLaundrySequence() const { return fSequence.get(); }
  SequenceIndex& keepLaundrySequence();
  void dropLaundrySequence() { fSequence.reset(); }
  // The number of objects listed here (children not counted).
  int32_t getDirtyListCount() const;

  bool isBusy() const { return fBusy; }
  void setBusy(bool busy) { fBusy = busy; }
  COrbTransaction* getParentTransaction() const { return fParentTransaction; }
  COrbTransaction* getFirstChild() const { return fFirstChild; }
  COrbTransaction* getNextSibling() const { return fNextSibling; }

  static int32_t FID;

 private:
  // Drops the list; its nodes clear the dirty code and S field of every object
  // still listed.
  void clearDirtyList();

  COrbDatabaseBase* fDatabase;
  COrbTransaction* fParentTransaction;
  bool fBusy = false;
  EOrbHead fLaundry;
  std::unique_ptr<SequenceIndex> fSequence;
  TOrbSwizzler<COrbTransaction> fFirstChild;
  TOrbSwizzler<COrbTransaction> fNextSibling;
};
