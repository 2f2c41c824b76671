#pragma once
// CcfxIppOrbClass: a view class, what experts receive through the expert view in
// place of a class. Reads pass through; every change is refused with E_FAIL, nothing
// forwarded. Classes and objects coming out are wrapped again by the view.
//
// Invariants: it holds one reference on its inner class for its whole life and none
// on the view (which outlives it, as for CcfxIppObject). The count is atomic and
// starts at 0: the view answers the first reference through QueryInterface.
#include <cstdint>

#include "source/Common/IcfxObject.h"
#include "zk/qal/AtomicInteger.h"

class CcfxIppConfiguration;

class CcfxIppOrbClass final : public IcfxClass {
 public:
  // Adds a reference to `inner`.
  CcfxIppOrbClass(IcfxClass* inner, CcfxIppConfiguration* view);
  CcfxIppOrbClass(const CcfxIppOrbClass&) = delete;
  CcfxIppOrbClass& operator=(const CcfxIppOrbClass&) = delete;

  // IUnknown, IcfxObject and IcfxClass.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // ---- Passed through
  HRESULT GetID(cfxID* out) override;
  HRESULT IsType(uint32_t count, cfxID* classes, int32_t* out) override;
  HRESULT Check(IcfxError** out) override;
  HRESULT EnumAttributes(IcfxEnumAttributeID** out) override;
  HRESULT GetI32(cfxAttributeID id, int32_t* out) override;
  HRESULT GetU32(cfxAttributeID id, uint32_t* out) override;
  HRESULT GetF64(cfxAttributeID id, double* out) override;
  HRESULT GetGuid(cfxAttributeID id, GUID* out) override;
  HRESULT GetString(cfxAttributeID id, wchar_t** out) override;
  HRESULT GetBlob(cfxAttributeID id, IcfxBlob** out) override;
  HRESULT GetI32Array(cfxAttributeID id, uint32_t capacity, int32_t* buffer, uint32_t* count) override;
  HRESULT GetU32Array(cfxAttributeID id, uint32_t capacity, uint32_t* buffer, uint32_t* count) override;
  HRESULT GetF64Array(cfxAttributeID id, uint32_t capacity, double* buffer, uint32_t* count) override;
  HRESULT GetGuidArray(cfxAttributeID id, uint32_t capacity, GUID* buffer, uint32_t* count) override;
  HRESULT GetStringArray(cfxAttributeID id, uint32_t capacity, wchar_t** buffer, uint32_t* count) override;
  HRESULT GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, IcfxEnumID** out) override;
  HRESULT GetAccess(uint32_t* out) override;
  HRESULT GetName(wchar_t** out) override;
  HRESULT GetMetaAttribute(cfxAttributeID id, IcfxMetaAttribute** out) override;
  HRESULT EnumMetaAttributes(IcfxEnumAttributeID** out) override;

  // ---- Refused: E_FAIL
  HRESULT Commit(IcfxError** out) override;
  HRESULT Revert() override;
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
  HRESULT AddToReferenceArray(cfxAttributeID id, IcfxObject* target) override;
  HRESULT RemoveFromReferenceArray(cfxAttributeID id, IcfxObject* target) override;
  HRESULT Clone(BOOL deep, IcfxObject** out) override;
  HRESULT SetAccess(uint32_t access) override;

  // ---- Wrapping what comes back: only an exact S_OK is wrapped
  HRESULT GetClass(IcfxClass** out) override;
  HRESULT GetBaseClass(IcfxClass** out) override;
  // Otherwise the inner result, *out not written.
  HRESULT GetReference(cfxAttributeID id, IcfxObject** out) override;
  HRESULT GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer, uint32_t* count) override;

  // ---- The view: experts see it as the storage
  HRESULT GetStorage(IcfxStorage** out) override;

 private:
  ~CcfxIppOrbClass();

  // The inner class's class or base class, wrapped.
  HRESULT WrapClass(HRESULT (IcfxClass::*read)(IcfxClass**), IcfxClass** out);

  zk::qal::AtomicInteger references_{0};
  IcfxClass* inner_;
  CcfxIppConfiguration* view_;
};
