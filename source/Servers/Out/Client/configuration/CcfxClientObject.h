#pragma once
// CcfxClientObject: the client-side proxy of one stored object of a remote
// configuration. The configuration makes it with
// CZKComObject<CcfxClientObject>, gives it its host and ID (Initialize), fills
// it with Load from the service's object buffer and keeps it in its object
// cache (IcfxCachedObject); callers get it as IcfxObject2, IcfxFastObject2 and
// IcfxObject3.
//
// What stays true:
// - the held attributes are exactly those of the last buffer accepted
//   (CcfxClientObjectState: all of a buffer or none of it);
// - every interface operation first asks whether the configuration is
//   connected: if not, it marks the proxy stale and answers
//   CFX_E_DISCONNECTED before it looks at any argument; changes then answer
//   CFX_E_NOOBJECT when gone and CFX_E_READONLY when read-only;
// - everything that reads or changes the values runs under the host's
//   ProxyLock(), after a reload when the proxy is stale; a failed reload
//   leaves it gone, without attributes;
// - a change is kept only when it was recorded in the configuration's pending
//   change list: a change that cannot be recorded restores the old value;
// - references the service sent unresolved are fetched on first use and kept
//   (a reload that brings them unresolved again keeps them);
// - it holds one reference on its host exactly while somebody besides one
//   holder (normally the cache) holds it, and every change of its count holds
//   the host's lock, since the cache reads counts to trim;
// - the state word only gains bits through SetStateBits and loses them
//   through ClearStateBits (the kcfxProxy* bits of IcfxCachedProxy.h).
//
// - a proxy held by this client only (a new object or a clone not yet
//   committed) is never reloaded: the service does not have it.
//
// Not answered yet: GetAccess/SetAccess (E_NOTIMPL), and
// IcfxFastObject::GetReference (E_NOTIMPL).
#include <atomic>
#include <cstdint>
#include <utility>

#include "source/Common/IcfxObject.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxValueFunctions.h"
#include "source/Servers/Out/Client/configuration/IcfxCachedProxy.h"
#include "source/Servers/Out/Client/configuration/IcfxClientObjectHost.h"
#include "source/Servers/Out/Client/proxy/ZKComObject.h"
#include "source/Servers/Out/Client/configuration/cfxClientObjectState.h"

class CcfxClientClass;

