#pragma once
// CcfxCfgConfiguration: the server configuration, the one configuration of the
// process. It owns the storage it attaches (CcfxOrbStorage), hands every stored
// object out wrapped as a configuration object, tells its configuration observers
// about a new storage and passes every committed change list on to its change-list
// notifiers.
//
// Lifetime: the count starts at 2, one reference for the caller that made it and
// one for the singleton slot, which nothing releases; the final release and the
// hand-out of the singleton are serialised by the singleton lock (cfxSingleton.h).
// Every interface shares the one count.
//
// Invariants:
// - storage_, fastStorage_ and internalStorage_ hold one reference each on the same
//   attached storage (the last two null when it does not offer them); they are
//   written only by SetStorage, before the configuration is handed out or by its
//   owner, and read without a lock.
// - observers_ and notifiers_ hold one reference per entry, in registration order.
// - While notifiers_ is not empty the configuration is registered as a change-list
//   notifier with the storage (registered_), and that registration holds no
//   reference on it: the reference the storage took was given back when it was made,
//   and RemoveNotifier takes one before the storage gives its own up. A notifier
//   removed on the delivery thread leaves the registration in place (the storage
//   cannot remove it from inside its delivery) until the next change of the list off
//   that thread. The destructor and SetStorage remove a registration that is still
//   there, so the storage never keeps the notifier of a destroyed configuration.
// - The three busy flags are set only while a commit, an expert run or an import
//   runs; the current expert is set only while a resource expert is called.
//
// Locks: the singleton lock (cfxSingleton.h) comes before all of them: the first
// creation opens the storage and attaches it under it (so the database mutex and the
// pending list's lock come after it), and nothing that holds another lock takes it:
// Release takes it only for the last reference. Then, in the order in which they are
// taken, everywhere: the quantum lock's state
// (CcfxQuantumLock.h), then managedMutex_, then the process-wide database mutex;
// transactionMutex_ before managedMutex_. Nothing that holds a later one takes an
// earlier one. observerMutex_ guards observers_; notifierChangeMutex_ serialises adding
// and removing notifiers and is taken before notifierListMutex_, which guards
// notifiers_ and is held while they are told (never across the waits for the
// storage). currentExpertMutex_ serialises writers of the current expert;
// pastDueMutex_ guards the last past-due name. Neither is held across an expert
// call or taken while another lock of the configuration is held. Observers
// are called with no lock of the configuration held. The process-wide database
// mutex is innermost: the storage and the object model take it inside each call.
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "source/Common/IcfxChange.h"
#include "source/Common/IcfxCommit.h"
#include "source/Common/IcfxDictionary.h"
#include "source/Common/IcfxService.h"
#include "source/Common/IcfxStorage.h"
#include "source/Servers/In/Orb/experts/CcfxCfgExpertManager.h"
#include "source/Servers/In/Orb/objects/CcfxOrbEnumObject.h"
#include "zk/qal/AtomicInteger.h"
#include "zk/qal/String.h"
#include "zk/qal/Vector.h"
#include "zk/qal/osdep/Event.h"
#include "zk/qal/osdep/RecursiveMutex.h"
#include "zk/qal/osdep/Thread.h"

class CcfxCfgObject;
class CcfxCfgObjectExpert;
class CcfxCfgResourceExpert;
class CcfxIppConfiguration;
class CcfxOrbQuery;
class CcfxQuantumLock;
class IcfxHeldTransaction;
struct cfxStartupOptions;

