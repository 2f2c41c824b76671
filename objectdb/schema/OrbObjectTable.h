#pragma once
// COrbObjectTable: the objects that one database's ID-index leaves hold in memory,
// by object ID, so that a lookup by ID of an object already loaded (an index hit
// names its object by ID) reaches it without searching the class directory and
// the ID index again.
//
// The table holds no uses. A leaf enters an object when it loads or takes it and
// takes it out when it lets it go; an object that is destroyed takes itself out
// (it knows its table). Lookups check an answer before they give it (OrbIDIndex.h:
// OrbLoadedObject), so an entry that no longer stands for a loaded object of the
// database costs a search, never a wrong answer.
//
// Open addressing with linear probing over a power-of-two number of slots, at most
// half of them used; a slot is a pointer to the object, whose ID the probe reads. A
// removal moves the entries of its run back, so no slot is left marked deleted.
// Memory: between two and sixteen slots per entered object, 64 slots at least once
// anything was entered, and once the table has grown past 4096 slots it keeps them
// (16 KiB on the 32-bit target); 8 bytes a slot on 64-bit hosts and 4 on the 32-bit target;
// the slots count against the object cache like the objects themselves.
// Not thread-safe: the engine runs on one thread at a time.
#include <cstddef>
#include <cstdint>
#include <vector>

class COrbPersistBase;

class COrbObjectTable {
 public:
  COrbObjectTable() = default;
  // Every object still entered forgets the table.
  ~COrbObjectTable() { clear(); }
  COrbObjectTable(const COrbObjectTable&) = delete;
  COrbObjectTable& operator=(const COrbObjectTable&) = delete;

  // Enters the object under its ID (it leaves another table first); an object
  // entered under the same ID before is replaced.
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
  // Takes every object out.
  void clear();
  // Every object entered, in no particular order.
  std::vector<COrbPersistBase*> getObjects() const;

  int32_t getCount() const { return fCount; }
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

  std::vector<COrbPersistBase*> fSlots;  // null: empty
  int32_t fCount = 0;
  int32_t fCounted = 0;  // bytes of slots the object cache counts
  std::size_t fHand = 0;
};
