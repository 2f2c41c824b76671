#pragma once
// COrbDatabaseBase: one object database: a file reached through a container stream,
// the 256-byte header at its start, the roots of the free-space list and the class
// directory, the transactions whose dirty lists collect changed objects, and the
// undo journal beside the file ("<path>.jnl") with its marker file.
//
// Every database object is linked into one process-wide ring from construction to
// destruction. The engine is single-threaded: callers serialise every call.
//
// Durability contract of commit(): once a commit starts writing the database file,
// the journal holds the file's last committed length, header and the before-image
// of every stored record the commit overwrites, and no marker file exists. A crash
// at any later point is rolled back by the next open; a crash before it leaves the
// file untouched and the journal is discarded. A write error during the commit rolls
// the file back at once, reverts the in-memory changes and is thrown.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/OrbDatabase.h"
#include "objectdb/database/OrbFormat.h"
#include "objectdb/commit/OrbFreeList.h"
#include "objectdb/commit/OrbLaborer.h"
#include "objectdb/OrbUnicode.h"
#include "objectdb/index/OrbHead.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbOrder.h"
#include "objectdb/index/OrbRecordDirectory.h"
#include "objectdb/schema/OrbObjectTable.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "objectdb/schema/OrbString.h"
#include "objectdb/schema/OrbSwizzler.h"

class COrbClass;
class COrbExportVisits;
class COrbFilter;
class COrbIndex;
class COrbIterator;
class COrbIteratorBase;
class COrbMetaClass;
class COrbMetaClassBase;
class COrbMetaClassTable;
class COrbOrder;
class COrbSelect;
class COrbTransaction;

// Per-class callback of a class walk (see objectdb/schema/OrbClass.h).
using OrbClassFunction = uint32_t (*)(COrbClass* node, int32_t index, int32_t userData, void* data);

// Database type codes of GetDBByType.
enum OrbDBType : int32_t {
  kOrbDBTypeNone = 0,
  kOrbDBTypeFile = 1,
};

// Close-action bits.
constexpr uint8_t kOrbCloseNoSelfReference = 2;
constexpr uint8_t kOrbCloseCommits = 4;
constexpr uint8_t kOrbCloseCompacts = 8;

// Notification codes.
constexpr uint32_t kOrbNotifyConvertStart = 256;
constexpr uint32_t kOrbNotifyConvertEnd = 257;
constexpr uint32_t kOrbNotifyCloneStart = 2048;
constexpr uint32_t kOrbNotifyCloneEnd = 2049;
constexpr uint32_t kOrbNotifyOpened = 0x1000401;
constexpr uint32_t kOrbNotifyIndicesUpdating = 512;
constexpr uint32_t kOrbNotifyIndicesUpdated = 513;
constexpr uint32_t kOrbNotifyMetaTableUpdating = 1024;
constexpr uint32_t kOrbNotifyMetaTableUpdated = 1025;

// Mode word values.
constexpr uint16_t kOrbModeNormal = 0;
constexpr uint16_t kOrbModeBulk = 1;
constexpr uint16_t kOrbModeConvert = 2;

// Versions a file may carry.
constexpr uint32_t kOrbVersion301 = 0x301;
constexpr uint32_t kOrbLongHeaderVersion = 0x500;

using OrbDatabaseNotify = int32_t (*)(uint32_t code, const COrbDatabase* database, void* data,
                                      uint32_t cookie);

class COrbDatabaseBase : public COrbDatabase, public COrbLaborer, public COrbRecyclable {
 public:
  COrbDatabaseBase();
  ~COrbDatabaseBase() override;

  // ---- COrbParent / identity
  int32_t getClassID() const override { return int32_t(OrbFourCC("data")); }
  int32_t getMultiSemaphore() const override { return 0; }
  bool isPermanent() const override { return true; }
  // Sets or clears the header-dirty flag.
  void setDirty(uint8_t level, COrbDatabase* database) override;
  virtual int32_t getDBType() const { return kOrbDBTypeFile; }
  virtual bool isRemote() const { return false; }
  virtual bool isServer() const { return false; }
  virtual uint32_t getCreator() const { return 0; }
  virtual uint32_t getType() const { return 0; }
  virtual void setCreator(uint32_t) {}
  virtual void setType(uint32_t) {}

