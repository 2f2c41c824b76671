#pragma once
// Counted engine objects. Every object the engine keeps in memory is held by smart
// references (COrbSwizzler) and explicit holds; the last release destroys it through
// destruct(), which defers destruction beyond five nested levels so that a cascade
// of releases cannot exhaust the native stack.
//
//   COrbRefCntBase > COrbRefCnt > COrbRefCntID > COrbParent > COrbPersistBase
//
// The engine runs on one thread at a time; the count is atomic only so that a hold
// taken on one thread is seen by the next thread the caller hands the engine to.
#include <atomic>
#include <cstdint>

class COrbSwizzler;
class COrbDatabase;
class COrbCollection;

class COrbRefCntBase {
 public:
  COrbRefCntBase() = default;
  // A copy is a new object: it starts without uses.
  COrbRefCntBase(const COrbRefCntBase&) {}
  COrbRefCntBase& operator=(const COrbRefCntBase&) { return *this; }
  virtual ~COrbRefCntBase() = default;

  virtual int32_t getClassID() const { return 0; }
  // Destroys the object whose count has fallen to 0, or queues a chore that
  // destroys it later when five destructions are already nested.
  virtual void destruct() const;
  // The recycler's request: an object with exactly one use clears ref (destroying
  // itself) and answers true; otherwise false.
  virtual bool purge(COrbSwizzler& ref, int32_t* amount);

  int32_t getUseCount() const { return fUseCount.load(std::memory_order_acquire); }
  void hold() const { fUseCount.fetch_add(1, std::memory_order_acq_rel); }
  // Drops one use; at 0 or below the object is destructed. When one use is left,
  // the object hears of it (the cache keeps its order of use that way).
  void release() const {
    // The last use needs no locked decrement: no other holder is left to race with
    // it, and a thread that handed the object over has published its count.
    if (fUseCount.load(std::memory_order_acquire) == 1) {
      fUseCount.store(0, std::memory_order_relaxed);
      destruct();
      return;
    }
    const int32_t uses = fUseCount.fetch_sub(1, std::memory_order_acq_rel);
    if (uses <= 1) destruct();
    else if (uses == 2) lastSharedUseGone();
  }

  // Current nesting depth of destruct and deferred destructions still queued.
  static int32_t FDestructRecurseCount;
  static int32_t FDestructChoreCount;

 protected:
  // Called when a release leaves exactly one use; nothing by default.
  virtual void lastSharedUseGone() const {}

 private:
  mutable std::atomic<int32_t> fUseCount{0};
};

class COrbRefCnt : public COrbRefCntBase {};

// A counted object with an object ID (0: none assigned).
class COrbRefCntID : public COrbRefCnt {
 public:
  virtual void setID(int32_t id) { fID = id; }
  int32_t getID() const { return fID; }
  // Where the ID lies in an object: the identity member's offset.
  static int32_t IDOffset();

 private:
  int32_t fID = 0;
};

// An object that is held or loaded by a parent (a database, or the index node whose
// entry loaded it) and reaches its database through it.
class COrbParent : public COrbRefCntID {
 public:
  ~COrbParent() override { fParent = nullptr; }

  virtual COrbDatabase* getDatabase() const = 0;
  virtual int32_t getMultiSemaphore() const = 0;
  virtual bool isPermanent() const = 0;
  virtual void setDirty(uint8_t level, COrbDatabase* database) = 0;
  virtual bool isPersistObject() const { return false; }
  // This parent as a tree node, null for any other kind (a cast that tree walks
  // make on every change, too often for a dynamic one).
  virtual COrbCollection* asCollection() { return nullptr; }

  COrbParent* getParent() const { return fParent; }
  void setParent(COrbParent* parent) { fParent = parent; }
  // A child of this parent is left with the one use its parent holds (it was just
  // used); nothing by default.
  virtual void childIdle() {}

 private:
  COrbParent* fParent = nullptr;
};
