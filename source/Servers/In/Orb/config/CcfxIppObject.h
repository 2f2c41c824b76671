#pragma once
// CcfxIppObject: a view object, what experts receive through the expert view in
// place of a configuration object. Reads pass through; every change takes the
// configuration's quantum for the calling thread (as the view's changing
// operations do) and keeps it, Commit and Revert of the object included: only the
// view's own Commit and Revert release it. Objects coming out are wrapped again by
// the view; objects going in must be view objects (a null or foreign one is refused
// before the quantum is taken, nothing changed). It answers IID_CcfxIppObject with
// itself and neither the configuration object's nor the stored object's identity,
// so no layer below accepts it in place of its own objects.
//
// Invariants: it holds one reference on its configuration object for its whole
// life and none on the view, which the server configuration owns and deletes: a
// view object must not be used after its configuration is gone. The count is
// atomic and starts at 0: the view answers the first reference through
// QueryInterface. No lockdown check: the view makes that.
#include <cstdint>

#include "source/Common/IcfxObject.h"
#include "zk/qal/AtomicInteger.h"

class CcfxIppConfiguration;

class CcfxIppObject final : public IcfxObject2, public IcfxFastObject2, public IcfxObject3 {
 public:
  // Adds a reference to `inner`.
  CcfxIppObject(IcfxObject* inner, CcfxIppConfiguration* view);
  CcfxIppObject(const CcfxIppObject&) = delete;
  CcfxIppObject& operator=(const CcfxIppObject&) = delete;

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
  HRESULT GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, cfxID classFilter,
                                  IcfxEnumID** out) override;
  HRESULT GetAccess(uint32_t* out) override;
  HRESULT SetAccess(uint32_t access) override;

  // ---- Taking the quantum
  HRESULT Commit(IcfxError** out) override;
  HRESULT Revert() override;
  HRESULT SetI32(cfxAttributeID id, int32_t value) override;
  HRESULT SetU32(cfxAttributeID id, uint32_t value) override;
  HRESULT SetF64(cfxAttributeID id, double value) override;
  HRESULT SetGuid(cfxAttributeID id, GUID value) override;
  HRESULT SetString(cfxAttributeID id, const wchar_t* value) override;
  HRESULT SetBlob(cfxAttributeID id, IcfxBlob* value) override;
  HRESULT SetI32Array(cfxAttributeID id, uint32_t count, int32_t* items) override;
  HRESULT SetU32Array(cfxAttributeID id, uint32_t count, uint32_t* items) override;
  HRESULT SetF64Array(cfxAttributeID id, uint32_t count, double* items) override;
  HRESULT SetGuidArray(cfxAttributeID id, uint32_t count, GUID* items) override;
  HRESULT SetStringArray(cfxAttributeID id, uint32_t count, wchar_t** items) override;
  // A null value clears the reference; a foreign one is refused (E_NOINTERFACE).
  HRESULT SetReference(cfxAttributeID id, IcfxObject* value) override;
  // Null items with a count: E_POINTER; a null element E_INVALIDARG, a foreign one
  // E_NOINTERFACE; count 0 passes a null array.
  HRESULT SetReferenceArray(cfxAttributeID id, uint32_t count, IcfxObject** items) override;
  // A null target: E_POINTER; a foreign one: E_NOINTERFACE.
  HRESULT AddToReferenceArray(cfxAttributeID id, IcfxObject* target) override;
  HRESULT RemoveFromReferenceArray(cfxAttributeID id, IcfxObject* target) override;

  // ---- Wrapping what comes back
  HRESULT GetClass(IcfxClass** out) override;
  // Only an exact S_OK is wrapped; otherwise *out is null.
  HRESULT GetReference(cfxAttributeID id, IcfxObject** out) override;
  HRESULT GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer, uint32_t* count) override;
  HRESULT GetReferenceArray(cfxAttributeID id, uint32_t capacity, cfxID classFilter, IcfxObject** buffer,
                            uint32_t* count) override;
  HRESULT Clone(BOOL deep, IcfxObject** out) override;
  HRESULT Clone2(BOOL deep, IcfxObject** out) override;
  HRESULT Clone3(BOOL deepReferences, BOOL deepReferenceArrays, IcfxObject** out) override;

  // ---- The view: experts see it as the storage
  HRESULT GetStorage(IcfxStorage** out) override;

  // ---- Refused: E_NOTIMPL
  HRESULT GetReference(cfxAttributeID id, cfxID classFilter, IcfxObject** out) override;

  // The configuration object, without a reference of its own.
  IcfxObject* Inner() const { return inner_; }

 private:
  ~CcfxIppObject();

  // The quantum, then `call` on the configuration object.
  template <class Call>
  HRESULT Locked(Call call);
  // The same with a view object handed in, unwrapped first (null: E_POINTER, foreign:
  // E_NOINTERFACE, nothing taken): `call`(configuration object, unwrapped target).
  template <class Call>
  HRESULT LockedWith(IcfxObject* target, Call call);
  // A clone through `Interface` of the configuration object, wrapped.
  template <class Interface, class Call>
  HRESULT WrapClone(REFIID iid, IcfxObject** out, Call call);

  zk::qal::AtomicInteger references_{0};
  IcfxObject* inner_;
  CcfxIppConfiguration* view_;
};
