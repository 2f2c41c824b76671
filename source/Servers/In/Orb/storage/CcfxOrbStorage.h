#pragma once
// CcfxOrbStorage: the in-process storage, one component object over one object
// database file. It hands the file's records out as CcfxOrbObject and CcfxOrbClass
// wrappers, creates, clones and removes records, and collects every change made
// through it in its pending change list until the owner takes the list at commit.
//
// Invariants (all under the process-wide database mutex, which every operation on
// stored data holds for its whole run; the storage has no lock of its own for them):
// - `outboundObjects` holds exactly the live CcfxOrbObject wrappers of this storage,
//   uncounted: each enters it in its constructor and leaves it in its destructor;
// - `classCache` holds one counted CcfxOrbClass per class GUID, kept until the
//   storage is destroyed or a rollback or downgrade drops it; every drop raises
//   `classCacheDrops`, so a pointer taken from the cache stays valid while that
//   count is unchanged;
// - every entry of `removedObjects` holds one reference and its record carries the
//   temporary flag 0x2000; a record with that flag is a pending removal and is
//   never handed out by the checked lookups, nor is a class object (flag 0x0100);
// - `committedRemovals` holds the record IDs of the entries of `removedObjects` whose
//   mark a database commit has made durable: those take no more writes, since the
//   purge that follows would drop them;
// - `idToGuid` and `guidToId` only ever hold pairs read from or written to a record
//   ("Identifier"); an entry may be stale after a record is gone, so every cached
//   lookup goes back to the file by ID and checks what it finds;
// - `requestedIds` maps an ID a caller asked for to the ID the database gave, and
//   only grows;
// - `guidIndex` answers the search on "Identifier" only for the attached database and
//   after reading in the records added since it was last used; a hit is checked
//   against the record, a rollback or a close empties it (CcfxOrbGuidIndex.h).
//
// Errors: the engine throws its int32_t code; every interface operation converts it
// (CFX_E_DISKFULL where a record is added, removed or committed, CFX_E_NOOBJECT in a
// lookup) and lets nothing escape.
//
// Lock order: the process-wide database mutex before the pending list's lock; the
// storage never takes the database mutex while it holds a list's lock. Applying a
// change list holds the database mutex from before BeginApplyChanges takes the
// pending list's lock until after EndApplyChanges has let it go, so an application
// and a recording thread always take the two in the same order.
#include <cstdint>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/schema/OrbPersist.h"
#include "source/Common/CcfxObserverManager.h"
#include "source/Common/CcfxValue.h"
#include "source/Common/IcfxChange.h"
#include "source/Common/IcfxCommit.h"
#include "source/Common/IcfxDictionary.h"
#include "source/Common/IcfxStorage.h"
#include "source/Servers/In/Orb/classmap/CcfxOrbClassMap.h"
#include "source/Servers/In/Orb/storage/CcfxDowngradeSpill.h"
#include "source/Servers/In/Orb/storage/CcfxOrbGuidIndex.h"
#include "source/Servers/In/Orb/storage/IcfxOrbStorage.h"
#include "zk/qal/AtomicInteger.h"
#include "zk/qal/Vector.h"
#include "zk/qal/osdep/RecursiveMutex.h"

class CcfxBlockReserve;
class CcfxChangeList;
class CcfxObserverManager;
class COrbMember;
class CcfxOrbClass;
class CcfxOrbObject;
class CcfxOrbQuery;
class CcfxOrbEnumID;
class CcfxOrbEnumObject;
namespace zk::qal::osdep {
class NamedEvent;
}

