#pragma once
// CcfxRpcContext: the service's partner of one connected client configuration.
// It holds one reference to the process's server configuration (loaded through
// the runtime loader in server mode), the users the client registered, and the
// set of objects whose bodies this client has been sent, so that a reply
// carries an object the client already holds as its 16-byte ID alone.
//
// Kept true:
// - An ID is in the sent set only after its body went into a reply, and leaves
//   it when a change list applied to this context (its own commit) or a
//   notification of another client's change names it.
// - Only CFX_MODE_SERVER reaches the configuration: the client's own mode bits
//   are never passed on.
// - The context ends only the client transactions it was granted.
// - Export and import run only for a local caller (CcfxRpcCaller).
// - Every read of the storage holds the service's gate shared, every change
//   holds it alone and drops the kept bodies it altered before letting go
//   (READS.md): no reply carries a change that is not durable.
//
// Ownership and threads: the manager owns every context through a shared
// pointer; each running operation holds one more, so a context a client
// disconnects ends after its last running operation. Operations run on any
// thread, several at once. Locks: usersLock_ guards the users and groups (taken
// before transactionsLock_ and the manager's group lock); sentLock_
// guards the sent set and is never held while an object is read (commits take
// it, through the change list applied to the context, under the configuration's
// locks). The manager's dispatch takes sentLock_ under its own activation and
// removed-ID locks; no context lock is held while calling the manager. The
// gate is taken after the configuration's transaction lock and the manager's
// order lock, and held across the configuration's calls.
//
// Reply buffers come from malloc (the RPC layer's allocator) and belong to the
// caller, which frees them with free().
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "source/Common/CcfxOutputStream.h"
#include "source/Common/IcfxChange.h"
#include "source/Common/IcfxCommit.h"
#include "source/Common/IcfxDictionary.h"
#include "source/Common/IcfxService.h"
#include "source/Common/IcfxStorage.h"
#include "source/Servers/Out/Server/cfxRpcLimits.h"
#include "support/GuidCompare.h"
#include "zk/qal/String.h"

class CcfxRpcBodyCache;
class CcfxRpcContextManager;
class CcfxRpcEnum;

// Orders IDs by their 16 bytes.
struct CcfxIdLess {
  bool operator()(const cfxID& a, const cfxID& b) const noexcept;
};

class CcfxRpcContext final : public IcfxChangeTarget, public std::enable_shared_from_this<CcfxRpcContext> {
 public:
  // One registered user. Grouped() users' changes carry their group name and
  // the group's change number.
  struct XUser {
    uint32_t cookie = 0;
    cfxID id{};
    zk::qal::String name;
    zk::qal::String group;
    uint32_t flags = 0;
    bool Grouped() const noexcept { return (flags & kCfxUserGrouped) != 0 && !group.empty(); }
  };

  CcfxRpcContext(CcfxRpcContextManager& manager, const GUID& serverIdentity, CcfxRpcCaller caller);
  ~CcfxRpcContext();
  CcfxRpcContext(const CcfxRpcContext&) = delete;
  CcfxRpcContext& operator=(const CcfxRpcContext&) = delete;

  // Gets the configuration in server mode. CFX_E_RETRY while another party is
  // opening the storage (the manager then loads it on a thread of its own).
  HRESULT Initialize(const wchar_t* clientName, const wchar_t* offlineStorageName, uint32_t* serverVersion);

  // ---- Users. Cookies count from 0; a known user ID keeps its cookie. At most
  // kCfxMaxUsersPerContext users and kCfxMaxGroupsPerContext groups
  // (CFX_E_SERVERBUSY); names of at most kCfxMaxRegisteredName characters
  // (E_INVALIDARG).
  HRESULT RegisterUser(cfxID userID, const wchar_t* userName, const wchar_t* groupName, uint32_t flags,
                       uint32_t* userCookie);
  // S_OK when removed, S_FALSE when there is no such user.
  HRESULT UnregisterUser(uint32_t userCookie);
  // E_FAIL for a cookie no user has.
  HRESULT GetUser(uint32_t userCookie, XUser& out);

