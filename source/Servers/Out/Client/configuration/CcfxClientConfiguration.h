#pragma once
// CcfxClientConfiguration: what a client program holds in place of a
// configuration when the store runs in another process. It serves the
// configuration interfaces over one storage proxy (the connection, shared by
// every configuration of the process that names the same server) and keeps the
// client side of that connection: its user registration, its observer
// registration with the proxy, its connection state and its observers.
//
// Made only as CZKComObject<CcfxClientConfiguration>; the client library takes
// the first reference, calls Initialize once and, for a shared configuration,
// enters it in the registry of open configurations (cfxClientRegistry.h).
//
// Kept true:
// - while not connected, every operation marked so answers CFX_E_DISCONNECTED
//   without effect; the URL, the configuration ID, the server version and the
//   expert status still answer;
// - a released configuration (count 0) takes no reference again and is in no
//   registry entry: a shared one's last release removes its own entry under
//   the global lock in the same step;
// - it leaves the proxy's observer list before it is destroyed, whatever
//   thread releases it last (the proxy's pump thread included);
// - no wait of its own is without a limit.
//
// Locks, in the order they may be taken: lock_ (the state; held across calls
// to the proxy, which take the client library's lock inside), the client
// library's global lock, countLock_ (the count and the released flag). So the
// registry's lookup and the shared release both take the global lock, then the
// configuration's count lock, and no lookup waits for a configuration that is
// busy on the wire. lock_ is never taken under the global lock.
// snapshotLock_ is taken alone. lock_ is not held while waiting for the
// proxy's pump thread, which calls in under lock_.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/IcfxChange.h"
#include "source/Common/IcfxCommit.h"
#include "source/Common/IcfxDictionary.h"
#include "source/Common/IcfxService.h"
#include "source/Common/IcfxStorage.h"
#include "source/Servers/Out/Client/configuration/IcfxClient.h"
#include "source/Servers/Out/Client/configuration/IcfxClientObjectHost.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorageObserver.h"
#include "source/Servers/Out/Client/proxy/ZKComObject.h"
#include "source/Servers/Out/Client/configuration/cfxDictionarySnapshots.h"
#include "source/Servers/Out/Client/configuration/cfxMissingIdSet.h"
#include "zk/qal/osdep/RecursiveMutex.h"

struct cfxStartupOptions;
class CcfxClientCache;
class CcfxClientClass;
struct CcfxClientConfigurationCloneRun;
class CcfxClientNewChildObject;
class CcfxClientNewObject;
class CcfxClientNewRootObject;
class CcfxClientObject;
class CcfxClientQuery;
class CcfxInputStream;
class CcfxObserverManager;
class IcfxRemoteConfiguration;
class IcfxRemoteStorage;

