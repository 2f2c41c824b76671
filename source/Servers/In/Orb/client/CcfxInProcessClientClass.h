#pragma once
// CcfxInProcessClientClass: the class an in-process caller holds, a read-only view
// of one stored class. Reads are forwarded; every attribute setter, GetStorage and
// the reference-array edits are refused without calling the class; whatever leaves
// it comes out wrapped: objects and blobs read-only, base classes as class wrappers,
// reference enumerators as ID enumerator wrappers. Its GetClass answers itself. It
// writes no API records and has no lockdown test; no exception leaves it.
//
// Invariants: one reference on its facade and one on the inner class for its whole
// life; no lock of its own (the class serialises its database access).
#include <cstdint>

#include "source/Common/IcfxObject.h"
#include "source/Servers/In/Orb/client/cfxClientCall.h"
#include "zk/qal/AtomicInteger.h"

class CcfxInProcessClientCfg;

class CcfxInProcessClientClass final : public IcfxClass {
 public:
  // Adds a reference to both.
  CcfxInProcessClientClass(CcfxInProcessClientCfg* facade, IcfxClass* inner);
  CcfxInProcessClientClass(const CcfxInProcessClientClass&) = delete;
  CcfxInProcessClientClass& operator=(const CcfxInProcessClientClass&) = delete;

  // The class inside (no reference added).
  IcfxClass* Inner() const { return inner_; }

  // IUnknown, IcfxObject and IcfxClass; nothing else.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // ---- Forwarded
  HRESULT GetID(cfxID* out) override { return inner_->GetID(out); }
  HRESULT IsType(uint32_t count, cfxID* classes, int32_t* out) override { return inner_->IsType(count, classes, out); }
  HRESULT Check(IcfxError** out) override { return inner_->Check(out); }
  HRESULT Commit(IcfxError** out) override { return inner_->Commit(out); }
  HRESULT Revert() override { return inner_->Revert(); }
  HRESULT EnumAttributes(IcfxEnumAttributeID** out) override { return inner_->EnumAttributes(out); }
  HRESULT GetI32(cfxAttributeID id, int32_t* out) override { return inner_->GetI32(id, out); }
  HRESULT GetU32(cfxAttributeID id, uint32_t* out) override { return inner_->GetU32(id, out); }
  HRESULT GetF64(cfxAttributeID id, double* out) override { return inner_->GetF64(id, out); }
  HRESULT GetGuid(cfxAttributeID id, GUID* out) override { return inner_->GetGuid(id, out); }
  HRESULT GetString(cfxAttributeID id, wchar_t** out) override { return inner_->GetString(id, out); }
  HRESULT GetI32Array(cfxAttributeID id, uint32_t capacity, int32_t* buffer, uint32_t* count) override {
    return inner_->GetI32Array(id, capacity, buffer, count);
  }
  HRESULT GetU32Array(cfxAttributeID id, uint32_t capacity, uint32_t* buffer, uint32_t* count) override {
    return inner_->GetU32Array(id, capacity, buffer, count);
  }
  HRESULT GetF64Array(cfxAttributeID id, uint32_t capacity, double* buffer, uint32_t* count) override {
    return inner_->GetF64Array(id, capacity, buffer, count);
  }
  HRESULT GetGuidArray(cfxAttributeID id, uint32_t capacity, GUID* buffer, uint32_t* count) override {
    return inner_->GetGuidArray(id, capacity, buffer, count);
  }
  HRESULT GetStringArray(cfxAttributeID id, uint32_t capacity, wchar_t** buffer, uint32_t* count) override {
    return inner_->GetStringArray(id, capacity, buffer, count);
  }
  // The inner class's clone, unwrapped.
  HRESULT Clone(BOOL deep, IcfxObject** out) override { return inner_->Clone(deep != 0 ? 1 : 0, out); }
  HRESULT GetAccess(uint32_t* out) override { return inner_->GetAccess(out); }
  HRESULT SetAccess(uint32_t access) override { return inner_->SetAccess(access); }
  HRESULT GetName(wchar_t** out) override { return inner_->GetName(out); }
  // Meta-attributes and their enumerator are handed out unwrapped.
  HRESULT GetMetaAttribute(cfxAttributeID id, IcfxMetaAttribute** out) override {
    return inner_->GetMetaAttribute(id, out);
  }
  HRESULT EnumMetaAttributes(IcfxEnumAttributeID** out) override { return inner_->EnumMetaAttributes(out); }

