/*
 * Presents a class of the server's configuration to the client while keeping the server's own
 * objects out of its hands. Calls go to the wrapped class, and what comes back is wrapped again
 * around the same facade, with blobs and referenced objects marked read-only first. References
 * take one step more: the stored object is turned into a configuration object before it is
 * wrapped. Each wrapper holds both the facade and the server's class for its whole life, and the
 * reference received from the server is released once the wrapper has its own.
 */
#include "source/Servers/In/Orb/client/CcfxInProcessClientClass.h"

#include "source/Common/IcfxEnum.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientBlob.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientCfg.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientEnum.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientObject.h"
#include "source/Servers/In/Orb/client/cfxClientCall.h"
#include "source/Servers/In/Orb/config/cfxIppArray.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"

using cfxclient::Guarded;
using cfxclient::Make;

#define CFX_CLASS(name, params) "virtual HRESULT CcfxInProcessClientClass::" name params

// Both pointers must be non-null. The wrapper takes its own hold on each, so the creator still has
// to release the reference it got from the server.
CcfxInProcessClientClass::CcfxInProcessClientClass(CcfxInProcessClientCfg* facade, IcfxClass* inner)
    : facade_(facade), inner_(inner) {
  facade_->Hold();
  inner_->AddRef();
}

// Undoes the constructor in reverse order, so the facade is still held while the server's class is
// let go.
CcfxInProcessClientClass::~CcfxInProcessClientClass() {
  inner_->Release();
  facade_->Drop();
}

HRESULT CcfxInProcessClientClass::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // All three interfaces are answered with the same pointer, which keeps the COM rule that asking
  // for IUnknown always yields one identity.
  if (!cfxIsEqualGuid(iid, IID_IUnknown) && !cfxIsEqualGuid(iid, IID_IcfxObject) &&
      !cfxIsEqualGuid(iid, IID_IcfxClass))
    return E_NOINTERFACE;
  *out = static_cast<IcfxClass*>(this);
  AddRef();
  return S_OK;
}

uint32_t CcfxInProcessClientClass::AddRef() { return static_cast<uint32_t>(references_.increment()); }