class CcfxClientConfiguration : public CZKComObjectRootEx<CZKComMultiThreadModelNoCS>,
                                public IcfxConfiguration6,
                                public IcfxRemoteStorageObserver2,
                                public IcfxStorageImport,
                                public IcfxStorageExport,
                                public IcfxClient,
                                public IcfxDictionaryDependencies,
                                public IcfxDictionaryMapping,
                                public IcfxFastStorage,
                                public IcfxChangeNotify,
                                public IcfxChangeNotifyByID,
                                public IcfxChangeTarget,
                                public IcfxSynchronizedStorage,
                                public IcfxEnumStorage,
                                public IcfxSynchronizedConfiguration,
                                public IcfxOptModsChangeTarget,
                                public IcfxServiceStatus,
                                public IcfxClientObjectHost {
 public:
  static const ZKInterfaceMapEntry* InterfaceMap(CcfxClientConfiguration* object);

  // Counting under countLock_ (the global lock first for a shared one's release).
  // Once released: add-reference answers 0 and adds nothing, release answers 1.
  // The proxies' holds (Pin) are counted apart too: the release that leaves
  // only them ends the configuration's work at once (EndCallersWork), whatever
  // they still hold, and the object goes with their last.
  int32_t InternalAddRef();
  int32_t InternalRelease();
  void Pin() override;
  void Unpin() override;

  // Once, before anything else: the configuration ID, the pending change list,
  // the connection (found or made; one found disconnected is reconnected, for
  // a shared configuration too), the user and observer registrations.
  HRESULT Initialize(const cfxStartupOptions* options);

  // For the client library.
  bool IsShared();
  // Another thread's configuration holds the registry entry: this one's
  // release must leave that entry alone.
  void MarkNotShared();
  // An open that finds this (shared) configuration's connection lost
  // reconnects it: S_OK once connected, else the reconnection's failure.
  HRESULT ReconnectIfLost(const cfxStartupOptions* options);
  // The "::RT::" target text GetURL appends.
  HRESULT SetRTTargetText(const wchar_t* text);
  const cfxID& ConfigurationID() const { return configurationId_; }

  // ---- IcfxStorage
  HRESULT GetURL(wchar_t** url) override;
  HRESULT SetLocale(cfxLocale locale) override;
  HRESULT GetLocale(cfxLocale* out) override;
  HRESULT CreateClassQuery(cfxID classID, BOOL includeSubclasses, cfxQueryOperator op, IcfxQuery** out) override;
  HRESULT CreateObjectQuery(cfxID classID, BOOL includeSubclasses, cfxQueryOperator op, IcfxQuery** out) override;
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
  HRESULT CreateInstances(cfxID classID, uint32_t count, IcfxObject** out) override;
  HRESULT AddObjectAsRemote(IcfxObject* object) override;
  HRESULT RemoveObject(cfxID object, IcfxError** out) override;
  HRESULT RemoveObjects(uint32_t count, cfxID* objects) override;
  HRESULT GetObject(cfxID object, IcfxObject** out) override;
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

  // ---- IcfxConfiguration to IcfxConfiguration6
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
  // Private configurations only (a shared one: E_FAIL). S_FALSE when the
  // connection was not lost; CFX_E_RECONNECTFAILED when it cannot be had back
  // within the call time-out; CFX_E_SERVERCHANGED when another service answers.
  HRESULT Reconnect2(cfxStartupOptions* options, BOOL* changed) override;
  HRESULT GetDictionaryDependencyValue(cfxID dictionary, uint32_t* value) override;
  HRESULT CheckConnection() override;
  HRESULT Operation49(void* argument, uint32_t* out) override;
  HRESULT GetServerVersion(uint32_t* out) override;
  HRESULT GetLastPastDueExpert(wchar_t** out) override;
  HRESULT GetCurrentExpert(wchar_t** out) override;
  HRESULT RefreshHook() override;

  // ---- IcfxFastStorage
  HRESULT EnumObjects(IcfxQuery* query, IcfxEnumObject** out) override;
  HRESULT GetObject(cfxID object, cfxID classID, IcfxObject** out) override;
  HRESULT GetObjects(uint32_t count, cfxID* objects, cfxID* classes, IcfxObject** out) override;
  HRESULT RemoveObjectByClass(cfxID classID, cfxID object) override;
  HRESULT RemoveObject(IcfxObject* object) override;
  HRESULT RemoveObjects(uint32_t count, IcfxObject** objects) override;

  // ---- IcfxServiceStatus, IcfxStorageImport, IcfxStorageExport, IcfxClient
  HRESULT Operation3() override;
  HRESULT ImportWithChanges(const wchar_t* file, IcfxChangeList** out1, IcfxChangeList** out2) override;
  HRESULT ImportWithChangesEx(const wchar_t* file, IcfxChangeList** out1, IcfxChangeList** out2) override;
  HRESULT Operation3(void* argument) override;
  HRESULT IsDisconnected() override;
  HRESULT Operation4() override;

  // ---- IcfxDictionaryDependencies, IcfxDictionaryMapping
  // (CcfxClientConfigurationDictionaries.cpp)
  HRESULT EnumDependencies(IcfxEnumDictionaryDependency** out) override;
  HRESULT DependencyQuery(uint32_t value) override;
  HRESULT Operation5(cfxID value) override;
  HRESULT GetDictionary(cfxID classID, cfxID* dictionary) override;
  HRESULT GetClasses(cfxID dictionary, IcfxEnumID** out) override;

  // ---- IcfxRemoteStorageObserver, IcfxRemoteStorageObserver2 (the proxy's
  // pump and collector threads)
  HRESULT NotifyChanges(uint32_t size, const unsigned char* buffer) override;
  HRESULT NotifyDisconnected() override;
  HRESULT NotifyConnected() override;
  HRESULT RemoveFromStorageProxy(BOOL wait);
  HRESULT ReleaseRemovedObjects() override;
  HRESULT ReleaseUnusedObjects() override;

  // ---- IcfxChangeNotify, IcfxChangeNotifyByID
  HRESULT NotifyBeginChange(cfxID source) override;
  HRESULT NotifyAddObjectChange(IcfxObject* object) override;
  HRESULT NotifyAddChildObjectChange(IcfxObject* object) override;
  HRESULT NotifyRemoveObjectChange(IcfxObject* object) override;
  HRESULT NotifyModifyObjectChange(IcfxObject* object, uint32_t count, const cfxAttributeID* ids,
                                   const cfxValue* newValues) override;
  HRESULT NotifyEndChange(cfxID source) override;
  HRESULT NotifyRemoveObjectChangeByID(cfxID object, cfxID classID) override;

  // ---- IcfxChangeTarget (not answered by query-interface)
  HRESULT BeginApplyChanges() override;
  HRESULT DoAddObjectChange(cfxID classID, cfxID object, BOOL flag, IcfxObject** out) override;
  HRESULT DoAddChildObjectChange(cfxID parent, cfxID child, uint32_t count, const cfxChildPathEntry* path,
                                 IcfxObject** out) override;
  HRESULT UndoAddObjectChange(IcfxObject* object, BOOL recursive) override;
  HRESULT DoRemoveObjectChange(cfxID object, cfxID classID, IcfxObject** out) override;
  HRESULT UndoRemoveObjectChange(IcfxObject* object) override;
  HRESULT DoModifyObjectChange(cfxID object, cfxID classID, uint32_t count, const cfxAttributeID* ids,
                               const cfxValue* newValues, cfxValue* oldValues, uint32_t* failedIndex,
                               IcfxObject** out) override;
  HRESULT UndoModifyObjectChange(IcfxObject* object, uint32_t count, const cfxAttributeID* ids,
                                 const cfxValue* oldValues) override;
  HRESULT EndApplyChanges(HRESULT outcome) override;

  // ---- IcfxSynchronizedStorage and the configuration's own observer calls
  HRESULT RemoveObserver(IcfxStorageObserver* observer, uint32_t flag) override;
  HRESULT AddSynchronousObserver(uint32_t mask, cfxID target, IcfxStorageObserver* observer);
  HRESULT RemoveSynchronousObserver(IcfxStorageObserver* observer);
  HRESULT ReleaseMonitors();

  // ---- IcfxEnumStorage, IcfxSynchronizedConfiguration, IcfxOptModsChangeTarget
  HRESULT EnumObjects(IcfxQuery* query, cfxEnumType type, IUnknown** out) override;
  HRESULT CanClientTransact(BOOL* out) override;
  HRESULT ClientTransactionComplete() override;
  HRESULT DoOptionalModifyObjectChange(BOOL optional, cfxID object, cfxID classID, uint32_t count,
                                       const cfxAttributeID* ids, const cfxValue* newValues, cfxValue* oldValues,
                                       uint32_t* failedIndex, IcfxObject** out) override;

  // ---- IcfxClientClassHost, IcfxClientObjectHost: what the proxies ask
  // (CcfxClientConfigurationReads.cpp). The service's answers pass through
  // the object cache: an object or class read once is not asked for again,
  // and an ID the service said it does not have is not asked for again until
  // the cache forgets it. Only that answer is remembered as a miss.
  bool IsConnectedForProxy() override;
  zk::qal::osdep::RecursiveMutex& ProxyLock() override { return lock_; }
  HRESULT ReloadClass(CcfxClientClass* proxy) override;
  HRESULT GetClassProxy(const cfxID& id, CcfxClientClass** out) override;
  HRESULT InternalGetObject(const cfxID& id, CcfxClientObject** out) override;
  HRESULT ReloadObject(CcfxClientObject* proxy) override;
  void PutBackPendingEdits(CcfxClientObject* proxy) override;
  HRESULT InternalGetReference(int32_t objectNumber, const cfxID& objectID, const cfxID& classFilter,
                               cfxAttributeID attribute, CcfxClientObject** out, cfxID* id) override;
  HRESULT InternalGetReferences(int32_t objectNumber, const cfxID& objectID, const cfxID& classFilter,
                                cfxAttributeID attribute, uint32_t* count, cfxReference** records) override;
  IcfxChangeList* PendingChanges() override { return pendingChanges_; }
  void HeldOnlyByCache(IcfxCachedObject* proxy) noexcept override;
  uint64_t WalkMark() override;
  void KeepWalk(uint64_t mark, CcfxClientQuery* query, const std::vector<cfxID>& ids) override;
  HRESULT LoadObjectsFromBuffer(uint32_t count, IcfxObject** out, uint32_t size, const unsigned char* buffer,
                                bool idsOnly, uint64_t asked) override;
  uint64_t NewsHeard() override;
  int32_t IsExcludedByPendingChanges(CcfxClientQuery* query, IcfxObject* object) override;

  // The cached class proxy (no reference added): from the cache, else from
  // the service, then cached. CFX_E_NOTFOUND for a class the service said it
  // does not have.
  HRESULT InternalGetClass(const cfxID& id, CcfxClientClass** out);
  // The object of objectIDs[0] when it is of class classIDs[0] or derives
  // from it, with a reference: the cached proxy when it is of that class,
  // else the service's answer. `reload`: reload the proxy *out already holds
  // instead of making one. Count 0: S_OK; above 1: E_NOTIMPL.
  HRESULT InternalGetObjects(uint32_t count, const cfxID* objectIDs, const cfxID* classIDs, CcfxClientObject** out,
                             bool reload);
  // A new proxy of a stored object whose values are read on first use, cached
  // when the cache takes it, with a reference in *out: what a received change
  // gets for an object this configuration has not read.
  HRESULT UnreadProxy(const cfxID& objectID, const cfxID& classID, IcfxObject** out);

  // The observer manager; made on first need when `create` (null when it
  // cannot be had, reported).
  CcfxObserverManager* GetObserverManager(bool create);
  // A remote operation answered CFX_E_NOSERVER.
  void MarkDisconnected();

  // ---- Creating and cloning objects (CcfxClientConfigurationCreate.cpp,
  // CcfxClientConfigurationClone.cpp). A new object lives in the cache, the
  // pending list and the new-object list (creation order, no reference of
  // its own) until a commit or revert completes it. A creation that fails
  // leaves none of the three holding anything of it.
  struct XIDRefPair {
    cfxID id;
    uint32_t reserved;  // stored, never read
  };
  using IDMap = std::map<cfxID, XIDRefPair, cfxIDLess>;
  HRESULT InternalCreateRoot(CcfxClientClass& objectClass, BOOL withChildren, CcfxClientObject*& out);
  // A child of `root` copied from `tmpl` along `path`, with a reference for
  // the caller. Under the lock (the new-object proxies' expansion).
  HRESULT InternalCreateChild(CcfxClientClass* objectClass, CcfxClientNewRootObject& root, CcfxClientObject& tmpl,
                              uint32_t pathCount, const cfxChildPathEntry* path, CcfxClientNewChildObject*& out);
  // Expands every temporary value of the new objects, in creation order, the
  // children made in one round expanded in the next, until none is made.
  HRESULT InternalCompleteRootCreate();
  // A copy of `source` (deep: with everything it references, each source
  // object copied once through `idMap`); the copies are made from a work
  // list, so a long chain of references costs no stack.
  HRESULT InternalClone(IDMap& idMap, CcfxClientObject& source, BOOL deep, BOOL addFlag, CcfxClientObject*& out);
  HRESULT CloneObject(CcfxClientObject& source, BOOL deep, BOOL addFlag, CcfxClientObject** out) override;
  // The new objects since the last commit or revert, in creation order. Under the lock.
  const std::vector<CcfxClientNewObject*>& NewObjects() const { return newObjects_; }
  // Completes every new object (after a commit; `discarded` after a revert or
  // when the callers are gone, each then answering as gone) and empties the
  // list. Under the lock.
  void CompleteNewObjects(bool discarded = false);
  // When only its proxies hold it: the uncommitted changes discarded, the
  // observer registration, the user, the proxy and the observer manager let
  // go. Returns the count left.
  int32_t EndCallersWork();
  // Takes one out of the list (its add was cancelled). Under the lock.
  void ForgetNewObject(CcfxClientNewObject* proxy);
  // Takes one out of the pending list (its add and its modifications), the
  // cache and the list: a creation that cannot finish. Under the lock.
  void WithdrawNewObject(CcfxClientNewObject* proxy);
  // Adds a new object to the cache; S_FALSE when the full cache keeps it out,
  // and the object is then held aside so that its ID never reads as missing.
  // Throws bad_alloc only with the object neither cached nor held aside. Under the lock.
  HRESULT CacheNewObject(const cfxID& id, CcfxClientNewObject* proxy);
  // Takes a new object's ID out of the cache and out of the misses. Under the lock.
  void UncacheNewObject(const cfxID& id);
  // A new object the full cache refused, with a reference for the caller;
  // null for none. Under the lock.
  CcfxClientObject* UncachedNewObject(const cfxID& id);

  // ---- Commits, removals, received change lists and client transactions
  // (CcfxClientConfigurationCommit.cpp, ...Notifications.cpp, ...ChangeTarget.cpp,
  // ...Transactions.cpp, ...Experts.cpp).
  // Queues a list for the observers, replayed into this configuration's
  // IcfxChangeNotify on the manager's thread. Without a manager: S_OK.
  // Queues the list for the observers; `bytes` weighs it in what waits for
  // them (the size of the notification it came in).
  HRESULT NotifyObservers(IcfxChangeList* list, uint32_t bytes = 0);
  // On the pump, outside lock_: while what waits for the observers weighs
  // more than its bound, the pump takes no further notification (up to the
  // service's no-progress deadline each time), so that a slow observer
  // pushes back on the channel rather than growing this process.
  void WaitForObservers();
  // The bound, in bytes (tests may lower it; 0 puts the default back), and how
  // often the pump has waited for it.
  static void SetObserverBacklogBoundForTest(uint64_t bytes);
  static uint32_t ObserverWaitsForTest();
  uint64_t ObserverBacklogForTest();
  // Tests: the deferred lists and the newest change number applied here.
  size_t DeferredListCountForTest();
  uint32_t LastCookieForTest();
  // Tests: the cookie a commit of this configuration's own leaves out of the
  // notifications (given to a commit through the proxy, it stands for one
  // of this configuration).
  uint32_t ObserverCookieForTest() const { return observerCookie_; }
  // Tests and the fuzz target: a configuration over `storage` (one reference
  // taken) with a pending list and a cache at the default sizes, and no user,
  // observer or dictionary registration; with a client name a private one in
  // that client mode. Instead of Initialize.
  HRESULT PrepareWithoutServiceForTest(IcfxRemoteStorage* storage, const wchar_t* clientName = nullptr,
                                       uint32_t mode = 0);

  // Tests: the connection.
  IcfxRemoteStorage* StorageForTest() const { return storage_; }
  // Tests: the URL Initialize would store.
  void SetStorageUrlForTest(const wchar_t* url);
  // Tests: how many dictionary snapshots are kept, and the object cache.
  size_t DictionarySnapshotCountForTest();
  const CcfxClientCache* ClientCacheForTest() const { return cache_; }
  // Tests: the reconnection's wait for the pump, in milliseconds (0: the call
  // time-out again).
  static void SetReconnectWaitForTest(uint32_t milliseconds);
  // Tests: how many reconnections gave up waiting for the pump.
  static uint32_t ReconnectWaitsRunOutForTest();

 protected:
  CcfxClientConfiguration();
  ~CcfxClientConfiguration();

 private:
  bool Connected();
  // The last release's steps that may call back into this object: the user's
  // unregistration, the proxy and the observer manager. Once.
  void TearDown();
  // Registers the user with the proxy into userId_ and lastCookie_.
  HRESULT RegisterUser();
  // Reconnects the connection of the options' name (the normalised URL), for
  // a shared configuration too (Initialize's own reconnection of a connection
  // found lost). Called under lock_, which it leaves while it waits for the pump.
  HRESULT ReconnectConnection(const cfxStartupOptions* options, BOOL* changed);
  HRESULT AddAsObserver(bool clientGroup);

  // ---- Dictionary snapshots (CcfxClientConfigurationDictionaries.cpp)
  // Each takes lock_ and marks the configuration disconnected when the
  // service was found gone.
  // The server's dictionaries as they are now, kept beside the previous one.
  HRESULT SnapshotDictionaryInfo();
  // The records alone when no snapshot is kept yet: what a reconnection
  // compares the service's dictionaries with.
  HRESULT KeepDictionaryBaseline();
  // *changed: 1 when the newest snapshot differs from the one before.
  HRESULT CompareDictionarySnapshots(BOOL* changed);
  void DestroyDictionarySnapshots();
  // The cache's sizes from the settings, the options' own for a private one
  // that gives them; then the cache (Initialize).
  HRESULT CreateClientCache(const cfxStartupOptions* options);
  cfxDictionarySource DictionarySource();
  HRESULT NotedDictionaryResult(const cfxDictionarySource& source, HRESULT result);

  // ---- Reads (CcfxClientConfigurationReads.cpp)
  // A proxy made from one object buffer and cached; `id` is the ID asked for
  // (nil: whatever the buffer names), `asked` NewsHeard taken before the
  // buffer was asked for. On failure nothing is kept.
  HRESULT LoadObjectProxy(CcfxInputStream* stream, const cfxID& id, uint64_t asked, CcfxClientObject** out);
  // The service said it has no such object: later reads answer at once.
  void RememberMissingObject(const cfxID& id);
  // After a load of the object's body that failed other than for memory: the
  // storage proxy forgets the body it kept.
  void ForgetIfRefused(const cfxID& id, HRESULT result);
  // The result of a remote call, the configuration marked disconnected when
  // the service was found gone.
  HRESULT Noted(HRESULT result);
  // One record of an enumeration batch as a proxy: the cached one (reloaded
  // unless the pending changes touch it), a new cached one, or a detached one
  // marked gone when the ID is known to be missing.
  HRESULT LoadBatchRecord(const unsigned char* record, uint32_t size, uint64_t asked, IcfxObject** out);
  // A client query for `query` (the caller's, or the default of every object
  // when null): CFX_E_INVALIDOBJECT for a query this library did not make.
  HRESULT QueryFor(IcfxQuery* query, const char* signature, CcfxClientQuery** out);
  // The type-1 enumeration: every object the service has for the query, with
  // the pending changes merged in, read now.
  HRESULT EnumObjectsNow(CcfxClientQuery* query, IUnknown** out);
  // EnumObjectsNow from the query's kept walk only: S_FALSE when none is kept.
  HRESULT EnumObjectsKept(CcfxClientQuery* query, IUnknown** out);
  HRESULT EnumObjectsFrom(CcfxClientQuery* query, bool keptOnly, IUnknown** out);
  // Whether the object cache holds every one of `count` IDs (16 bytes each).
  bool HoldsEvery(uint32_t count, const unsigned char* ids, uint32_t size) const;
  // IcfxEnumStorage::EnumObjects; `readAhead` as CcfxClientEnumObject's for
  // every type but 1.
  HRESULT EnumObjectsOf(IcfxQuery* query, cfxEnumType type, uint32_t readAhead, IUnknown** out);

  // ---- Commits, received lists, client transactions (see the public block)
  // 0 when the calling thread holds the client transaction, 1 when a private
  // configuration with a client name is used outside it, E_FAIL otherwise.
  HRESULT NeedsTransactionWarning();
  // Traces the "CLIENT SHLOCK" warning for `operation` when it applies.
  void WarnOutsideTransaction(const char* operation);
  // The group name a commit carries: the client name of a private configuration.
  const wchar_t* CommitGroupName() const;
  // A fresh pending list replacing the committed one; E_OUTOFMEMORY leaves
  // the old one in place.
  HRESULT ReplacePendingList();
  // Drops the pending changes of objects `list` (read from the service)
  // removes, then drops from `list` what the remaining pending changes
  // override. Under lock_.
  void ReconcileWithPending(IcfxChangeList* list);
  // The pending changes put back on what the service holds after a
  // reconnection; those of objects the service no longer has are dropped, as a
  // removal heard would drop them (its news may have gone with the old
  // connection). Under lock_.
  void ReapplyPending();
  // While the pending list is put back: the service answered that it has no
  // `objectID`. Under lock_.
  void NoteGoneOnService(const cfxID& objectID);
  // Asks the service about every object the pending list names and drops
  // what it settled: the add of an object it holds (an earlier commit whose
  // answer was lost carried it; the new proxy becomes an ordinary one), every
  // change of an object it no longer has (the removal wins, its proxy marked
  // gone). S_OK when something was dropped, S_FALSE when nothing;
  // CFX_E_NOSERVER (marked disconnected) when the connection was lost.
  HRESULT SettleWithService();
  // One received list reconciled with the pending changes, applied to the
  // proxies, the last cookie raised (and its waiters woken) for the echo of
  // this client group's commit, the observers told. Under lock_.
  HRESULT ApplyReceivedList(IcfxChangeList* list, uint64_t heard, uint32_t bytes = 0);
  // Every deferred list in arrival order, then none is kept; the last
  // application's result, or `none` when there was none. Under lock_.
  HRESULT ApplyDeferredLists(HRESULT none);
  // NotifyChanges under lock_: the list loaded, then deferred while no caller
  // holds the configuration (`held` false), else applied after the deferred ones.
  HRESULT ApplyNotification(uint32_t size, const unsigned char* data, bool held, uint64_t heard);
  // A list in its stream form loaded, applied and told (expert runs, imports);
  // an allocation failure marks every cached proxy stale.
  HRESULT ApplyServerChanges(const unsigned char* buffer, uint32_t size, const char* signature);
  // The expert run of RunResourceExperts2 and RunResourceExpertsForObjects.
  HRESULT RunExperts(bool forObjects, uint32_t count, cfxID* ids, uint32_t size, unsigned char* data);
  // Waits until the last cookie reaches `cookie` (0: no wait); CFX_E_DISCONNECTED
  // when the connection is lost meanwhile, which ends every such wait. `held`
  // is the transaction lock.
  HRESULT WaitForCookie(uint32_t cookie, std::unique_lock<std::mutex>& held);
  // Raises the last cookie (never lowers it) and wakes every waiter.
  void RaiseLastCookie(uint32_t cookie);
  // Wakes every waiter to find the connection lost.
  void WakeCookieWaiters();
  // The object proxy behind an object this configuration handed out or
  // recorded (the pending list and the change targets see no other).
  static CcfxClientObject* OwnProxy(IcfxObject* object);
  // The new-object list's part in commits, reverts and removals
  // (CcfxClientConfigurationCreate.cpp): the new object of that ID (no
  // reference added), null for none; and a removed one completed and taken
  // out of the list.
  CcfxClientObject* FindNewObject(const cfxID& id);
  void ForgetNewObject(const cfxID& id);

  // A received list waiting for a caller, with the storage's news count
  // (IcfxRemoteStorage::NewsHeard) that counted it.
  struct DeferredList {
    IcfxChangeList* list;
    uint64_t heard;
  };
  std::vector<DeferredList> deferredLists_;  // under lock_; one reference each, arrival order
  // Under lock_: a list the service committed is being applied, so a proxy
  // that has not read its values yet is left to read them from the service.
  bool applyingReceived_ = false;
  // Under lock_, while a received list applies: the storage's news count that
  // counted it. A proxy whose body was asked for at that count or later holds
  // the list already.
  uint64_t receivedHeard_ = 0;
  // Under lock_: the pending list is being put back after a reconnection, and
  // the objects of it the service answered it has not.
  bool reapplyingPending_ = false;
  std::vector<cfxID> goneOnService_;
  int applyDepth_ = 0;  // applies begun and not ended; under the pending list's lock
  // Under lock_: a commit's answer was lost, so the service may hold some of
  // the pending list; the next commit or revert settles it first.
  bool unansweredCommit_ = false;
  std::mutex transactionLock_;                  // after lock_ when both are held
  std::condition_variable cookieRaised_;        // with transactionLock_
  bool inTransaction_ = false;                  // under transactionLock_
  std::thread::id transactionOwner_{};          // under transactionLock_
  uint32_t transactionNesting_ = 0;             // under transactionLock_

  zk::qal::osdep::RecursiveMutex lock_;
  std::mutex countLock_;  // guards released_ and the count's last step
  std::wstring storageUrl_;
  std::wstring rtTargetText_;
  uint32_t clientMode_ = 0;
  IcfxRemoteStorage* storage_ = nullptr;                   // one reference
  IcfxRemoteConfiguration* remoteConfiguration_ = nullptr;  // one reference
  cfxLocale locale_ = 0;
  zk::qal::osdep::RecursiveMutex snapshotLock_;  // guards observerManager_'s making
  CcfxDictionarySnapshots dictionaries_;          // under lock_
  CcfxClientCache* cache_ = nullptr;               // under lock_; made by Initialize
  CcfxObserverManager* observerManager_ = nullptr;
  IcfxChangeList* pendingChanges_ = nullptr;  // one reference
  cfxID configurationId_{};
  std::wstring clientName_;
  std::wstring userName_;
  uint32_t observerCookie_ = 0;
  std::atomic<bool> shared_{true};  // read by the release before any lock
  uint32_t userId_ = 0;
  std::atomic<bool> connected_{true};
  uint32_t lastCookie_ = 0;
  bool released_ = false;
  bool observerAdded_ = false;
  bool userRegistered_ = false;
  bool tornDown_ = false;  // the destructor unregisters only a user it registered
  int32_t pins_ = 0;          // under countLock_: references its proxies hold
  bool callersGone_ = false;  // under countLock_: only proxies held it once
  std::atomic<bool> ended_{false};  // its work ended: answers as disconnected for good
  uint32_t serverVersion_ = 0;

  // ---- Creating and cloning objects
  // One object of a clone run: its copy made, filled, added and cached.
  HRESULT CloneOne(CcfxClientConfigurationCloneRun& run, CcfxClientObject& source, const cfxID& id, BOOL deep,
                   BOOL addFlag);
  std::vector<CcfxClientNewObject*> newObjects_;  // under lock_
  // Under lock_: the new objects the full cache refused, by ID.
  std::map<cfxID, CcfxClientNewObject*, cfxIDLess> uncachedNewObjects_;
};
