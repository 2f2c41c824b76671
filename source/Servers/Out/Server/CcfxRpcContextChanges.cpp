// The context's changes: commits, expert runs, import and export, and the
// client transactions it forwards.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/IcfxChangeList.h"
#include "source/Common/IcfxCommit.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Server/CcfxRpcChangeRecorder.h"
#include "source/Servers/Out/Server/CcfxRpcContext.h"
#include "source/Servers/Out/Server/CcfxRpcContextManager.h"
#include "source/Servers/Out/Server/cfxCallerFile.h"
#include "source/Servers/Out/Server/cfxChangedIDs.h"
#include "support/ComPtr.h"
#include "support/Lockdown.h"
#include "support/TimingScope.h"
#include "support/Tracer.h"

namespace {

constexpr char kSigCommit[] =
    "HRESULT CcfxRpcContext::CommitChanges(u32, u32, const unsigned char*, unsigned char**, u32*, u32*, BOOL, u32*, "
    "unsigned char**, u32*)";
constexpr char kSigRun[] =
    "HRESULT CcfxRpcContext::RunResourceExperts(u32, u32, cfxID*, u32, unsigned char*, BOOL, unsigned char**, u32*, "
    "u32*)";
constexpr char kSigImport[] = "HRESULT CcfxRpcContext::ImportFromFile(u32, const WCHAR*, unsigned char**, u32*, u32*)";
constexpr char kSigTransaction[] =
    "virtual HRESULT CcfxRpcContext::IsClientTransactionAvailable(const WCHAR*, DWORD, DWORD, BOOL*, u32*)";

// Compares all 16 bytes, so an ID with a single non-zero byte is not null. The expert run and the
// export use it to recognise the one null ID that stands for everything.
bool IsNull(const cfxID& id) {
  static constexpr cfxID kNull{};
  return std::memcmp(&id, &kNull, sizeof(cfxID)) == 0;
}

// The transaction lock of one user for one scope.
class TransactionLock {
 public:
  // A null lock is allowed: the scope then does nothing at either end, which lets the callers lock
  // without asking whether the configuration offers a transaction lock.
  TransactionLock(IcfxTransactionLockCfg* lock, const cfxID& holder) : lock_(lock), holder_(holder) {
    if (lock_ != nullptr) lock_->GetTransactionLock(holder_);
  }
  ~TransactionLock() { Release(); }
  // Can be called early and more than once: the pointer is cleared after the first release, so the
  // destructor does not give the lock back again when a method let it go before its notifications.
  void Release() {
    if (lock_ != nullptr) lock_->ReleaseTransactionLock(holder_);
    lock_ = nullptr;
  }
  // A copy would hold the same pointer and release the lock a second time.
  TransactionLock(const TransactionLock&) = delete;
  TransactionLock& operator=(const TransactionLock&) = delete;

 private:
  IcfxTransactionLockCfg* lock_;
  cfxID holder_;
};

// Gives the caller one reference to release, or null with the reason in result. A success that
// delivers no pointer is turned into E_NOINTERFACE, so a null return goes with a failed result and
// callers may return result directly.
template <class Interface>
Interface* Ask(IUnknown* object, const IID& iid, HRESULT& result) {
  Interface* found = nullptr;
  result = object->QueryInterface(iid, reinterpret_cast<void**>(&found));
  if (SUCCEEDED(result) && found == nullptr) result = E_NOINTERFACE;
  return SUCCEEDED(result) ? found : nullptr;
}

}  // namespace

// The order decides which answer wins: lockdown hides a missing configuration, and both hide a
// flagged expert. The configuration is checked here so that the methods which call this first can
// query it without a test of their own.
HRESULT CcfxRpcContext::ChangeChecks() {
  if (cfxInLockdown()) return E_OUTOFMEMORY;
  if (configuration_ == nullptr) return E_UNEXPECTED;
  return ExpertFlagged() ? CFX_E_ERRORINFO : S_OK;
}

