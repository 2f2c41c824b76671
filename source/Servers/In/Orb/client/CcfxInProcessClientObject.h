#pragma once
// CcfxInProcessClientObject: the object an in-process caller holds in place of a
// configuration object. Every object the facade hands out, and every object reached
// through another client wrapper, is one of these; each call makes a new one. On top
// of forwarding it adds:
// - API records under trace category 0x10 for every operation but the three of
//   IUnknown (cfxClientCall.h); it has no lockdown test of its own;
// - class attributes: an attribute that the object's class has and the object has
//   not is read from the class and cannot be written through the object;
// - a read-only mode for objects reached through a class;
// - every modification asks the facade for the server's transaction lock, after the
//   read-only and class-attribute refusals, so a write that cannot change anything
//   never holds other writers off; a write that fails (an expert refusing it, say)
//   gives the lock back unless another change of the facade needs it.
//
// Invariants: it holds one reference on its facade, one on the configuration object
// and one on its class wrapper (null when the class could not be read) for its whole
// life. The class-attribute set is the facade's for the class (CcfxClientClassAttributes),
// chosen during construction and never changed; the
// read-only flag only goes from false to true, before the wrapper is handed out. So
// any thread may use it without a lock; the object model serialises the work below.
#include <cstdint>
#include <vector>

#include "source/Common/IcfxObject.h"
#include "source/Servers/In/Orb/client/cfxClientCall.h"
#include "zk/qal/AtomicInteger.h"

class CcfxInProcessClientCfg;
class CcfxInProcessClientClass;

class CcfxInProcessClientObject final : public IcfxObject2, public IcfxFastObject2, public IcfxObject3 {
 public:
  // Adds a reference to both. Reads the class, and both attribute lists when the
  // facade keeps no class-attribute set for the class yet; a step that fails leaves
  // the wrapper with fewer class attributes, never unusable.
  CcfxInProcessClientObject(CcfxInProcessClientCfg* facade, IcfxObject* inner);
  CcfxInProcessClientObject(const CcfxInProcessClientObject&) = delete;
  CcfxInProcessClientObject& operator=(const CcfxInProcessClientObject&) = delete;

  void SetReadOnly() { readOnly_ = true; }
  bool IsReadOnly() const { return readOnly_; }
  bool IsClassAttribute(cfxAttributeID id) const;
  // The configuration object with a reference added.
  HRESULT GetInternalObject(IcfxObject** out);

  // IUnknown, IcfxObject, IcfxObject2 and IID_CcfxInProcessClientObject: the
  // wrapper; IcfxFastObject and IcfxFastObject2; IcfxObject3.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // ---- Forwarded
  HRESULT GetID(cfxID* out) override;
  HRESULT IsType(uint32_t count, cfxID* classes, int32_t* out) override;
  HRESULT Check(IcfxError** out) override;
  HRESULT Commit(IcfxError** out) override;
  // A change: under the facade's transaction lock, as the setters below.
  HRESULT Revert() override;
  HRESULT EnumAttributes(IcfxEnumAttributeID** out) override;
  HRESULT GetAccess(uint32_t* out) override;
  // Neither refused when read-only nor taking the transaction lock.
  HRESULT SetAccess(uint32_t access) override;

  // ---- Refused when read-only or on a class attribute (CFX_E_READONLY), else
  // the transaction lock, then forwarded. The caller's blob is passed on unchanged.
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

  // ---- Read from the class for a class attribute, else from the object
  HRESULT GetI32(cfxAttributeID id, int32_t* out) override;
  HRESULT GetU32(cfxAttributeID id, uint32_t* out) override;
  HRESULT GetF64(cfxAttributeID id, double* out) override;
  HRESULT GetGuid(cfxAttributeID id, GUID* out) override;
  HRESULT GetString(cfxAttributeID id, wchar_t** out) override;
  HRESULT GetI32Array(cfxAttributeID id, uint32_t capacity, int32_t* buffer, uint32_t* count) override;
  HRESULT GetU32Array(cfxAttributeID id, uint32_t capacity, uint32_t* buffer, uint32_t* count) override;
  HRESULT GetF64Array(cfxAttributeID id, uint32_t capacity, double* buffer, uint32_t* count) override;
  HRESULT GetGuidArray(cfxAttributeID id, uint32_t capacity, GUID* buffer, uint32_t* count) override;
  HRESULT GetStringArray(cfxAttributeID id, uint32_t capacity, wchar_t** buffer, uint32_t* count) override;
  // A class attribute's blob comes read-only from the class; the object's own blob
  // comes as a writable blob wrapper. Null output: E_POINTER.
  HRESULT GetBlob(cfxAttributeID id, IcfxBlob** out) override;

