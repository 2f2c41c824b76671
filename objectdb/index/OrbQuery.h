#pragma once
// COrbQuery: a persistent selection with up to four result lists. Executing it
// walks the selection (or an iterator the caller gives) and adds every object to
// each list in use; each list is a set with its own order and index class and
// refuses an object it already holds, so one run gives the same objects in up to
// four orders. A list is read with a set iterator.
//
// The engine also sorts through temporary queries (SortByQuery): a selection whose
// order no index gives, and a set read in an order other than its own.
//
// Invariants: 0 <= list count <= 4, and only the first list-count lists are in
// use; while its lists carry the selection's order the query's own selection has
// none, so running the selection never needs another sort.
//
// Stored record behind the persistent base: "Count" (Short), "Deeply" (Boolean),
// "Target Location" (ID, format 0x501 on), "Results List" (the used lists as set
// records, room for four), then "Query Select" (format 0x600 on) or, in older
// files, "Selection Key" (a reference that stores nothing).
#include <cstdint>

#include "objectdb/index/OrbSelect.h"
#include "objectdb/index/OrbSet.h"
#include "objectdb/schema/OrbIDSwizzler.h"
#include "objectdb/schema/OrbPersist.h"

class COrbContainerLocation;
class COrbDatabase;
class COrbIndexIterator;
class COrbIterator;

constexpr uint32_t kOrbQueryListTag = 0xD0C0716C;

class COrbQuery : public COrbPersist {
 public:
  static constexpr int32_t kClassID = kOrbQueryClassID;
  static constexpr const char* kClassName = "COrbQuery";
  static constexpr int16_t kMaxLists = 4;
  // Reads every object the source gives.
  static constexpr uint32_t kNoLimit = 0xFFFFFFFF;

  COrbQuery(int32_t classID, bool deep, COrbKey* key, const COrbOrder* order, bool useCounts);
  // Detaches the lists' trees before the lists go.
  ~COrbQuery() override;

  int32_t getClassID() const override { return kClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }

  // ---- Result lists. Each answers the new list's index; a fifth list is refused
  // (kOrbErrLimit) because the record has room for four.
  int16_t addList(const COrbOrder* order, int32_t leafClassID);
  int16_t addList(uint32_t sortTag, int32_t leafClassID);
  // The leaf class is the index class of the order's first tag in the selection's
  // class (in database, else the query's own), made case-sensitive and not inverted.
  int16_t addList(const COrbOrder* order, COrbDatabase* database);
  // The first list of that leaf class whose first order tag is sortTag (any order
  // for the system tag); -1 when none.
  int16_t getListOffset(int32_t leafClassID, uint32_t sortTag) const;
  int16_t getListOffset(int32_t leafClassID, const COrbOrder* order) const;
  // Empties the matching list and closes the gap; false when none matches.
  bool deleteList(int32_t leafClassID, uint32_t sortTag);
  bool deleteList(int32_t leafClassID, const COrbOrder* order);
  int32_t doUntilList(COrbSwizzler& result, int32_t leafClassID, uint32_t sortTag,
                      EOrbSet::DoUntilFunction function, void* data);
  int32_t doUntilList(COrbSwizzler& result, int32_t leafClassID, const COrbOrder* order,
                      EOrbSet::DoUntilFunction function, void* data);
  int16_t getListCount() const { return fListCount; }
  EOrbSet& getList(int16_t index) { return fLists[index]; }

  // ---- Contents
  void addObject(COrbPersistBase* object);
  // Empties every list in use; the lists and their orders stay.
  void reset();
  // Resets the query; a stored query that has a key is taken out of its database
  // and added back around the change of key.
  void setKey(COrbKey* key);
  void setObjClassID(int32_t classID);
  const COrbSelect& getSelection() const { return fSelect; }
  // Answers the former state.
  bool setLocked(bool locked);
  void setID(int32_t id) override;

  // ---- Where the selection runs
  void setTargetLocation(COrbContainerLocation* location);
  void setTargetDatabase(COrbDatabase* database);
  // The target location's database, opened on demand; else the query's own.
  COrbDatabase* getTargetDatabase();

  // Runs the source (the selection's own iterator when source is empty, after
  // emptying the lists) and adds up to limit objects to every list. source is left
  // on the first object not taken, or empty when the source is exhausted, so
  // running again with it continues the run. The database's mode word is 1 for the
  // duration.
  void execute(COrbDatabase* database, TOrbSwizzler<COrbIterator>& source, uint32_t limit);

  // A set iterator over one list in use; any other index is refused (limit error).
  void getIterator(TOrbSwizzler<COrbIterator>& result, int16_t listIndex, COrbKey* key, bool forward,
                   int32_t lockMode);
  // Over the first list whose index the key can position in (list 0 when none can,
  // or without a key); an iterator that yields nothing when there are no lists.
  void getIterator(TOrbSwizzler<COrbIterator>& result, COrbKey* key, bool forward, int32_t lockMode);

  // ---- Life as a persistent object
  bool purge(COrbSwizzler& ref, int32_t* amount) override;
  bool commit(COrbContainerStream* stream, bool force, bool compact, bool third) override;
  void add(COrbDatabase* database) override;
  void remove(COrbDatabase* database) override;
  bool revert(COrbDatabase* database) override;
  void update(const COrbPersistBase* source) override;

  // An empty query of any class, counting uses.
  static void New(COrbSwizzler& ref);
  static COrbRecordMember* FMembers;

 private:
  friend struct COrbQueryLayout;
  class SortedRuns;

  void IOrbQuery(const COrbSelect* select, bool useCounts);
  // The next free list, refused when all four are in use.
  EOrbSet& nextList();
  void removeListAt(int16_t index);
  // The iterator over list listIndex, in use or not (list 0 of a query without
  // lists yields nothing).
  void listIterator(TOrbSwizzler<COrbIterator>& result, int16_t listIndex, COrbKey* key, bool forward,
                    int32_t lockMode);
  bool isStored() const { return isPermanent() && getDatabase() != nullptr; }
  // Runs the selection's own walk into the empty lists' sorted runs, to its end.
  void runFromRecords(COrbIndexIterator& walk, SortedRuns& runs);

  uint8_t fLocked = 0;
  int16_t fListCount = 0;
  COrbSelect fSelect;
  COrbIDSwizzler fTarget;
  EOrbSet fLists[kMaxLists];
};

// Hands out an iterator over select's objects in select's order, sorted by a
// temporary query in database. The query runs source when one is given (a set's
// own iterator), else its own selection. The iterator holds the query.
void OrbSortByQuery(TOrbSwizzler<COrbIterator>& result, COrbDatabase* database, const COrbSelect& select,
                    TOrbSwizzler<COrbIterator>& source, bool useCounts, bool forward, int32_t lockMode);
