#pragma once
// CcfxInProcessClientCfg: the configuration an in-process caller receives, one per
// caller, all of a process standing over the one server configuration. On top of
// forwarding it adds:
// - the lockdown guard: while this process is in lockdown every operation but the
//   few named below answers E_OUTOFMEMORY before it traces or forwards anything;
// - API records under trace category 0x10 (cfxClientCall.h);
// - wrapping: objects, classes and enumerators coming out of the server are handed
//   out inside the client wrappers (CcfxInProcessClientObject and its kin), object
//   arguments of the removals are unwrapped and anything else is refused;
// - an identity of its own (a fresh GUID), under which it takes the server's
//   transaction lock for its own and its wrappers' modifications.
//
// Lifetime: two counts. The callers' references (count 1 at construction, owned
// by the caller; AddRef, Release and every interface handed out) keep the facade
// at work; the caller's last release ends that work, on whichever thread makes it:
// the notifier is unregistered, the observer manager and its events thread go
// (what is still queued is never delivered), the facade's own levels of its
// client transaction are given back, and when it holds the server's transaction
// lock with changes of its own, those are reverted under its ID (traced) before
// the lock goes back, so that nobody else's commit makes them durable. Holds
// (Hold, Drop) keep only its memory: one for the callers together, one per
// wrapper it hands out, one per list queued for its observers. A wrapper whose
// facade's work has ended answers CFX_E_NOSERVER to everything, so an observer
// that keeps wrappers keeps neither the events thread nor the lock. The last
// hold deletes the facade, which then gives back the server configuration, the
// server's transaction-lock interface and the change-list notifier. Both may run
// on any thread, the facade's own events thread included: the observer manager
// then lets its thread end by itself, and the queued lists it drops hold the
// facade until they are gone.
//
// Client transactions: CanClientTransact opens one for the calling thread under
// the facade's client name, nested on that thread, and ClientTransactionComplete
// ends it. Threads are named to the server by their kernel thread ID, a 32-bit
// number unique among live threads. With CFX_MODE_CLIENTGROUP the holder's
// commits, imports and expert runs carry the client name as their change group.
//
// Observers: the first AddObserver makes the facade's observer manager, published
// atomically so that NotifyChanges (on the server's delivery thread) may read it
// without the lock; committed lists are queued on it and played back on its
// events thread, each changed object wrapped anew, the facade as the storage.
//
// Not traced and not refused in lockdown: QueryInterface, AddRef, Release,
// ReleaseTransactionLock, SetStorage, AddObserver2 and NotifyAddChildObjectChange.
//
// Locks, never held together: changeMutex_ (what the facade knows about its own
// modifications; held while the server's lock is given back, never while it is
// taken), transactionMutex_ (the client transaction; held across the
// server's client-transaction calls) and observerMutex_ (the manager's creation).
// None is held while the server's transaction lock is taken or a change runs.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "source/Common/IcfxChange.h"
#include "source/Common/IcfxService.h"
#include "source/Common/IcfxStorage.h"
#include "source/Servers/In/Orb/client/cfxClassAttributes.h"
#include "zk/qal/AtomicInteger.h"

class CcfxChangeListNotifier;
class CcfxInProcessClientObject;
class CcfxObserverManager;
class IcfxServerSynchronizedConfiguration;
struct cfxStartupOptions;

// Identity of a client object wrapper, private to this library: answered with the
// wrapper itself.
inline constexpr IID IID_CcfxInProcessClientObject = {0xc2f1829d, 0x1f12, 0x4ecf, {0x89, 0xcc, 0x69, 0xd6, 0x4b, 0x19, 0xc4, 0x64}};

