#pragma once
// CcfxRpcContextManager: the service library's registry of connected clients.
// It makes one CcfxRpcContext per client and names it by a server cookie, keeps
// the enumerators handed out, loads the configuration on the thread
// "CfxServerGetCfg" while the first clients are told to retry, and queues
// change notifications for the thread "CfxNotifierQueue".
//
// Kept true:
// - Only the load thread opens the storage: until the manager holds the
//   configuration every creation answers CFX_E_RETRY, so no client is handed
//   an open's answer. A load that fails for a reason that can pass is tried
//   again (cfxLoadRetry.h); one that fails for good is said in words and ends
//   the service (cfxServiceLoad.h).
// - A cookie handed out is never 0, never negative (so never 0xBADCBADC, the
//   value a failed creation leaves) and never one in use; the jar file keeps
//   the last one, and when the jar cannot be read or written the next free
//   number after the last one handed out is used.
// - At most kCfxMaxContexts contexts (fewer when the service's descriptors
//   hold fewer: SetMaxContexts), and kCfxMaxContextsPerPeer of one peer
//   (cfxPeer.h), the last kCfxReservedContexts (in proportion) only for peers
//   that hold fewer than kCfxReservedContextsPerPeer; a client name is a file-name component of
//   1..kCfxMaxClientName characters, and names one context at a time (its
//   delivery record and events are that context's alone).
// - The jar file is read and written under creationLock_ only, never under
//   activationLock_, which every call's lookup takes.
// - The configuration keeps a client-transaction group's record only while a
//   context that used the group lives (or a transaction holds it).
// - The manager holds one reference to the configuration from the first
//   context that got it, and releases it once.
// - Every enumerator handed out (clones too) is known by its handle and ends
//   with its context's disconnection; a handle not known answers
//   CFX_E_NOSERVER (lookups) or E_INVALIDARG (destruction). A handle is a
//   number tagged with kCfxEnumHandleTag, never the enumerator's address, and
//   is not handed out again until the whole range has been.
// - A context ends after its running operations: lookups hand out a shared
//   pointer.
// - The installation's injection libraries run once, at the first context
//   made, and only those that pass the checks of cfxInjection.h.
// - A list the configuration commits by itself (kind 8) is queued once, by the
//   manager's one forwarder, not once per context.
//
// Locks, in the order they are taken: changeOrderLock_ (a context's change
// until its notification is queued; only queueLock_, the queue's own lock and
// the notifiers' locks, which are leaves, to name the readers, are taken under it), creationLock_ (whole creations; released
// while a held client sleeps), activationLock_ (the cookie map and the
// enumerators), removedLock_ (the removed-ID queue), then a context's own
// locks. The kept bodies' gate comes after changeOrderLock_ and a configuration's
// transaction lock (CcfxRpcBodyCache.h). queueLock_ guards only the queue pointer. The local notifier's lock
// comes last, under creationLock_ at most, never with activationLock_ held (a
// delivery may wait a reader's budget). No lock is held while the notifier queue is deleted
// (its thread may be in the dispatch).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "source/Common/IcfxChange.h"
#include "source/Common/IcfxStorage.h"
#include "source/Servers/Out/Server/CcfxRemLocalClientNotifier.h"
#include "source/Servers/Out/Server/CcfxRemSocketClientNotifier.h"
#include "source/Servers/Out/Server/CcfxRpcBodyCache.h"
#include "source/Servers/Out/Server/CcfxRpcContext.h"
#include "source/Servers/Out/Server/CcfxRpcEnum.h"
#include "source/Servers/Out/Server/CcfxRpcNotifierQueue.h"
#include "source/Servers/Out/Server/cfxInjection.h"
#include "source/Servers/Out/Server/cfxRpcLimits.h"
#include "zk/qal/String.h"

class CcfxRpcContextManager {
 public:
  // The process's manager: Initialize makes it (and takes a runtime reference
  // of the loader), Uninitialize ends it and gives the reference back (the
  // configuration it loaded outlives the manager in its library, which the
  // loader keeps mapped). No operation may run while Uninitialize does; it may
  // run on any thread but the notifier queue's.
  static void Initialize();
  static CcfxRpcContextManager* Instance();
  static void Uninitialize();

  CcfxRpcContextManager();
  ~CcfxRpcContextManager();
  CcfxRpcContextManager(const CcfxRpcContextManager&) = delete;
  CcfxRpcContextManager& operator=(const CcfxRpcContextManager&) = delete;