// The reference is the caller's to release. The reason for a failure is dropped, so callers choose
// their own answer: the transaction calls return E_NOINTERFACE, the changes go on without a group
// number.
IcfxServerSynchronizedConfiguration* CcfxRpcContext::Synchronized() {
  HRESULT result = S_OK;
  return Ask<IcfxServerSynchronizedConfiguration>(configuration_, IID_IcfxServerSynchronizedConfiguration, result);
}

void CcfxRpcContext::BroadcastChanges(uint32_t size, const unsigned char* data, int depth, bool skipOriginator) {
  // The last argument says whether the list may be nested inside another message: a depth equal to
  // kMaxNesting is already too much, since nesting adds a level. A failure is traced and not
  // returned, because the change it reports has been made.
  if (FAILED(manager_.NotifyChanges(clientName_, size, data, skipOriginator, depth < CcfxChangeList::kMaxNesting)))
    cfTraceIfFlagged("CcfxRpcContext - a committed change could not be queued for the other clients",
                     kCfTraceFailure);
}

void CcfxRpcContext::ForgetChanged(IcfxChangeList* list) {
  // Starts as a failure so that running out of memory, which leaves the try block before any
  // assignment, still reaches the trace below.
  HRESULT result = E_OUTOFMEMORY;
  try {
    std::vector<cfxID> forgotten;
    // IDs gathered before a failure are dropped all the same; the failure is kept for the trace.
    result = CcfxChangedIDs::Of(list, forgotten);
    if (FAILED(ForgetSent(forgotten))) result = E_OUTOFMEMORY;
  } catch (const std::bad_alloc&) {
  }
  if (FAILED(result))
    cfTraceIfFlagged("CcfxRpcContext - the changed objects could not all be dropped from the sent sets",
                     kCfTraceFailure);
}

HRESULT CcfxRpcContext::ForgetSent(const std::vector<cfxID>& ids) {
  // All at once: each ID alone would take the sent set's and the queue's locks.
  ForgetObjects(ids);
  // The result tells only of the queue for the other contexts; this context's own set has been
  // handled by then.
  return manager_.QueueRemoveObjectIDs(ids);
}

HRESULT CcfxRpcContext::CommitKeepingBodies(IcfxAtomicCommit* commit, IcfxChangeList* list,
                                            IcfxChangeList** cascaded, std::vector<cfxID>& forgotten,
                                            bool& listed) {
  CcfxRpcBodyCache& bodies = manager_.Bodies();
  // Takes the gate alone until this method returns. The commit, the dropping of old bodies and the
  // keeping of new ones therefore look like one step to readers: none can pick up an old body
  // after the commit or read between the two.
  const CcfxRpcBodyCache::Changing changing(bodies);
  // The code of the commit is returned unchanged from every path below; trouble with the kept
  // bodies shows up in listed alone.
  const HRESULT committed = commit->CommitChanges(list, cascaded);
  listed = false;
  if (SUCCEEDED(committed)) {
    try {
      std::vector<cfxID> more;
      listed = SUCCEEDED(CcfxChangedIDs::Of(list, forgotten));
      // A cascade list may be absent or present but empty; both count as no cascade and leave
      // listed as the client's list set it.
      if (listed && *cascaded != nullptr && (*cascaded)->HasChanges() == S_OK) {
        listed = SUCCEEDED(CcfxChangedIDs::Of(*cascaded, more));
        forgotten.insert(forgotten.end(), more.begin(), more.end());
      }
    } catch (const std::bad_alloc&) {
      // The IDs may be incomplete at this point, and dropping just those could leave an outdated
      // body behind, so the method falls back to dropping everything.
      listed = false;
    }
  }
  // A failure, or a list that could not be read back, trusts no kept body.
  if (!listed) {
    bodies.ForgetAll();
    return committed;
  }
  std::vector<cfxID> wereKept;
  // Reports through wereKept which of the changed objects had a kept body. Changed objects without
  // one are not read again here, as no reader had caused them to be kept.
  bodies.Forget(forgotten, &wereKept);
  // Readers came back to these: their new bodies are kept at once (the change
  // is durable), so that the next reads need not wait for the next change.
  if (wereKept.size() > kCfxMaxRenewedBodies) wereKept.resize(kCfxMaxRenewedBodies);
  RenewBodies(wereKept);
  return committed;
}