uint32_t CcfxInProcessClientClass::Release() {
  // The count is kept in a local because the member no longer exists after the delete.
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

// The wrapper is its own class object, so the client gets this wrapper back with one more
// reference and never the server's class.
HRESULT CcfxInProcessClientClass::GetClass(IcfxClass** out) {
  if (out == nullptr) return E_POINTER;
  AddRef();
  *out = this;
  return S_OK;
}

HRESULT CcfxInProcessClientClass::GetBlob(cfxAttributeID id, IcfxBlob** out) {
  static constexpr char kSig[] = CFX_CLASS("GetBlob", "(cfxAttributeID, IcfxBlob**)");
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return Guarded(kSig, [&] {
    IcfxBlob* inner = nullptr;
    HRESULT result = inner_->GetBlob(id, &inner);
    if (SUCCEEDED(result) && inner != nullptr) {
      auto* blob = Make<CcfxInProcessClientBlob>(CFX_TEST_POINT_NT(), kSig, facade_, inner);
      if (blob == nullptr) {
        result = E_OUTOFMEMORY;
      } else {
        // Set before the blob is handed out, so the client never holds a writable one.
        blob->SetReadOnly();
        *out = blob;
      }
    }
    if (inner != nullptr) inner->Release();
    return result;
  });
}

// Expects a non-null `out` and leaves the reference in `stored` with the caller. `pointActed` is
// evaluated by the caller and passed on to Make.
HRESULT CcfxInProcessClientClass::WrapStored(IcfxObject* stored, IcfxObject** out, const char* signature,
                                             bool pointActed) {
  *out = nullptr;
  IcfxObject* configurationObject = nullptr;
  HRESULT result = facade_->TransformStoredToConfiguration(stored, &configurationObject);
  if (FAILED(result)) return result;
  auto* wrapper = Make<CcfxInProcessClientObject>(pointActed, signature, facade_, configurationObject);
  // The wrapper has its own reference by now; if Make failed, this gives up the only one taken
  // here.
  configurationObject->Release();
  if (wrapper == nullptr) return E_OUTOFMEMORY;
  wrapper->SetReadOnly();
  *out = static_cast<IcfxObject2*>(wrapper);
  return result;
}

HRESULT CcfxInProcessClientClass::GetReference(cfxAttributeID id, IcfxObject** out) {
  static constexpr char kSig[] = CFX_CLASS("GetReference", "(cfxAttributeID, IcfxObject**)");
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return Guarded(kSig, [&] {
    IcfxObject* stored = nullptr;
    HRESULT result = inner_->GetReference(id, &stored);
    // A success without an object means there is nothing to wrap: the success code is returned and
    // *out stays null.
    if (FAILED(result) || stored == nullptr) return result;
    result = WrapStored(stored, out, kSig, CFX_TEST_POINT_NT());
    stored->Release();
    return result;
  });
}

HRESULT CcfxInProcessClientClass::WrapAll(uint32_t count, IcfxObject** stored, IcfxObject** out) {
  static constexpr char kSig[] = CFX_CLASS("GetReferenceArray", "(cfxAttributeID, u32, IcfxObject**, u32*)");
  // The per-element step is the same WrapStored that GetReference uses, so array entries are
  // read-only configuration objects as well. The signature text is that of GetReferenceArray, the
  // operation on whose behalf the wrapping is done.
  return cfxclient::WrapEach(count, stored, out, [&](IcfxObject* each, IcfxObject** wrapped) {
    return WrapStored(each, wrapped, kSig, CFX_TEST_POINT_NT());
  });
}

HRESULT CcfxInProcessClientClass::GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer,
                                                    uint32_t* count) {
  static constexpr char kSig[] = CFX_CLASS("GetReferenceArray", "(cfxAttributeID, u32, IcfxObject**, u32*)");
  return Guarded(kSig, [&] {
    return cfxIppReadReferenceArray(
        this, capacity, buffer, count, kSig, [] { return CFX_TEST_POINT_NT(); },
        [&](uint32_t wanted, IcfxObject** into, uint32_t* got) {
          return inner_->GetReferenceArray(id, wanted, into, got);
        });
  });
}

HRESULT CcfxInProcessClientClass::GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, IcfxEnumID** out) {
  static constexpr char kSig[] = CFX_CLASS("GetReferenceArrayAsEnum", "(IcfxQuery*, cfxAttributeID, IcfxEnumID**)");
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return Guarded(kSig, [&] {
    IcfxEnumID* inner = nullptr;
    const HRESULT got = inner_->GetReferenceArrayAsEnum(filter, id, &inner);
    // The enumerator is not released here: it goes to cfxWrapEnumID together with the call's
    // result, whatever that result was.
    return cfxWrapEnumID(got, inner, out, kSig, [] { return CFX_TEST_POINT_NT(); });
  });
}

HRESULT CcfxInProcessClientClass::GetBaseClass(IcfxClass** out) {
  static constexpr char kSig[] = CFX_CLASS("GetBaseClass", "(IcfxClass**)");
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return Guarded(kSig, [&] {
    IcfxClass* base = nullptr;
    HRESULT result = inner_->GetBaseClass(&base);
    // The base is wrapped in this same type, so a client walking up the hierarchy keeps getting
    // wrappers. Where the server reports success without a base class, *out stays null and the
    // walk ends.
    if (SUCCEEDED(result) && base != nullptr) {
      *out = Make<CcfxInProcessClientClass>(CFX_TEST_POINT_NT(), kSig, facade_, base);
      if (*out == nullptr) result = E_OUTOFMEMORY;
    }
    if (base != nullptr) base->Release();
    return result;
  });
}
