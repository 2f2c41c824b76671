#pragma once
// CcfxClientClass: the client's read-only proxy of one schema class of a
// remote configuration; made as CZKComObject<CcfxClientClass>, given its
// configuration and ID by Initialize and filled by Load from the service's
// class buffer (cfxClientClassBody.h). Every change operation is refused.
//
// Kept true:
// - every operation that reads state runs under the configuration's lock,
//   after a refresh when the stale bit is set; while the configuration is not
//   connected it answers CFX_E_DISCONNECTED and becomes stale;
// - a refused class buffer leaves the proxy as it was (nothing of it is kept);
// - enumerators it hands out walk their own copy of the IDs, so a refresh
//   never leaves them pointing into replaced arrays;
// - it holds one reference on its configuration exactly while somebody
//   besides one holder (normally the cache) holds it; the cache's reference
//   alone never keeps the configuration alive. Every change of its count
//   holds the configuration's lock, since the cache reads counts to trim;
// - walks up the base classes stop at a class already seen, so a service that
//   sends a cycle of base classes cannot make them endless.
//
// - objects it hands out from its reference attributes are marked read-only.
#include <atomic>
#include <cstdint>
#include <set>
#include <vector>

#include "source/Common/IcfxObject.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Client/configuration/IcfxCachedProxy.h"
#include "source/Servers/Out/Client/configuration/IcfxClientObjectHost.h"
#include "source/Servers/Out/Client/proxy/ZKComObject.h"
#include "source/Servers/Out/Client/configuration/cfxClientClassBody.h"
#include "source/Servers/Out/Client/configuration/cfxMissingIdSet.h"

