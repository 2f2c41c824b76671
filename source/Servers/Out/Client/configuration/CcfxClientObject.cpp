// The object proxy's life: counting and pinning, the prologue, refreshing and
// recording, and the operations on the object as a whole. Reads:
// CcfxClientObjectReads.cpp; setters: CcfxClientObjectSetters.cpp;
// references: CcfxClientObjectReferences.cpp.
#include "source/Servers/Out/Client/configuration/CcfxClientObject.h"

#include <cstring>
#include <new>
#include <vector>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/configuration/CcfxClientClass.h"
#include "source/Servers/Out/Client/configuration/CcfxClientEnumAttribute.h"
#include "source/Servers/Out/Client/configuration/cfxProxyPin.h"

namespace {

constexpr char kSigEnumAttributes[] = "virtual HRESULT CcfxClientObject::EnumAttributes(IcfxEnumAttributeID**)";

HRESULT Needs(bool present) { return present ? S_OK : E_POINTER; }
bool IsNil(const cfxID& id) { return std::memcmp(&id, &kCfxNilID, sizeof id) == 0; }

}  // namespace

// The cache holds the proxy as IcfxCachedObject from the start: that
// interface is never asked for.
const ZKInterfaceMapEntry* CcfxClientObject::InterfaceMap(CcfxClientObject* object) {
  static const ZKInterfaceMapEntry map[] = {zkMapEntry<IcfxObject2>(object, &IID_IcfxObject2),
                                            zkMapEntry<IcfxObject2>(object, &IID_IcfxObject),
                                            zkMapEntry<IcfxFastObject2>(object, &IID_IcfxFastObject2),
                                            zkMapEntry<IcfxFastObject2>(object, &IID_IcfxFastObject),
                                            zkMapEntry<IcfxObject3>(object, &IID_IcfxObject3),
                                            kZKMapEndEntry};
  return map;
}

int32_t CcfxClientObject::InternalAddRef() {
  return cfxPinningAddRef(host_, state_, [this] { return CZKComObjectRootEx::InternalAddRef(); });
}

int32_t CcfxClientObject::InternalRelease() {
  // The host learns of every proxy left to the cache alone, so that a full
  // cache finds what it may trim without a walk.
  return cfxPinningRelease(
      host_, state_, refCount_, [this] { return CZKComObjectRootEx::InternalRelease(); },
      [this] { host_->HeldOnlyByCache(this); });
}

HRESULT CcfxClientObject::Initialize(IcfxClientObjectHost* host, const cfxID& id) {
  if (host == nullptr) return E_POINTER;
  host_ = host;
  values_.ExpectObjectID(id);
  state_.store(kcfxProxyUnpinned);
  return S_OK;
}

HRESULT CcfxClientObject::Enter(Gate gate, HRESULT arguments) {
  IcfxClientObjectHost* host = host_;
  if (host == nullptr || !host->IsConnectedForProxy()) {
    state_.fetch_or(kcfxProxyStale);
    return CFX_E_DISCONNECTED;
  }
  if (gate != Gate::kRead && (state_.load() & kcfxProxyGone) != 0) return CFX_E_NOOBJECT;
  if (gate == Gate::kChange && readOnly_.load()) return CFX_E_READONLY;
  return arguments;
}

HRESULT CcfxClientObject::RefreshIfStale() {
  if ((state_.fetch_and(~kcfxProxyStale) & kcfxProxyStale) == 0 || localOnly_.load()) return S_OK;
  values_.Clear();
  const HRESULT result = host_ != nullptr ? host_->ReloadObject(this) : CFX_E_DISCONNECTED;
  if (SUCCEEDED(result)) host_->PutBackPendingEdits(this);
  if (result == CFX_E_NOOBJECT) {
    state_.fetch_or(kcfxProxyGone);
  } else if (FAILED(result)) {
    // Only the service's "no such object" says the object is gone. Any other
    // failure (a lost connection, a service short of memory or busy, a body
    // refused here) says nothing of it: taken for gone, the configuration would
    // remember it as missing and never ask again, and news of the object would
    // not bring it back once this process had changed it. Read again next use.
    state_.fetch_or(kcfxProxyStale);
  }
  return result;
}

HRESULT CcfxClientObject::RecordModification(cfxAttributeID id, const cfxValue& oldValue, const cfxValue& newValue) {
  if (host_ == nullptr || !host_->IsConnectedForProxy()) return CFX_E_DISCONNECTED;
  IcfxChangeList* pending = host_->PendingChanges();
  IcfxObject* self = static_cast<IcfxObject2*>(this);
  // The configuration's own list takes the IDs held here rather than asking
  // this proxy for its class, which costs more than the record.
  if (auto* own = dynamic_cast<CcfxChangeList*>(pending); own != nullptr && !IsNil(values_.ClassID()))
    return own->AppendKnownModifyObject({self, values_.ObjectID(), values_.ClassID()}, id, &oldValue, &newValue,
                                        /*silent=*/0);
  return pending->AppendModifyObject(self, id, &oldValue, &newValue, /*silent=*/0);
}

CcfxClientObject::Found::~Found() {
  if (holder != nullptr) holder->Release();
}

HRESULT CcfxClientObject::ClassProxy(CcfxClientClass** out) {
  *out = nullptr;
  const HRESULT result = host_->GetClassProxy(values_.ClassID(), out);
  if (SUCCEEDED(result) && *out == nullptr) return CFX_E_NOTFOUND;
  return result;
}