  // ---- The ring of databases
  static COrbDatabaseBase* FindDBByID(int32_t id);
  // Position 1 is the head (the newest database); 0 and positions past the end: null.
  static COrbDatabaseBase* FindDBByPosition(int32_t position);
  static COrbDatabaseBase* FindDBByName(const char* name, bool serversOnly);
  static COrbDatabaseBase* FindDBByName(const wchar_t* name, bool serversOnly);
  static COrbDatabaseBase* FindByLocation(const COrbContainerLocation* location);
  static void GetFirstDB(TOrbSwizzler<COrbDatabaseBase>& ref);
  // Type kOrbDBTypeFile: ref becomes a new database (of the class that
  // COrbContainerLocation::FNewDatabase makes, when it is set) given the creator
  // and file type codes. kOrbDBTypeNone leaves ref as it is; any other type clears it.
  static void GetDBByType(TOrbSwizzler<COrbDatabaseBase>& ref, OrbDBType type, uint32_t creator,
                          uint32_t fileType);
  void getNextDB(TOrbSwizzler<COrbDatabaseBase>& ref) const;
  // Empties the ring at process end: drops each database's chores and the references
  // it holds on itself. A database that keeps outside references is skipped.
  static void Cleanup();

  // ---- File and stream
  // Points the database (or, while it is open, a new alternate output stream) at a
  // file. Answers 0.
  int32_t setFileSpec(const COrbString& path);
  // setFileSpec by location: a location equal to the current one changes nothing;
  // otherwise the stream (or, while it is open, a new alternate output stream) keeps
  // a copy of it, which refers back to this database. EINVAL for null, else 0.
  int32_t setLocation(const COrbContainerLocation* location);
  // Replaces the stream (the old one is deleted); the stored length becomes 0.
  void setStream(std::unique_ptr<COrbContainerStream> stream);
  COrbContainerStream* getStream() const { return fStream.get(); }
  COrbContainerStream* getContainerStream() const override { return fStream.get(); }
  COrbContainerStream* getJournal() const { return fJournal.get(); }
  void getName(COrbString& name) const;
  void getName(COrbUnicode& name) const;
  void getPathName(COrbString& path) const;
  void getPathName(COrbUnicode& path) const;
  bool existsOnDisk() const;
  void remove();
  void flush(bool sync) override;
  bool isOpen() const;
  bool isOpenForOutput() const;
  bool isReadOnly() const;
  uint32_t getLength() const;
  // The file's actual size; 256 without a stream.
  uint32_t getCurrentLength() const;
  // Sets the logical length; the file itself changes only while a commit runs.
  void setLength(uint32_t length);

  // ---- Create, open, close (the header)
  int32_t create();
  int32_t open(const COrbString& path, uint32_t access, bool allowNew);
  // Opens the stream's file; answers 0 or the engine code that prevented it. A
  // read-write open holds the file's writer lock until the last close:
  // kOrbErrInUse while another read-write open (another process, or another
  // database object of this one) holds it. ENAMETOOLONG for a path of 254
  // characters or more (COrbString cuts longer ones).
  int32_t open(uint32_t access, bool allowNew);
  int32_t close(bool unused = false);
  // Without other, this database's close action; setting bit kOrbCloseNoSelfReference
  // gives up the use the database holds on itself (which may destroy it), clearing
  // it takes one. With other, the close action kept by other's record of this
  // database's location: read from an equal location stored there (0 when there is
  // none), written to it, or to a copy added to other.
  uint8_t getCloseAction(COrbDatabase* other = nullptr) const;
  void setCloseAction(uint8_t action, COrbDatabase* other = nullptr);
  void readHeader(bool allowNew);
  // Raises kOrbErrBadData when the header counts classes but the directory's root,
  // read by the file's own layout, holds none: a layout record that does not match
  // how the file was written (a damaged flag) reads so, and converting or writing
  // such a file would lose every object. The root is not kept loaded.
  void checkClassDirectory();
  // Writes the header image at mark of a stream in that stream's output format.
  void updateHeader(COrbContainerStream* stream, uint32_t mark);
  void getInputFormat();
  COrbFormat* getOutputFormat() const override;
  void setUserFormat(uint32_t userFormat);
  bool isOrbDB(uint32_t userFormat, uint32_t version);

  // ---- Format conversion and upgrade
  // Rewrites the free-list and class-directory trees in the output format when the
  // format the file was read with differs from it, commits, and makes the output
  // format the input format. Nothing for a closed or read-only database.
  void convert();
  // Copies up to count objects into target, going on with the walk that walk holds
  // (a new walk over every object when it is empty). An object of another database
  // becomes a cross-database link. When the walk ends, walk is cleared and target
  // committed; otherwise walk stands on the next object.
  void clone(COrbDatabaseBase* target, TOrbSwizzler<COrbIteratorBase>& walk, uint32_t count);