  // ---- Wrapping what comes back
  // A new class wrapper on every call. Null output: E_POINTER.
  HRESULT GetClass(IcfxClass** out) override;
  // The transaction lock (no read-only test), then a new writable wrapper over the
  // clone, also of a read-only wrapper; the lock is kept even when the clone
  // fails. Null output: E_POINTER.
  HRESULT Clone(BOOL differential, IcfxObject** out) override;
  HRESULT Clone2(BOOL deep, IcfxObject** out) override;
  HRESULT Clone3(BOOL deep, BOOL treeClone, IcfxObject** out) override;
  // The facade, never the object's own storage.
  HRESULT GetStorage(IcfxStorage** out) override;

  // ---- Object references. Objects read out come as new writable wrappers (read-only
  // ones from the class for a class attribute); objects handed in must be this
  // library's wrappers and reach the inner object unwrapped. Null outputs: E_POINTER.
  // S_FALSE without an object (nothing referenced): *out null.
  HRESULT GetReference(cfxAttributeID id, IcfxObject** out) override;
  // The class filter is not applied: the plain read, traced inside this one's records.
  HRESULT GetReference(cfxAttributeID id, cfxID classFilter, IcfxObject** out) override;
  // Capacity 0 asks the inner object for the count, answered unchanged (and without
  // the class filter). Otherwise the read is sized by what the attribute holds, never
  // by the caller's larger capacity, and hands out wrappers all or none: on a failure
  // no wrapper is left in `buffer`, nothing read keeps a reference and *count is 0.
  // Null buffer or count: E_POINTER.
  HRESULT GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer, uint32_t* count) override;
  HRESULT GetReferenceArray(cfxAttributeID id, uint32_t capacity, cfxID classFilter, IcfxObject** buffer,
                            uint32_t* count) override;
  // The query is passed on unchanged. A success without an enumerator leaves *out null.
  HRESULT GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, IcfxEnumID** out) override;
  HRESULT GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, cfxID classFilter,
                                  IcfxEnumID** out) override;
  // Refused when read-only or on a class attribute (CFX_E_READONLY); a null value
  // clears the reference; anything but a wrapper of this library: E_INVALIDARG.
  // Refusals come before the transaction lock.
  HRESULT SetReference(cfxAttributeID id, IcfxObject* value) override;
  // As SetReference; a null array is passed on as it is, a null or foreign entry
  // refuses the whole call (E_INVALIDARG) with nothing set.
  HRESULT SetReferenceArray(cfxAttributeID id, uint32_t count, IcfxObject** values) override;
  // Not refused by the read-only flag; on a class attribute the class refuses
  // (E_FAIL). Null: E_POINTER; foreign: E_INVALIDARG.
  HRESULT AddToReferenceArray(cfxAttributeID id, IcfxObject* value) override;
  HRESULT RemoveFromReferenceArray(cfxAttributeID id, IcfxObject* value) override;

  // Wraps `count` configuration objects into `out` as writable wrappers, releasing
  // each; all or none (cfxclient::WrapEach).
  HRESULT WrapAll(uint32_t count, IcfxObject** inner, IcfxObject** out);

 private:
  ~CcfxInProcessClientObject();

  // Every operation's frame: the facade's end answered first (cfxclient::Alive).
  template <class Work>
  HRESULT Guarded(const char* signature, Work&& work) const noexcept {
    return cfxclient::Alive(facade_, signature, static_cast<Work&&>(work));
  }

  // Reads the class-attribute set (construction only).
  void ReadClassAttributes();
  // The modifying-operation rule around `call`.
  template <class Call>
  HRESULT Modify(cfxAttributeID id, Call call);
  // The class wrapper for a class attribute, else the inner object.
  IcfxObject* Source(cfxAttributeID id) const;
  // The read behind both reference getters and both array reads; `classFilter` null
  // for the plain forms.
  HRESULT ReadReference(cfxAttributeID id, IcfxObject** out);
  HRESULT ReadReferences(cfxAttributeID id, uint32_t capacity, const cfxID* classFilter, IcfxObject** buffer,
                         uint32_t* count, const char* signature);
  HRESULT ReadReferenceEnum(IcfxQuery* filter, cfxAttributeID id, const cfxID* classFilter, IcfxEnumID** out,
                            const char* signature);
  // AddToReferenceArray and RemoveFromReferenceArray: `edit`(object, id, value).
  template <class Edit>
  HRESULT EditReferenceArray(cfxAttributeID id, IcfxObject* value, Edit edit);
  // A clone made by `clone`(&made), wrapped.
  template <class MakeClone>
  HRESULT WrapClone(const char* signature, IcfxObject** out, MakeClone clone);

  zk::qal::AtomicInteger references_{1};
  CcfxInProcessClientCfg* facade_;
  IcfxObject* inner_;
  CcfxInProcessClientClass* class_ = nullptr;
  // Ascending, unique; owned by the facade's cache, or the empty set.
  const std::vector<cfxAttributeID>* classAttributes_;
  bool readOnly_ = false;
};
