#pragma once
// COrbObjectTable: the objects that one database's ID-index leaves hold in memory,
// by object ID, so that a lookup by ID of an object already loaded (an index hit
// names its object by ID) reaches it without searching the class directory and
// the ID index again.
//
// The table holds no uses of what leaves hold. A leaf enters an object when it
// loads or takes it and takes it out when it lets it go; an object that is
// destroyed takes itself out (it knows its table).
//
// It also holds, apart from their leaves, stored objects that a lookup made from
// the record directory's answer (OrbRecordDirectory.h): one use each, their parent
// the table's holder, which reaches the database. Such an object is clean and
// stands for the record its ID's entry holds at its mark: the leaf that needs it
// adopts it (one copy per ID), a change adopts it first (OrbPersist.cpp:
// setDirty), a change of its entry's position or its removal cuts it loose, and so
// do another object entered under its ID, a revert after spills, reload and close
// (as leaves cut theirs). Lookups check an answer before they give it (OrbIDIndex.h:
// OrbLoadedObject), so an entry that no longer stands for a loaded object of the
// database costs a search, never a wrong answer.
//
// Open addressing with linear probing over a power-of-two number of slots, at most
// half of them used; a slot is a pointer to the object, whose ID the probe reads. A
// removal moves the entries of its run back, so no slot is left marked deleted.
// Memory: between two and sixteen slots per entered object, 64 slots at least once
// anything was entered, and once the table has grown past 4096 slots it keeps them
// (16 KiB on the 32-bit target); a removal inside a recycling pass does not halve it
// below four slots per object entered when the pass began, so after a pass it may
// keep more than sixteen per object until a later removal finds it emptier; 8 bytes
// a slot on 64-bit hosts and 4 on the 32-bit target;
// the slots count against the object cache like the objects themselves.
// Not thread-safe: the engine runs on one thread at a time.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "objectdb/schema/OrbRefCnt.h"

class COrbPersistBase;

class COrbObjectTable {
 public:
  COrbObjectTable() = default;
  // Every object still entered forgets the table.
  ~COrbObjectTable() { clear(); }
  COrbObjectTable(const COrbObjectTable&) = delete;
  COrbObjectTable& operator=(const COrbObjectTable&) = delete;

  // Enters the object under its ID (it leaves another table first); an object
  // entered under the same ID before is replaced, and cut loose when it was held
  // apart.
  void enter(COrbPersistBase* object);
  // Takes the object out when it is entered here.
  void leave(COrbPersistBase* object);
  // The object entered under the ID, or null.
  COrbPersistBase* find(int32_t id) const;
  // Early hints for a find of the ID: the slot its probe starts at is brought near,
  // and the object that slot holds now (entered under this ID or another), or null.
  // Neither changes anything.
  void prefetchHome(int32_t id) const;
  COrbPersistBase* atHome(int32_t id) const;
  // Takes every object out; those held apart are cut loose.
  void clear();

  // The database the objects held apart reach through the holder.
  void setDatabase(COrbDatabase* database) { fHolder.database = database; }
  // Holds a stored object that no leaf holds, and enters it.
  void holdApart(COrbPersistBase* object);
  bool isHeldApart(const COrbPersistBase* object) const;
  // An object held apart is no longer held: out of the table, parent none, the
  // table's use dropped.
  void cutLoose(COrbPersistBase* object);
  // The leaf that now holds an object held apart (its own use taken) becomes its
  // parent; the table's use is dropped, the object stays entered.
  void handOver(COrbPersistBase* object, COrbParent* leaf);
  // Every object held apart is cut loose.
  void cutLooseApart();
  int32_t getApartCount() const { return fApart; }
  // Every object entered, in no particular order.
  std::vector<COrbPersistBase*> getObjects() const;

  int32_t getCount() const { return fCount; }
  // For its lifetime, removals do not shrink the table below the slots its objects
  // need now: the objects a recycling pass lets go are soon loaded again (not so
  // when the pass brings the cache under a new size: nothing is kept then).
  class RecyclingPass {
   public:
    explicit RecyclingPass(COrbObjectTable& table);
    ~RecyclingPass();
    RecyclingPass(const RecyclingPass&) = delete;
    RecyclingPass& operator=(const RecyclingPass&) = delete;

   private:
    COrbObjectTable& fTable;
    std::size_t fSaved;
  };
  // The slots, for the recycler's clock hand (OrbIDIndex.h: OrbDropIdleObjects),
  // which keeps its place here. A removal may move a later object into the slot it
  // empties, and the table may be rebuilt, so a hand reads the count each time.
  std::size_t getSlotCount() const { return fSlots.size(); }
  COrbPersistBase* atSlot(std::size_t at) const { return fSlots[at]; }
  std::size_t& clockHand() { return fHand; }

 private:
  std::size_t home(int32_t id) const;
  std::size_t next(std::size_t at) const;
  void grow(std::size_t slots);
  void erase(std::size_t at);
  // Counts the slots' memory against the object cache.
  void account();

  // The parent of objects held apart: it reaches the database and nothing more.
  struct Holder : COrbParent {
    COrbDatabase* getDatabase() const override { return database; }
    int32_t getMultiSemaphore() const override { return 0; }
    bool isPermanent() const override { return true; }
    void setDirty(uint8_t, COrbDatabase*) override {}
    COrbDatabase* database = nullptr;
  };

  std::vector<COrbPersistBase*> fSlots;  // null: empty
  Holder fHolder;
  int32_t fApart = 0;
  int32_t fCount = 0;
  int32_t fCounted = 0;  // bytes of slots the object cache counts
  std::size_t fHand = 0;
  std::size_t fKeep = 0;  // objects a running recycling pass keeps slots for
};