  // ---- Export and import
  // Writes every object the iterator yields (every object of the database without
  // one) into the filter, then closes it. A tolerant filter skips an object whose
  // write fails; otherwise the error ends the export and the filter stays open.
  void exportObjects(COrbFilter* filter, COrbIteratorBase* iterator);
  // Writes the object and every object reachable from it through set-valued
  // attributes, depth first: each object after those it reaches. Each object is
  // written once; with noSet, once per path by which it is reached. Either way a
  // cycle of references is not followed.
  void exportSubtree(COrbFilter* filter, COrbPersistBase* object, int32_t value, bool noSet);
  static void DoExportSubtree(COrbFilter* filter, COrbPersistBase* object, int32_t value,
                              COrbExportVisits* visits);
  // Reads objects until the stream ends and adds each to this database. The filter is
  // closed before an error passes on; the objects added before it stay.
  void importObjects(COrbFilter* filter, int32_t value);
  // A new walk over every object of the database, in class-directory order.
  void allObjects(TOrbSwizzler<COrbIteratorBase>& walk);

  // ---- Header values
  uint32_t getVersion() const { return fVersion; }
  uint32_t getFileUserFormat() const { return fFileUserFormat; }
  uint32_t getClassCount() const { return fClassCount; }
  void setClassCount(uint32_t count);
  uint32_t getFreeListMark() const { return fFreeHead.getMark(); }
  uint32_t getClassDirMark() const { return fClassHead.getMark(); }
  int32_t getNextID() const { return fNextID; }
  int32_t getUniqueID(int32_t count) override;
  bool isHeaderDirty() const { return fHeaderDirty; }
  bool isDirty() const;
  bool isCommitting() const { return fCommitting; }
  uint16_t getMode() const { return fMode; }
  void setMode(uint16_t mode) { fMode = mode; }

  // ---- Dirty objects and transactions
  void objectChanged(COrbPersistBase* object, uint8_t level) override;
  void decrementDirtyCount() override { --fDirtyCount; }
  void incrementDirtyCount() { ++fDirtyCount; }
  int32_t getDirtyCount() const override { return fDirtyCount; }
  COrbTransaction* getTransaction(const COrbPersistBase* object = nullptr);
  COrbTransaction* getRootTransaction() const;
  COrbTransaction* getCurrentTransaction() const;
  virtual int32_t endTransaction(COrbTransaction*, bool) { return 0; }

  // ---- Free space (the free-space list)
  uint32_t getSpace(int32_t length) override;
  uint32_t getSpaceBefore(int32_t length, uint32_t mark, bool exactOnly) override;
  void freeSpace(uint32_t mark, int32_t length) override;
  int32_t getPendingFreeSpace() const { return fPendingFreeSpace; }
  void addPendingFreeSpace(int32_t delta) { fPendingFreeSpace += delta; }
  // Runs the deferred frees until none remain or a pass frees nothing.
  void runFreeSpaceChores();
  // While the counter is above 0, allocation grows the file without searching.
  void setFastAllocation(bool on) { fFastAllocation += on ? 1 : -1; }
  int32_t getFastAllocation() const { return fFastAllocation; }
  // Set while the list is being searched or changed; answers the former state.
  bool setFreeListBusy(bool busy) {
    const bool was = fFreeListBusy;
    fFreeListBusy = busy;
    return was;
  }
  bool isFreeListBusy() const { return fFreeListBusy; }
  // The root of the list, read from the file on first use; null when it is empty.
  COrbCollection* getFreeRoot();
  EOrbHead* getFreeHead() { return &fFreeHead; }
  // Installs a node as the root. An empty node is not kept: the list becomes empty,
  // and the node's space is cut off the file when it lies at the end.
  void setFreeRoot(COrbCollection* node);

  // ---- Locks: this single-process engine grants every request.
  bool lockClass(int32_t classID, int32_t kind, bool deep, COrbPersistBase* requester);
  bool unlockClass(int32_t classID, int32_t kind, bool deep, COrbPersistBase* requester);
  bool lockObject(COrbPersistBase* object, int32_t kind, COrbPersistBase* requester);
  bool unlockObject(COrbPersistBase* object, int32_t kind, COrbPersistBase* requester);
  virtual bool reallyLockClass(int32_t classID, int32_t kind, bool deep, COrbPersistBase* requester,
                               bool lock);
  virtual bool reallyLockObject(COrbPersistBase* object, int32_t kind, COrbPersistBase* requester,
                                bool lock);
  virtual void unlockAllObjects(COrbPersistBase*) {}
  virtual bool mightBlock(int32_t) const { return false; }