class CcfxClientClass : public CZKComObjectRootEx<CZKComMultiThreadModelNoCS>,
                        public IcfxClass,
                        public IcfxCachedClass {
 public:
  static const ZKInterfaceMapEntry* InterfaceMap(CcfxClientClass* object);

  // Counting by the rules above; the configuration's lock is taken while it is known.
  int32_t InternalAddRef();
  int32_t InternalRelease();

  // Takes a reference on the host (the caller's reference on the proxy pins
  // it once a second holder comes). E_POINTER for a null host.
  HRESULT Initialize(IcfxClientObjectHost* host, const cfxID& id);
  // Reads a class buffer; see CcfxClientClassBody::Load.
  HRESULT Load(CcfxInputStream& stream) noexcept;
  // Reloads through the configuration when stale; a failure sets the gone bit.
  HRESULT Refresh();
  const cfxID& ID() const { return id_; }
  bool IsGone() const { return (state_.load() & kcfxProxyGone) != 0; }
  bool IsStale() const { return (state_.load() & kcfxProxyStale) != 0; }
  void ClearStateBits(uint32_t bits) { state_.fetch_and(~bits); }
  uint32_t StateBits() const { return state_.load(); }
  // The class's own value of that attribute, for an object's fallback to its
  // class: refreshes first (the refresh's failure is the answer), then
  // CFX_E_NOATTRIBUTE when the class has none. The caller holds the
  // configuration's lock for as long as it uses the value: a reload replaces it.
  HRESULT FindClassValue(cfxAttributeID id, const CcfxValue** out);
  // The meta-attribute, with a reference for the caller, from this class or
  // the nearest ancestor that has it; CFX_E_NOATTRIBUTE when none does. Under
  // the lock.
  HRESULT FindMetaAttribute(cfxAttributeID id, IcfxMetaAttribute** out);
  // The targets of a reference-array attribute of the class, each marked
  // read-only and appended to `out` with a reference for the caller; the
  // array is fetched from the service (and kept) when it was sent unresolved.
  // CFX_S_NOOBJECT when targets that no longer exist were skipped; other
  // targets that cannot be had are skipped too. Under the lock.
  HRESULT InternalGetReferenceArray(cfxAttributeID id, std::vector<CcfxClientObject*>& out);
  // The object the class's own reference attribute names (a template of new
  // objects), resolved and marked read-only as GetReference does, with a
  // reference for the caller; S_FALSE and null when it names none.
  HRESULT GetReferencedObject(cfxAttributeID id, CcfxClientObject** out);
  // The class's own values (its attributes' defaults), ascending by ID. The
  // caller holds the lock for as long as it uses them: a reload replaces them.
  const CcfxClientValues& ClassValues() const { return body_.Values(); }
  // Into `out`, the IDs of the class's values that its objects carry (those
  // whose meta-attribute is not class-level), ascending. Worked out from the
  // meta-attributes (this class's or its nearest ancestor's) once per load of
  // the body and kept, so that making an object looks none up; a failure is
  // not kept. Under the lock.
  HRESULT CarriedAttributes(std::vector<cfxAttributeID>& out);

  // ---- IcfxCachedClass
  uint32_t ReferenceCount() const override { return uint32_t(refCount_); }
  void SetStateBits(uint32_t bits) override { state_.fetch_or(bits); }
  void SetHeldByCache(bool held) override { heldByCache_ = held; }

  // ---- IcfxObject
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
  HRESULT GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer, uint32_t* count) override;
  HRESULT AddToReferenceArray(cfxAttributeID id, IcfxObject* target) override;
  HRESULT RemoveFromReferenceArray(cfxAttributeID id, IcfxObject* target) override;
  HRESULT GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, IcfxEnumID** out) override;
  HRESULT Clone(BOOL deep, IcfxObject** out) override;
  HRESULT GetAccess(uint32_t* out) override;
  HRESULT SetAccess(uint32_t access) override;
  HRESULT GetStorage(IcfxStorage** out) override;

  // ---- IcfxClass
  HRESULT GetName(wchar_t** out) override;
  HRESULT GetBaseClass(IcfxClass** out) override;
  HRESULT GetMetaAttribute(cfxAttributeID id, IcfxMetaAttribute** out) override;
  HRESULT EnumMetaAttributes(IcfxEnumAttributeID** out) override;

  virtual ~CcfxClientClass();

 protected:
  CcfxClientClass() = default;

 private:
  friend class CcfxClientBlob;

  // The common prologue: CFX_E_DISCONNECTED (stale) while not connected,
  // whatever the arguments; then E_POINTER unless `pointers`; then `body`
  // under the lock, after a refresh when asked.
  template <class Body>
  HRESULT Guarded(bool refresh, bool pointers, Body&& body);
  // The value of that attribute when it has type `type`.
  HRESULT Find(cfxAttributeID id, cfxAttributeType type, CcfxValue** out);
  template <class T>
  HRESULT GetScalar(cfxAttributeID id, cfxAttributeType type, T* out);
  template <class T>
  HRESULT GetArray(cfxAttributeID id, cfxAttributeType type, uint32_t capacity, T* buffer, uint32_t* count);
  HRESULT FillTypeSet();
  // Drops what was worked out from the body (type set, carried IDs).
  void ForgetDerived() noexcept;

  IcfxClientObjectHost* host_ = nullptr;  // one reference while pinned
  cfxID id_{};
  CcfxClientClassBody body_;
  std::set<cfxID, cfxIDLess> typeSet_;
  std::vector<cfxAttributeID> carried_;  // valid while carriedKnown_
  bool carriedKnown_ = false;
  std::atomic<uint32_t> state_{0};
  bool heldByCache_ = false;
};

template <class Body>
inline HRESULT CcfxClientClass::Guarded(bool refresh, bool pointers, Body&& body) {
  IcfxClientObjectHost* host = host_;
  if (host == nullptr || !host->IsConnectedForProxy()) {
    state_.fetch_or(kcfxProxyStale);
    return CFX_E_DISCONNECTED;
  }
  if (!pointers) return E_POINTER;
  zk::qal::osdep::RecursiveMutexLock lock(host->ProxyLock());
  if (refresh) {
    const HRESULT result = Refresh();
    if (FAILED(result)) return result;
  }
  return body();
}