  // ---- Reads. Outputs are zeroed first; a failure leaves no buffer.
  // One object's body, always in full (the object then counts as sent). The
  // server identity's ID answers the 16-byte identity; a hidden object
  // CFX_E_NOOBJECT; an object that cannot be saved, the failure.
  HRESULT GetObject(uint32_t user, cfxID id, unsigned char** buffer, uint32_t* size);
  // One class's persisted form; the sent set is not involved.
  HRESULT GetClass(uint32_t user, cfxID classID, unsigned char** buffer, uint32_t* size);
  // A multi-object reply of the objects named by ids (and their classes in
  // classIds, which may be null).
  HRESULT GetObjects(uint32_t user, uint32_t count, cfxID* ids, cfxID* classIds, unsigned char** buffer,
                     uint32_t* size);
  // The object named by objectKey (a database ID, when not 0) or objectID
  // (an object, else a class), then the target of its reference attribute as a
  // multi-object reply; S_OK and no buffer when the attribute holds none.
  HRESULT GetReference(uint32_t user, int32_t objectKey, cfxID objectID, cfxAttributeID attribute,
                       unsigned char** buffer, uint32_t* size);
  // The same for a reference array, filtered by classID unless it is null.
  HRESULT GetReferences(uint32_t user, int32_t objectKey, cfxID objectID, cfxID classID, cfxAttributeID attribute,
                        uint32_t* count, unsigned char** buffer, uint32_t* size);
  // Every object the query stream selects as one multi-object reply (S_FALSE
  // and no buffer when none does).
  HRESULT EnumObjects(uint32_t user, uint32_t querySize, const unsigned char* query, uint32_t* count,
                      unsigned char** buffer, uint32_t* bufferSize);
  // A server enumerator over the query: of IDs (idsOnly; of objects or, for a
  // class query, of classes) or of objects serialised by this context.
  HRESULT Enum(BOOL objectQuery, BOOL idsOnly, uint32_t querySize, const unsigned char* query,
               std::shared_ptr<CcfxRpcEnum>& out);
  // The configuration's dictionaries (24-byte records) and one dictionary's
  // class IDs, in malloc blocks.
  HRESULT GetDictionaries(cfxDictionaryDependency** out, uint32_t* count);
  HRESULT GetDictionaryClasses(cfxID dictionary, cfxID** out, uint32_t* count);

  // ---- Changes. Each answers E_FAIL for an unregistered user (nothing done)
  // and CFX_E_ERRORINFO while the watchdog flags an expert. Once the
  // configuration has taken a change, its notification for the other clients
  // is queued whatever fails after; objects a reply cannot carry are left out.
  //
  // Commits the client's change list (its stream form). The server change
  // buffer carries what the experts' cascade added (none: no buffer), or, when
  // the configuration refused the list, the client's list as it stands; the
  // changed-objects buffer the created objects (at most kCfxMaxChangedObjects),
  // of the whole list with returnChangedObjects, else of the cascade only. A
  // grouped user's changeNumber is its group's new level.
  HRESULT CommitChanges(uint32_t user, uint32_t clientSize, const unsigned char* clientBuffer,
                        unsigned char** serverBuffer, uint32_t* serverSize, uint32_t* changeNumber,
                        BOOL returnChangedObjects, uint32_t* changedCount, unsigned char** changedBuffer,
                        uint32_t* changedSize);
  // Runs the resource experts of the ids (one null ID: all of them); a user
  // buffer of 16 zero bytes counts as none.
  HRESULT RunResourceExperts(uint32_t user, uint32_t count, cfxID* ids, uint32_t userSize, unsigned char* userBuffer,
                             unsigned char** serverBuffer, uint32_t* serverSize, uint32_t* changeNumber);
  // Import and export of a local caller's file, read or written with that
  // caller's rights; E_ACCESSDENIED for a remote caller. Export of one null
  // ID exports everything.
  HRESULT ImportFromFile(uint32_t user, const wchar_t* fileName, unsigned char** serverBuffer, uint32_t* serverSize,
                         uint32_t* changeNumber);
  HRESULT ExportToFile(uint32_t count, cfxID* ids, const wchar_t* fileName);
  // The expert names of the watchdog (a buffer of 255 characters).
  HRESULT GetLastPastDueExpert(wchar_t* expertName);
  HRESULT GetCurrentExpert(wchar_t* expertName);

  // ---- Client transactions, forwarded to the configuration. The context
  // keeps one record per grant (a nested grant too); an end the configuration
  // accepts removes one. It ends only transactions it was granted (S_FALSE
  // and nothing changed for any other) and, when it goes, ends every grant it
  // still holds, each as its holder would. A begin past
  // kCfxMaxGroupsPerContext groups or kCfxMaxGrantsPerContext grants answers
  // CFX_E_SERVERBUSY, a group name past kCfxMaxRegisteredName E_INVALIDARG,
  // before the configuration is asked.
  HRESULT IsClientTransactionAvailable(const wchar_t* groupName, uint32_t processID, uint32_t threadID,
                                       BOOL* canTransact, uint32_t* lastChangeNumber);
  HRESULT EndClientTransaction(const wchar_t* groupName, uint32_t processID, uint32_t threadID);
  HRESULT GetClientTransactionCount(const wchar_t* groupName, uint32_t* count);
  HRESULT AddClientTransactionLevel(const wchar_t* groupName, uint32_t* count);