  // ---- Commit, journal, recovery
  // Writes the changes of a transaction (default: the root one); a non-zero compact
  // request also moves the free list's nodes toward the front of the file (the file
  // may get shorter) and writes the list. False when it was
  // refused (a commit is running, the file is closed or read only, the transaction is
  // busy) or when objects stayed unwritten because they were busy. Errors are thrown
  // after the file has been rolled back and the in-memory changes reverted. A
  // failure after the file was written (or after a recycling commit wrote part of
  // the transaction) leaves memory that may not match the file: every later commit
  // of this database (and every change of a stored record) then fails with
  // kOrbErrJournal until reload() or a close and an open.
  bool commit(uint16_t compact, bool flag, COrbTransaction* transaction = nullptr);
  // Whether a failed commit left commits refused (see commit).
  bool isRefusingCommits() const { return fCommitsRefused; }
  // Ends the refusal without closing (the writer's lock is kept): rolls the file
  // back from its journal when that is still to do, then forgets everything memory
  // holds of the file, as a close would, and reads the header again. Objects
  // callers still hold are cut loose from the file (mark 0): changing them writes
  // nothing, and they must be found again. When the rollback fails (the
  // disk still failing) its error is thrown and nothing changes: commits stay
  // refused, and reload may be tried again. Nothing to do unless refusing.
  void reload();
  // Throws away the uncommitted changes and re-reads the header. After a spill the
  // journal first puts the file back as last committed, and objects the spilled
  // transaction wrote or changed that callers still hold are let go of the file
  // (mark 0, clean): they must be found again (SPILL.md).
  void revert(bool flag, COrbTransaction* transaction = nullptr);
  void setJournalling(bool on) { fJournalling = on; }
  bool getJournalling() const { return fJournalling; }
  // Appends an object's stored image to the journal (journalling on).
  void journalObject(const COrbPersistBase* object) override;
  // Remembers a blob's extent; the next commit journals its committed bytes with
  // the records before it writes the file. False while a commit writes.
  bool journalBlob(uint32_t mark, int32_t length) override;
  // The journal stream, opened or made (create 1) as needed; null when there is none.
  COrbContainerStream* getJournalStream(int32_t create);
  // Completes the journal before the database file is written: seals the records
  // added since the last seal and names the block in word 0, synced. A recycling
  // commit seals as any other; its block stays named afterwards.
  void beginCommit(int32_t recycling);
  // Rolls the file back from a sealed block, or discards a journal that holds none.
  void recover();
  // Whether recovery would roll the file back from the journal. A journal that holds
  // nothing to roll back is only emptied, which the open leaves until it has found a
  // database in the file.
  bool journalHoldsRollback();
  // For a read-only open: a sealed block is rolled back through a writable
  // descriptor; when the file cannot be written, kOrbErrJournal is thrown.
  void recoverForReading(uint32_t access);
  // Restores the file from the journal block: the saved length, then every record
  // below end, last to first.
  void recoverBlock(uint32_t block, uint32_t end);
  // Appends a record of the file's committed bytes [mark, mark + length) (clipped
  // to the committed length) to the journal.
  void journalFileBytes(uint32_t mark, uint32_t length);
  // "<dir>/<stem>.jnl.init", the marker older versions kept beside their journals
  // (OrbJournalMarker.cpp): shared by the databases of one stem in one directory, it
  // lists those whose journal was not to be trusted.
  COrbString getMarkerPath() const;