// Works by best effort: an object that is gone, claimed by an expert, not persistable or failing
// to save is skipped without a report. Its old body was dropped before, so skipping costs a later
// read and not correctness.
void CcfxRpcContext::RenewBodies(const std::vector<cfxID>& ids) {
  CcfxRpcBodyCache& bodies = manager_.Bodies();
  CcfxOutputStream stream;
  for (const cfxID& id : ids) {
    // Taken before the object is fetched and handed to Keep with the body, so that the ticket is
    // not newer than the state that was read. Fetching it after the save would lose that order.
    const uint64_t ticket = bodies.Ticket();
    IcfxObject* found = nullptr;
    if (FAILED(configuration_->GetObject(id, &found)) || found == nullptr) continue;
    const CZKComPtr<IcfxObject> object(found);
    IcfxPersistStream* persist = nullptr;
    if (ClaimedByExpert(object.get()) ||
        FAILED(object->QueryInterface(IID_IcfxPersistStream, reinterpret_cast<void**>(&persist))) || persist == nullptr)
      continue;
    // One stream serves all the objects; without emptying it, a body would begin with the bytes of
    // the one before.
    stream.Truncate(0);
    const HRESULT saved = persist->Save(&stream);
    persist->Release();
    if (SUCCEEDED(saved)) bodies.Keep(id, stream.Data(), stream.Size(), ticket);
  }
}