class CcfxClientObject : public CZKComObjectRootEx<CZKComMultiThreadModelNoCS>,
                         public IcfxObject2,
                         public IcfxFastObject2,
                         public IcfxObject3,
                         public IcfxCachedObject {
 public:
  static const ZKInterfaceMapEntry* InterfaceMap(CcfxClientObject* object);

  // Counting by the pinning rule above.
  int32_t InternalAddRef();
  int32_t InternalRelease();

  // The host the proxy asks for everything, and the ID the buffers loaded
  // into it must carry (nil: whatever the first buffer says). E_POINTER for a
  // null host.
  HRESULT Initialize(IcfxClientObjectHost* host, const cfxID& id);
  // The class of a proxy made before its values (from a received change):
  // its class and kind answer without a read of the values.
  void KnowClass(const cfxID& classID) noexcept { values_.SetIdentity(values_.ObjectID(), classID); }
  // Reads one object buffer into the proxy (CcfxClientObjectState::Load): on
  // any failure the proxy holds what it held. The caller holds the lock.
  HRESULT Load(CcfxInputStream* stream) { return values_.Load(stream); }
  // The same for a body asked for when the storage's news count
  // (IcfxRemoteStorage::NewsHeard) was `newsHeard`, which the proxy keeps once
  // the body is read: a received list counted no later is in that body
  // already, and applied over it would put older values back.
  HRESULT Load(CcfxInputStream* stream, uint64_t newsHeard) {
    const HRESULT loaded = values_.Load(stream);
    if (SUCCEEDED(loaded)) bodyAsked_ = newsHeard;
    return loaded;
  }
  // The count kept by the last body read; 0 until one is. Under the lock.
  uint64_t BodyAsked() const { return bodyAsked_; }
  // Reloads through the host when stale; the service's CFX_E_NOOBJECT sets the
  // gone bit, any other failure leaves it stale, to be read on its next use;
  // either leaves no attributes. The caller holds the lock.
  HRESULT RefreshIfStale();
  // Appends the change of one attribute to the configuration's pending list.
  HRESULT RecordModification(cfxAttributeID id, const cfxValue& oldValue, const cfxValue& newValue);
  // Objects reached through a class's reference attributes refuse every change.
  void MarkReadOnly() { readOnly_.store(true); }
  bool IsReadOnly() const { return readOnly_.load(); }

  const CcfxClientObjectState& Values() const { return values_; }

  // A proxy the client makes itself (a new object or a clone) instead of
  // loading a buffer, before anybody else holds it: its IDs, then room for
  // `count` values (E_OUTOFMEMORY, reported, when it cannot be had), filled
  // by AppendValue in ascending attribute order.
  void SetIdentity(const cfxID& id, const cfxID& classID) { values_.SetIdentity(id, classID); }
  HRESULT AllocateValues(uint32_t count);
  // Null when no room is left or `id` is not above the last one.
  CcfxValue* AppendValue(cfxAttributeID id) { return values_.Building().Append(id); }
  // Resolves every reference and reference array still unresolved through
  // the proxy's own reads (so a new object makes its children): the first
  // failure, else the last read's result (S_OK when none was unresolved).
  HRESULT LoadAllReferences();
  // Held by this client only: a stale mark is dropped instead of reloading
  // from a service that does not have the object.
  void SetLocalOnly(bool local) { localOnly_.store(local); }
  bool IsLocalOnly() const { return localOnly_.load(); }
  void ClearStateBits(uint32_t bits) { state_.fetch_and(~bits, std::memory_order_acq_rel); }
  uint32_t StateBits() const { return state_.load(std::memory_order_acquire); }

  // ---- IcfxCachedObject
  uint32_t ReferenceCount() const override { return static_cast<uint32_t>(refCount_); }
  void SetStateBits(uint32_t bits) override { state_.fetch_or(bits, std::memory_order_acq_rel); }
  cfxID CachedID() const override { return values_.ObjectID(); }
  uint32_t CacheMarks() const override { return cacheMarks_; }
  void SetCacheMarks(uint32_t marks) override { cacheMarks_ = marks; }

  // ---- IcfxObject2
  HRESULT GetID(cfxID* out) override;
  HRESULT GetClass(IcfxClass** out) override;
  HRESULT IsType(uint32_t count, cfxID* classes, int32_t* out) override;
  HRESULT Check(IcfxError** out) override;
  HRESULT Commit(IcfxError** out) override;
  HRESULT Revert() override;
  HRESULT EnumAttributes(IcfxEnumAttributeID** out) override;
  HRESULT SetI32(cfxAttributeID id, int32_t value) override;
  HRESULT SetU32(cfxAttributeID id, uint32_t value) override;
  HRESULT SetF64(cfxAttributeID id, double value) override;
  HRESULT SetGuid(cfxAttributeID id, GUID value) override;
  HRESULT SetString(cfxAttributeID id, const wchar_t* value) override;
  HRESULT SetBlob(cfxAttributeID id, IcfxBlob* value) override;
  HRESULT SetReference(cfxAttributeID id, IcfxObject* value) override;
  HRESULT SetI32Array(cfxAttributeID id, uint32_t count, int32_t* items) override;
  HRESULT SetU32Array(cfxAttributeID id, uint32_t count, uint32_t* items) override;
  HRESULT SetF64Array(cfxAttributeID id, uint32_t count, double* items) override;
  HRESULT SetGuidArray(cfxAttributeID id, uint32_t count, GUID* items) override;
  HRESULT SetStringArray(cfxAttributeID id, uint32_t count, wchar_t** items) override;
  HRESULT SetReferenceArray(cfxAttributeID id, uint32_t count, IcfxObject** items) override;
  HRESULT GetI32(cfxAttributeID id, int32_t* out) override;
  HRESULT GetU32(cfxAttributeID id, uint32_t* out) override;
  HRESULT GetF64(cfxAttributeID id, double* out) override;
  HRESULT GetGuid(cfxAttributeID id, GUID* out) override;
  HRESULT GetString(cfxAttributeID id, wchar_t** out) override;
  HRESULT GetBlob(cfxAttributeID id, IcfxBlob** out) override;
  HRESULT GetReference(cfxAttributeID id, IcfxObject** out) override;
  HRESULT GetI32Array(cfxAttributeID id, uint32_t capacity, int32_t* buffer, uint32_t* count) override;
  HRESULT GetU32Array(cfxAttributeID id, uint32_t capacity, uint32_t* buffer, uint32_t* count) override;
  HRESULT GetF64Array(cfxAttributeID id, uint32_t capacity, double* buffer, uint32_t* count) override;
  HRESULT GetGuidArray(cfxAttributeID id, uint32_t capacity, GUID* buffer, uint32_t* count) override;
  HRESULT GetStringArray(cfxAttributeID id, uint32_t capacity, wchar_t** buffer, uint32_t* count) override;
  // S_OK when `capacity` objects were placed, S_FALSE when fewer, and
  // CFX_S_NOOBJECT when targets that no longer exist were skipped.
  HRESULT GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer, uint32_t* count) override;
  HRESULT AddToReferenceArray(cfxAttributeID id, IcfxObject* target) override;
  HRESULT RemoveFromReferenceArray(cfxAttributeID id, IcfxObject* target) override;
  HRESULT GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, IcfxEnumID** out) override;
  HRESULT Clone(BOOL deep, IcfxObject** out) override;
  HRESULT GetAccess(uint32_t* out) override;
  HRESULT SetAccess(uint32_t access) override;
  HRESULT GetStorage(IcfxStorage** out) override;
  HRESULT Clone2(BOOL deep, IcfxObject** out) override;

  // ---- IcfxFastObject2: targets outside the class filter (nil: none) are left out.
  HRESULT GetReference(cfxAttributeID id, cfxID classFilter, IcfxObject** out) override;
  HRESULT GetReferenceArray(cfxAttributeID id, uint32_t capacity, cfxID classFilter, IcfxObject** buffer,
                            uint32_t* count) override;
  HRESULT GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, cfxID classFilter,
                                  IcfxEnumID** out) override;

  // ---- IcfxObject3
  HRESULT Clone3(BOOL deep, BOOL flag, IcfxObject** out) override;

  virtual ~CcfxClientObject() = default;

 protected:
  CcfxClientObject() = default;

 private:
  friend class CcfxClientBlob;
  friend class CcfxClientNewObject;

  // What the prologue checks beyond the connection.
  enum class Gate { kRead, kNotGone, kChange };

  // The prologue up to the lock: connection (stale + CFX_E_DISCONNECTED),
  // then gone and read-only as `gate` asks, then `arguments` (S_OK or the
  // argument error to answer).
  HRESULT Enter(Gate gate, HRESULT arguments);
  // `body` under the lock, after a refresh when asked.
  template <class Body>
  HRESULT Locked(bool refresh, Body&& body);
  template <class Body>
  HRESULT Guarded(Gate gate, HRESULT arguments, bool refresh, Body&& body) {
    const HRESULT entered = Enter(gate, arguments);
    return FAILED(entered) ? entered : Locked(refresh, static_cast<Body&&>(body));
  }

  // The value a read answers: the held one, else the class's (kept alive by
  // the class reference it holds). CFX_E_NOATTRIBUTE when neither has it;
  // the failure to reach the class otherwise.
  struct Found {
    Found() = default;
    Found(const Found&) = delete;
    Found& operator=(const Found&) = delete;
    ~Found();
    const CcfxValue* value = nullptr;
    IcfxClass* holder = nullptr;
  };
  HRESULT FindValue(cfxAttributeID id, Found& found);
  // The proxy of the object's class, with a reference for the caller.
  HRESULT ClassProxy(CcfxClientClass** out);
  // Under the lock: reads the values only when the class is not known yet.
  HRESULT RefreshForClass();
  // A change of an attribute not held: CFX_E_READONLY when the class carries
  // it (or cannot be asked), else CFX_E_NOATTRIBUTE.
  HRESULT NotHeld(cfxAttributeID id);
  // Changes the held value of `id` when `accepts` its type: a copy of the old
  // value is taken, `apply` changes the value, the change is recorded; when
  // `apply` or the record fails, the old value is put back.
  template <class Accepts, class Apply>
  HRESULT Modify(cfxAttributeID id, Accepts&& accepts, Apply&& apply);
  template <class T>
  HRESULT GetScalar(cfxAttributeID id, T* out);
  template <class T>
  HRESULT GetArray(cfxAttributeID id, uint32_t capacity, T* buffer, uint32_t* count);
  template <class T>
  HRESULT SetNumbers(cfxAttributeID id, cfxAttributeType type, cfxAttributeType twin, uint32_t count, const T* items);

  // The target of a reference attribute, fetched from the service when it
  // was sent unresolved: S_OK with the target; S_FALSE and no target for a
  // nil reference or one the service has no target for (then kept nil). The
  // caller holds the lock.
  HRESULT LoadReference(cfxAttributeID id, CcfxClientObject** out);
  // The records of a reference-array attribute, fetched from the service and
  // kept when it was sent unresolved. The caller holds the lock; the records
  // live until the next change or reload.
  HRESULT LoadReferenceArray(cfxAttributeID id, const cfxReference** items, uint32_t* count);
  HRESULT ReadReferenceArray(cfxAttributeID id, uint32_t capacity, const cfxID& classFilter, IcfxObject** buffer,
                             uint32_t* count);
  HRESULT EnumerateReferences(cfxAttributeID id, const cfxID& classFilter, const char* signature, IcfxEnumID** out);
  HRESULT ChangeReferenceArray(cfxAttributeID id, IcfxObject* target, bool add);

  IcfxClientObjectHost* host_ = nullptr;  // one reference while pinned
  CcfxClientObjectState values_;
  std::atomic<uint32_t> state_{0};
  uint32_t cacheMarks_ = 0;  // the object cache's (IcfxCachedObject)
  uint64_t bodyAsked_ = 0;   // under the lock
  std::atomic<bool> readOnly_{false};
  std::atomic<bool> localOnly_{false};
};

