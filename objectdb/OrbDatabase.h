#pragma once
// COrbDatabase: what persistent objects need of their database. The database object
// itself (header, free space, dirty list, transactions, journal, indices) implements
// these; this header names only the operations the object layer calls, so that the
// object layer does not depend on how the database keeps its state.
#include <cstdint>

#include "objectdb/schema/OrbRefCnt.h"

class COrbCacheList;
class COrbContainerStream;
class COrbFormat;
class COrbObjectTable;
class COrbRecordDirectory;
class COrbKey;
class COrbPersistBase;
class COrbSwizzler;

class COrbDatabase : public COrbParent {
 public:
  COrbDatabase* getDatabase() const override { return const_cast<COrbDatabase*>(this); }

  // The next free object ID; the stored counter advances by count.
  virtual int32_t getUniqueID(int32_t count) = 0;
  // Records that an object changed to a dirty level (0 clean .. 3 removed): the
  // current transaction takes it, or the object's dirty bits take the level.
  virtual void objectChanged(COrbPersistBase* object, uint8_t level) = 0;
  // Writes the object's stored record into the undo journal before its first change.
  virtual void journalObject(const COrbPersistBase* object) = 0;
  // Keeps the committed bytes of a blob's extent [mark, mark + length) for the undo
  // journal of the next commit, before a blob writes there. False when that is no
  // longer possible (the commit is already writing); a database without a journal
  // has nothing to keep.
  virtual bool journalBlob(uint32_t /*mark*/, int32_t /*length*/) { return true; }
  virtual void addObject(COrbPersistBase* object, bool addUse, COrbDatabase* destination) = 0;
  virtual void removeObject(COrbPersistBase* object, bool removeUse) = 0;
  virtual void indexObject(COrbPersistBase* object, uint32_t tag) = 0;
  virtual void unindexObject(COrbPersistBase* object, uint32_t tag) = 0;
  // Whether an index of the class is keyed on the tag.
  virtual bool isTagKey(int32_t classID, uint32_t tag) const = 0;
  // Points result at the first object of the class (with its subclasses when deep)
  // that the key matches, loading it when it is not in memory, or empties it. flags
  // is passed to the search. Only a missing object is an empty answer; every other
  // failure is thrown.
  virtual void findObject(COrbSwizzler& result, int32_t classID, bool deep, COrbKey* key,
                          int32_t flags) = 0;

  // File space for records, in whole 8-byte units (the free-space list).
  virtual uint32_t getSpace(int32_t length) = 0;
  virtual void freeSpace(uint32_t mark, int32_t length) = 0;
  // A free place of length bytes before mark, or 0.
  virtual uint32_t getSpaceBefore(int32_t length, uint32_t mark, bool exactOnly) = 0;
  virtual void flush(bool sync) = 0;

  // The list of the database's loaded tree nodes the recycler works from; none
  // for a database that keeps no such list.
  virtual COrbCacheList* getCacheList() { return nullptr; }
  // The database's objects that its ID-index leaves hold in memory, by ID; none for
  // a database that keeps no such table.
  virtual COrbObjectTable* getObjectTable() { return nullptr; }
  // Where the database's stored objects' records lie, by ID (OrbRecordDirectory.h);
  // none for a database that keeps no directory.
  virtual COrbRecordDirectory* getRecordDirectory() { return nullptr; }

  virtual COrbFormat* getOutputFormat() const = 0;
  virtual COrbContainerStream* getContainerStream() const = 0;
  virtual void decrementDirtyCount() = 0;
  // Objects changed and not yet committed.
  virtual int32_t getDirtyCount() const { return 0; }
};
