#pragma once
// COrbMetaClassTable: class ID -> metaclass. One global table filled by the
// metaclasses as they are made, and a copy per open database so that a database can
// carry index records of its own (a class then gets a private metaclass copy).
// Memory only: never written to the file.
//
// Registration appends; sortMetaClasses orders the entries by class ID (unsigned)
// keeping equal IDs side by side in registration order. Lookups search the sorted
// entries by halving and the entries appended since the last sort one by one, so a
// registered class is always found. Among equal IDs a real class is preferred to a
// placeholder, and registering a real class replaces a placeholder of its ID.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "objectdb/schema/OrbMetaCache.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbPersist.h"

class COrbMetaClassTable : public COrbPersistBase {
 public:
  COrbMetaClassTable() = default;
  // The copy for a database: the same entries, each holding the same metaclass.
  COrbMetaClassTable(const COrbMetaClassTable& other);
  ~COrbMetaClassTable() override;

  // Tables live outside the object cache's count: they are never recycled, and a
  // process-wide one would otherwise take cache room for good.
  static void* operator new(std::size_t size) { return ::operator new(size); }
  static void operator delete(void* pointer) { ::operator delete(pointer); }

  bool purge(COrbSwizzler&, int32_t*) override { return false; }
  bool commit(COrbContainerStream*, bool, bool, bool) override { return false; }
  void add(COrbDatabase*) override {}
  void remove(COrbDatabase*) override {}
  bool revert(COrbDatabase*) override { return false; }

  void registerMeta(const COrbMetaClass* meta);
  // Removes that very metaclass's entry; the global table also drops its record.
  void unregisterMeta(const COrbMetaClass* meta);
  void replaceMeta(const COrbMetaClass* old, const COrbMetaClass* replacement);

  COrbMetaClass* getByID(int32_t classID) const;
  // getByID; on a miss the environment is notified (it may register the class) and
  // the lookup is tried once more.
  COrbMetaClass* findByID(int32_t classID) const;
  COrbMetaClass* getByName(const char* name) const;
  COrbMetaClass* findByName(const char* name) const;
  // Whether an entry for the class ID exists; index receives its position.
  bool locateMetaEntry(int32_t classID, int32_t& index) const;
  bool isA(const COrbMetaClass* meta, int32_t classID) const;
  void sortMetaClasses();
  bool isSorted() const { return !fUnsorted; }

  // Adds an index record to a class and, with propagate, a copy to every subclass
  // without one; answers the number of copies (or 1 when the class took it).
  int32_t addIndex(int32_t classID, COrbIndex* index, bool propagate);
  void removeIndex(int32_t classID, COrbIndex* index, bool propagate);
  bool removeIndexByID(int32_t classID, uint32_t tag, bool propagate, uint32_t indexID);

  int32_t getCount() const { return int32_t(fEntries.size()); }
  // An iterator over a snapshot of the entries, in table order, that stops on those
  // the key accepts (every entry without a key); reset on the first (forward) or last.
  void getIterator(TOrbSwizzler<COrbIterator>& result, const COrbKey* key, bool forward) const;
  COrbMetaClass* getMeta(int32_t position) const;

 private:
  struct Entry {
    int32_t classID;
    COrbSwizzler meta;
  };
  COrbMetaClass* at(size_t position) const {
    return static_cast<COrbMetaClass*>(fEntries[position].meta.getObject());
  }
  bool isGlobal() const { return this == COrbMetaClassBase::FGlobalMetaClassTable; }
  // A private copy of a metaclass this database shares with others.
  COrbMetaClass* ownCopy(COrbMetaClass* meta);

  void eraseEntry(size_t position);

  bool fUnsorted = false;
  size_t fSortedCount = 0;  // entries [0, fSortedCount) are in class-ID order
  mutable COrbMetaCacheCFX fCache;
  std::vector<Entry> fEntries;
};