// Identity of the server configuration: answered with the object itself.
inline constexpr IID IID_CcfxCfgConfiguration = {0x997885e1, 0x7d9c, 0x11d3, {0xaa, 0x03, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};

// The one resource expert whose object removals may fail without failing.
inline constexpr cfxID kCfxLenientRemovalExpert = {0x67bd4c4d, 0x20dc, 0x42c2, {0xba, 0x87, 0xb6, 0x26, 0x38, 0x7e, 0x8b, 0x08}};

class CcfxCfgConfiguration : public IcfxConfiguration3,
                             public IcfxFastStorage,
                             public IcfxAtomicCommit,
                             public IcfxAtomicSynchronize,
                             public IcfxChangeCascader,
                             public IcfxChangeListSource,
                             public IcfxChangeListNotifier,
                             public IcfxAtomicImport,
                             public IcfxInternalStorage,
                             public IcfxDictionaryDependencies,
                             public IcfxDictionaryMapping,
                             public IcfxServerSynchronizedConfiguration2,
                             public IcfxTransactionLockCfg,
                             public IcfxServerStatus,
                             public IcfxOrbObjectTransformer {
 public:
  // Mode bits read when a storage is attached.
  static constexpr uint32_t kModeExpertsStayDisabled = 0x20;
  static constexpr uint32_t kModeNoStartupRun = 0x40;

  // Count 2. The registrar gets one reference. A failure in `result` (no GUID, no
  // memory) means the object must be deleted by its maker (DeleteFailed).
  CcfxCfgConfiguration(IcfxRegistrar* registrar, const cfxStartupOptions* options, BOOL offline, HRESULT& result);
  CcfxCfgConfiguration(const CcfxCfgConfiguration&) = delete;
  CcfxCfgConfiguration& operator=(const CcfxCfgConfiguration&) = delete;
  // Deletes a configuration whose construction or attach failed, whatever its count.
  static void DeleteFailed(CcfxCfgConfiguration* configuration) { delete configuration; }

  // Create and delete the singleton lock and the lockdown event (library load and
  // unload).
  static void Initialize();
  static void Uninitialize();

  // ---- IUnknown: one count for every interface. The final release clears the
  // singleton slot under the singleton lock.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // ---- IcfxStorage: answered through the attached storage; E_FAIL without one.
  HRESULT GetURL(wchar_t** url) override;
  HRESULT SetLocale(cfxLocale locale) override;
  HRESULT GetLocale(cfxLocale* out) override;
  HRESULT CreateClassQuery(cfxID classID, BOOL deep, cfxQueryOperator op, IcfxQuery** out) override;
  HRESULT CreateObjectQuery(cfxID classID, BOOL deep, cfxQueryOperator op, IcfxQuery** out) override;
  HRESULT GetClass(cfxID classID, IcfxClass** out) override;
  HRESULT EnumClasses(IcfxQuery* query, IcfxEnumID** out) override;
  HRESULT AddObserver(uint32_t mask, cfxID target, IcfxStorageObserver* observer) override;
  HRESULT RemoveObserver(IcfxStorageObserver* observer) override;
  // Commits the clients' pending changes with the experts' follow-on changes,
  // cycle after cycle, then purges removed objects and only then delivers one
  // list. CFX_S_COMMITSKIPPED at once while a commit, an expert run or an import
  // runs. A failed cycle, purge excepted, leaves the state before the commit.
  HRESULT Commit(uint32_t flags, IcfxError** out) override;
  // S_OK without effect while a commit, an expert run or an import runs.
  HRESULT Revert() override;
  // Passes the storage the objects (count 0: all of them) that the resource
  // experts allow; S_FALSE and no file when they allow none.
  HRESULT ExportToFile(uint32_t count, cfxID* objects, const wchar_t* file) override;
  HRESULT ImportFromFile(const wchar_t* file) override;
  HRESULT ReserveSpace(cfxID classID, uint32_t count) override;
  HRESULT CreateInstance(cfxID classID, BOOL flag, IcfxObject** out) override;
  // Writes the caller's array only when every instance was made.
  HRESULT CreateInstances(cfxID classID, uint32_t count, IcfxObject** out) override;
  HRESULT AddObjectAsRemote(IcfxObject* object) override;
  HRESULT RemoveObject(cfxID object, IcfxError** out) override;
  HRESULT RemoveObjects(uint32_t count, cfxID* objects) override;
  HRESULT GetObject(cfxID object, IcfxObject** out) override;
  // Stops at the first failure and clears (releasing) what it had fetched.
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

  // ---- IcfxConfiguration, IcfxConfiguration2, IcfxConfiguration3
  // The configuration itself, never the storage it wraps.
  HRESULT GetStorage(IcfxStorage** out) override;
  HRESULT SetStorage(IcfxStorage* storage) override;
  HRESULT Logon(const wchar_t* user, const wchar_t* domain, const wchar_t* password) override;
  HRESULT Logoff() override;
  HRESULT AddConfigurationObserver(IcfxConfigurationObserver* observer) override;
  HRESULT RemoveConfigurationObserver(IcfxConfigurationObserver* observer) override;
  HRESULT DeployToStorage(IcfxObject* object, IcfxStorage* storage) override;
  HRESULT RunResourceExperts(uint32_t count, cfxID* objects) override;
  HRESULT RunResourceExperts2(uint32_t count, cfxID* objects, uint32_t size, unsigned char* data) override;
  HRESULT RunResourceExpertsForObjects(uint32_t count, cfxID* objects, uint32_t size, unsigned char* data) override;
  HRESULT AddObserver2(uint32_t mask, cfxID target, IcfxStorageObserver* observer, cfxID* configuration) override;
  HRESULT GetConfigurationID(cfxID* out) override;

  // ---- IcfxFastStorage
  HRESULT EnumObjects(IcfxQuery* query, IcfxEnumObject** out) override;
  HRESULT GetObject(cfxID object, cfxID classID, IcfxObject** out) override;
  // Fetches every pair it can: S_FALSE when some failed (their entries null), the
  // last failure when all did.
  HRESULT GetObjects(uint32_t count, cfxID* objects, cfxID* classes, IcfxObject** out) override;
  HRESULT RemoveObjectByClass(cfxID classID, cfxID object) override;
  HRESULT RemoveObject(IcfxObject* object) override;
  HRESULT RemoveObjects(uint32_t count, IcfxObject** objects) override;

  // ---- IcfxAtomicCommit
  // Applies the caller's list, cascades it and commits: S_OK and, in *out (may be
  // null), the follow-on changes. A list the storage refuses comes back in *out;
  // a failed cascade rolls the list and the follow-on changes back (one database
  // transaction: nothing of them reaches the file) and answers the failure.
  // E_POINTER for a null list, nothing changed.
  HRESULT CommitChanges(IcfxChangeList* list, IcfxChangeList** out) override;
  // The storage's purge of removed objects and commit.
  HRESULT PurgeRemovedObjects() override;

  // ---- IcfxAtomicSynchronize, IcfxChangeCascader
  // Two passes over the chosen resource experts, each call watched: a success's
  // changes are committed at once and nested in *changes, a failure's reverted.
  // CFX_S_SOMEEXPERTSFAILED when some failed, the first failure when all did.
  HRESULT RunResourceExperts(BOOL flag1, BOOL flag2, uint32_t count, cfxID* objects, uint32_t size,
                             unsigned char* data, IcfxChangeList** out) override;
  HRESULT CascadeChanges(cfxChangeSource source, uint32_t addedCount, IcfxObject** added, uint32_t removedCount,
                         IcfxObject** removed, uint32_t modifiedCount, const cfxCascadedModifyChange* modified,
                         IcfxChangeList** out) override;

  // ---- The cascade's rules (CcfxCfgCascader.cpp)
  // Cycles a commit runs before it gives up: experts that keep answering each
  // other would otherwise hold the quantum lock for ever. Each cycle nests the
  // follow-on lists one level deeper, twice over in the delivered list, which must
  // stay within the nesting a change-list stream carries (64 levels).
  static constexpr uint32_t kMaxCascadeCycles = 16;
  // How long a client-transaction waiter keeps its place in line without
  // asking again.
  static constexpr std::chrono::milliseconds kClientTurnLapse{2000};
  // Whether the object's "Class ID" is `classID`; false for a null object.
  static bool IsSameClass(IcfxObject* object, const cfxID& classID);
  // Whether the expert is to see changes of this source: never its own.
  static bool ResourceExpertAcceptsSource(cfxChangeSource source, CcfxCfgResourceExpert* expert);
  static bool ObjectExpertAcceptsSource(cfxChangeSource source, CcfxCfgObjectExpert* expert);
  // Nests the expert's list in `output` under the expert's name as source; the
  // list's HasChanges answer (nothing done) when it is empty.
  static HRESULT AppendExpertChanges(IcfxChangeList* expertList, CcfxCfgResourceExpert* expert,
                                     IcfxChangeList* output);

  // ---- IcfxChangeListSource, IcfxChangeListNotifier
  HRESULT AddNotifier(IcfxChangeListNotifier* notifier) override;
  // Removing the last notifier unregisters the configuration from the storage and
  // waits until the storage has let go of it.
  HRESULT RemoveNotifier(IcfxChangeListNotifier* notifier) override;
  // Tells every notifier, in order, with the notifier list locked.
  HRESULT NotifyChanges(IcfxChangeList* list) override;

  // ---- IcfxAtomicImport
  // Under the quantum lock (refused at once to an outsider): the storage reads the
  // file, the experts take its objects, and the storage hands its pending list over
  // to the caller in *out (an IcfxChangeList*), delivered to nobody here. On a
  // failure *out is untouched and nothing of the import stays pending.
  HRESULT AtomicImportFromFile(BOOL inProcessCaller, const wchar_t* file, void** out) override;

  // ---- IcfxInternalStorage
  // Without the storage's internal interface: S_OK and a null object.
  HRESULT GetObjectByID(int32_t databaseObjectID, IcfxObject** out) override;
  HRESULT GetClassByID(int32_t databaseClassID, IcfxClass** out) override;

  // ---- IcfxDictionaryDependencies, IcfxDictionaryMapping
  HRESULT EnumDependencies(IcfxEnumDictionaryDependency** out) override;
  HRESULT DependencyQuery(uint32_t value) override;
  HRESULT Operation5(cfxID value) override;
  HRESULT GetDictionary(cfxID classID, cfxID* dictionary) override;
  HRESULT GetClasses(cfxID dictionary, IcfxEnumID** out) override;

  // ---- IcfxServerSynchronizedConfiguration2, IcfxTransactionLockCfg, IcfxServerStatus
  // Client transactions: a named claim that one (process, thread) pair holds at a
  // time, re-entrant for its holder. A null client is the empty name. Null
  // outputs give E_POINTER and change nothing.
  // The first claim of a name, or of a free one: S_OK, available, the client's
  // count. The holder again: one more level, CFX_S_ALREADYREGISTERED. Anybody
  // else: S_OK, not available, *out untouched, and the asker waits in line.
  // Turns are fair: a free claim goes to the longest waiter first, and to
  // nobody else while that waiter keeps asking; a waiter that has not asked
  // again within kClientTurnLapse leaves the line. So a waiter that asks at
  // least that often is granted at its first ask once those ahead of it had
  // their turn, and a waiter that went away holds the others up for at most
  // the lapse.
  HRESULT IsClientTransactionAvailable(const wchar_t* client, uint32_t process, uint32_t thread, BOOL* available,
                                       uint32_t* out) override;
  // EndClientTransaction2(client, process, thread, TRUE).
  HRESULT EndClientTransaction(const wchar_t* client, uint32_t process, uint32_t thread) override;
  // *count 0 first; S_FALSE for an unknown client.
  HRESULT GetClientTransactionCount(const wchar_t* client, uint32_t* count) override;
  // The client's counter: IncrementClientTransactionCount.
  HRESULT AddClientTransactionLevel(const wchar_t* client, uint32_t* count) override;
  HRESULT ForgetClientTransaction(const wchar_t* client) override;
  HRESULT LeaveClientTransactionLine(const wchar_t* client, uint32_t process, uint32_t thread) override;
  // Null or empty clears the group. Out of memory (reported) leaves none.
  HRESULT SetActiveGroup(const wchar_t* group) override;
  // Hands the list to the storage's asynchronous delivery: E_FAIL without a
  // storage, the storage's answer otherwise.
  HRESULT NotifyChangesAsync(IcfxChangeList* list) override;
  // Unknown client: S_FALSE. Nested: only the holder lowers a level, or frees the
  // claim at level 0 (anybody else: E_FAIL, nothing changed). Not nested: frees
  // the claim whoever holds it.
  HRESULT EndClientTransaction2(const wchar_t* client, uint32_t process, uint32_t thread, BOOL nested) override;
  // Blocks until the lock is free or held under `holder`, then holds it under
  // `holder` and marks the calling thread managed: S_OK. Not counted: one release
  // ends any number of takes. A nil holder, which would exclude nobody, is refused
  // (E_INVALIDARG). CFX_E_LOCKDENIED, both IDs traced: at once when the calling
  // thread is marked under another holder (it would wait for itself), or when the
  // wait outlasts the "TransactionLockWait" setting (read at construction).
  HRESULT GetTransactionLock(cfxID holder) override;
  // Under the holder's ID: frees the lock, unmarks every thread marked under it and
  // wakes the longest waiter (a caller that comes first may still win; the woken
  // one then queues again at the back): S_OK. Under any other ID, or with the lock
  // free: S_FALSE and nothing changes.
  HRESULT ReleaseTransactionLock(cfxID holder) override;
  HRESULT GetExpertStatus(uint32_t* out) override;
  HRESULT GetCurrentExpert(wchar_t* buffer) override;
  HRESULT GetLastPastDueExpert(wchar_t* buffer) override;

  // ---- For the rest of the configuration server

  // The threads that hold the transaction lock. Out of memory in AddManagedThread is
  // reported and leaves the thread unmanaged.
  void AddManagedThread(const zk::qal::osdep::ThreadID& thread);
  bool IsManagedThread(const zk::qal::osdep::ThreadID& thread) const;
  void RemoveManagedThread(const zk::qal::osdep::ThreadID& thread);
  // Sets the longest waiter's event and takes it off the queue (transactionMutex_ held).
  void WakeNextWaiter();

  // The startup mode word of the caller that made the configuration.
  void SetMode(uint32_t mode) { mode_ = mode; }
  // A new configuration object over a stored object (the caller keeps its own
  // reference on it). E_OUTOFMEMORY (reported) when it cannot be made.
  HRESULT TransformInternalToExternal(IcfxObject* stored, CcfxCfgObject** out);
  // The object handed to the enumerators of the storage's objects.
  HRESULT TransformInternalToExternal(CcfxOrbObject* stored, IcfxObject** out) override;
  // The object an expert sees for a stored object: a configuration object wrapped
  // by the expert view; *out untouched on failure.
  HRESULT WrapForExpert(IcfxObject* stored, IcfxObject** out);
  HRESULT InternalEnumObjects(CcfxOrbQuery* query, CcfxOrbEnumExternalObject** out);
  // Hands each object to its experts unless its dictionary is newer in the file than
  // here: S_OK when all went, S_FALSE when some were left out, the first failure
  // otherwise (the other objects are still handed on). The experts-enabled state is
  // as it was afterwards.
  HRESULT ImportObjects(IcfxEnumObject* objects, IcfxEnumDictionaryDependency* dictionaries);
  // The schema version of the object's dictionary in the file (0 when the file does
  // not name it) and as registered here; the result of the registrar's lookup.
  HRESULT GetDictionaryVersions(IcfxObject* object, IcfxEnumDictionaryDependency* dictionaries,
                                uint32_t* fileVersion, uint32_t* registeredVersion);
  // One resource-expert call under the watchdog: the expert is the current one
  // for the call's length, experts are off for this thread, and a call that
  // outlasts the watchdog time marks it past due (status 1, its name kept as the
  // last past-due expert) until it returns. `call`'s result; a watchdog that
  // cannot start gives E_FAIL and `call` is not made.
  HRESULT RunWatched(CcfxCfgResourceExpert* expert, const std::function<HRESULT()>& call);
  // The same without the watchdog.
  HRESULT RunAsCurrent(CcfxCfgResourceExpert* expert, const std::function<HRESULT()>& call);
  // Advances the named client's counter, which runs 0 .. 0xFFFFFFFE and then wraps
  // to 0: S_OK and the new value. Unknown client: S_FALSE, *count untouched.
  HRESULT IncrementClientTransactionCount(const wchar_t* client, uint32_t* count);
  // A copy of the active group's name taken under the client-transaction mutex, so
  // that a SetActiveGroup meanwhile cannot free it under the reader; empty when
  // there is none. May throw std::bad_alloc.
  std::wstring ActiveGroupName() const;

 protected:
  virtual ~CcfxCfgConfiguration();

 private:
  friend struct ConfigurationTestAccess;

  // The passes of the resource experts over the storage's schema changes.
  HRESULT UpgradeResources();
  HRESULT DowngradeResources();
  template <class Changes, class Record>
  HRESULT RunSchemaPass(REFIID iid, HRESULT (Changes::*read)(uint32_t, Record*, uint32_t*),
                        HRESULT (CcfxCfgResourceExpert::*call)(IcfxConfiguration*, int32_t, const cfxID&, uint32_t,
                                                               uint32_t),
                        const char* signature);
  // Reads the file through the storage's import interface (`read` tells whether it
  // did) and hands its objects to the experts (ImportObjects).
  HRESULT ReadAndImport(const wchar_t* file, bool& read);
  // Hands the storage's pending list (the import's changes) to the caller, marked
  // with where it came from; a storage that cannot take the list is reverted, so
  // that a failed import leaves nothing pending.
  HRESULT HandOverImport(BOOL inProcessCaller, const wchar_t* file, IcfxChangeList** out);
  // Appends to `list` each ID the resource experts allow to be exported. By IDs:
  // the first failure (an unknown ID among them) ends it. All objects: every one is
  // asked, and the first failure is the result.
  HRESULT ExportObjects(uint32_t count, const cfxID* ids, zk::qal::Vector<cfxID>& list);
  HRESULT ExportAllObjects(zk::qal::Vector<cfxID>& list);
  // Asks the experts about one object; S_OK appends it, another success skips it.
  // Out of memory is reported under `signature`.
  HRESULT ExportOne(const cfxID& id, zk::qal::Vector<cfxID>& list, const char* signature);
  // Gives the storage's registration of the configuration as a notifier up: true
  // while the storage has still to apply it, which FinishUnregistering waits for.
  bool StartUnregistering();
  void FinishUnregistering();
  // Whether this thread is telling the notifiers (NotifyChanges), and the list's
  // changes made from there, which take no lock but the list's.
  bool OnDeliveryThread() const;
  // Registers the configuration as a notifier with storage_; S_OK also when the
  // storage offers no notification. Under notifierChangeMutex_.
  HRESULT RegisterWithStorage();
  HRESULT AddNotifierDuringDelivery(IcfxChangeListNotifier* notifier);
  HRESULT RemoveNotifierDuringDelivery(IcfxChangeListNotifier* notifier);
  // The configuration object for what the storage returned, then the stored object
  // released; *out null when either failed.
  HRESULT WrapFetched(HRESULT fetched, IcfxObject* stored, IcfxObject** out);
  // Tells each observer (under no lock) with `call`; the first failure of
  // OnStorageChanging stops when `stopAtFailure`. An observer that throws is skipped.
  template <class Call>
  HRESULT TellObservers(Call call, bool stopAtFailure);

  class ServiceStatusThread;
  // Sets and clears the current expert under its mutex.
  void SetCurrentExpert(CcfxCfgResourceExpert* expert);

  // One changing operation (a commit, an expert run, an import): takes the quantum
  // and sets the operation's busy flag, and keeps managed threads from taking the
  // quantum over while it runs. On every exit, a throw included, it clears the
  // flag and the current expert and gives the quantum back. An operation asked
  // for by the running one's own thread (an expert calling back) is refused and
  // leaves the running one's flags, expert and quantum as they are: the quantum
  // is not counted, so its end would free it under the running operation.
  // (CcfxCfgConfigurationLocks.cpp)
  class Operation {
   public:
    Operation(CcfxCfgConfiguration& configuration, std::atomic<bool>& busy);
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    // S_OK once the operation runs; the quantum's refusal or, inside a running
    // operation, E_UNEXPECTED otherwise (nothing set).
    HRESULT Started() const { return started_; }

   private:
    CcfxCfgConfiguration& configuration_;
    std::atomic<bool>& busy_;
    HRESULT started_;
    bool owned_ = false;
  };

  // ---- The commit (CcfxCfgConfigurationCommit.cpp)
  bool Busy() const;
  // Commit without its trace records.
  HRESULT CommitPending();
  // Cascades `first` until a cycle yields nothing, nesting the first cycle's list
  // in `cascade` and each later one in the one before. S_OK or the failure; the
  // caller rolls the held transaction back after a failure.
  HRESULT CascadeLoop(IcfxChangeList* first, IcfxChangeList* cascade);
  // True when a cycle over `list` could call no expert: it only adds and removes
  // objects, which reach resource experts alone, and the registrar holds none.
  // Spares a large commit the walk over every object it adds.
  bool ReachesNoExpert(IcfxChangeList* list);
  // Purges the objects the commit removed and ends the held transaction with its
  // one durable commit; rolls the transaction back when either fails.
  HRESULT PurgeAndCommit(IcfxAtomicCommit* atomic, IcfxHeldTransaction* held);
  // Purges the objects an expert run removed and commits; reverts a purge that failed.
  HRESULT Purge(IcfxAtomicCommit* atomic);
  // Names the list after the active group and counts the commit for the client
  // transaction of that name: S_OK (nothing to do, or counted), S_FALSE when no
  // client transaction has the name, or a failure.
  HRESULT RecordUnderActiveGroup(IcfxChangeList* list);
  // The expert run without its trace records.
  HRESULT RunExperts(BOOL inProcessCaller, uint32_t count, cfxID* ids, uint32_t userDataSize,
                     unsigned char* userData, IcfxChangeList** changes);
  // Takes the changes made through the storage since the last take: the
  // hand-over's result, *out the list (null when it failed).
  HRESULT TakeChanges(IcfxChangeList** out);

  zk::qal::AtomicInteger references_{2};
  // Set by the destructor: releases that reach it then (the storage giving up its
  // registration) must neither take the singleton lock nor delete.
  std::atomic<bool> destroying_{false};
  CcfxCfgExpertManager expertManager_;
  IcfxStorage* storage_ = nullptr;
  IcfxFastStorage* fastStorage_ = nullptr;
  IcfxInternalStorage* internalStorage_ = nullptr;
  IcfxRegistrar* registrar_;
  zk::qal::osdep::RecursiveMutex observerMutex_;
  zk::qal::Vector<IcfxConfigurationObserver*> observers_;
  zk::qal::osdep::RecursiveMutex notifierListMutex_;
  zk::qal::osdep::RecursiveMutex notifierChangeMutex_;
  zk::qal::Vector<IcfxChangeListNotifier*> notifiers_;
  // Written under notifierChangeMutex_.
  std::atomic<bool> registered_{false};
  std::atomic<std::thread::id> deliverer_{};
  std::atomic<bool> commitRunning_{false};
  std::atomic<bool> expertsRunning_{false};
  std::atomic<bool> importRunning_{false};
  uint32_t mode_ = 0;
  zk::qal::osdep::RecursiveMutex currentExpertMutex_;
  std::atomic<CcfxCfgResourceExpert*> currentExpert_{nullptr};
  // 0 normal, 1 while a watched call is past due; written by the watchdog (under
  // pastDueMutex_) and by the run, read without a lock.
  std::atomic<uint32_t> expertStatus_{0};
  uint32_t watchdogSeconds_ = 45;
  // Guards lastPastDue_: empty until the first overrun, then the latest one.
  zk::qal::osdep::RecursiveMutex pastDueMutex_;
  zk::qal::String lastPastDue_;
  // One record per client name ever seen (never removed), in the name's order.
  struct ClientWaiter {
    uint32_t process = 0;
    uint32_t thread = 0;
    std::chrono::steady_clock::time_point asked;  // its last ask
  };
  struct ClientTransaction {
    bool active = false;
    uint32_t process = 0;  // the holder's; 0 while not active
    uint32_t thread = 0;   // the holder's; 0 while not active
    uint32_t nesting = 0;  // levels the holder took beyond the first
    uint32_t count = 0;    // the client's counter
    std::deque<ClientWaiter> waiters;  // in the order they first asked
    // The counter it was made with (on from a forgotten group's): until the
    // first commit of the group moves it there is nothing to catch up with,
    // and a grant names no number (one no client ever saw would hold it).
    uint32_t base = 0;
    uint32_t CatchUpTo() const { return count != base ? count : 0; }
  };
  // Whether the asker may take the free claim now: the line (lapsed waiters
  // dropped) is empty or starts with it. An asker that may not is put in line,
  // or its last ask renewed. Under clientMutex_.
  static bool TakesTurn(ClientTransaction& record, uint32_t process, uint32_t thread);
  // Takes the asker out of the line; whether it was in it. Under clientMutex_.
  static bool LeaveLine(ClientTransaction& record, uint32_t process, uint32_t thread);
  struct ClientNameLess {
    bool operator()(const zk::qal::String& a, const zk::qal::String& b) const { return a.compare(b) < 0; }
  };
  // Guards clientTransactions_ and activeGroup_; a leaf lock: nothing else is
  // taken while it is held.
  mutable zk::qal::osdep::RecursiveMutex clientMutex_;
  std::map<zk::qal::String, ClientTransaction, ClientNameLess> clientTransactions_;
  uint32_t forgottenCount_ = 0;  // the highest count of a forgotten group; under clientMutex_
  std::wstring activeGroup_;
  CcfxQuantumLock* quantumLock_ = nullptr;
  // Guards managedThreads_.
  mutable zk::qal::osdep::RecursiveMutex managedMutex_;
  std::set<zk::qal::osdep::ThreadID> managedThreads_;
  // Guards the transaction lock: its holder (nil when free), the events of the
  // waiting calls in arrival order (each owned by its call, which is queued while
  // it waits and taken off by the release that wakes it), and the threads marked
  // managed under the holder.
  zk::qal::osdep::RecursiveMutex transactionMutex_;
  cfxID transactionHolder_{};
  std::deque<zk::qal::osdep::Event*> transactionWaiters_;
  std::vector<zk::qal::osdep::ThreadID> transactionThreads_;
  // The bound of every wait for the transaction lock, in milliseconds.
  uint32_t transactionWaitMs_ = 60000;
  CcfxIppConfiguration* expertView_ = nullptr;
  cfxID configurationID_{};
  BOOL offline_;
};

// Asks `source` for IcfxChangeListSource and removes the notifier from it; the
// query's failure, or the removal's answer (S_FALSE while it is still pending).
HRESULT cfxRemoveNotifier(IUnknown* source, IcfxChangeListNotifier* notifier);