  // ---- Adding and removing objects
  // The class directory is changed by one call at a time: a change requested while
  // this database's directory is already being changed (an index callback, say) is
  // queued as a chore and run, in request order, when the outer change finishes.
  // 1 idle, 2 a change is running, 4 deferred chores are running. Process-wide.
  static int32_t FAddRemoveState;
  // Stores a new object (ID, extent, indices); nothing for a stored object.
  void addObject(COrbPersistBase* object, bool addUse, COrbDatabase* destination) override;
  // Takes a stored object out; an object of another database is removed there.
  void removeObject(COrbPersistBase* object, bool removeUse) override;
  // Enters or takes the object out of the indices whose order holds the tag.
  void indexObject(COrbPersistBase* object, uint32_t tag) override;
  void unindexObject(COrbPersistBase* object, uint32_t tag) override;
  // The first use of an unstored object stores it; the last use removes it.
  void addUse(COrbPersistBase* object);
  void removeUse(COrbPersistBase* object);
  // Records an object stored in another database in this database's class
  // directory too (a cross-database link), with where that database lives.
  void addXDBLink(COrbPersistBase* object, bool addUse);
  // Removes this database's record of an object stored in another database.
  void removeXDBLink(COrbPersistBase* object, bool removeUse);
  // Where new objects go (OrbDatabasePlace.cpp): a class ID sets the class's own
  // destination (stored in its directory entry), with the subclasses the directory
  // knows when deep; class 0 the database-wide one, held in memory only. Null or
  // this database: new objects stay here.
  void setAddDestination(COrbDatabase* database, int32_t classID, bool deep);
  // The class's destination, else the database-wide one, opened; null when none.
  COrbDatabaseBase* getAddDestination(int32_t classID);
  // This database's record of where other's file lives: an equal location it holds
  // already, or a copy added to it. Empty when other has no location.
  void getLocalLocation(TOrbSwizzler<COrbContainerLocation>& out, COrbDatabase* other);
  // Run the queued add (remove) chores until none is pending or a pass gets none done.
  void doAddObjectChores();
  void doRemoveObjectChores();
  // Both, at the end of the outermost change.
  void runDeferredChores();
  int32_t getPendingAdds() const { return fPendingAdds; }
  int32_t getPendingRemoves() const { return fPendingRemoves; }
  void countPendingAdds(int32_t delta) { fPendingAdds += delta; }
  void countPendingRemoves(int32_t delta) { fPendingRemoves += delta; }
  bool isAddRemoveBusy() const { return fAddRemoveBusy; }
  // Set whenever the class directory was changed through this database.
  bool isChanged() const { return fChanged; }
  void setChanged(bool changed) { fChanged = changed; }

  // ---- Iteration and search
  // A new index iterator over (class, deep, key, order), reset.
  virtual void createIterator(TOrbSwizzler<COrbIteratorBase>& ref, int32_t classID, bool deep, COrbKey* key,
                              const COrbOrder* order, bool forward, int32_t start);
  // The iterator that serves the selection: an index iterator on the index the
  // class directory picks; an order that no index gives is sorted by a temporary
  // query, kept in memory (the last flag is not used).
  void getIterator(TOrbSwizzler<COrbIteratorBase>& ref, const COrbSelect& select, bool forward, int32_t start,
                   bool addQuery);
  // The first object the selection picks, or null with ref empty.
  virtual COrbPersistBase* findObject(TOrbSwizzler<COrbPersistBase>& ref, const COrbSelect& select, int32_t value);
  void findObject(COrbSwizzler& result, int32_t classID, bool deep, COrbKey* key, int32_t flags) override;
  // Calls fn on each index entry the selection's key picks until it answers non-zero.
  // fn: (reference, index node, position, extra, data).
  uint32_t doUntilKey(const COrbSelect& select,
                      uint32_t (*fn)(COrbSwizzler&, COrbCollection*, int32_t, int32_t, void*), void* data,
                      int32_t value);
  // Calls fn on each entry of one index slot of a class (of the object's class when
  // an object is given), with its subclasses when deep.
  COrbRefCntBase* doUntilObject(COrbSwizzler& ref, COrbPersistBase* object, int32_t classID, int16_t slot,
                                bool deep, COrbIteratorBase::DoUntilFunction fn, void* data);

  // Calls fn on every object of the database, then on the trees' nodes, walking the
  // class directory and then the free list: with load, trees are read as needed,
  // without, only trees whose root is in memory. The first non-zero answer, else 0.
  virtual uint32_t doUntil(COrbSwizzler& ref, OrbDoUntilFunction fn, void* data, bool load, int32_t value);

  // ---- Notifications and recycling
  void setNotify(OrbDatabaseNotify callback, uint32_t cookie);
  void notify(uint32_t code, void* data) const;
  // Frees cached objects and nodes: the least recently used listed nodes first
  // (OrbCacheList.h), then, while the goal is not met, what the walk from the class
  // directory reaches above them.
  bool recycle(int32_t& amount) const override;
  void getRefCntObj(TOrbSwizzler<COrbRefCnt>& ref) const override;
  COrbCacheList* getCacheList() override { return &fCacheList; }
  COrbObjectTable* getObjectTable() override { return &fObjectTable; }
  COrbRecordDirectory* getRecordDirectory() override { return &fRecordDirectory; }

  // Resets the database to the state of a new object (closing nothing).
  void reset();

