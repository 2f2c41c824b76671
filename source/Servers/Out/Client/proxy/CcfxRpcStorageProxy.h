#pragma once
// CcfxRpcStorageProxy: the client process's one representative of a storage
// service, shared by every configuration of the process that opens the same
// server name. It owns the binding, the server context and the user identity
// of its connection, the reply buffer cache and the change-notification queue.
//
// States: made disconnected; connected from a successful register-user step
// until Disconnect. It never reconnects by itself: a configuration that finds
// it disconnected calls Reconnect. Each connection attempt makes a new
// connection name and a new server context, and an attempt that cannot make a
// new name fails rather than reuse the old one.
//
// Kept true:
// - a context the service made is ended on every failed attempt after it
//   was made, and by Disconnect (below); a failed attempt leaves the proxy
//   disconnected;
// - the service's identity is learnt on the first connection; a later one to
//   another identity (or, without one, to a service that holds none of the
//   objects cached before) is refused with CFX_E_SERVERCHANGED, disconnected;
// - the IDs the cache held at the last disconnection are kept for that check;
// - a teardown call (UnregisterUser, the end of a context, an enumeration
//   handle's end through the context's life) waits at most
//   kTeardownTimeoutMs and disconnects nothing; once one was not answered in
//   time, contexts are no longer ended by a call until a new one is made: the
//   service ends them when the binding's connection closes (the proxy's
//   destruction, or the next attempt, which replaces the binding).
//
// Locks, in the order they may be taken: a name's connection lock,
// connectLock_, disconnectLock_, the client library's lock
// (CcfxRpcConnectionManager), stateLock_; callsLock_ before a context
// life's own. No proxy lock is held while a call is on the wire, except
// disconnectLock_ around the destroy-context call, and callsLock_ (shared, or
// alone for a call with a time-out of its own).
#include <atomic>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "rpc/Rpc.h"
#include "rpc/RpcNdr.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteConfiguration.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteEventQueue.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorage.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorage2.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorage3.h"
#include "source/Servers/Out/Client/proxy/ZKComObject.h"
#include "source/Servers/Out/Client/proxy/cfxRpcContextLife.h"

class CcfxChangeList;
class CcfxRpcBufferCache;

// The shortest pause between two steps of a proxy's collector that the
// settings can ask for.
inline constexpr uint32_t kShortestCollectorIntervalMs = 1000;
// How long a teardown call (a user's unregistration at a configuration's
// release, the end of an enumerator or of a server context) waits for the
// service. Each only
// tidies what the service ends anyway once the connection closes, so a
// release never waits on a service that does not answer beyond this.
inline constexpr int32_t kTeardownTimeoutMs = 2000;
class IcfxRemoteEventQueue;

// The service answers a get-object of this ID with its 16-byte identity.
inline constexpr cfxID kServerIdentityObjectID = {
    0x81afd9fd, 0xba78, 0x4475, {0x92, 0x7d, 0x40, 0x16, 0x2e, 0x76, 0x0f, 0x4a}};