  // ---- Replies.
  // Writes the object's body and records it as sent (S_OK; its ID is appended
  // to sentNow when given), or only its ID when omitIfSent and the client
  // holds it (S_FALSE). A null object writes nothing. A caller whose reply then
  // fails gives the IDs of sentNow back with ForgetObjects: the client never
  // got those bodies. knownId, when given, is the ID the object was fetched by
  // (it is then not asked for it again).
  // The body comes from the kept bodies when they hold it; one read under the
  // gate is kept, when `keep` (CcfxRpcBodyCache.h). Walks of many objects do
  // not keep, so that one walk does not push out the bodies readers come back to.
  HRESULT SerializeObjectToStream(IcfxObject* object, CcfxOutputStream& stream, bool omitIfSent,
                                  std::vector<cfxID>* sentNow = nullptr, const cfxID* knownId = nullptr,
                                  bool keep = true);
  // The kept body of `id`, written and recorded as sent as above (S_OK), or
  // S_FALSE and nothing written when none is kept; no lock of the storage.
  HRESULT WriteKeptBody(const cfxID& id, CcfxOutputStream& stream, std::vector<cfxID>* sentNow);
  // The multi-object reply of n objects (null entries give empty records);
  // ids, when given, are the n IDs the objects were fetched by.
  HRESULT SerializeObjectsToBuffer(uint32_t n, IcfxObject** objects, unsigned char** buffer, uint32_t* size,
                                   const cfxID* ids = nullptr);
  // The multi-object reply of what the enumerator hands out.
  HRESULT SerializeEnumToBuffer(IcfxEnumObject* objects, uint32_t* count, unsigned char** buffer, uint32_t* size);

  // Drops the IDs from the sent set (a notification named them).
  void ForgetObjects(const std::vector<cfxID>& ids);
  bool HasSent(const cfxID& id);

  IcfxConfiguration* GetConfiguration() const noexcept { return configuration_; }
  const zk::qal::String& ClientName() const noexcept { return clientName_; }
  // The service's kept bodies and their gate.
  CcfxRpcBodyCache& Bodies() noexcept;
  // Whether an object expert claims the object as the configuration handed it
  // out: its body is then never kept, since the expert hears of every read.
  static bool ClaimedByExpert(IcfxObject* object);
  const CcfxRpcCaller& Caller() const noexcept { return caller_; }

  // ---- IcfxChangeTarget: a change list applied to the context makes every
  // object it removes or modifies leave this client's sent set and queues the
  // ID for every other context. Not reference counted.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT BeginApplyChanges() override { return S_OK; }
  HRESULT DoAddObjectChange(cfxID, cfxID, BOOL, IcfxObject**) override { return S_OK; }
  HRESULT DoAddChildObjectChange(cfxID, cfxID, uint32_t, const cfxChildPathEntry*, IcfxObject**) override {
    return S_OK;
  }
  HRESULT UndoAddObjectChange(IcfxObject*, BOOL) override { return S_OK; }
  HRESULT DoRemoveObjectChange(cfxID object, cfxID classID, IcfxObject** out) override;
  HRESULT UndoRemoveObjectChange(IcfxObject*) override { return S_FALSE; }
  HRESULT DoModifyObjectChange(cfxID object, cfxID classID, uint32_t count, const cfxAttributeID* ids,
                               const cfxValue* newValues, cfxValue* oldValues, uint32_t* failedIndex,
                               IcfxObject** out) override;
  HRESULT UndoModifyObjectChange(IcfxObject*, uint32_t, const cfxAttributeID*, const cfxValue*) override {
    return S_OK;
  }
  HRESULT EndApplyChanges(HRESULT outcome) override { return outcome == E_OUTOFMEMORY ? E_OUTOFMEMORY : S_OK; }