HRESULT CcfxRpcContext::CommitChanges(uint32_t user, uint32_t clientSize, const unsigned char* clientBuffer,
                                      unsigned char** serverBuffer, uint32_t* serverSize, uint32_t* changeNumber,
                                      BOOL returnChangedObjects, uint32_t* changedCount,
                                      unsigned char** changedBuffer, uint32_t* changedSize) {
  if (serverBuffer == nullptr || serverSize == nullptr || changeNumber == nullptr || changedCount == nullptr ||
      changedBuffer == nullptr || changedSize == nullptr)
    return E_POINTER;
  *serverBuffer = nullptr;
  *serverSize = 0;
  *changeNumber = 0;
  *changedCount = 0;
  *changedBuffer = nullptr;
  *changedSize = 0;
  // Placed after the outputs are cleared, so calls turned away for a null pointer are not timed.
  const CcfxTimedPhase timing("cfxsvr::CommitChanges", "CommitChanges");
  HRESULT result = ChangeChecks();
  if (FAILED(result)) return result;
  if (clientBuffer == nullptr && clientSize != 0) return E_POINTER;
  try {
    IcfxAtomicCommit* atomic = Ask<IcfxAtomicCommit>(configuration_, IID_IcfxAtomicCommit, result);
    if (atomic == nullptr) return result;
    // Takes over the reference Ask returned; the plain pointer stays usable for as long as this
    // one lives.
    const CZKComPtr<IcfxAtomicCommit> commit(atomic);
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigCommit);
    auto* made = new CcfxChangeList(1, cfxID{}, nullptr);
    // The smart pointer takes over a reference without adding one, so the new list needs this one
    // for it to release.
    made->AddRef();
    const CZKComPtr<IcfxChangeList> list(made);
    CcfxInputStream input(clientSize, clientBuffer);
    // The list is parsed before any lock is taken: a malformed one is refused with the loader's
    // own code and without holding up other changes.
    result = made->Load(&input);
    if (FAILED(result)) return result;
    XUser caller;
    // An unknown user's list is refused, so the client keeps its changes.
    if (FAILED(GetUser(user, caller))) return E_FAIL;

    // The caller's ID names the holder, and the same ID gives the lock back, which is why the user
    // is looked up first.
    TransactionLock locked(transactionLock_, caller.id);
    // Held to the end of the try block, past the release of the transaction lock. Notifications
    // are thereby queued in the order the changes were committed: if A commits before B, the other
    // clients hear of A first.
    const auto ordered = manager_.OrderChanges();
    IcfxChangeList* cascaded = nullptr;
    std::vector<cfxID> forgotten;
    bool listed = false;
    const HRESULT committed = CommitKeepingBodies(atomic, made, &cascaded, forgotten, listed);
    // Takes the cascade's reference before the outcome is looked at, so that a list handed out
    // along with a failure is released too.
    const CZKComPtr<IcfxChangeList> serverList(cascaded);
    if (FAILED(committed)) {
      // The list belongs to this call alone after a refusal, so saving it needs no transaction
      // lock.
      locked.Release();
      if (committed == E_OUTOFMEMORY) return cfxOutOfMemory(kSigCommit);
      // The client gets its list back as the configuration left it; nothing is queued.
      if (FAILED(SaveList(made, 1024, serverBuffer, serverSize))) return cfxOutOfMemory(kSigCommit);
      return committed;
    }

    // From here the change stands: nothing below may make it look refused. The
    // committed lists are only read from here on: the configuration's observers
    // are being told of them at the same time.
    const bool hasCascade = cascaded != nullptr && cascaded->HasChanges() == S_OK;
    // On success the server buffer holds the cascade and nothing else. A client whose change set
    // off no cascade gets no buffer and knows its own list was taken as sent.
    if (hasCascade && FAILED(SaveList(cascaded, 1024, serverBuffer, serverSize)))
      cfTraceIfFlagged("CcfxRpcContext::CommitChanges - the cascade's changes could not be returned",
                       kCfTraceFailure);
    if (!listed || FAILED(ForgetSent(forgotten)))
      cfTraceIfFlagged("CcfxRpcContext - the changed objects could not all be dropped from the sent sets",
                       kCfTraceFailure);
    {
      // The recorder collects the created objects as the lists are played to it. It stays in scope
      // until they are serialised, because the vector below copies plain pointers.
      CcfxRpcChangeRecorder recorder;
      // Without returnChangedObjects the client's list is not played and counts as recorded. With
      // no cascade either, the recorder stays empty and the reply has a count of 0 and no buffer.
      bool recorded = !returnChangedObjects || SUCCEEDED(made->SendNotifications(&recorder));
      if (recorded && hasCascade) recorded = SUCCEEDED(cascaded->SendNotifications(&recorder));
      if (recorded && !recorder.Objects().empty()) {
        std::vector<IcfxObject*> objects = recorder.Objects();
        // The count returned below is taken after this cut, so it matches the records in the
        // buffer.
        if (objects.size() > kCfxMaxChangedObjects) objects.resize(kCfxMaxChangedObjects);
        if (SUCCEEDED(SerializeObjectsToBuffer(static_cast<uint32_t>(objects.size()), objects.data(), changedBuffer,
                                               changedSize)))
          *changedCount = static_cast<uint32_t>(objects.size());
        else
          cfTraceIfFlagged("CcfxRpcContext::CommitChanges - the created objects are left out of the reply",
                           kCfTraceFailure);
      }
    }
    // The client's own bytes go to the others as they came; a copy only where
    // the group's change number is written into it.
    std::vector<unsigned char> received;
    // With a cascade the merged list carries the change number instead, so no copy is needed.
    if (!hasCascade && caller.Grouped()) received.assign(clientBuffer, clientBuffer + clientSize);
    if (caller.Grouped()) {
      IcfxServerSynchronizedConfiguration* synchronized = Synchronized();
      if (synchronized != nullptr) {
        // Raised while the transaction lock is still held, and only after the commit succeeded, so
        // a refused list does not move the group's number.
        synchronized->AddClientTransactionLevel(caller.group.c_str(), changeNumber);
        synchronized->Release();
      }
      // The cookie is the word after the leading version word of a version-1 list.
      if (received.size() >= 8 && received[0] == 1 && received[1] == 0 && received[2] == 0 && received[3] == 0)
        for (int i = 0; i < 4; ++i) received[4 + i] = static_cast<unsigned char>(*changeNumber >> (8 * i));
    }
    // Queuing the notification needs only the order lock, so the next holder of the transaction
    // lock need not wait for it.
    locked.Release();
    if (!hasCascade && caller.Grouped()) {
      BroadcastChanges(static_cast<uint32_t>(received.size()), received.data(), made->Depth());
    } else if (!hasCascade) {
      BroadcastChanges(clientSize, clientBuffer, made->Depth());
    } else {
      unsigned char* merged = nullptr;
      uint32_t mergedSize = 0;
      if (SUCCEEDED(MergeLists(made, cascaded, caller.Grouped(), *changeNumber, &merged, &mergedSize)))
        BroadcastChanges(mergedSize, merged, std::max(made->Depth(), 1 + DepthOf(cascaded)));
      else
        BroadcastUnmerged(clientSize, clientBuffer, made->Depth(), caller.Grouped(), *changeNumber, cascaded);
      // Null when the merge failed, which free accepts. The block goes away right after the
      // broadcast, so whatever queues the bytes must not keep this pointer.
      std::free(merged);
    }
    return committed;
  } catch (const std::bad_alloc&) {
    std::free(*serverBuffer);
    *serverBuffer = nullptr;
    *serverSize = 0;
    return cfxOutOfMemory(kSigCommit);
  }
}