  // ---- Class directory (OrbDatabaseClasses.cpp)
  // 3 for the class directory's root, 5 for the free list's, 7 for the metaclass
  // table, 0 for anything else.
  int32_t getChildOffset(const COrbPersistBase* child) const;
  EOrbHead* getClassHead() { return &fClassHead; }
  // The directory's root, read when needed; with create, an empty tree gets a root.
  void getClassRoot(TOrbSwizzler<COrbCollection>& root, bool create);
  // An empty node (unless forced) empties the directory; otherwise it becomes the root.
  void setClassRoot(COrbCollection* node, bool force);
  // Enters the class; the class count rises when it was not there.
  virtual bool addClass(const COrbMetaClassBase* meta);
  // Objects of the class (0: every class), with its subclasses when deep; 0 for a
  // class the directory does not know.
  virtual int32_t getObjectCount(int32_t classID, bool deep);
  virtual void removeTempObjects(bool all);
  // Walks the class's entry (0: every entry) and, when deep, its subclasses; the
  // first non-zero answer.
  uint32_t doUntilClass(int32_t classID, bool deep, OrbClassFunction function, void* data);
  // A typed tag answers its own type; otherwise the class's member's.
  static uint8_t GetTagType(COrbDatabase* database, int32_t classID, uint32_t tag);

  // ---- Metaclass table: the database's own copy of the global one
  COrbMetaClassTable* getMetaClassTable() const;
  // Drops the table, copies the global one, rebuilds every class's indices.
  void resetMetaClassInformation();
  // Adds to the table the index records the directory keeps (notifications 1024 and
  // 1025 around the pass, also when it fails).
  void updateMetaClassTable();
  void registerMeta(const COrbMetaClass* meta);
  void unregisterMeta(const COrbMetaClass* meta);
  void sortMetaClasses();
  // The table's metaclass; the global table's without a table of its own.
  COrbMetaClass* findByID(int32_t classID) const;
  COrbMetaClass* getMetaClass(int32_t classID) const { return findByID(classID); }
  bool isValidID(int32_t classID) const { return findByID(classID) != nullptr; }
  COrbMetaClass* findByName(const char* name) const;
  // An iterator over the registered metaclasses (of the global table while the
  // database has none of its own), filtered by the key when one is given.
  void getMetaIterator(TOrbSwizzler<COrbIterator>& result, const COrbKey* key, bool forward) const;

  // ---- Indices (OrbDatabaseIndices.cpp). Every change ends with updateIndices.
  void addIndex(int32_t classID, uint32_t tag, int32_t owner, bool deep, int32_t indexID);
  void addIndex(int32_t classID, COrbIndex* index, bool deep);
  void removeIndex(int32_t classID, COrbIndex* index, bool deep);
  void removeIndex(int32_t classID, const COrbOrder& order, bool deep);
  // Rebuilds the whole database's indices afterwards.
  void removeIndexByTag(int32_t classID, uint32_t tag, bool deep);
  void removeIndexByID(int32_t classID, uint32_t tag, bool deep, int32_t indexID);
  COrbIndex* getIndex(int32_t classID, uint32_t tag) const;
  COrbIndex* getIndex(int32_t classID, const COrbOrder* order) const;
  COrbIndex* getIndexByOffset(int32_t classID, int16_t position) const;
  // Slot of the class entry whose order begins with the tag; -1 when none.
  int16_t getTagIndex(int32_t classID, uint32_t tag);
  // Whether any slot of the class entry has the tag in its order.
  bool isTagKey(int32_t classID, uint32_t tag) const override;
  // Brings the class's (and, deep, its subclasses') index trees in line with the
  // metaclass table, between notifications 512 and 513.
  virtual void updateIndices(int32_t classID, bool deep);

  // The database that the current walk works for: while set, index entries that
  // find their objects by ID look them up there instead of in their own database.
  // Set only through COrbTargetScope.
  static COrbDatabaseBase* FTarget;

 protected:
  // Re-initialises every field (called by the constructor, close and reset).
  void IOrbDatabaseBase();
  // Loaded objects stop holding the targets of their references by ID (keeping
  // the IDs), so that records that refer to each other go with the trees.
  void dropLoadedReferenceTargets();
  // Brings an open file of a version below the current one to the current version:
  // its objects are copied into "<path>.tmp6", which then replaces the file; the old
  // file stays as "<path>.old". The path names a database file at every moment, so
  // a crash at any point leaves either the old file or the new one in place. Answers
  // the result of opening the new file, or kOrbErrBadData when the copy failed (the
  // database is then closed and the old file left as it was).
  int32_t upgrade(uint32_t access);
  // Registers, under today's class IDs, the metaclasses this database knows by the
  // class IDs of files before the current version.
  void registerOldClassIDs();
  // Converts the class directory's tree; true when anything changed.
  bool convertClassTree(COrbFormat* from, COrbFormat* to);