 private:
  HRESULT ForgetObject(const cfxID& id);
  // Records a body written as sent, unless the sent set dropped IDs since
  // `drops` was read (the body may be of the state before the change).
  void RecordSent(const cfxID& id, uint64_t drops, std::vector<cfxID>* sentNow);
  HRESULT ResolveObject(int32_t objectKey, const cfxID& objectID, IcfxObject** out);
  // The checks a reference read makes first (lockdown, a registered user), then the
  // object it reads from: one reference in out, or CFX_E_NOOBJECT.
  HRESULT ReadableObject(uint32_t user, int32_t objectKey, const cfxID& objectID, IcfxObject** out);
  // Non-zero when the expert watchdog flagged an expert.
  bool ExpertFlagged();
  // One expert name of the server's status into the caller's 255-character buffer.
  HRESULT AskServerStatus(HRESULT (IcfxServerStatus::*ask)(wchar_t*), wchar_t* expertName);
  // The checks every change makes first: lockdown, then the watchdog.
  HRESULT ChangeChecks();
  // The configuration's client-transaction side, or null.
  IcfxServerSynchronizedConfiguration* Synchronized();
  // Queues a change list for the other clients (for every client when
  // !skipOriginator); `depth` is the list's CcfxChangeList::Depth (whether it
  // can be nested in a reader's message).
  void BroadcastChanges(uint32_t size, const unsigned char* data, int depth, bool skipOriginator = true);
  // The levels of lists the stream form of `list` holds (CcfxChangeList::Depth);
  // another implementation's list counts as too deep to nest.
  static int DepthOf(IcfxChangeList* list);
  // The change list saved into a malloc block.
  HRESULT SaveList(IcfxChangeList* list, uint32_t reserve, unsigned char** buffer, uint32_t* size);
  // A list the configuration took: saved once, queued for the other clients and
  // copied into the reply. A reply that cannot be made stays empty and the
  // notification then reaches this client too; nothing here fails the call.
  void ReplyAndBroadcast(IcfxChangeList* list, const char* signature, unsigned char** buffer, uint32_t* size);
  // When the merged list of a commit cannot be made: the client's list as
  // received (with the change number) and then the cascade's, queued in turn.
  void BroadcastUnmerged(uint32_t clientSize, const unsigned char* clientBuffer, int clientDepth, bool grouped,
                         uint32_t changeNumber, IcfxChangeList* cascade);
  // Hands a committed list to the configuration's own observers; a failure traces.
  void TellObservers(IcfxChangeList* list);
  // Makes the list's IDs leave the sent sets; a failure only traces, the
  // change stands.
  void ForgetChanged(IcfxChangeList* list);
  // Makes the IDs leave this context's sent set and queues them for the others.
  HRESULT ForgetSent(const std::vector<cfxID>& ids);
  // The commit of `list` with the kept bodies' gate held alone (READS.md): the
  // bodies of what the list and its cascade changed are dropped before the
  // gate is let go, into `forgotten` (`listed` when both lists could be read
  // back; otherwise, and after a failure, every kept body is dropped).
  HRESULT CommitKeepingBodies(IcfxAtomicCommit* commit, IcfxChangeList* list, IcfxChangeList** cascaded,
                              std::vector<cfxID>& forgotten, bool& listed);
  // Keeps the bodies of these objects as the storage holds them now; with the
  // gate held alone, after a durable change.
  void RenewBodies(const std::vector<cfxID>& ids);
  // The client's committed list with the cascade's appended (and the change
  // number for a grouped user), saved into a malloc block; both lists are only read.
  HRESULT MergeLists(IcfxChangeList* client, IcfxChangeList* cascade, bool grouped, uint32_t cookie,
                     unsigned char** buffer, uint32_t* size);

  CcfxRpcContextManager& manager_;
  const GUID serverIdentity_;
  const CcfxRpcCaller caller_;
  zk::qal::String clientName_;
  IcfxConfiguration* configuration_ = nullptr;       // one reference
  IcfxTransactionLockCfg* transactionLock_ = nullptr;  // one reference, or null

  // Counts the group as used by this context, once (the manager's count too);
  // false when the context uses kCfxMaxGroupsPerContext others. With
  // usersLock_ held.
  bool UseGroup(const wchar_t* group);

  std::mutex usersLock_;
  std::vector<XUser> users_;
  uint32_t nextUserCookie_ = 0;
  std::set<std::wstring> groups_;  // under usersLock_; given back to the manager at the end

  struct XGrant {
    zk::qal::String group;
    uint32_t process = 0;
    uint32_t thread = 0;
  };
  std::mutex transactionsLock_;
  std::vector<XGrant> transactions_;  // one per grant not yet ended
  // Per group, the (process, thread) its last refused ask waits in the
  // configuration's line under; under transactionsLock_. The context is one
  // claimant: an ask from another thread, its grant's end, and its own end take
  // the place back.
  std::map<std::wstring, std::pair<uint32_t, uint32_t>> waiting_;
  void LeaveLine(const std::wstring& group);  // transactionsLock_ held

  std::mutex sentLock_;
  // A hash set: a walk of a whole configuration adds every ID, and an ordered
  // set's comparisons were a large share of each body sent.
  std::unordered_set<cfxID, zk::qal::GuidHash, zk::qal::GuidEqual> sent_;
  uint64_t drops_ = 0;  // drops of IDs so far: a body written across one is not recorded
};