class CcfxInProcessClientCfg final : public IcfxConfiguration3,
                                     public IcfxFastStorage,
                                     public IcfxSynchronizedConfiguration,
                                     public IcfxTransactionLockCfg,
                                     public IcfxChangeNotify,
                                     public IcfxChangeListNotifier {
 public:
  // Takes over the caller's reference on `server`. `status` is the construction's
  // result; on a failure the maker deletes the facade at once (Destroy), which gives
  // the server reference back.
  CcfxInProcessClientCfg(const cfxStartupOptions* options, IcfxConfiguration* server, HRESULT& status);
  CcfxInProcessClientCfg(const CcfxInProcessClientCfg&) = delete;
  CcfxInProcessClientCfg& operator=(const CcfxInProcessClientCfg&) = delete;
  static void Destroy(CcfxInProcessClientCfg* facade) { delete facade; }

  // ---- IUnknown: one count for every interface.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  // At 0 the facade's work ends (Lifetime), once. Below 0 (an over-release) it is
  // left alone and "In process client configuration over-released, Error." is
  // traced.
  uint32_t Release() override;

  // ---- IcfxStorage
  HRESULT GetURL(wchar_t** url) override;
  HRESULT SetLocale(cfxLocale locale) override;
  HRESULT GetLocale(cfxLocale* out) override;
  // The server's query object is handed out unchanged.
  HRESULT CreateClassQuery(cfxID classID, BOOL deep, cfxQueryOperator op, IcfxQuery** out) override;
  HRESULT CreateObjectQuery(cfxID classID, BOOL deep, cfxQueryOperator op, IcfxQuery** out) override;
  HRESULT GetClass(cfxID classID, IcfxClass** out) override;
  HRESULT EnumClasses(IcfxQuery* query, IcfxEnumID** out) override;
  // Null observer: E_FAIL, and no manager is made. RemoveObserver before any
  // AddObserver: E_FAIL.
  HRESULT AddObserver(uint32_t mask, cfxID target, IcfxStorageObserver* observer) override;
  HRESULT RemoveObserver(IcfxStorageObserver* observer) override;
  // Guarded: while the server's status word is nonzero (an expert past due) they
  // answer CFX_E_ERRORINFO at once, without the lock; else they run under the
  // server's transaction lock in this facade's name, and its refusal
  // (CFX_E_LOCKDENIED) is their answer, with nothing done. Commit, Revert, ImportFromFile
  // and the expert runs give it back; the others keep it (Changing).
  HRESULT Commit(uint32_t flags, IcfxError** out) override;
  HRESULT Revert() override;
  HRESULT ExportToFile(uint32_t count, cfxID* objects, const wchar_t* file) override;
  // The changes the server made are queued for observers; the server's own answer
  // (some experts failing, say) stands unless the queueing fails.
  HRESULT ImportFromFile(const wchar_t* file) override;
  HRESULT ReserveSpace(cfxID classID, uint32_t count) override;
  // Null output: E_POINTER.
  HRESULT CreateInstance(cfxID classID, BOOL deep, IcfxObject** out) override;
  // Count 0: S_FALSE, no lock. All or none: on a failure nothing is written.
  HRESULT CreateInstances(cfxID classID, uint32_t count, IcfxObject** out) override;
  HRESULT AddObjectAsRemote(IcfxObject* object) override;
  HRESULT RemoveObject(cfxID object, IcfxError** out) override;
  HRESULT RemoveObjects(uint32_t count, cfxID* objects) override;
  // Null on every failure.
  HRESULT GetObject(cfxID object, IcfxObject** out) override;
  // Count 0: S_FALSE. Reads each in turn through GetObject and stops at the first
  // failure, which is the result; then every entry it had filled is released and
  // null again and nothing past the failing one is written.
  HRESULT GetObjects(uint32_t count, cfxID* objects, IcfxObject** out) override;
  HRESULT GetObjectI32Value(cfxID object, cfxAttributeID id, int32_t* out) override;
  HRESULT GetObjectU32Value(cfxID object, cfxAttributeID id, uint32_t* out) override;
  HRESULT GetObjectF64Value(cfxID object, cfxAttributeID id, double* out) override;
  HRESULT GetObjectStringValue(cfxID object, cfxAttributeID id, wchar_t** out) override;
  HRESULT GetObjectGuidValue(cfxID object, cfxAttributeID id, GUID* out) override;
  // Writes *out only on success.
  HRESULT GetObjectReferenceValue(cfxID object, cfxAttributeID id, IcfxObject** out) override;
  HRESULT EnumObjects(IcfxQuery* query, IcfxEnumID** out) override;
  HRESULT AddIndex(cfxID classID, cfxAttributeID id) override;
  HRESULT RemoveIndex(cfxID classID, cfxAttributeID id) override;
  HRESULT UpdateIndices() override;

  // ---- IcfxConfiguration, IcfxConfiguration2, IcfxConfiguration3
  // The facade itself, never the server's storage.
  HRESULT GetStorage(IcfxStorage** out) override;
  HRESULT SetStorage(IcfxStorage*) override { return CFX_E_READONLY; }
  // The password is passed on and never traced.
  HRESULT Logon(const wchar_t* user, const wchar_t* domain, const wchar_t* password) override;
  HRESULT Logoff() override;
  HRESULT AddConfigurationObserver(IcfxConfigurationObserver* observer) override;
  HRESULT RemoveConfigurationObserver(IcfxConfigurationObserver* observer) override;
  HRESULT DeployToStorage(IcfxObject* object, IcfxStorage* storage) override;
  HRESULT RunResourceExperts(uint32_t count, cfxID* objects) override;
  HRESULT RunResourceExperts2(uint32_t count, cfxID* objects, uint32_t size, unsigned char* data) override;
  HRESULT RunResourceExpertsForObjects(uint32_t count, cfxID* objects, uint32_t size, unsigned char* data) override;
  HRESULT AddObserver2(uint32_t, cfxID, IcfxStorageObserver*, cfxID*) override { return E_NOTIMPL; }
  // The facade's own ID, not the server's.
  HRESULT GetConfigurationID(cfxID* out) override;

  // ---- IcfxFastStorage
  HRESULT EnumObjects(IcfxQuery* query, IcfxEnumObject** out) override;
  // Null when the server fails; unwritten when the wrapping fails.
  HRESULT GetObject(cfxID object, cfxID classID, IcfxObject** out) override;
  // As GetObjects of IcfxStorage, through the fast GetObject.
  HRESULT GetObjects(uint32_t count, cfxID* objects, cfxID* classes, IcfxObject** out) override;
  HRESULT RemoveObjectByClass(cfxID classID, cfxID object) override;
  // Null: E_POINTER; not one of this library's wrappers: CFX_E_INVALIDOBJECT. Both
  // are refused before the transaction lock is taken.
  HRESULT RemoveObject(IcfxObject* object) override;
  // Null array: E_POINTER; count 0 or no element a wrapper: E_FAIL, without the lock.
  // Otherwise removes each wrapper: S_OK when all went, S_FALSE when some elements
  // were foreign or failed.
  HRESULT RemoveObjects(uint32_t count, IcfxObject** objects) override;

  // ---- IcfxSynchronizedConfiguration. Without a client name: CFX_E_INVALIDOBJECT.
  // Again on the holder's thread: TRUE at once, one level deeper. Otherwise the
  // server decides, and a thread it grants becomes the holder.
  HRESULT CanClientTransact(BOOL* out) override;
  // On the holder's thread one level less while nested; else the server ends the
  // calling thread's transaction (a foreign thread's end it refuses).
  HRESULT ClientTransactionComplete() override;

  // ---- IcfxTransactionLockCfg: always in this facade's name, whatever the caller
  // passes. Taking it may block until another facade gives it back.
  HRESULT GetTransactionLock(cfxID) override;
  HRESULT ReleaseTransactionLock(cfxID) override;

  // ---- IcfxChangeNotify, IcfxChangeListNotifier
  HRESULT NotifyBeginChange(cfxID source) override;
  HRESULT NotifyAddObjectChange(IcfxObject* object) override;
  HRESULT NotifyAddChildObjectChange(IcfxObject*) override { return S_OK; }
  HRESULT NotifyRemoveObjectChange(IcfxObject* object) override;
  HRESULT NotifyModifyObjectChange(IcfxObject* object, uint32_t count, const cfxAttributeID* ids,
                                   const cfxValue* newValues) override;
  HRESULT NotifyEndChange(cfxID source) override;
  HRESULT NotifyChanges(IcfxChangeList* list) override;

  // ---- For the wrappers

  // The facade's memory for a wrapper or a queued list (see Lifetime).
  void Hold() { holds_.increment(); }
  void Drop();
  // Whether the callers' last release has ended the facade's work.
  bool Ended() const { return ended_.load(std::memory_order_acquire); }
  // The class-attribute sets of this facade's object wrappers, kept per class.
  CcfxClientClassAttributes& ClassAttributes() { return classAttributes_; }

  // A new writable object wrapper over a configuration object (which gains a
  // reference). E_OUTOFMEMORY (reported) with *out null when it cannot be made.
  HRESULT TransformInternalToExternal(IcfxObject* object, CcfxInProcessClientObject** out);
  // The configuration object the server makes for a stored object (one reference).
  HRESULT TransformStoredToConfiguration(IcfxObject* stored, IcfxObject** out);
  // The configuration object inside one of this library's object wrappers (one
  // reference); CFX_E_INVALIDOBJECT for anything else.
  static HRESULT Unwrap(IcfxObject* object, IcfxObject** out);
  // Runs a modification under the server's transaction lock in this facade's name;
  // when the lock is refused (CFX_E_LOCKDENIED) or the facade's work has ended
  // (CFX_E_NOSERVER) the modification does not run and that is the answer. A
  // failure of a modification for which the server guarantees that a failure
  // changes nothing (`failureChangesNothing`: one attribute, one removal, one
  // creation) gives the lock back at once when no other modification of this
  // facade succeeded since the lock was taken or is still running, and the caller
  // did not take the lock itself: a refused write never holds other writers off.
  // Any other failure, or an exception, keeps the lock as a success does.
  template <class Change>
  HRESULT Changing(Change change, bool failureChangesNothing = true) {
    const HRESULT begun = BeginChange();
    if (FAILED(begun)) return begun;
    HRESULT result = E_UNEXPECTED;
    try {
      result = change();
    } catch (...) {
      EndChange(result, false);
      throw;
    }
    EndChange(result, failureChangesNothing);
    return result;
  }

 private:
  friend struct ClientTestAccess;
  ~CcfxInProcessClientCfg();

  // The process value an in-process facade names itself by in client transactions,
  // so that the server tells them from a remote client's.
  static constexpr uint32_t kInProcessTag = 0xABCDEFCC;

  // One object made by the server under the lock and wrapped into *out (null when
  // either failed).
  HRESULT CreateOne(cfxID classID, BOOL deep, IcfxObject** out);
  // The calling thread as the server knows it.
  static uint32_t ThreadTag();
  // The server's client-transaction interface (one reference), or the failure.
  HRESULT ServerClients(IcfxServerSynchronizedConfiguration** out) const;
  // Whether a client transaction is open with the calling thread as holder
  // (transactionMutex_ held).
  bool HoldsClientTransaction() const;
  // Takes the facade's place in the server's line of waiters back, if it has
  // one (transactionMutex_ held): it was released, it holds the claim now, or
  // it asks from another thread (a facade is one claimant, whichever thread
  // asks for it).
  void LeaveClientLine();
  // The group step of imports and expert runs: the list gets the client name as
  // its group and the client's next counter value as its cookie.
  void MarkClientList(IcfxServerSynchronizedConfiguration* clients, IcfxChangeList* list);
  // ImportFromFile and RunResourceExpertsForObjects after their interface query:
  // `work`(&list) under the lock, then the group step and the queueing of the list.
  template <class Work>
  HRESULT RunAtomic(Work work);
  // One object notice of a list played back: the list's stored object wrapped anew
  // (`pointActed`: the site's test point; a failure reported under `signature`),
  // handed to `deliver`(manager, this facade as storage, wrapper). No manager:
  // E_FAIL.
  template <class Deliver>
  HRESULT PlayBack(IcfxObject* object, bool pointActed, const char* signature, Deliver deliver);
  // The server's fast storage (one reference), or the query's failure.
  HRESULT ServerFast(IcfxFastStorage** out) const;
  // A nonzero status word of the server: CFX_E_ERRORINFO; else S_OK.
  HRESULT StatusTest() const;
  // The server's transaction lock in this facade's name (lockdown refuses it).
  HRESULT TakeTransactionLock();
  // Around every modification: the lock taken before (its refusal, or
  // CFX_E_NOSERVER once the work has ended, is the answer), its outcome after.
  HRESULT BeginChange();
  void EndChange(HRESULT result, bool failureChangesNothing);
  // The end of the facade's work (Lifetime), run once by the callers' last release.
  void EndWork();
  // Its last step, once no modification runs: own changes reverted, the lock
  // given back.
  void FinishWork();
  // The list deliveries queued for the observers: they play back into the facade
  // and hold its memory, not its work.
  class Deliveries final : public IcfxChangeNotify {
   public:
    explicit Deliveries(CcfxInProcessClientCfg* facade) : facade_(facade) {}
    HRESULT QueryInterface(REFIID iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT NotifyBeginChange(cfxID source) override { return facade_->NotifyBeginChange(source); }
    HRESULT NotifyAddObjectChange(IcfxObject* object) override { return facade_->NotifyAddObjectChange(object); }
    HRESULT NotifyAddChildObjectChange(IcfxObject*) override { return S_OK; }
    HRESULT NotifyRemoveObjectChange(IcfxObject* object) override {
      return facade_->NotifyRemoveObjectChange(object);
    }
    HRESULT NotifyModifyObjectChange(IcfxObject* object, uint32_t count, const cfxAttributeID* ids,
                                     const cfxValue* values) override {
      return facade_->NotifyModifyObjectChange(object, count, ids, values);
    }
    HRESULT NotifyEndChange(cfxID source) override { return facade_->NotifyEndChange(source); }

   private:
    CcfxInProcessClientCfg* facade_;
  };

  zk::qal::AtomicInteger references_{1};
  zk::qal::AtomicInteger holds_{1};
  IcfxConfiguration* server_;
  IcfxTransactionLockCfg* serverLock_ = nullptr;
  cfxID id_{};
  // Read by client transactions and change groups.
  std::wstring clientName_;
  uint32_t mode_ = 0;
  std::mutex changeMutex_;
  // Guarded by changeMutex_: modifications between BeginChange and EndChange;
  // whether, since this facade last gave the lock back, a change succeeded or the
  // caller took the lock itself (lockNeeded_), and whether a change may have
  // changed something (ownChanges_); whether FinishWork has been claimed.
  int changesRunning_ = 0;
  bool lockNeeded_ = false;
  bool ownChanges_ = false;
  bool finished_ = false;

  std::mutex transactionMutex_;
  // Guarded by transactionMutex_: the client transaction and its holder's thread.
  bool transactionOpen_ = false;
  uint32_t transactionHolder_ = 0;
  uint32_t nesting_ = 0;
  uint32_t waitingTag_ = 0;  // the thread it waits in the server's line under; 0: none

  std::mutex observerMutex_;
  // Made once under observerMutex_, read anywhere; deleted by the destructor.
  std::atomic<CcfxObserverManager*> observers_{nullptr};
  CcfxChangeListNotifier* notifier_ = nullptr;
  Deliveries deliveries_{this};
  std::atomic<bool> ended_{false};
  std::atomic<bool> callersGone_{false};
  CcfxClientClassAttributes classAttributes_;
};