  // ---- Refused, the class not called
  HRESULT SetI32(cfxAttributeID, int32_t) override { return CFX_E_READONLY; }
  HRESULT SetU32(cfxAttributeID, uint32_t) override { return CFX_E_READONLY; }
  HRESULT SetF64(cfxAttributeID, double) override { return CFX_E_READONLY; }
  HRESULT SetGuid(cfxAttributeID, GUID) override { return CFX_E_READONLY; }
  HRESULT SetString(cfxAttributeID, const wchar_t*) override { return CFX_E_READONLY; }
  HRESULT SetBlob(cfxAttributeID, IcfxBlob*) override { return CFX_E_READONLY; }
  HRESULT SetReference(cfxAttributeID, IcfxObject*) override { return CFX_E_READONLY; }
  HRESULT SetI32Array(cfxAttributeID, uint32_t, int32_t*) override { return CFX_E_READONLY; }
  HRESULT SetU32Array(cfxAttributeID, uint32_t, uint32_t*) override { return CFX_E_READONLY; }
  HRESULT SetF64Array(cfxAttributeID, uint32_t, double*) override { return CFX_E_READONLY; }
  HRESULT SetGuidArray(cfxAttributeID, uint32_t, GUID*) override { return CFX_E_READONLY; }
  HRESULT SetStringArray(cfxAttributeID, uint32_t, wchar_t**) override { return CFX_E_READONLY; }
  HRESULT SetReferenceArray(cfxAttributeID, uint32_t, IcfxObject**) override { return CFX_E_READONLY; }
  HRESULT GetStorage(IcfxStorage**) override { return CFX_E_READONLY; }
  HRESULT AddToReferenceArray(cfxAttributeID, IcfxObject*) override { return E_FAIL; }
  HRESULT RemoveFromReferenceArray(cfxAttributeID, IcfxObject*) override { return E_FAIL; }

  // ---- Wrapping what comes back
  // The wrapper itself. Null output: E_POINTER.
  HRESULT GetClass(IcfxClass** out) override;
  // A read-only blob wrapper. Null output: E_POINTER.
  HRESULT GetBlob(cfxAttributeID id, IcfxBlob** out) override;
  // A read-only object wrapper over the configuration object of the stored target.
  // Null output: E_POINTER; no target: the class's result, *out null.
  HRESULT GetReference(cfxAttributeID id, IcfxObject** out) override;
  // Capacity 0 asks for the count and is forwarded unchanged. Otherwise the read is
  // sized by what the class holds, never by the caller's capacity, and hands out
  // read-only wrappers all or none: on any failure every entry is null, nothing is
  // held and the failure is the result. Null buffer or count: E_POINTER.
  HRESULT GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer, uint32_t* count) override;
  // An ID enumerator wrapper. Null output: E_POINTER.
  HRESULT GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, IcfxEnumID** out) override;
  // A new class wrapper over the base class. Null output: E_POINTER.
  HRESULT GetBaseClass(IcfxClass** out) override;

  // Wraps `count` stored objects (null entries stay null) into `out` as read-only
  // object wrappers, releasing each stored one; all or none, as above.
  HRESULT WrapAll(uint32_t count, IcfxObject** stored, IcfxObject** out);

 private:
  ~CcfxInProcessClientClass();

  // Every operation's frame: the facade's end answered first (cfxclient::Alive).
  template <class Work>
  HRESULT Guarded(const char* signature, Work&& work) const noexcept {
    return cfxclient::Alive(facade_, signature, static_cast<Work&&>(work));
  }

  // One stored object as a read-only object wrapper; *out null on failure.
  HRESULT WrapStored(IcfxObject* stored, IcfxObject** out, const char* signature, bool pointActed);

  zk::qal::AtomicInteger references_{1};
  CcfxInProcessClientCfg* facade_;
  IcfxClass* inner_;
};