 private:
  friend class COrbTransaction;

  COrbContainerStream* outputStream() const { return fAltStream ? fAltStream.get() : fStream.get(); }
  // After a failed open: closes what the open left open without committing (an
  // unfinished journal block goes with its marker), keeping what the caller set on
  // the database object, so that a later open reads the file afresh.
  void abandonOpen();
  // Makes a database that an open has just made new hold its header on disk before
  // the open answers: until then a crash could leave a file of zeros, which no open
  // takes for a database. The header is journalled whatever the caller chose, so that
  // a crash inside leaves the empty file, which the next open makes new again.
  void writeFirstHeader();
  // Truncates the journal to 0 on disk and syncs it (the next block prepares it
  // again); errors are dropped when another error is already on its way.
  void cleanseJournal();
  // Ends a plain commit whose file is synced: clears word 0 and writes the next
  // block's salt, in place, synced; the block no longer counts. When that cannot be
  // written the journal is cleansed instead.
  void releaseJournal();
  // Drops an unsealed block (a revert): its images belong to changes that no longer
  // exist. A sealed one stays.
  void abandonJournalBlock();
  // Closes the journal at the last close: one without a sealed block goes; a sealed
  // one stays for the next open to roll back.
  void closeJournal();
  // Whether the marker of older versions names this database: a journal of theirs
  // beside it is then discarded. An empty marker, made before markers named their
  // owners, names every database of the stem.
  bool markerNamesThisDatabase() const;
  // The committed length and header are journalled when a block starts.
  uint32_t committedLength() const;
  // The end of the records recovery rolls back: those of the block word 0 names, up
  // to the last seal that matches (or, in a block of an older version, word 4 or the
  // end, unless the marker names this database); 0 when there is nothing to roll back.
  uint32_t journalRollbackEnd(COrbContainerStream* journal) const;
  // Refuses (-84) a block that no commit of this engine could have left, before
  // recovery writes anything: see the rules in OrbJournal.cpp.
  void checkJournal(COrbContainerStream* journal, uint32_t block, uint32_t end) const;
  // Gives a journal made or emptied by this open a clear word 0 and a salt, synced
  // with the directory, before its first block.
  void prepareJournal();
  void startJournalBlock();
  // Takes this database's name out of the marker (the marker goes with its last
  // name), durably.
  void deleteMarker();
  // How the marker names this database: its file name.
  std::string markerEntry() const;
  void releaseTransactions();
  // Forgets the in-memory free list; it is read again from its stored root.
  void dropFreeTree();
  // The database's metaclass table becomes a copy of the global one (none without).
  void resetMetaClassTable();
  void rollBackAfterFailure(COrbTransaction* transaction);
  // After the journal's end failed in a commit whose file is synced: true when
  // the journal, read again from the file, names no block (the commit stands).
  bool journalEndStands() noexcept;
  // Spills (OrbSpill.cpp, SPILL.md): whether the open transaction may be written
  // under the journal to free the cache; the recycling commit that writes it; and
  // what an abort after spills does besides the plain revert.
  bool canSpill() const;
  // Whether only a change of the transaction's list under way keeps it from
  // spilling; and whether it may spill once no such change is under way.
  bool spillPutOff() const;
  bool mayEverSpill() const;
  void spill();
  void revertSpilled();
  // Runs the chores of a kind while its pending count stays above 0 and each pass
  // gets at least one done; the state is 4 meanwhile.
  void drainChores(int32_t kind, const int32_t& pending);

  // Moves the free list's nodes toward the front of the file, in two passes at most.
  void moveFreeListForward(std::vector<COrbFreeList::Move>& moves);
  // Appends the committed bytes of every remembered blob extent to the journal.
  void journalBlobExtents();

  // Ring.
  static COrbDatabaseBase* FDatabaseList;
  COrbDatabaseBase* fNextDatabase = nullptr;

  std::unique_ptr<COrbContainerStream> fStream;
  std::unique_ptr<COrbContainerStream> fAltStream;
  std::unique_ptr<COrbContainerStream> fJournal;
  std::shared_ptr<COrbFormat> fPendingFormat;
  // Blob extents the next commit writes: mark -> the longest length asked for.
  std::map<uint32_t, uint32_t> fBlobExtents;
  uint32_t fStoredLength = 256;