HRESULT CcfxRpcContext::RunResourceExperts(uint32_t user, uint32_t count, cfxID* ids, uint32_t userSize,
                                           unsigned char* userBuffer, unsigned char** serverBuffer,
                                           uint32_t* serverSize, uint32_t* changeNumber) {
  if (serverBuffer == nullptr || serverSize == nullptr || changeNumber == nullptr) return E_POINTER;
  *serverBuffer = nullptr;
  *serverSize = 0;
  *changeNumber = 0;
  const CcfxTimedPhase timing("cfxsvr::CcfxRpcContext::RunResourceExperts", "RunResourceExperts");
  HRESULT result = ChangeChecks();
  if (FAILED(result)) return result;
  if (count != 0 && ids == nullptr) return E_POINTER;
  // From here a count of 0 means all experts; ids may still point at the null ID, and the count is
  // what rules.
  if (count == 1 && IsNull(ids[0])) count = 0;
  static constexpr unsigned char kZeros[16] = {};
  if (userSize == 16 && userBuffer != nullptr && std::memcmp(userBuffer, kZeros, 16) == 0) {
    userBuffer = nullptr;
    userSize = 0;
  }
  IcfxAtomicSynchronize* found = Ask<IcfxAtomicSynchronize>(configuration_, IID_IcfxAtomicSynchronize, result);
  // Answers E_FAIL whatever the query's own code was, unlike the commit and the import, which pass
  // it on.
  if (found == nullptr) return E_FAIL;
  const CZKComPtr<IcfxAtomicSynchronize> synchronize(found);
  XUser caller;
  if (FAILED(GetUser(user, caller))) return E_FAIL;
  TransactionLock locked(transactionLock_, caller.id);
  const auto ordered = manager_.OrderChanges();
  IcfxChangeList* made = nullptr;
  HRESULT ran = S_OK;
  {
    // What the experts change is known only once they ran: no kept body is trusted after.
    const CcfxRpcBodyCache::Changing changing(manager_.Bodies());
    ran = synchronize->RunResourceExperts(0, 0, count, ids, userSize, userBuffer, &made);
    // Runs before the gate is let go and also when the run failed, so no reader meets a body from
    // before the run.
    manager_.Bodies().ForgetAll();
  }
  // Owns the list from here on, so the failure return below releases it.
  const CZKComPtr<IcfxChangeList> list(made);
  if (FAILED(ran)) return ran;
  // Covers both a run that returned no list and one that returned an empty list.
  const bool changed = made != nullptr && made->HasChanges() == S_OK;
  if (caller.Grouped()) {
    IcfxServerSynchronizedConfiguration* synchronized = Synchronized();
    if (synchronized != nullptr) {
      if (changed) {
        // The group name and number go into the list before it is saved, because the reply and the
        // notification share that one saved form.
        made->SetGroupName(caller.group.c_str());
        synchronized->AddClientTransactionLevel(caller.group.c_str(), changeNumber);
        made->SetCookie(*changeNumber);
      } else {
        // Nothing changed, so the group's number is read and not raised: other clients are not led
        // to expect a notification that will not come.
        synchronized->GetClientTransactionCount(caller.group.c_str(), changeNumber);
      }
      synchronized->Release();
    }
  }
  // The observers are told, and the reply is made, without the transaction lock; the order lock is
  // still held, so notifications keep their order.
  locked.Release();
  if (!changed) return ran;
  // From here the run's changes stand: the caller is told so whatever follows.
  TellObservers(made);
  // Comes before the reply and the broadcast, so that a client asking again after the news is sent
  // full bodies and not bare IDs.
  ForgetChanged(made);
  ReplyAndBroadcast(made, kSigRun, serverBuffer, serverSize);
  // The run's own success code (some experts failed) is the caller's news too.
  return ran;
}

