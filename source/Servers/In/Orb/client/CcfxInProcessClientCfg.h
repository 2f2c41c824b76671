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
// Lifetime: count 1 at construction, owned by the caller. Every wrapper it hands
// out, directly or through another wrapper, holds one reference on it, so a
// wrapper stays usable after the caller's own release and the facade goes only
// with the last of them. The facade owns one reference on the server
// configuration, handed over by its maker, one on the server's transaction-lock
// interface and one on the change-list notifier it registers with the server.
// Its destructor unregisters the notifier, ends its open client transaction and
// gives the server's transaction lock back when this facade still holds it, so a
// caller that released the facade without ending its work never blocks other
// writers or other clients for ever. It may run on any thread, the facade's own
// events thread included (a queued delivery holds the facade): the observer
// manager then lets its thread end by itself.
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
// modifications), transactionMutex_ (the client transaction; held across the
// server's client-transaction calls) and observerMutex_ (the manager's creation).
// None is held while the server's transaction lock is taken.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "source/Common/IcfxChange.h"
#include "source/Common/IcfxService.h"
#include "source/Common/IcfxStorage.h"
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
  // At 0 the facade is deleted, once: a reference taken and given back while it is
  // being destroyed (a delivery racing the last release) destroys nothing. Below 0
  // (an over-release) it is left alone and "In process client configuration
  // over-released, Error." is traced.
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
  // server's transaction lock in this facade's name. Commit, Revert, ImportFromFile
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

  // A new writable object wrapper over a configuration object (which gains a
  // reference). E_OUTOFMEMORY (reported) with *out null when it cannot be made.
  HRESULT TransformInternalToExternal(IcfxObject* object, CcfxInProcessClientObject** out);
  // The configuration object the server makes for a stored object (one reference).
  HRESULT TransformStoredToConfiguration(IcfxObject* stored, IcfxObject** out);
  // The configuration object inside one of this library's object wrappers (one
  // reference); CFX_E_INVALIDOBJECT for anything else.
  static HRESULT Unwrap(IcfxObject* object, IcfxObject** out);
  // Runs a modification under the server's transaction lock in this facade's name.
  // A failed modification changed nothing (an expert's refusal included), so when
  // no other modification of this facade succeeded since the lock was taken or is
  // still running, and the caller did not take the lock itself, the lock goes back
  // at once: a refused write never holds other writers off.
  template <class Change>
  HRESULT Changing(Change change) {
    BeginChange();
    HRESULT result = E_UNEXPECTED;
    try {
      result = change();
    } catch (...) {
      EndChange(result);
      throw;
    }
    EndChange(result);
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
  // Around every modification: the lock taken before, its outcome after.
  void BeginChange();
  void EndChange(HRESULT result);

  zk::qal::AtomicInteger references_{1};
  IcfxConfiguration* server_;
  IcfxTransactionLockCfg* serverLock_ = nullptr;
  cfxID id_{};
  // Read by client transactions and change groups.
  std::wstring clientName_;
  uint32_t mode_ = 0;
  std::mutex changeMutex_;
  // Guarded by changeMutex_: modifications between BeginChange and EndChange, and
  // whether, since this facade last gave the lock back, a change succeeded or the
  // caller took the lock itself.
  int changesRunning_ = 0;
  bool lockNeeded_ = false;

  std::mutex transactionMutex_;
  // Guarded by transactionMutex_: the client transaction and its holder's thread.
  bool transactionOpen_ = false;
  uint32_t transactionHolder_ = 0;
  uint32_t nesting_ = 0;

  std::mutex observerMutex_;
  // Made once under observerMutex_, read anywhere; deleted by the destructor.
  std::atomic<CcfxObserverManager*> observers_{nullptr};
  CcfxChangeListNotifier* notifier_ = nullptr;
  std::atomic<bool> destroying_{false};
};