class CcfxRpcStorageProxy : public CZKComObjectRootEx<CZKComMultiThreadModelNoCS>,
                            public IcfxRemoteStorage,
                            public IcfxRemoteConfiguration,
                            public IcfxRemoteEventHandler,
                            public IcfxRemoteStorage2,
                            public IcfxRemoteStorage3 {
 public:
  static const ZKInterfaceMapEntry* InterfaceMap(CcfxRpcStorageProxy* object);

  // The last release takes the client library's lock and removes this proxy's
  // own entry from the connection map, so no lookup can find a dying proxy.
  int32_t InternalRelease();

  // A new disconnected proxy with one reference, entered in the live map.
  // E_OUTOFMEMORY (reported) when it or its cache cannot be had.
  static HRESULT Create(CcfxRpcStorageProxy** out);

  // The first connection. A failure leaves the proxy unregistered; its caller
  // destroys it.
  HRESULT Initialize(const cfxStartupOptions* options);

  // IcfxRemoteStorage: the connection's life.
  HRESULT Connect(const cfxStartupOptions* options, IcfxHandleWrapper* completion) override;
  BOOL IsDisconnected() override;
  // S_FALSE when connected. Callers reconnecting the same name at once share
  // one completion event, which the pump signals once the observers were told.
  HRESULT Reconnect(const cfxStartupOptions* options, IcfxHandleWrapper** completion) override;

  // Ends the connection: queues the news for the observers when `notify`,
  // destroys the server context when `destroyContext`, keeps the IDs of the
  // cached objects and empties the cache. S_OK when already disconnected.
  HRESULT Disconnect(BOOL destroyContext, BOOL notify);

  // IcfxRemoteStorage2
  HRESULT GetServerName(wchar_t** name) override;
  // What the last version probe reported; 0 until one ran (a service on this
  // host is not probed).
  uint32_t ServerVersion() const { return serverVersion_; }
  // The text of the GUID this proxy was made with (its key in the live map).
  const std::wstring& ProxyKey() const { return proxyKey_; }

  // The operations a connection serves.
  HRESULT RegisterUser(const cfxID*, const wchar_t*, const wchar_t*, uint32_t, uint32_t*, uint32_t*) override;
  HRESULT UnregisterUser(uint32_t) override;
  HRESULT CreateClassEnum(uint32_t, const cfxQuery*, IcfxRemoteEnum**) override;
  HRESULT CreateObjectIDEnum(uint32_t, const cfxQuery*, IcfxRemoteEnum**) override;
  HRESULT CreateObjectEnum(uint32_t, const cfxQuery*, IcfxRemoteEnum**) override;
  HRESULT EnumObjects(uint32_t, const cfxQuery*, uint32_t*, unsigned char**, uint32_t*) override;
  HRESULT GetClass(uint32_t, const cfxID*, unsigned char**, uint32_t*) override;
  HRESULT GetObject(uint32_t, const cfxID*, unsigned char**, uint32_t*) override;
  HRESULT GetObjectsByClass(uint32_t, uint32_t, const cfxID*, const cfxID*, unsigned char**, uint32_t*) override;
  HRESULT GetReferences(uint32_t, uint32_t, const cfxID*, const cfxID*, uint32_t, uint32_t*, unsigned char**,
                        uint32_t*) override;
  HRESULT GetReference(uint32_t, uint32_t, const cfxID*, const cfxID*, uint32_t, unsigned char**, uint32_t*) override;
  HRESULT Unsupported() override { return E_NOTIMPL; }
  HRESULT ExportToFile(uint32_t, uint32_t, const cfxID*, uint32_t, const wchar_t*) override;
  HRESULT ImportFromFile(uint32_t, uint32_t, uint32_t, const wchar_t*, unsigned char**, uint32_t*,
                         uint32_t*) override;
  HRESULT QueueAddObserver(uint32_t, IcfxRemoteStorageObserver*, IcfxRemoteStorageMonitor**) override;
  HRESULT QueueRemoveObserver(uint32_t, uint32_t, IcfxRemoteStorageMonitor**) override;
  HRESULT GetDictionaries(uint32_t, cfxDictionaryDependency**, uint32_t*) override;
  HRESULT GetDictionaryClasses(uint32_t, const cfxID*, cfxID**, uint32_t*) override;
  HRESULT IgnoreUser(uint32_t) override { return S_OK; }
  HRESULT ClientBeginTransaction(const wchar_t*, BOOL*, uint32_t*) override;
  HRESULT ClientEndTransaction(const wchar_t*) override;

  // ---- Reads (CcfxRpcStorageProxyReads.cpp). Each asks the cache before the
  // wire. A raised status or a CFX_E_NOSERVER / CFX_E_UNEXPECTED answer
  // disconnects (CFX_E_NOSERVER); a disconnected proxy sends nothing. A status
  // raised before anything was sent (a null or an unsendable argument) is the
  // caller's error and keeps the connection.

  // Checks a multi-object reply whole, stores in the cache as one batch its
  // bodies whose objects were not invalidated after `stamp` (the cache's stamp
  // taken before the request was sent) and, when both outputs are given,
  // hands out its IDs (16 bytes each, cfxRpcAllocBuffer). A reply out of
  // shape, or with an empty record, is CFX_E_INVALIDOBJECT: nothing cached,
  // outputs null and 0.
  HRESULT CollapseBuffer(uint64_t stamp, uint32_t count, uint32_t size, const unsigned char* reply,
                         unsigned char** collapsed, uint32_t* collapsedSize);
  // Drops the kept reply body of the object, which its reader refused, so
  // that the next read asks the service again.
  void ForgetRefusedObject(const cfxID& object);
  // Whether the service holds the object now, asked past the reply cache (a
  // body kept there may be older than another process's removal): S_OK, or
  // CFX_E_NOOBJECT; a lost connection is CFX_E_NOSERVER, disconnected.
  HRESULT HoldsObject(uint32_t identity, const cfxID& object);
  // Traces, disconnects without ending the server context, tells the
  // observers; CFX_E_NOSERVER.
  HRESULT HandleRemoteFailure(uint32_t status, const char* operation);
  // Brings the cache up to date with a change list (in its stream form); one
  // that cannot be read empties the cache.
  HRESULT ApplyChangeBuffer(uint32_t size, const unsigned char* buffer);
  HRESULT ApplyChangeList(CcfxChangeList* list);
  // Sends `changes`; on success applies them and the service's own additions
  // (handed out through *serverChanges, one reference, or null) to the cache
  // and queues both for the other observers (not `sourceCookie`). With two or
  // more observers the changed objects' bodies come back and are cached. A
  // service change list that cannot be read is CFX_E_INVALIDOBJECT after the
  // commit's own changes were applied and queued. *committed (when given)
  // tells whether the service took the list, whatever the result.
  HRESULT CommitChanges(const wchar_t* groupName, uint32_t identity, uint32_t sourceCookie, CcfxChangeList* changes,
                        CcfxChangeList** serverChanges, uint32_t* changeNumber, bool* committed = nullptr);
  // Kept by observer registration; read by commits.
  std::atomic<uint32_t> observerCount_{0};
  // Whether a commit of this process changed the object (the last
  // kRememberedChangesHere such objects are remembered). The service's news of
  // an earlier commit may reach this process after its own later commit's
  // reply: a configuration reads such an object again rather than take the
  // values of a list from the service.
  bool ChangedHere(const cfxID& object) override;
  uint64_t NewsHeard() override { return newsHeard_.load(std::memory_order_acquire); }
  uint64_t NewsBeingTold() override;
  uint64_t EnumerationMark() override;
  void KeepEnumeration(uint64_t mark, const cfxQuery* query, uint32_t count, const unsigned char* ids) override;
  HRESULT KeptEnumeration(const cfxQuery* query, uint32_t* count, unsigned char** buffer, uint32_t* size) override;
  static constexpr size_t kRememberedChangesHere = 65536;

  // ---- Users, files, client transactions, experts
  // (CcfxRpcStorageProxyCalls.cpp). Failures map as for the reads; a change
  // list from the service that cannot be read is CFX_E_INVALIDOBJECT. A call that
  // changes the binding's time-out (files on a local server, the three status
  // calls, the user's unregistration: a teardown call) runs alone on the
  // binding, so no other thread's call inherits it.
  HRESULT RunResourceExperts(uint32_t identity, uint32_t sourceCookie, BOOL forObjects, uint32_t count,
                             const cfxID* ids, uint32_t userSize, const unsigned char* userBuffer,
                             unsigned char** changeBuffer, uint32_t* changeSize, uint32_t* changeNumber) override;
  // These three run while disconnected too; a failure on the wire is
  // CFX_E_NOSERVER without a disconnection. A name is 256 wide characters
  // (cfxAlloc), null on failure.
  HRESULT GetLastPastDueExpert(wchar_t** name) override;
  HRESULT GetCurrentExpert(wchar_t** name) override;
  HRESULT RefreshHook() override;
  HRESULT AddCachedObjectIds(const cfxID* ids, uint32_t count);

 private:
  // The status a call raised (0: none); kNoContext when none was sent.
  uint32_t Send(int32_t timeoutMs, HRESULT* result, const std::function<HRESULT(NDR_CCONTEXT)>& call);
  // Runs `run` with the binding's time-out set to `timeoutMs`, and the
  // binding's own put back after; the caller holds callsLock_ exclusively.
  uint32_t WithTimeout(int32_t timeoutMs, const std::function<uint32_t()>& run);
  // Set when a teardown call was not answered in time; cleared by a new
  // context and by an answered teardown call.
  std::atomic<bool> teardownUnanswered_{false};
  HRESULT RemoteFailure(uint32_t status, const char* operation);
  HRESULT ExpertName(bool pastDue, wchar_t** name);
  // Applies the service's changes to the cache and queues them for the
  // observers but `sourceCookie`; one that cannot be read empties the cache.
  HRESULT TellOthers(uint32_t sourceCookie, uint32_t size, const unsigned char* changes);
  // Runs one remote step on the server context, mapping failures as above.
  HRESULT Remote(const char* operation, const std::function<HRESULT(NDR_CCONTEXT)>& call);
  HRESULT CreateEnum(uint32_t identity, const cfxQuery* query, BOOL objects, BOOL ids, IcfxRemoteEnum** out);
  HRESULT CollapsedRead(const char* operation, uint64_t stamp, uint32_t* count, unsigned char** buffer, uint32_t* size,
                        const std::function<HRESULT(NDR_CCONTEXT, uint32_t*, unsigned char**, uint32_t*)>& call);
  // Shared by calls on the wire (an enumeration handle's too, through the
  // context's life), exclusive while the context record is made or freed and
  // for a call with a time-out of its own.
  std::shared_mutex callsLock_;
  void NoteChangedHere(const CcfxChangeList& list);
  struct IdLess {
    bool operator()(const cfxID& a, const cfxID& b) const;
  };
  std::mutex changedHereLock_;  // alone: taken with no other lock of the proxy
  std::set<cfxID, IdLess> changedHere_;
  std::deque<cfxID> changedHereOrder_;  // oldest first, for eviction
  std::atomic<uint64_t> newsHeard_{0};  // raised by the pump only (NewsHeard)
  uint64_t newsBeingTold_ = 0;          // the pump's thread only

 public:
  // ---- Change delivery (CcfxRpcStorageProxyPump.cpp). A pump thread runs
  // while observers are registered: the first add starts it, removing the last
  // ends it. It holds a reference on the proxy, so the proxy's last release
  // either finds no pump or runs on the pump itself as its final act; nobody
  // ever joins a pump. The pump-exit event is set exactly while none runs
  // (both changed under threadLock_). Locks: disconnectLock_, then
  // threadLock_, then observerLock_; none is held while an observer is called.
  HRESULT HandleObserverAdd(IcfxRemoteStorageObserver* observer, IcfxHandleWrapper* completion,
                            uint32_t* cookie) override;
  HRESULT HandleObserverRemove(uint32_t cookie, IcfxHandleWrapper* completion) override;
  HRESULT HandleNotifyChanges(uint32_t cookie, uint32_t byteCount, const unsigned char* buffer) override;
  HRESULT HandleConnectionStatusChange(BOOL connected, IcfxHandleWrapper* completion) override;
  // Makes sure a pump runs; `signalQueued` makes it look at requests queued
  // while none ran.
  HRESULT StartEventLoop(bool signalQueued);
  bool PumpRunningForTest();
  // One collection step: every connected observer lets go of removed and
  // unused objects; a disconnected one is skipped (traced).
  HRESULT ReleaseObserversObjects();

  // Tests: the identity the service gave, and the IDs kept for the check.
  cfxID ServerIdentityForTest();
  std::vector<cfxID> CachedIdsForTest();
  CcfxRpcBufferCache* CacheForTest() const { return cache_; }
  // Tests: wakes the collector for an attempt to connect again, as a cut-off does.
  void ReconnectSoonForTest() { ReconnectSoon(); }

 protected:
  CcfxRpcStorageProxy();
  ~CcfxRpcStorageProxy();

 private:
  HRESULT ConnectOnce(const cfxStartupOptions* options, IcfxHandleWrapper* completion);
  HRESULT CreateContext();
  // Puts a new binding in place of the old one, which is freed: never while a
  // call of another thread is on it or sets its time-out.
  void ReplaceBinding(RPC_BINDING_HANDLE made);
  HRESULT MakeEventQueue();
  HRESULT RegisterConnection(const cfxStartupOptions* options);
  HRESULT GetServerId(cfxID* id);
  HRESULT CheckServerIdentity();
  HRESULT CheckCachedObjects();
  // Destroys the server context whatever the state says (a failed attempt's
  // context was never counted as connected).
  void DestroyContext();
  // Drops this side's record of the context without a call.
  void ForgetContext();
  // `created`: the completion is this call's own, not a pending reconnection's.
  HRESULT ReconnectLocked(const cfxStartupOptions* options, CcfxRpcStorageProxy* registered, HRESULT lookup,
                          IcfxHandleWrapper* completion, bool created);
  void LeaveForChangedServer(const std::wstring& name);

  std::map<std::wstring, IcfxHandleWrapper*> pendingReconnections_;  // one reference each
  cfxID serverIdentity_{};
  uint32_t identity_ = 0;
  std::vector<cfxID> cachedIds_;
  std::wstring serverName_;
  uint32_t mode_ = 0;
  RPC_BINDING_HANDLE binding_ = nullptr;
  NDR_CCONTEXT context_ = nullptr;
  std::shared_ptr<CcfxRpcContextLife> contextLife_;  // context_'s, under callsLock_
  IcfxRemoteEventQueue* queue_ = nullptr;
  std::wstring connectionName_;
  std::recursive_mutex stateLock_;  // guards connected_ and serverName_
  uint32_t connected_ = 0;
  bool firstConnection_ = true;
  CcfxRpcBufferCache* cache_ = nullptr;
  std::recursive_mutex disconnectLock_;  // serialises Disconnect; guards the context and the identity fields
  std::recursive_mutex connectLock_;     // serialises connection attempts
  std::wstring proxyKey_;
  std::atomic<uint32_t> serverVersion_{0};  // read by lookups while a connection attempt writes it

  // ---- Change delivery
  class XPumpEventsThread;
  struct ObserverEntry {
    uint32_t cookie;
    bool connected;
    IcfxRemoteStorageObserver* observer;  // no reference: it holds the proxy
  };
  void PumpEvents();
  bool HasObservers();
  // Whether an observer other than the one of `cookie` is registered: the
  // pump tells a commit's own list to those only, so with none it is not
  // queued. One still being added misses nothing: its configuration reads
  // nothing before the pump has listed it.
  bool HasObserversBesides(uint32_t cookie);
  // After a connection: tells the observers, or completes at once when none.
  void AfterConnected(IcfxHandleWrapper* completion);
  // Disconnect's news for the observers, queued only when there are some,
  // marked as the proxy's own: it never disconnects, and a reconnection that
  // came before it is dispatched makes it old news.
  void QueueLostConnection();
  void ForgetPendingReconnection(IcfxHandleWrapper* completion);
  bool IsPendingReconnection(IcfxHandleWrapper* completion);

  std::mutex threadLock_;
  XPumpEventsThread* pump_ = nullptr;      // the running pump, which owns itself
  IcfxHandleWrapper* pumpExit_ = nullptr;  // one reference; made with the first pump
  std::mutex observerLock_;
  std::vector<ObserverEntry> observers_;  // changed on the pump thread only
  uint32_t nextCookie_ = 0;               // pump thread only
  bool addFailed_ = false;                // pump thread only
  std::mutex pendingLock_;                    // guards pendingReconnections_

  // ---- Collection (CcfxRpcStorageProxyGC.cpp). Its thread holds no
  // reference on the proxy; the destructor stops it, joining it unless the
  // last release runs on it (it then detaches and leaves without the proxy).
  class XGCThread;
  HRESULT StartCollector(uint32_t interval);
  void StopCollector();
  XGCThread* collector_ = nullptr;  // changed under threadLock_
  BOOL local_ = 1;

  // ---- Connecting again by itself (CcfxRpcStorageProxyGC.cpp). After the
  // service cut this client off while it serves (its change queue says so),
  // the collector connects again with the last connection's options, a few
  // times with growing pauses, as the application would with Reconnect: the
  // observers hear the loss, then the reconnection, and reload. An attempt
  // holds a reference on the proxy, so its release may be the last.
  void ReconnectSoon();
  // One attempt when one is due; the milliseconds until the next (0: none).
  // The proxy may be gone when it returns.
  uint32_t ReconnectStep();
  std::atomic<uint32_t> reconnectsLeft_{0};
  cfxStartupOptions lastOptions_{};  // the last connection's, its name not kept; under stateLock_

 public:
  // ---- Settings and forced ending (CcfxRpcStorageProxyTeardown.cpp).
  // Gives the cache the client settings of the options' storage; answers the
  // collector interval in milliseconds (its default when the settings cannot
  // be read; never below kShortestCollectorIntervalMs).
  uint32_t ApplyCacheSettings(const cfxStartupOptions* options);
  // For a proxy a client leaked at unload: ends the pump and the collector for
  // good; no pump starts after. The caller holds a reference. Never joins its
  // own thread; a proxy without threads, or ended before, is left as it is.
  void ForceTerminateThreads();
  // Under the client library's lock: one more reference, unless the last
  // release already ran (the proxy is being destroyed).
  bool AddRefUnlessDying();

 private:
  // Takes the running pump for good and joins it (detaches it on its own thread).
  void EndPumpForGood();
  std::atomic<bool> forceTerminate_{false};
  bool dying_ = false;  // guarded by the client library's lock
};

// A new braced GUID text for one connection attempt: S_OK, E_OUTOFMEMORY
// (reported), or CFX_E_NOSERVER when no GUID could be made; `name` is left
// empty on failure.
HRESULT GenerateUniqueConnectionName(std::wstring& name);

// Tests: the collector interval of proxies initialised from now on, in
// milliseconds (0: the setting again).
void cfxSetCollectorIntervalForTest(uint32_t milliseconds);