HRESULT CcfxRpcContext::ImportFromFile(uint32_t user, const wchar_t* fileName, unsigned char** serverBuffer,
                                       uint32_t* serverSize, uint32_t* changeNumber) {
  if (serverBuffer == nullptr || serverSize == nullptr || changeNumber == nullptr) return E_POINTER;
  *serverBuffer = nullptr;
  *serverSize = 0;
  *changeNumber = 0;
  HRESULT result = ChangeChecks();
  if (FAILED(result)) return result;
  // Checked before the file name is used and before any file is made, so a remote caller causes no
  // file access.
  result = cfxCheckFileCaller(caller_);
  if (FAILED(result)) return result;
  IcfxAtomicImport* found = Ask<IcfxAtomicImport>(configuration_, IID_IcfxAtomicImport, result);
  if (found == nullptr) return result;
  const CZKComPtr<IcfxAtomicImport> atomic(found);
  XUser caller;
  if (FAILED(GetUser(user, caller))) return E_FAIL;
  try {
    // The import reads a staged copy made with the caller's rights, so the configuration is not
    // handed the caller's path. Copying happens before the locks are taken: a slow file delays
    // this caller and no other change.
    CcfxStagedFile staged;
    result = staged.Create();
    if (SUCCEEDED(result)) result = staged.CopyFromCaller(caller_, fileName);
    if (FAILED(result)) return result;
    TransactionLock locked(transactionLock_, caller.id);
    const auto ordered = manager_.OrderChanges();
    void* out = nullptr;
    HRESULT imported = S_OK;
    {
      const CcfxRpcBodyCache::Changing changing(manager_.Bodies());
      imported = atomic->AtomicImportFromFile(0, staged.Path().c_str(), &out);
      manager_.Bodies().ForgetAll();
    }
    // The import hands its list out as an untyped pointer; the cast gives it back its interface so
    // that it can be owned and read.
    IcfxChangeList* made = static_cast<IcfxChangeList*>(out);
    const CZKComPtr<IcfxChangeList> list(made);
    // An import that changed nothing returns here with its own success code and leaves the group's
    // number alone.
    if (FAILED(imported) || made == nullptr || made->HasChanges() != S_OK) return imported;
    // An import can touch objects this client holds, so its sent set is cleared of them as well as
    // the others'.
    ForgetChanged(made);
    if (caller.Grouped()) {
      made->SetGroupName(caller.group.c_str());
      IcfxServerSynchronizedConfiguration* synchronized = Synchronized();
      if (synchronized != nullptr) {
        synchronized->AddClientTransactionLevel(caller.group.c_str(), changeNumber);
        synchronized->Release();
      }
      made->SetCookie(*changeNumber);
    }
    locked.Release();
    // From here the import stands: the caller is told so whatever follows.
    TellObservers(made);
    ReplyAndBroadcast(made, kSigImport, serverBuffer, serverSize);
    return imported;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigImport);
  }
}

HRESULT CcfxRpcContext::ExportToFile(uint32_t count, cfxID* ids, const wchar_t* fileName) {
  if (cfxInLockdown()) return E_OUTOFMEMORY;
  HRESULT result = cfxCheckFileCaller(caller_);
  if (FAILED(result)) return result;
  if (count != 0 && ids == nullptr) return E_POINTER;
  // Both values are cleared, so the configuration sees a plain empty request, the same as for a
  // caller who passed no IDs.
  if (count == 1 && IsNull(ids[0])) {
    count = 0;
    ids = nullptr;
  }
  try {
    CcfxStagedFile staged;
    result = staged.Create();
    // The configuration writes to the staged file, and the copy to the caller's path starts only
    // after the export succeeded: a failed export leaves the caller's file untouched.
    if (SUCCEEDED(result)) result = configuration_->ExportToFile(count, ids, staged.Path().c_str());
    if (FAILED(result)) return result;
    const HRESULT copied = staged.CopyToCaller(caller_, fileName);
    // A success code other than S_OK from the export survives; only a failed copy replaces it.
    return FAILED(copied) ? copied : result;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("HRESULT CcfxRpcContext::ExportToFile(u32, u32, cfxID*, const WCHAR*)");
  }
}