HRESULT CcfxClientObject::FindValue(cfxAttributeID id, Found& found) {
  CcfxValue* held = nullptr;
  const HRESULT looked = values_.Lookup(id, &held);
  found.value = held;
  if (looked != S_FALSE) return looked;
  CcfxClientClass* proxy = nullptr;
  const HRESULT result = ClassProxy(&proxy);
  if (FAILED(result)) return result;
  found.holder = proxy;
  return proxy->FindClassValue(id, &found.value);
}

HRESULT CcfxClientObject::NotHeld(cfxAttributeID id) {
  CcfxClientClass* proxy = nullptr;
  if (FAILED(ClassProxy(&proxy))) return CFX_E_READONLY;
  const CZKComPtr<IcfxClass> held(proxy);
  const CcfxValue* value = nullptr;
  return proxy->FindClassValue(id, &value) == CFX_E_NOATTRIBUTE ? CFX_E_NOATTRIBUTE : CFX_E_READONLY;
}

// The ID never changes: no reload is needed to answer it, also when gone.
HRESULT CcfxClientObject::GetID(cfxID* out) {
  return Guarded(Gate::kRead, Needs(out != nullptr), false, [&] {
    *out = values_.ObjectID();
    return S_OK;
  });
}

HRESULT CcfxClientObject::RefreshForClass() {
  // An object's class never changes: its values are read only when not even
  // its class is known, so an observer asking for it is answered at once.
  return IsNil(values_.ClassID()) ? RefreshIfStale() : S_OK;
}

HRESULT CcfxClientObject::GetClass(IcfxClass** out) {
  return Guarded(Gate::kRead, Needs(out != nullptr), false, [&] {
    *out = nullptr;
    if (const HRESULT refreshed = RefreshForClass(); FAILED(refreshed)) return refreshed;
    CcfxClientClass* proxy = nullptr;
    const HRESULT result = ClassProxy(&proxy);
    if (FAILED(result)) return result;
    const CZKComPtr<IcfxClass> held(proxy);
    return static_cast<IcfxClass*>(proxy)->QueryInterface(IID_IcfxClass, reinterpret_cast<void**>(out));
  });
}

HRESULT CcfxClientObject::IsType(uint32_t count, cfxID* classes, int32_t* out) {
  return Guarded(Gate::kRead, Needs(classes != nullptr && out != nullptr), false, [&] {
    *out = -1;
    if (const HRESULT refreshed = RefreshForClass(); FAILED(refreshed)) return refreshed;
    CcfxClientClass* proxy = nullptr;
    const HRESULT result = ClassProxy(&proxy);
    if (FAILED(result)) return result;
    const CZKComPtr<IcfxClass> held(proxy);
    return proxy->IsType(count, classes, out);
  });
}

HRESULT CcfxClientObject::Check(IcfxError**) {
  return Guarded(Gate::kNotGone, S_OK, true, [] { return S_OK; });
}

HRESULT CcfxClientObject::Commit(IcfxError**) {
  return Guarded(Gate::kNotGone, S_OK, true, [] { return S_OK; });
}

// Reads the object again into what it holds: references already fetched stay
// when the service sends them unresolved again.
HRESULT CcfxClientObject::Revert() {
  return Guarded(Gate::kNotGone, S_OK, false, [&] { return host_->ReloadObject(this); });
}

HRESULT CcfxClientObject::EnumAttributes(IcfxEnumAttributeID** out) {
  return Guarded(Gate::kRead, Needs(out != nullptr), true, [&] {
    *out = nullptr;
    CcfxClientEnumAttribute::IDs ids;
    try {
      CFX_TEST_POINT();
      auto copy = std::make_shared<std::vector<cfxAttributeID>>();
      copy->reserve(values_.Count());
      for (const CcfxClientObjectState::Entry& entry : values_) copy->push_back(entry.id);
      ids = std::move(copy);
    } catch (const std::bad_alloc&) {
      return cfxOutOfMemory(kSigEnumAttributes);
    }
    return CcfxClientEnumAttribute::Create(static_cast<IcfxObject2*>(this), std::move(ids), kSigEnumAttributes, out);
  });
}

HRESULT CcfxClientObject::GetStorage(IcfxStorage** out) {
  return Guarded(Gate::kRead, Needs(out != nullptr), false,
                 [&] { return host_->QueryInterface(IID_IcfxStorage, reinterpret_cast<void**>(out)); });
}

HRESULT CcfxClientObject::GetAccess(uint32_t* out) {
  const HRESULT entered = Enter(Gate::kRead, Needs(out != nullptr));
  if (FAILED(entered)) return entered;
  *out = 0;
  return E_NOTIMPL;
}

HRESULT CcfxClientObject::SetAccess(uint32_t) {
  const HRESULT entered = Enter(Gate::kNotGone, S_OK);
  return FAILED(entered) ? entered : E_NOTIMPL;
}

// Blobs change through the blob proxy, never by being set.
HRESULT CcfxClientObject::SetBlob(cfxAttributeID, IcfxBlob* value) {
  const HRESULT entered = Enter(Gate::kChange, Needs(value != nullptr));
  return FAILED(entered) ? entered : E_FAIL;
}