  uint32_t fFileUserFormat = 0;
  uint32_t fUserFormat = 0;
  uint32_t fClassCount = 0;
  int32_t fNextID = 1;
  uint32_t fVersion = kOrbCurrentFormatVersion;
  // Declared before the trees so that they outlive every node listed in them.
  COrbCacheList fCacheList;
  COrbObjectTable fObjectTable;
  COrbRecordDirectory fRecordDirectory;
  EOrbHead fFreeHead;
  EOrbHead fClassHead;
  TOrbSwizzler<COrbMetaClassTable> fMetaClassTable;

  // The recycling pass whose clock-hand turns met no idle object (0: none), and
  // the cache's total right after them (OrbDatabaseBase.cpp: recycle).
  uint32_t fIdlelessPass = 0;
  int32_t fIdlelessUsed = 0;
  bool fHeaderDirty = false;
  bool fCommitting = false;
  bool fRecyclingCommit = false;
  bool fFreeListBusy = false;
  bool fRunningFreeChores = false;
  bool fRemovesTemporaries = true;
  bool fCreated = false;
  bool fFresh = false;
  bool fStandardOutputFormat = true;
  bool fJournalling = false;
  // The object journalObject was last called for, until the next objectChanged.
  const COrbPersistBase* fJournalledLast = nullptr;
  // Set when a recycling commit has written part of the open transaction.
  bool fRecycledWrites = false;
  // The IDs of the objects recycling commits wrote since the last full commit,
  // so that an abort can let go of the copies callers hold.
  std::vector<int32_t> fSpilledIDs;
  // What this open wrote into its journal (valid while fJournal is set).
  struct JournalState {
    uint32_t salt = 0;       // at 12 on disk, synced; 0: the journal is not prepared
    bool sealed = false;     // word 0 may name the block on disk
    uint32_t sealedEnd = 0;  // where the stretch to seal next begins
    uint32_t seal = 0;       // the seal it continues from
    // The file's length that a rollback of the block restores (its word at 8); all
    // ones while this open has started no block since the state was cleared.
    uint32_t blockLength = UINT32_MAX;
  };
  JournalState fJournalState;
  // Set when a commit failed after it started writing the file: memory may no
  // longer match the rolled-back file, so changes and commits are refused until a
  // reload or a reopen.
  bool fCommitsRefused = false;
  uint16_t fMode = 0;
  uint8_t fCloseAction = kOrbCloseNoSelfReference;

  int32_t fPendingFreeSpace = 0;
  int32_t fFastAllocation = 0;
  int32_t fDirtyCount = 0;

  bool fAddRemoveBusy = false;
  bool fChanged = false;
  int32_t fPendingAdds = 0;
  int32_t fPendingRemoves = 0;
  TOrbSwizzler<COrbContainerLocation> fAddLocation;  // database-wide add destination

  OrbDatabaseNotify fNotify = nullptr;
  uint32_t fNotifyCookie = 0;

  TOrbSwizzler<COrbTransaction> fRootTransaction;
  TOrbSwizzler<COrbTransaction> fCurrentTransaction;
};

// Sets the target database for a scope and puts the former one back on every exit.
class COrbTargetScope {
 public:
  explicit COrbTargetScope(COrbDatabaseBase* target) : fSaved(COrbDatabaseBase::FTarget) {
    COrbDatabaseBase::FTarget = target;
  }
  ~COrbTargetScope() { COrbDatabaseBase::FTarget = fSaved; }
  COrbTargetScope(const COrbTargetScope&) = delete;
  COrbTargetScope& operator=(const COrbTargetScope&) = delete;

 private:
  COrbDatabaseBase* fSaved;
};

// Sets the database's mode word to 1 (a bulk operation) for a scope, holding the
// database, and puts the former word back on every exit.
class COrbDBModeGate {
 public:
  explicit COrbDBModeGate(COrbDatabaseBase* database)
      : fDatabase(database), fSaved(database->getMode()) {
    database->setMode(1);
  }
  ~COrbDBModeGate() { fDatabase->setMode(fSaved); }
  COrbDBModeGate(const COrbDBModeGate&) = delete;
  COrbDBModeGate& operator=(const COrbDBModeGate&) = delete;

 private:
  TOrbSwizzler<COrbDatabaseBase> fDatabase;
  uint16_t fSaved;
};