HRESULT CcfxRpcContext::GetLastPastDueExpert(wchar_t* expertName) {
  return AskServerStatus(&IcfxServerStatus::GetLastPastDueExpert, expertName);
}

HRESULT CcfxRpcContext::GetCurrentExpert(wchar_t* expertName) {
  return AskServerStatus(&IcfxServerStatus::GetCurrentExpert, expertName);
}

// Shared by the two expert-name calls, which differ just in the method they pass. The status
// interface is asked of the transaction lock object, so a context without one answers
// E_NOINTERFACE. The buffer's length is not passed on: the caller must supply the full size.
HRESULT CcfxRpcContext::AskServerStatus(HRESULT (IcfxServerStatus::*ask)(wchar_t*), wchar_t* expertName) {
  if (expertName == nullptr) return E_POINTER;
  if (cfxInLockdown()) return E_OUTOFMEMORY;
  if (transactionLock_ == nullptr) return E_NOINTERFACE;
  HRESULT result = S_OK;
  IcfxServerStatus* status = Ask<IcfxServerStatus>(transactionLock_, IID_IcfxServerStatus, result);
  if (status == nullptr) return E_NOINTERFACE;
  result = (status->*ask)(expertName);
  status->Release();
  return result;
}

// ---- Client transactions

HRESULT CcfxRpcContext::IsClientTransactionAvailable(const wchar_t* groupName, uint32_t processID, uint32_t threadID,
                                                     BOOL* canTransact, uint32_t* lastChangeNumber) {
  if (groupName == nullptr || canTransact == nullptr) return E_POINTER;
  // A name of exactly the limit is accepted. The check comes first because the name is copied into
  // this context's records further down.
  if (std::wcslen(groupName) > kCfxMaxRegisteredName) return E_INVALIDARG;
  try {
    // Bounded before the configuration makes a record of the group.
    const std::lock_guard<std::mutex> users(usersLock_);
    {
      const std::lock_guard<std::mutex> hold(transactionsLock_);
      if (transactions_.size() >= kCfxMaxGrantsPerContext) return CFX_E_SERVERBUSY;
    }
    // The group stays counted as used even when the ask below is refused; asking again for the
    // same group does not use up another place.
    if (!UseGroup(groupName)) return CFX_E_SERVERBUSY;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigTransaction);
  }
  IcfxServerSynchronizedConfiguration* synchronized = Synchronized();
  if (synchronized == nullptr) return E_NOINTERFACE;
  try {
    // Held across the configuration's call, so two asks from this context cannot interleave and
    // waiting_ keeps matching the place the configuration has on record.
    const std::lock_guard<std::mutex> hold(transactionsLock_);
    const std::wstring group(groupName);
    const auto waits = waiting_.find(group);
    // If the group waits under (10, 1) and thread 2 of process 10 asks, the place of (10, 1) is
    // given up first. A repeated ask from (10, 1) keeps its place.
    if (waits != waiting_.end() && waits->second != std::make_pair(processID, threadID)) LeaveLine(group);
    const HRESULT result =
        synchronized->IsClientTransactionAvailable(groupName, processID, threadID, canTransact, lastChangeNumber);
    synchronized->Release();
    // Cleared so that the handler below does not release it a second time when recording the grant
    // runs out of memory.
    synchronized = nullptr;
    if (SUCCEEDED(result) && *canTransact == 1) {
      waiting_.erase(group);  // granted: the configuration took it out of the line
      // A holder granted twice gets two equal records and must end twice before the context counts
      // the group as free.
      transactions_.push_back(XGrant{zk::qal::String(groupName), processID, threadID});
    } else if (SUCCEEDED(result)) {
      // A refused ask is remembered so that the context can take its place back later; it replaces
      // an earlier place of the same group.
      waiting_[group] = {processID, threadID};
    }
    return result;
  } catch (const std::bad_alloc&) {
    if (synchronized != nullptr) synchronized->Release();
    return cfxOutOfMemory(kSigTransaction);
  }
}