  // Makes, initialises and registers a context; *cookie is 0xBADCBADC until it
  // succeeds. CFX_E_RETRY until the configuration is loaded (clients up to
  // kCfxHeldClientVersion are held in 500 ms polls first; the first creation
  // while nothing loads starts the load); CFX_E_SERVERBUSY
  // at kCfxMaxContexts, or at kCfxMaxContextsPerPeer of the caller's peer,
  // or when the process is out of descriptors or semaphore sets for the
  // client's events;
  // CFX_E_INVALIDOBJECT for an unusable client name.
  HRESULT CreateServerContext(const wchar_t* clientName, uint32_t mode, uint32_t clientVersion,
                              const CcfxRpcCaller& caller, uint32_t* serverVersion, int32_t* cookie);
  // Removes the context and every enumerator it made; it ends when its last
  // running operation does. E_INVALIDARG for a cookie not in use.
  HRESULT DestroyServerContext(int32_t cookie);
  // Starts loading the configuration now, without a client (the service's
  // activation): the storage is opened, and its file's writer lock held, from
  // the start; clients are told CFX_E_RETRY until it is done. Does nothing
  // once a load began or the configuration is held. CFX_E_READONLYFILE when
  // another process holds the storage now (the start must fail).
  HRESULT LoadConfiguration();
  // CFX_E_NOSERVER for a cookie not in use.
  HRESULT GetServerContext(int32_t cookie, std::shared_ptr<CcfxRpcContext>& out);
  uint32_t GetServerContextCount();
  // The contexts made at once, the reserved places in proportion (0 restores
  // kCfxMaxContexts); set before the service listens.
  void SetMaxContexts(uint32_t total) noexcept { maxContexts_ = total != 0 ? total : kCfxMaxContexts; }

  // An enumerator of the context over a query stream, registered; *handle is
  // 0xBADCBADC until it succeeds.
  HRESULT CreateEnumContext(int32_t cookie, bool objectQuery, bool idsOnly, uint32_t size, const unsigned char* query,
                            void** handle);
  // A clone of a registered enumerator, registered with the same context.
  HRESULT CloneEnumContext(void* handle, void** clone);
  // CFX_E_NOSERVER for a handle not registered; *cookie (when asked) is the
  // context that made it.
  HRESULT GetEnumContext(void* handle, std::shared_ptr<CcfxRpcEnum>& out, int32_t* cookie = nullptr);
  // E_INVALIDARG for a handle not registered.
  HRESULT DestroyEnumContext(void* handle);

  // Queues one notification (starting the queue's thread on first use);
  // `nestable` when the list can be nested in another within the readers'
  // depth limit (cfxNotifyBatch.h). May wait for room in the queue.
  HRESULT NotifyChanges(const zk::qal::String& clientName, uint32_t size, const unsigned char* data,
                        bool skipOriginator, bool nestable = false);
  // Held by every change of a context from before the configuration takes it
  // until its notification is queued, so that notifications are queued in the
  // order the changes were made. Taken after the configuration's transaction
  // lock (which a commit waits for first), before everything else.
  std::unique_lock<std::mutex> OrderChanges() { return std::unique_lock<std::mutex>(changeOrderLock_); }
  // Queues an ID for every context to drop at the next dispatch (once).
  HRESULT QueueRemoveObjectID(const cfxID& id);
  // The same for each of `ids`, under one hold of the queue's lock; on a
  // failure the IDs before the one that failed stay queued.
  HRESULT QueueRemoveObjectIDs(const std::vector<cfxID>& ids);
  // On the queue's thread, for every notification queued since the last
  // pass: every context drops the queued IDs; each context a notification is
  // for (all but the originator when asked) counts it, and the local and
  // remote clients are handed their messages (cfxNotifyBatch.h; outside every
  // lock of the manager); a client cut off meanwhile has its context ended.
  void DispatchNotifications(const std::deque<CcfxRpcNotification>& batch);

  // Client-transaction groups in use by contexts: a context counts each group
  // it uses once, and gives it back when it ends; the last one gone makes the
  // configuration drop the group's record (unless a transaction holds it).
  void HoldGroup(const std::wstring& group);
  void ReleaseGroup(const std::wstring& group, IcfxConfiguration* configuration);

  bool IsHiddenObject(const cfxID& id) const;
  const GUID& ServerIdentity() const noexcept { return serverIdentity_; }
  // Also makes the local clients' shared file, once (named after the offline
  // storage, else the plain name): 0, or the errno of the step that failed (the
  // activation must then fail: local clients would never hear of a change).
  int SetOfflineStorageName(const zk::qal::String& name);
  // The local clients' channel (tests place its file and shorten its deadline).
  CcfxRemLocalClientNotifier& LocalNotifier() noexcept { return local_; }
  // Opens the change port ("RemoteEventPort3", any address) when remote access
  // is on ("RemoteServerEnabled3") and the storage is not offline; otherwise
  // nothing listens and remote clients are sent nothing. 0 or an errno.
  int StartRemoteNotification(bool offline);
  // The remote clients' channels (tests listen on a port of their own).
  CcfxRemSocketClientNotifierManager& RemoteNotifier() noexcept { return remote_; }

  // With contexts and !force: 1, nothing done. Otherwise stops the queue
  // (pending notifications are dropped) and answers 0.
  int Shutdown(bool force);