template <class Body>
HRESULT CcfxClientObject::Locked(bool refresh, Body&& body) {
  zk::qal::osdep::RecursiveMutexLock lock(host_->ProxyLock());
  if (refresh) {
    const HRESULT refreshed = RefreshIfStale();
    if (FAILED(refreshed)) return refreshed;
    // Gone, its values are no longer the object's: a read must not fall back
    // to its class's defaults.
    if ((state_.load() & kcfxProxyGone) != 0) return CFX_E_NOOBJECT;
  }
  return body();
}

template <class Accepts, class Apply>
HRESULT CcfxClientObject::Modify(cfxAttributeID id, Accepts&& accepts, Apply&& apply) {
  CcfxValue* value = nullptr;
  const HRESULT looked = values_.Lookup(id, &value);
  if (FAILED(looked)) return looked;
  if (value == nullptr) return NotHeld(id);
  if (!accepts(value->type)) return CFX_E_TYPEMISMATCH;
  CcfxValue old;
  HRESULT result = cfxCopyValue(value, &old);
  if (FAILED(result)) return result;
  result = apply(*value);
  if (SUCCEEDED(result)) result = RecordModification(id, old, *value);
  // The swap gives the changed payload to `old`, which frees it.
  if (FAILED(result)) std::swap(static_cast<cfxValue&>(*value), static_cast<cfxValue&>(old));
  return result;
}