// Does nothing when the group has no place. The local record is erased even if the configuration
// lacks the interface, so the context does not try to leave the same place again.
void CcfxRpcContext::LeaveLine(const std::wstring& group) {
  const auto waits = waiting_.find(group);
  if (waits == waiting_.end()) return;
  IcfxServerSynchronizedConfiguration2* clients = nullptr;
  if (configuration_ != nullptr &&
      SUCCEEDED(configuration_->QueryInterface(IID_IcfxServerSynchronizedConfiguration2,
                                               reinterpret_cast<void**>(&clients))) &&
      clients != nullptr) {
    clients->LeaveClientTransactionLine(group.c_str(), waits->second.first, waits->second.second);
    clients->Release();
  }
  waiting_.erase(waits);
}

HRESULT CcfxRpcContext::EndClientTransaction(const wchar_t* groupName, uint32_t processID, uint32_t threadID) {
  if (groupName == nullptr) return E_POINTER;
  {
    // Only a transaction this client was granted; another client's is not its to end.
    const std::lock_guard<std::mutex> hold(transactionsLock_);
    // Looks at the group alone. Whether this process and thread may end the transaction is left to
    // the configuration, which gets both below.
    const bool granted = std::any_of(transactions_.begin(), transactions_.end(), [&](const XGrant& grant) {
      return std::wcscmp(grant.group.c_str(), groupName) == 0;
    });
    if (!granted) return S_FALSE;
  }
  IcfxServerSynchronizedConfiguration* synchronized = Synchronized();
  if (synchronized == nullptr) return E_NOINTERFACE;
  const HRESULT result = synchronized->EndClientTransaction(groupName, processID, threadID);
  synchronized->Release();
  // A refused end keeps the record, so the context still knows of the grant and can end it later.
  if (SUCCEEDED(result)) {
    const std::lock_guard<std::mutex> hold(transactionsLock_);
    // One end takes back one grant: the holder's own when it is recorded.
    const auto same = [&](const XGrant& grant) { return std::wcscmp(grant.group.c_str(), groupName) == 0; };
    auto ended = std::find_if(transactions_.begin(), transactions_.end(), [&](const XGrant& grant) {
      return same(grant) && grant.process == processID && grant.thread == threadID;
    });
    // With grants recorded for (10, 1) and an accepted end from (10, 2), no record matches
    // exactly, so the first one of the group goes. The number of records thus falls by one for
    // each accepted end.
    if (ended == transactions_.end()) ended = std::find_if(transactions_.begin(), transactions_.end(), same);
    if (ended != transactions_.end()) transactions_.erase(ended);
    // Its last grant of the group ended: an ask of another of its threads waits no more.
    if (std::none_of(transactions_.begin(), transactions_.end(), same)) {
      try {
        LeaveLine(groupName);
      } catch (const std::bad_alloc&) {
        // Its place lapses by itself.
      }
    }
  }
  return result;
}

HRESULT CcfxRpcContext::GetClientTransactionCount(const wchar_t* groupName, uint32_t* count) {
  // Only reads the group's number: no grant is needed and this context's records are not touched.
  IcfxServerSynchronizedConfiguration* synchronized = Synchronized();
  if (synchronized == nullptr) return E_NOINTERFACE;
  const HRESULT result = synchronized->GetClientTransactionCount(groupName, count);
  synchronized->Release();
  return result;
}

HRESULT CcfxRpcContext::AddClientTransactionLevel(const wchar_t* groupName, uint32_t* count) {
  IcfxServerSynchronizedConfiguration* synchronized = Synchronized();
  if (synchronized == nullptr) return E_NOINTERFACE;
  // Raises the number directly, without a change list; no notification is queued from here.
  const HRESULT result = synchronized->AddClientTransactionLevel(groupName, count);
  synchronized->Release();
  return result;
}