// The storage's class identity; QueryInterface answers it with the storage itself.
inline constexpr GUID CLSID_CcfxOrbStorage = {0x997885e2, 0x7d9c, 0x11d3, {0xaa, 0x03, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};
inline constexpr IID IID_CcfxOrbStorage = CLSID_CcfxOrbStorage;

class CcfxOrbStorage final : public IcfxStorage,
                             public IcfxStorageForDowngrade,
                             public IcfxStorageImport,
                             public IcfxDictionaryDependencies,
                             public IcfxDictionaryMapping,
                             public IcfxFastStorage,
                             public IcfxStorageUpgraded,
                             public IcfxStorageDowngraded,
                             public IcfxAtomicCommit,
                             public IcfxChangeTarget,
                             public IcfxChangeNotify,
                             public IcfxAsyncChangeNotifier,
                             public IcfxStorageRelease,
                             public IcfxChangeListSource,
                             public IcfxStorageImport2,
                             public IcfxInternalStorage,
                             public IPersistFile,
                             public IcfxStorageInitialized,
                             public IcfxHeldTransaction {
 public:
  // A counted reference to a database record.
  using Record = TOrbSwizzler<COrbPersistBase>;
  // Database object IDs visited by one recursive removal.
  using VisitedSet = std::set<int32_t>;

  // Record flags the storage reads and writes.
  static constexpr uint16_t kClassObjectFlag = 0x0100;
  static constexpr uint16_t kHiddenFlag = 0x0080;
  static constexpr uint16_t kTemporaryFlag = 0x2000;
  // The root schema class of every configured object.
  static constexpr int32_t kConfiguredClassID = 20;
  // "Identifier": the record's GUID, and the engine's object ID tag.
  static constexpr uint32_t kIdentifierTag = 0xE0C10001;
  // The record's "Identifier"; the nil GUID when it has none.
  static cfxID ReadIdentifier(COrbPersistBase* record);
  static constexpr uint32_t kClassIDTag = 0xE0C10003;
  static constexpr uint32_t kObjectIDTag = 0x5AC10000;
  // The longest file name the engine's length-prefixed strings hold.
  static constexpr size_t kMaxFileName = 255;

  // Reference count 1; the result of construction goes to `hr`, and a storage whose
  // construction failed is deleted by its creator (Release).
  explicit CcfxOrbStorage(HRESULT& hr);

  // ---- IUnknown
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // ---- IcfxStorage
  HRESULT GetURL(wchar_t** url) override;
  HRESULT SetLocale(cfxLocale locale) override;
  HRESULT GetLocale(cfxLocale* out) override;
  HRESULT CreateClassQuery(cfxID classID, BOOL deep, cfxQueryOperator op, IcfxQuery** out) override;
  HRESULT CreateObjectQuery(cfxID classID, BOOL deep, cfxQueryOperator op, IcfxQuery** out) override;
  HRESULT GetClass(cfxID classID, IcfxClass** out) override;
  HRESULT EnumClasses(IcfxQuery* query, IcfxEnumID** out) override;
  HRESULT AddObserver(uint32_t mask, cfxID target, IcfxStorageObserver* observer) override;
  HRESULT RemoveObserver(IcfxStorageObserver* observer) override;
  HRESULT Commit(uint32_t flags, IcfxError** out) override;
  HRESULT Revert() override;
  HRESULT ExportToFile(uint32_t count, cfxID* objects, const wchar_t* file) override;
  HRESULT ImportFromFile(const wchar_t* file) override;
  HRESULT ReserveSpace(cfxID classID, uint32_t count) override;
  HRESULT CreateInstance(cfxID classID, BOOL flag, IcfxObject** out) override;
  // Count 0: S_FALSE and nothing written.
  HRESULT CreateInstances(cfxID classID, uint32_t count, IcfxObject** out) override;
  HRESULT AddObjectAsRemote(IcfxObject* object) override;
  HRESULT RemoveObject(cfxID object, IcfxError** out) override;
  HRESULT RemoveObjects(uint32_t count, cfxID* objects) override;
  HRESULT GetObject(cfxID object, IcfxObject** out) override;
  // Count 0: S_FALSE and nothing written.
  HRESULT GetObjects(uint32_t count, cfxID* objects, IcfxObject** out) override;
  HRESULT GetObjectI32Value(cfxID object, cfxAttributeID id, int32_t* out) override;
  HRESULT GetObjectU32Value(cfxID object, cfxAttributeID id, uint32_t* out) override;
  HRESULT GetObjectF64Value(cfxID object, cfxAttributeID id, double* out) override;
  HRESULT GetObjectStringValue(cfxID object, cfxAttributeID id, wchar_t** out) override;
  HRESULT GetObjectGuidValue(cfxID object, cfxAttributeID id, GUID* out) override;
  HRESULT GetObjectReferenceValue(cfxID object, cfxAttributeID id, IcfxObject** out) override;
  HRESULT EnumObjects(IcfxQuery* query, IcfxEnumID** out) override;
  HRESULT AddIndex(cfxID classID, cfxAttributeID id) override;
  HRESULT RemoveIndex(cfxID classID, cfxAttributeID id) override;
  HRESULT UpdateIndices() override;

  // ---- IcfxStorageForDowngrade
  HRESULT GetObjectNoTemporaryChecking(cfxID object, IcfxObject** out) override;

  // ---- IcfxFastStorage
  HRESULT EnumObjects(IcfxQuery* query, IcfxEnumObject** out) override;
  HRESULT GetObject(cfxID object, cfxID classID, IcfxObject** out) override;
  HRESULT GetObjects(uint32_t count, cfxID* objects, cfxID* classes, IcfxObject** out) override;
  HRESULT RemoveObjectByClass(cfxID classID, cfxID object) override;
  HRESULT RemoveObject(IcfxObject* object) override;
  HRESULT RemoveObjects(uint32_t count, IcfxObject** objects) override;

  // ---- IcfxAtomicCommit
  HRESULT CommitChanges(IcfxChangeList* list, IcfxChangeList** out) override;
  // Removes the records of every pending removal, then commits the database.
  HRESULT PurgeRemovedObjects() override;

  // ---- IcfxChangeTarget
  HRESULT BeginApplyChanges() override;
  HRESULT DoAddObjectChange(cfxID classID, cfxID object, BOOL flag, IcfxObject** out) override;
  HRESULT DoAddChildObjectChange(cfxID parent, cfxID child, uint32_t count, const cfxChildPathEntry* path,
                                 IcfxObject** out) override;
  HRESULT UndoAddObjectChange(IcfxObject* object, BOOL recursive) override;
  HRESULT DoRemoveObjectChange(cfxID object, cfxID classID, IcfxObject** out) override;
  // Takes the object off the pending removals and makes its record permanent again.
  HRESULT UndoRemoveObjectChange(IcfxObject* object) override;
  HRESULT DoModifyObjectChange(cfxID object, cfxID classID, uint32_t count, const cfxAttributeID* ids,
                               const cfxValue* newValues, cfxValue* oldValues, uint32_t* failedIndex,
                               IcfxObject** out) override;
  // Writes the old values back; individual failures are ignored.
  HRESULT UndoModifyObjectChange(IcfxObject* object, uint32_t count, const cfxAttributeID* ids,
                                 const cfxValue* oldValues) override;
  HRESULT EndApplyChanges(HRESULT outcome) override;

  // ---- IcfxChangeNotify
  HRESULT NotifyBeginChange(cfxID source) override;
  HRESULT NotifyAddObjectChange(IcfxObject* object) override;
  HRESULT NotifyAddChildObjectChange(IcfxObject* object) override;
  HRESULT NotifyRemoveObjectChange(IcfxObject* object) override;
  HRESULT NotifyModifyObjectChange(IcfxObject* object, uint32_t count, const cfxAttributeID* ids,
                                   const cfxValue* newValues) override;
  HRESULT NotifyEndChange(cfxID source) override;

  // ---- IcfxAsyncChangeNotifier, IcfxChangeListSource
  HRESULT NotifyChangesAsync(IcfxChangeList* list) override;
  HRESULT AddNotifier(IcfxChangeListNotifier* notifier) override;
  HRESULT RemoveNotifier(IcfxChangeListNotifier* notifier) override;

  // ---- IcfxStorageImport, IcfxStorageImport2
  HRESULT ImportWithChanges(const wchar_t* file, IcfxChangeList** out1, IcfxChangeList** out2) override;
  HRESULT ImportWithChangesEx(const wchar_t* file, IcfxChangeList** out1, IcfxChangeList** out2) override;
  HRESULT ImportFromFile2(const wchar_t* file, IcfxEnumDictionaryDependency** dictionaries,
                          IcfxEnumObject** objects) override;

  // ---- IcfxDictionaryDependencies, IcfxDictionaryMapping
  HRESULT EnumDependencies(IcfxEnumDictionaryDependency** out) override;
  HRESULT DependencyQuery(uint32_t value) override;
  HRESULT Operation5(cfxID value) override;
  HRESULT GetDictionary(cfxID classID, cfxID* dictionary) override;
  HRESULT GetClasses(cfxID dictionary, IcfxEnumID** out) override;

  // ---- IcfxStorageUpgraded, IcfxStorageDowngraded
  HRESULT GetUpgradeInfo(uint32_t capacity, _cfxStorageUpgrade* buffer, uint32_t* count) override;
  HRESULT SetUpgradeInfo(uint32_t count, const _cfxStorageUpgrade* records) override;
  HRESULT GetDowngradeInfo(uint32_t capacity, _cfxStorageDowngrade* buffer, uint32_t* count) override;

  // ---- IcfxStorageRelease
  HRESULT ReleaseStorage() override;

  // ---- IcfxInternalStorage
  HRESULT GetObjectByID(int32_t databaseObjectID, IcfxObject** out) override;
  HRESULT GetClassByID(int32_t databaseClassID, IcfxClass** out) override;

  // ---- IPersistFile
  HRESULT GetClassID(GUID* out) override;
  HRESULT IsDirty() override;
  HRESULT Load(const wchar_t* fileName, uint32_t mode) override;
  // A name longer than kMaxFileName is refused with E_INVALIDARG, never cut.
  HRESULT Save(const wchar_t* fileName, BOOL remember) override;
  HRESULT SaveCompleted(const wchar_t* fileName) override;
  HRESULT GetCurFile(wchar_t** fileName) override;

  // ---- IcfxHeldTransaction
  HRESULT HoldTransaction() override;
  HRESULT EndTransaction(BOOL commit) override;

  // ---- IcfxStorageInitialized
  // The window of the default storage: Begin makes the init marker durable, then
  // switches journaling off (a marker that cannot be made is removed and its
  // failure returned, journaling left on); End switches journaling back on, then
  // removes the marker durably and says whether it could. A named storage: S_OK.
  HRESULT BeginInitialization(const cfxStartupOptions* options) override;
  HRESULT EndInitialization(const cfxStartupOptions* options) override;

  // ---- What the object model calls (under the process-wide database mutex)
  COrbDatabaseBase* GetDatabase() const { return database.getObject(); }
  CcfxOrbClassMap& GetClassMap() { return classMap; }
  const cfxID& GetStorageID() const { return storageId; }

  HRESULT AddOutboundObject(CcfxOrbObject* object);
  HRESULT RemoveOutboundObject(CcfxOrbObject* object);
  HRESULT ReloadOutboundObjects();
  HRESULT ReloadCachedClasses();
  // Notes an object a change was just listed for, with no record of a handed-out
  // object in use up the stack but its caller's. When the object cache is full,
  // the noted objects that only the storage's lists (the pending list, the list
  // being applied, the batch's references, the lists handed out while a
  // transaction is held) hold let their records go, to be found
  // again by ID; one a caller still holds is looked at again later. Amortized: a
  // pass looks at least at as many new objects as it looks at again.
  void NoteListed(CcfxOrbObject* object);
  // Keeps a list handed out during the held transaction: the commit keeps such
  // lists to its end, and their objects may let their records go. What they hold
  // is counted only when a pass needs it (CountHeldLists).
  void KeepHeldList(CcfxChangeList* list);
  void CountHeldLists();
  void DropHeldLists();

  // Records an attribute change in the pending list, which takes the old value's
  // blocks (left empty on success) and copies the new value. The list's failure is
  // returned with the old value as it was, so that a setter can put it back.
  HRESULT AppendModifyObjectChange(IcfxObject* object, cfxAttributeID internalID, cfxValue* oldValue,
                                   const cfxValue* newValue);
  // malloc'd room for size bytes of a value a record takes over: a block of that
  // size its lists gave back to the storage's block reserve when one is kept, else
  // a new one; null when none can be had.
  void* NewValueBytes(size_t size);
  // Writes a reference array as database IDs in one step when the object already
  // holds a non-empty array and the new one is not empty: S_OK, with the old
  // references (by GUID, a cfxAlloc block) left in oldValue for the caller to free.
  // 1: nothing written, the caller takes the general path. `id` may be given in
  // either form.
  HRESULT OptimizeSetRefArrays(CcfxOrbObject* object, cfxAttributeID id, cfxValue* oldValue,
                               const cfxValue* newValue, uint32_t count, int32_t* ids, int32_t* secondIds);

  // The ID caches. CacheObjectID ignores ID 0 and the nil GUID.
  void CacheObjectID(int32_t id, const cfxID& guid);
  cfxID LookupObjectGuid(int32_t id) const;
  int32_t TranslateObjectID(int32_t id);

  // Checks a record's flags: class objects always, pending removals when asked.
  // Every path that hands a record out or takes it as a reference target asks it.
  static HRESULT CheckRecordFlags(const COrbPersistBase* record, bool refuseTemporary);
  // Whether the record's removal has reached the file (a commit since the removal,
  // the purge still to come). Under the database mutex.
  bool IsRemovalCommitted(const COrbPersistBase* record) const {
    return !committedRemovals.empty() && committedRemovals.count(record->getID()) != 0;
  }

  // Record lookups among the configured objects (class 20, deep, unless a class is
  // given). Records with flag 0x0100 or 0x2000 answer CFX_E_NOOBJECT, whether the
  // lookup went through the ID cache or not.
  HRESULT FindObjectRecord(int32_t id, Record& out);
  HRESULT FindObjectRecordInClass(int32_t id, int32_t classID, bool deep, Record& out);
  HRESULT FindObjectRecordByGuid(const cfxID& guid, Record& out);
  HRESULT FindObjectRecordByClass(const cfxID& object, const cfxID& classGuid, Record& out);
  // The same lookup by GUID that lets a pending removal through (never a class object).
  HRESULT FindObjectRecordNoTemporaryChecking(const cfxID& guid, Record& out);
  // Whether an object of the database or of the batch being applied has this
  // Identifier, its removal pending or not. Under the database mutex.
  bool IdentityTaken(const cfxID& identity);
  // Extends the GUID index over the few IDs given since it was brought up to date
  // when no configured record has one of them (the engine's own records do).
  void CoverEngineIDs();

  // Wrappers over records; the object handed out carries the caller's reference.
  HRESULT InternalGetObject(int32_t id, CcfxOrbObject** out);
  HRESULT InternalGetObject(const cfxID& guid, CcfxOrbObject** out);
  HRESULT InternalGetObject(const cfxID& object, const cfxID& classGuid, CcfxOrbObject** out);
  HRESULT InternalGetObjectNoTemporaryChecking(const cfxID& guid, CcfxOrbObject** out);

  // Classes and their class objects. EnsureClassObject commits when asked, and
  // otherwise once more class objects were made since the last commit than the
  // batch limit allows; the lookups of a class (GetClass, GetClassByID, the object
  // model's InternalGetClass) make a missing class object without any commit, so
  // that reading a class never commits another caller's pending changes.
  int32_t GetClassIDForGuid(const cfxID& classGuid);
  HRESULT EnsureClassObject(int32_t classID, Record& out, bool commit, bool create);
  HRESULT EnsureClassObjectTree(CcfxOrbClassMap::ClassData* classData, bool create);
  HRESULT GetClassObjectRecord(const cfxID& classGuid, Record& out);
  HRESULT InternalGetClass(const cfxID& classGuid, CcfxOrbClass** out);
  HRESULT InternalGetClass(int32_t classID, CcfxOrbClass** out);
  uint32_t ClassCacheDrops() const { return classCacheDrops; }

  // Creating, cloning and removing.
  HRESULT InternalCreateInstanceWithGUID(const cfxID& classGuid, const cfxID* guid, const int32_t* requestedID,
                                         bool initFlag, CcfxOrbObject** out);
  HRESULT InternalCreateInstance(const cfxID& classGuid, bool initFlag, CcfxOrbObject** out);
  HRESULT CloneObject(CcfxOrbObject* source, CcfxOrbObject** out, bool deepReferences, bool deepReferenceArrays);
  // Removes the record and, first, every configured record it reaches through
  // references and reference arrays; each record once, cycles and dangling IDs
  // included. Only the removal of the record itself decides the result.
  HRESULT RecursivelyRemoveObject(COrbPersistBase* record, VisitedSet& visited);

  // ---- Shared operations of the storage
  void LogMessage(const char* text, uint32_t categories) const;
  // Commits the database transaction; CFX_E_DISKFULL for an engine code. Under a
  // held transaction it leaves the transaction open and answers S_OK.
  HRESULT CommitDatabase();
  // A commit that failed once the file was being written leaves the engine
  // refusing every change and commit until it reads its file again. This reads it
  // again in place (the writer's lock kept) when nothing is in the middle of using
  // records (no held transaction, no application), and then every handed-out object
  // and class finds its record again as after a rollback. S_OK when the database
  // takes changes; CFX_E_DISKFULL while it refuses them (the file cannot be rolled
  // back yet, or it is not the time): the next change or commit tries again.
  HRESULT ReloadIfRefused();
  // Marks the object's record temporary and removes it from the database.
  HRESULT RemoveStorageObject(IcfxObject* object);
  // Detaches the file location and closes the database without committing.
  HRESULT CloseDatabase();
  HRESULT UnregisterMetaClass(int32_t classID);
  static bool IsCopiedAttribute(cfxAttributeID id);
  static bool IsNonNullGuid(const cfxID& id);

  // ---- Schema versions, schema application, the structural check and the rebuild
  // of changed classes' class objects (called by the open, under the database mutex)

  // The schema state of one dictionary: for a registered one both versions are its
  // registered version; for a dictionary record "MetaDataSchemaVersion" and
  // "DataSchemaVersion". Lists are kept in ascending GUID order and compared by GUID.
  struct SchemaInfo {
    cfxID id{};
    uint32_t firstVersion = 0;
    uint32_t secondVersion = 0;
  };
  using SchemaList = zk::qal::Vector<SchemaInfo>;
  using UpgradeList = zk::qal::Vector<_cfxStorageUpgrade>;
  using ClassDataSet = std::set<CcfxOrbClassMap::ClassData*>;
  using ObjectIDSet = std::set<int32_t>;
  // The engine's code for "the meta class of a class ID is missing".
  static constexpr uint32_t kNotifyMissingMetaClass = 0x2000001;

  // Compares the registered dictionaries with the file's dictionary records and
  // computes the file's new schema version. A named storage leaves all untouched.
  HRESULT UpdateSchemaVersions(const cfxStartupOptions* options, uint32_t* newVersion, SchemaList& added,
                               SchemaList& removed, UpgradeList& upgraded, UpgradeList& downgraded);
  HRESULT CollectActiveSchemas(COrbDatabaseBase* db, SchemaList& out);
  HRESULT CollectRegisteredSchemas(IcfxRegistrar* source, SchemaList& out);
  static HRESULT CollectSchemaChanges(const SchemaList& active, const SchemaList& registered,
                                      uint32_t currentVersion, SchemaList& added, SchemaList& removed,
                                      UpgradeList& upgraded, UpgradeList& downgraded, uint32_t& newVersion);
  // Opens the storage's database under the new version and applies the changes.
  HRESULT InitClassMap(const cfxStartupOptions* options, uint32_t newVersion, const SchemaList& added,
                       const SchemaList& removed, const UpgradeList& upgraded, const UpgradeList& downgraded);
  HRESULT PatchDataDictionaries(uint32_t version, const UpgradeList& upgraded);
  HRESULT PatchDataDictionary(uint32_t version, const cfxComponent2& component);
  // Writes the dictionary records of added, upgraded and downgraded dictionaries and
  // marks the classes of upgraded ones changed; removed dictionaries keep theirs.
  HRESULT ApplySchemaChanges(const SchemaList& added, const SchemaList& removed, const UpgradeList& upgraded,
                             const UpgradeList& downgraded, COrbDatabaseBase* db);
  HRESULT CollectUpgradedCompatabilityDictionaries(SchemaList& out);
  HRESULT HackUpgrades(const SchemaList& compatibility, UpgradeList& upgrades);
  // Makes the version the user format of databases opened from now on.
  static void SetDefaultUserFormat(uint32_t version);
  // Registers the meta classes of a class's dictionary with the database.
  HRESULT LoadOrbMetaClass(int32_t classID);
  // The engine's notification callback: 1 when a missing meta class was loaded,
  // 0 otherwise (also for codes it does not handle, so the engine does not retry).
  static int32_t OnEnvironmentNotify(uint32_t code, const void* data, int32_t classID, CcfxOrbStorage* storage);

  // S_OK when no two extents of the file overlap (or the check is off);
  // CFX_E_INCOMPATIBLESCHEMA at the first overlap, reported in the schema error log.
  HRESULT ValidateDBStructuralIntegrity();
  static HRESULT GetSchemaErrorLogPath(zk::qal::String& path);

  // Makes the class objects of classes marked changed anew, removing the old ones
  // and the configured objects they reach.
  HRESULT EnsureAllChangedClasses();
  HRESULT GetAllChangedClasses(ClassDataSet& classes, ObjectIDSet& ids);
  HRESULT FindObjectIDByGUID(int32_t classID, const cfxID& guid, int32_t* id);
  HRESULT RemoveChangedClassObjects(ObjectIDSet& ids);
  HRESULT AddObjRefsToEnsureSet(Record& object, ObjectIDSet& ids);
  HRESULT RecreateClassObjects(ClassDataSet& classes);

  // ---- Data downgrade (the open runs it under the database mutex when a registered
  // dictionary is older than the one that last wrote the file)

  // Reads the downgraded dictionaries' objects with the previous libraries into a
  // spill file, removes them, and writes them back under the registered classes,
  // committing in batches the object cache holds whatever its size, never holding
  // more than one object in memory and never recursing along references. Any
  // failure fails the downgrade (the first one is the result): the open keeps its
  // init marker and the next open restores the copy taken before it.
  HRESULT PerformDataDowngrade(const cfxStartupOptions* options);
  // Its two halves; each opens the file under the version and leaves it closed. The
  // first leaves the spill to the second, which writes back every object whose
  // class (GUID and class ID) the registered dictionaries still have: first each
  // object with its other attributes, then the references of all of them, so that a
  // reference always finds its target written already.
  HRESULT SaveDowngradedObjectsFromDiskToMemory(const cfxStartupOptions* options, uint32_t version);
  HRESULT CopyDowngradedObjectFromDiskToMemory(IcfxObject* object, const cfxID& classGuid, int32_t classID);
  HRESULT SaveDowngradedObjectsFromMemoryToDisk(const cfxStartupOptions* options, uint32_t version);
  // Sets on the target each attribute of the object whose member the class the
  // database now registers still has with the same value type: the references
  // (single and arrays) or every other attribute. A reference to an object the
  // file no longer holds becomes nil, and leaves an array.
  HRESULT CopyInMemoryAttributes(CcfxDowngradeObject& object, IcfxObject* target, bool references);
  HRESULT CreateInstanceWithGUID(const cfxID& classGuid, const cfxID& guid, int32_t databaseID, BOOL initFlag,
                                 CcfxOrbObject** out);
  // Clears the "simulated" mark of the driver dictionary's devices when that
  // dictionary goes back across the version that introduced it; always S_OK.
  HRESULT HackMesrigSimulatedDevices();

  // ---- Recovery of the default database (the open runs these under the database
  // mutex, for the default storage only). Paths are absolute; the copies themselves
  // are CcfxStorageBackups'.
  static zk::qal::String GetBackupFileName(const zk::qal::String& path) { return path + zk::qal::String(L".bak"); }
  static zk::qal::String GetTempFileName(const zk::qal::String& path) { return path + zk::qal::String(L".tmp"); }
  static zk::qal::String GetJournalFileName(const zk::qal::String& path) { return path + zk::qal::String(L".jnl"); }
  static zk::qal::String GetInitMarkerFileName(const zk::qal::String& dataDirectory) {
    return dataDirectory + zk::qal::String(L"config3.cfx.init");
  }
  // Creates or truncates the file, never through a link, and makes it and its name
  // durable. S_OK, CFX_E_DISKFULL, or E_FAIL.
  static HRESULT CreateInitMarker(const zk::qal::String& path);
  // Appends "/" and makes the directory (one level) when missing. E_FAIL, never an
  // exception, when it cannot be made.
  static HRESULT EnsureDirectory(zk::qal::String& path);
  // What an interrupted checkpoint, backup, commit or initialisation left, repaired,
  // a fresh backup or checkpoint of the result taken and the initialisation window
  // opened over it, as the rows of cfxOpenRules.h decide. S_OK: go on (inside the
  // window, or journaled without one when no copy could be made and the open changes
  // no dictionary). A failure ends the open: the journal and init marker found
  // together (CFX_E_DATABASE; the journal leaves as ".jnl.prev" so that the next
  // open restores), a journal that cannot be rolled back, a restore that cannot
  // write, or no copy for an open that must change the file (every file as it was).
  HRESULT RecoverDefaultDatabase(const cfxStartupOptions* options, const zk::qal::String& databasePath);
  // Rolls back the transaction the journal holds, with the dictionaries that were in
  // use when it was written.
  HRESULT ApplyJournalAtStartup(const zk::qal::String& databasePath);
  // The folder of a checkpoint it made goes to `checkpointMade`.
  HRESULT ChooseBackupOrCheckpoint(const zk::qal::String& databasePath, const zk::qal::String& backup,
                                   const zk::qal::String& checkpointDirectory, std::string* checkpointMade);
  HRESULT RestoreCheckpointOrBackup(const zk::qal::String& databasePath, const zk::qal::String& backup,
                                    const zk::qal::String& checkpointDirectory);
  HRESULT PerformBackup(const zk::qal::String& backup, const zk::qal::String& databasePath);
  HRESULT PerformCheckpoint(const zk::qal::String& checkpointDirectory, const zk::qal::String& databasePath,
                            std::string* made = nullptr);
  // Prints and traces the failure of a "backup" or "checkpoint".
  void ReportFileOperationError(HRESULT hr, const char* what) const;

  // ---- Opening and creating. SetRegistrar comes first, once; then one Open2 (or
  // Open, Load) or one Create. Each holds the database mutex for its whole run.

  // The lock an in-process opener of the default storage holds for its open; the
  // system frees it when the opener dies, so the service can tell a running open
  // from an abandoned one. Its lock file is private, beside the database
  // ("<public>/cfx/Data/AsyncGetCfgOpenMutex.lock"): only those who may write
  // the database can hold it, so no other user delays root's open.
  static zk::qal::ANSIString OpenMutexPath();
  // How long an open of the default storage waits for that mutex: a minute; tests
  // shorten it.
  static inline uint32_t openMutexWaitMilliseconds = 60000;
  // Keeps the registrar, takes the cache size from it and makes this storage the
  // engine's handler of missing meta classes. The result of asking for the cache
  // size; the handler is installed whatever it is.
  HRESULT SetRegistrar(IcfxRegistrar* registrar);
  // The first open of the default storage by the service (CFX_MODE_SERVER) answers
  // CFX_E_RETRY and touches no file. `created` is not used.
  HRESULT Open2(const cfxStartupOptions* options, BOOL created);
  HRESULT Open(const cfxStartupOptions* options);
  // A new file at the options' storage name (at most kMaxFileName bytes).
  HRESULT Create(const cfxStartupOptions* options);
  // Appends the schema check's changes to "cfxSchema.log" after a backup or
  // checkpoint of the default storage.
  HRESULT LogSchemaChangesIfAny(const cfxStartupOptions* options);
  static HRESULT GetSchemaLogPath(zk::qal::String& path);

 private:
  friend struct StorageTestAccess;

  enum class ClassObjectCommit { kNow, kBatched, kNever };
  HRESULT EnsureClassObject(int32_t classID, Record& out, ClassObjectCommit mode, bool create);

  ~CcfxOrbStorage();

  // The record behind an object of this implementation: CFX_E_INVALIDOBJECT for
  // another implementation's. `object` receives a counted CcfxOrbObject.
  HRESULT UnwrapObject(IcfxObject* object, CcfxOrbObject** out);
  // Looks one selection up; CFX_E_NOOBJECT for none or for an engine code.
  HRESULT FindRecord(int32_t classID, bool deep, uint32_t tag, const void* value, Record& out);
  // A new, unstored record of the engine class. A full object cache is reported as
  // out of memory under signature; any other refusal is CFX_E_NOTFOUND.
  static HRESULT NewRecord(int32_t orbClassID, const char* signature, Record& out);
  // Wraps a found record; `signature` names the operation in an allocation report.
  HRESULT WrapRecord(COrbPersistBase* record, const char* signature, CcfxOrbObject** out);
  // Removes a record that a failed creation or clone added.
  void DiscardRecord(COrbPersistBase* record);
  // What a removal does first with the record's temporary flag.
  enum class TemporaryFlag : uint8_t { kAsIs, kSet, kClear };
  // Removes the record from the database: S_OK; CFX_E_DISKFULL for the engine's
  // code; E_FAIL, traced, for anything else.
  HRESULT RemoveRecord(COrbPersistBase* record, TemporaryFlag temporary = TemporaryFlag::kAsIs);
  // Drops the cached pair of a record's ID.
  void ForgetObjectID(int32_t id);

  // A new pending list (not add-referenced) over blockReserve; null without memory.
  CcfxChangeList* NewPendingList();

  cfxID storageId{};
  zk::qal::AtomicInteger refCount{1};
  CcfxOrbClassMap classMap;
  // The large value blocks the pending lists give back, shared with every list the
  // storage made (a taken list may outlive it); closed when the storage goes.
  std::shared_ptr<CcfxBlockReserve> blockReserve;
  CcfxChangeList* pendingChanges = nullptr;
  CcfxObserverManager* observerManager = nullptr;
  std::map<cfxID, CcfxOrbClass*, CfxGuidLess> classCache;
  uint32_t classCacheDrops = 0;
  TOrbSwizzler<COrbDatabaseBase> database;
  IcfxRegistrar* registrar = nullptr;
  zk::qal::Vector<_cfxStorageUpgrade> upgradeInfo;
  zk::qal::Vector<_cfxStorageDowngrade> downgradeInfo;
  // Hashed: an apply or a walk makes and drops one wrapper per object.
  std::unordered_set<CcfxOrbObject*> outboundObjects;
  std::map<int32_t, int32_t> requestedIds;
  zk::qal::Vector<CcfxOrbObject*> removedObjects;
  std::set<int32_t> committedRemovals;
  // Hashed: an application looks up and caches every object of its list.
  std::unordered_map<int32_t, cfxID> idToGuid;
  std::unordered_map<cfxID, int32_t, zk::qal::GuidHash, zk::qal::GuidEqual> guidToId;
  bool namedStorage = false;
  uint32_t opsSinceCommit = 0;
  // Between HoldTransaction and EndTransaction: the storage's own commits wait for
  // the end of the held transaction.
  bool transactionHeld = false;
  uint32_t commitBatchLimit = 546;
  zk::qal::osdep::RecursiveMutex storageMutex;
  zk::qal::osdep::NamedEvent* cfgInitiatedEvent = nullptr;
  zk::qal::osdep::NamedEvent* cfgCompletedEvent = nullptr;
  uint32_t journalingOption = 0;
  uint32_t journalingActive = 0;
  uint32_t validateStructure = 0;
  uint32_t numCheckpoints = 0;
  uint32_t createCheckpoints = 0;

  // ---- Steps of a data downgrade
  HRESULT OpenDowngradeDatabase(const cfxStartupOptions* options, uint32_t version, const char* operation);
  HRESULT ReadDowngradedClass(const CcfxOrbClassMap::ClassData& data);
  // Removes every spilled object's record; then the downgraded classes' class objects.
  HRESULT RemoveDowngradedObjects(const zk::qal::Vector<CcfxOrbClassMap::ClassData*>& classes);
  // Commits once the records written since the last commit fill the share of the
  // object cache a batch may take.
  HRESULT CommitDowngradeBatch();
  // A reference's target as the file holds it now: the GUID, or nil when gone.
  cfxID ResolveDowngradeReference(const cfxID& referenced);
  // Records are referred to by database ID, and the objects written back got new
  // ones (all from `firstWritten` on): every other record points from an object's
  // old ID to its new one, and drops a reference to a `vanished` ID (sorted).
  HRESULT RepointMovedReferences(int32_t firstWritten, const std::vector<int32_t>& vanished);
  // Takes every class out of the engine and the class map and unloads the libraries.
  void UnloadDowngradeClasses();
  void ReleaseClassCache();

  // ---- State of a data downgrade, empty outside one: the objects between its two
  // halves.
  std::unique_ptr<CcfxDowngradeSpill> downgradeSpill;

  // ---- Applying change lists, commit, notification and queries
  struct BatchKeyHash {
    size_t operator()(const std::pair<cfxID, uint32_t>& key) const noexcept {
      return zk::qal::GuidHash{}(key.first) ^ (size_t{key.second} * 0x9E3779B97F4A7C15ull);
    }
  };
  struct BatchKeyEqual {
    bool operator()(const std::pair<cfxID, uint32_t>& a, const std::pair<cfxID, uint32_t>& b) const noexcept {
      return a.second == b.second && zk::qal::GuidEqual{}(a.first, b.first);
    }
  };
  // Text forms of queries, ordered without regard to case.
  struct NoCaseLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const;
  };
  // The objects under one key of a batch, in the order they came. Nearly every key
  // has one (an object by its GUID), held in place: the entry's node is its only
  // allocation. Never holds null.
  class BatchObjects {
   public:
    bool empty() const { return first_ == nullptr; }
    size_t size() const { return first_ == nullptr ? 0 : 1 + more_.size(); }
    IcfxObject* front() const { return first_; }
    IcfxObject* operator[](size_t index) const { return index == 0 ? first_ : more_[index - 1]; }
    // May throw std::bad_alloc, keeping nothing.
    void push_back(IcfxObject* object) {
      if (first_ == nullptr)
        first_ = object;
      else
        more_.push_back(object);
    }

   private:
    IcfxObject* first_ = nullptr;
    std::vector<IcfxObject*> more_;
  };
  // One application's objects: (G, 0) -> the object G; (G, A) -> what G references
  // through A, in attribute order. Each pointer holds one reference; empty between
  // applications, and no key is kept without an object.
  // Hashed, and sized once for the list before it is applied (ReserveBatch).
  using BatchReferences = std::unordered_map<std::pair<cfxID, uint32_t>, BatchObjects, BatchKeyHash, BatchKeyEqual>;
  // Room for the objects of `list`'s records, so that no insertion of its
  // application rehashes; a failure leaves them to grow as they go.
  void ReserveBatch(CcfxChangeList* list);
  void AddBatchReference(const cfxID& guid, uint32_t attribute, IcfxObject* object);
  // The same into an entry found already.
  void AddBatchReference(BatchObjects& entry, IcfxObject* object);
  void ReleaseBatchReferences();
  // After the database went back to its last commit (a failed application, Revert):
  // every handed-out object and cached class reads its record again, and what the
  // rollback made stale is dropped: the class wrappers whose class objects it took
  // back, the removals it undid, the pending list's changes, the ID caches.
  void AfterRollback();
  // The step of an add-child walk from `current` through one path entry; `next`
  // receives a counted object, CFX_E_NOOBJECT when the path leads nowhere.
  HRESULT StepChildPath(IcfxObject* current, const cfxChildPathEntry& entry, IcfxObject** next);
  HRESULT EnsureOrbClassesForQuery(CcfxOrbQuery* query);
  // The query's own implementation, counted; CFX_E_INVALIDOBJECT for another's.
  static HRESULT UnwrapQuery(IcfxQuery* query, CcfxOrbQuery** out);
  // A client's enumeration: the query unwrapped, `internal` (one of the three
  // below) run with it under the lock, what it made handed out.
  template <class Made, class Out>
  HRESULT Enumerate(IcfxQuery* query, Out** out, HRESULT (CcfxOrbStorage::*internal)(CcfxOrbQuery*, Made**));
  HRESULT InternalEnumObjects(CcfxOrbQuery* query, CcfxOrbEnumID** out);
  HRESULT InternalEnumObjects(CcfxOrbQuery* query, CcfxOrbEnumObject** out);
  HRESULT InternalEnumClasses(CcfxOrbQuery* query, CcfxOrbEnumID** out);

  // ---- The GUID index (lookups on "Identifier" without reading every record)
  // The cached record `id` in the class (deep) when it still has the GUID: true with
  // `out` set, or empty when it is not of the class. False when the record went or took
  // another GUID (the cache entry is dropped): the caller searches instead.
  bool FindCachedRecord(int32_t id, int32_t classID, const cfxID& guid, Record& out);
  // The record of the class (deep) whose "Identifier" is guid, as the search on it
  // finds it; from the index when it is usable, by that search otherwise.
  HRESULT FindRecordByIdentifier(int32_t classID, const cfxID& guid, Record& out);
  // Reads in the records added since the index was last used (all of them the
  // first time), restoring abandoned removals on the way (`restored` counts them).
  // False when the database failed the walk: the index is then empty and the search
  // answers instead.
  bool UpdateGuidIndex(uint32_t* restored = nullptr);
  bool IsPendingRemoval(const COrbPersistBase* record) const;
  // Called by the open: the walk over every configured record, restoring and
  // committing the abandoned removals it finds (a named storage commits nothing).
  HRESULT RestoreAbandonedRemovals();
  // An "Identifier" written to a stored record through its object.
  void NoteIdentifier(IcfxObject* object, const cfxValue* oldValue, const cfxValue* newValue);
  CcfxOrbGuidIndex guidIndex;

  BatchReferences batchReferences;
  // The list CommitChanges applies, when it is the store's own kind; null otherwise.
  CcfxChangeList* applyingList = nullptr;
  // Objects noted since the last pass, and those a caller held at the last pass
  // (the first listedKept); they may have gone since (checked against
  // outboundObjects).
  std::vector<CcfxOrbObject*> listedObjects;
  size_t listedKept = 0;
  // How many of the batch's references each object owns.
  std::unordered_map<const IcfxObject*, int32_t> batchHolds;
  // The lists handed out during the held transaction (a reference each), the
  // first heldListsCounted of them counted in heldListHolds: how many of their
  // records name each object. Dropped at the transaction's end. A list missing
  // (no memory to keep it) counts short, which keeps records.
  std::vector<CcfxChangeList*> heldLists;
  size_t heldListsCounted = 0;
  std::unordered_map<const IcfxObject*, int32_t> heldListHolds;
  // Query texts whose classes have their class objects; a rollback forgets them all,
  // since the class objects need not have been committed.
  std::set<std::wstring, NoCaseLess> ensuredQueries;
  // The observer manager, made on first use; null (reported under `signature`)
  // when it cannot be had.
  CcfxObserverManager* ObserverManager(const char* signature);
  CcfxObserverManager::XMonitor* pendingNotifierRemoval = nullptr;

  // ---- Opening and creating
  // Open2 after the handshake: recovery, downgrade, schema steps and the Last folder.
  HRESULT OpenDatabase(const cfxStartupOptions* options, bool isDefault);
  void InstallEnvironmentNotify();
  void RemoveEnvironmentNotify();
  // This storage's key in the engine notification's registry; 0 before SetRegistrar.
  uint32_t notifyCookie = 0;
};