  // Notifications each context was to be sent (the delivery channel counts
  // them from here), by cookie.
  uint64_t NotificationsFor(int32_t cookie);
  // The reply bodies kept for every context, and the gate between reads of
  // the storage and the contexts' changes (READS.md).
  CcfxRpcBodyCache& Bodies() noexcept { return bodies_; }

  // True once every notification queued so far has been dispatched.
  bool Drained() const noexcept { return dispatched_.load() == queued_.load(); }

 private:
  struct Registered {
    std::shared_ptr<CcfxRpcContext> context;
    uint64_t notifications = 0;
    uint64_t peer = 0;  // cfxPeerKey of the caller that made it
    std::chrono::steady_clock::time_point made;
    uint64_t reader = 0;  // its change channel's number (CfxReaderId), 0 for none
  };
  struct Enumerator {
    std::shared_ptr<CcfxRpcEnum> enumerator;
    int32_t cookie = 0;
  };
  class LoadThread;
  class Forwarder;

  bool Loading(bool initiated, bool completed) const;
  bool HoldsConfiguration();
  // Starts the load thread; under creationLock_.
  HRESULT StartLoad(uint32_t clientVersion);
  // One try of the load: the configuration kept, or why not.
  HRESULT LoadOnce();
  // A failed try, its holder when the store is held, and whether it is tried again.
  void TraceLoadFailure(HRESULT failure, const std::optional<std::chrono::milliseconds>& pause);
  // The offline storage's file name (the part after "CFXOFFLINESTORAGE="); empty online.
  std::string OfflineFileName() const;
  // The jar's last cookie (the last one handed out when the jar cannot be read).
  int32_t LastJarCookie();
  // The first cookie after `last` not in use; under activationLock_.
  int32_t FreeCookieAfter(int32_t last);
  // Whether a context has this client name (or its narrow form).
  bool NameInUse(const wchar_t* clientName);
  // A launching client that now has its context is no longer pending.
  void CompleteLaunch(const wchar_t* clientName);
  HRESULT RegisterEnumerator(int32_t cookie, std::shared_ptr<CcfxRpcEnum> enumerator, void** handle);
  void KeepConfiguration(IcfxConfiguration* configuration);
  // Body of the load thread.
  void AsyncGetCfg(uint32_t clientVersion);
  // The messages to the local, then the remote clients; those cut off lose their contexts.
  void Deliver(const std::deque<CcfxRpcNotification>& batch);
  // Ends the context of each reader, as a disconnect does; a later context
  // of the same name has another channel and stays.
  void EndCutOff(const std::vector<CfxReaderId>& readers, bool local);
  // The forwarder's list: queued once when the configuration made it itself.
  HRESULT ForwardCommitted(IcfxChangeList* list);

  const GUID serverIdentity_;
  zk::qal::String offlineName_;  // the whole storage name, empty when online
  std::set<cfxID, CcfxIdLess> hidden_;

  std::mutex creationLock_;
  bool asyncStarted_ = false;
  bool asyncDone_ = false;            // under creationLock_
  bool loadAtStart_ = false;          // under creationLock_: the service's start began the load
  bool loadEnding_ = false;           // under creationLock_: the manager ends, the load stops retrying
  std::condition_variable loadWake_;  // loadEnding_ set
  std::unique_ptr<LoadThread> loadThread_;  // joined and dropped at the next creation
  bool injectionPending_ = true;            // under creationLock_; the first context runs them
  std::vector<std::unique_ptr<CcfxInProcessInjector>> injectors_;  // joined at destruction

  std::mutex activationLock_;
  std::map<int32_t, Registered> contexts_;
  std::map<void*, Enumerator> enumerators_;
  std::atomic<int32_t> lastCookie_{0};  // the last handed out, for when the jar fails
  std::atomic<uint32_t> maxContexts_{kCfxMaxContexts};
  uint32_t lastEnumNumber_ = 0;  // under activationLock_

  // A leaf: taken by contexts (under their own locks, or ending), never while
  // another lock of the manager is held.
  std::mutex groupLock_;
  std::map<std::wstring, uint32_t> groupUsers_;

  std::mutex removedLock_;
  std::vector<cfxID> removed_;
  std::unordered_set<cfxID, zk::qal::GuidHash, zk::qal::GuidEqual> removedSet_;

  // Before the queue: destroyed after its thread, which delivers into it.
  CcfxRemLocalClientNotifier local_;
  CcfxRemSocketClientNotifierManager remote_;

  CcfxRpcBodyCache bodies_;
  std::mutex changeOrderLock_;
  std::mutex queueLock_;
  std::unique_ptr<CcfxRpcNotifierQueue> queue_;
  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> dispatched_{0};

  IcfxConfiguration* configuration_ = nullptr;  // one reference, under activationLock_
  Forwarder* forwarder_ = nullptr;
  IcfxChangeListNotifier* forwarderHandle_ = nullptr;  // registered with the configuration
};
