#pragma once
// COrbSetIterator: walks the members of one persistent set in the set's order,
// optionally filtered by a key. Stepping is the iterator base's; this class binds
// it to the set (head, leaf class, container, tag, member class, order and the
// database that holds the members) and inserts and removes through the set, so
// the set's count, its members' uses and its container's dirty state stay right.
//
// It holds counted references to the set's container and to the members'
// database, and a plain pointer to the set value: a set without a container must
// outlive its iterators. A member whose object is gone is skipped.
#include <cstdint>

#include "objectdb/index/OrbIterator.h"

class EOrbSet;

class COrbSetIterator : public COrbIterator {
 public:
  COrbSetIterator(EOrbSet* set, COrbKey* key, bool forward, int32_t lockMode, bool resetNow);
  COrbSetIterator(const COrbSetIterator& other);
  ~COrbSetIterator() override;

  int32_t getClassID() const override { return kOrbSetIteratorClassID; }
  COrbIteratorBase* clone() const override { return new COrbSetIterator(*this); }
  int32_t getObjClassID() const override;

  // Binds the iterator to a set (null unbinds) and stands it on the set's first entry.
  void setHead(EOrbSet* set);
  void reset() override;
  int32_t advance(int32_t n) override;
  void currentObject(TOrbSwizzler<COrbPersistBase>& result) override;
  void nextObject(TOrbSwizzler<COrbPersistBase>& result) override;
  void previousObject(TOrbSwizzler<COrbPersistBase>& result) override;
  int32_t doUntil(COrbSwizzler& result, DoUntilFunction function, void* userData) override;
  int32_t leap(int32_t n) override;
  // Without a key the set's count; with one, the entries the key accepts.
  int32_t getCount() override;
  void addObject(COrbPersistBase* object) override;
  // Random sets: inserts before (or after) the current entry.
  void addHere(COrbPersistBase* object, bool before) override;
  bool removeCurrent() override;

  EOrbSet* getSet() const { return fSet; }
  // The database that holds the members; objects added here take their use in it.
  COrbDatabase* getTargetDatabase() const { return fTargetDatabase.getObject(); }
  void setTargetDatabase(COrbDatabase* database) { fTargetDatabase.assign(database); }

 private:
  // The current entry's object; a member that is gone is stepped over in the
  // direction of the walk (delta 1) or against it (delta -1).
  void loadCurrent(TOrbSwizzler<COrbPersistBase>& result, int32_t delta);
  void standOnRoot();
  // Asks, within the current leaf, for the memory that handing out the objects a
  // few steps further in the direction walk (1 or -1 entries) will read
  // (OrbPrefetchLoadedObject, and the record directory's mark and record for
  // objects not in memory), each stage at its own distance, so that the lookups'
  // waits overlap. Entries that only their objects can name are passed over.
  void prefetchAhead(int32_t walk);
  static constexpr int kPrefetchStages = 3;
  static constexpr int32_t kPrefetchDistance[kPrefetchStages] = {12, 8, 4};

  EOrbSet* fSet = nullptr;
  TOrbSwizzler<COrbDatabase> fTargetDatabase;
  bool fInContext = false;  // one of its calls has the set's context in force
};
