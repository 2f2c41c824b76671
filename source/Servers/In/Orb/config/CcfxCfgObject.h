#pragma once
// CcfxCfgObject: what the server configuration hands out in place of a stored
// object. A thin layer over exactly one stored object that answers the same object
// interfaces: attribute reads and writes pass straight through; objects coming out
// are wrapped by the configuration, objects going in are unwrapped to stored
// objects; the class and the storage a caller sees come from the configuration.
// CcfxCfgDumbObject is the layer for a class no object expert claims.
//
// Invariants:
// - It holds one reference on its stored object for its whole life and none on the
//   configuration, which outlives every object it hands out.
// - Every wrapping makes a new object; nothing caches them.
// - An operation that returns objects through the caller's array writes the array
//   only on success, and releases on every path what it made.
//
// Locking: none of its own; the stored object takes the process-wide database lock
// inside each forwarded call. The count is atomic.
#include <cstdint>

#include "source/Common/IcfxObject.h"
#include "zk/qal/AtomicInteger.h"

class CcfxCfgConfiguration;

// Identity of a configuration object: answered with the object itself.
inline constexpr IID IID_CcfxCfgObject = {0x3623a2ff, 0x0d71, 0x4dc5, {0xa1, 0x7f, 0x2b, 0x9a, 0x46, 0xe7, 0x32, 0x49}};

class CcfxCfgObject : public IcfxObject2,
                      public IcfxRootObject,
                      public IcfxFastObject2,
                      public IcfxPersistStream,
                      public IcfxObject3 {
 public:
  CcfxCfgObject(const CcfxCfgObject&) = delete;
  CcfxCfgObject& operator=(const CcfxCfgObject&) = delete;

  // IID_CcfxOrbObject answers the stored object, not this one.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  HRESULT GetID(cfxID* out) override;
  // The class of the stored object's "Class ID", as the configuration hands it out.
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
  // A null value clears the reference; any other must be a configuration or stored
  // object (E_FAIL otherwise).
  HRESULT SetReference(cfxAttributeID id, IcfxObject* value) override;

  HRESULT SetI32Array(cfxAttributeID id, uint32_t count, int32_t* items) override;
  HRESULT SetU32Array(cfxAttributeID id, uint32_t count, uint32_t* items) override;
  HRESULT SetF64Array(cfxAttributeID id, uint32_t count, double* items) override;
  HRESULT SetGuidArray(cfxAttributeID id, uint32_t count, GUID* items) override;
  HRESULT SetStringArray(cfxAttributeID id, uint32_t count, wchar_t** items) override;
  // A null array is forwarded as it is; a null element gives E_INVALIDARG and an
  // element of another implementation E_FAIL, both with nothing written.
  HRESULT SetReferenceArray(cfxAttributeID id, uint32_t count, IcfxObject** items) override;

  HRESULT GetI32(cfxAttributeID id, int32_t* out) override;
  HRESULT GetU32(cfxAttributeID id, uint32_t* out) override;
  HRESULT GetF64(cfxAttributeID id, double* out) override;
  HRESULT GetGuid(cfxAttributeID id, GUID* out) override;
  HRESULT GetString(cfxAttributeID id, wchar_t** out) override;
  HRESULT GetBlob(cfxAttributeID id, IcfxBlob** out) override;
  // S_FALSE (nothing referenced) and failures leave *out null.
  HRESULT GetReference(cfxAttributeID id, IcfxObject** out) override;

  HRESULT GetI32Array(cfxAttributeID id, uint32_t capacity, int32_t* buffer, uint32_t* count) override;
  HRESULT GetU32Array(cfxAttributeID id, uint32_t capacity, uint32_t* buffer, uint32_t* count) override;
  HRESULT GetF64Array(cfxAttributeID id, uint32_t capacity, double* buffer, uint32_t* count) override;
  HRESULT GetGuidArray(cfxAttributeID id, uint32_t capacity, GUID* buffer, uint32_t* count) override;
  HRESULT GetStringArray(cfxAttributeID id, uint32_t capacity, wchar_t** buffer, uint32_t* count) override;
  // Capacity 0 is the stored object's size query, answered unchanged. Otherwise the
  // work arrays hold at most as many entries as the attribute has (never the
  // caller's capacity when that is larger), and buffer is written only when the read
  // succeeded and fetched something; *count gets what the stored object reported.
  HRESULT GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer, uint32_t* count) override;

  HRESULT AddToReferenceArray(cfxAttributeID id, IcfxObject* target) override;
  HRESULT RemoveFromReferenceArray(cfxAttributeID id, IcfxObject* target) override;
  HRESULT GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, IcfxEnumID** out) override;
  HRESULT Clone(BOOL deep, IcfxObject** out) override;
  HRESULT GetAccess(uint32_t* out) override;
  HRESULT SetAccess(uint32_t access) override;
  // The configuration, as a caller sees the storage.
  HRESULT GetStorage(IcfxStorage** out) override;
  HRESULT Clone2(BOOL deep, IcfxObject** out) override;

  HRESULT SetRootState(BOOL state) override;
  HRESULT GetRootState() override;

  // Always E_NOTIMPL.
  HRESULT GetReference(cfxAttributeID id, cfxID classFilter, IcfxObject** out) override;
  // As the unfiltered read, the class passed to the stored object; a size query
  // ignores the class.
  HRESULT GetReferenceArray(cfxAttributeID id, uint32_t capacity, cfxID classFilter, IcfxObject** buffer,
                            uint32_t* count) override;
  HRESULT GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, cfxID classFilter,
                                  IcfxEnumID** out) override;

  HRESULT Save(IcfxOutputStream* stream) override;
  HRESULT Load(IcfxInputStream* stream) override;

  HRESULT Clone3(BOOL deepReferences, BOOL deepReferenceArrays, IcfxObject** out) override;

  // The stored object with one reference added; always S_OK.
  HRESULT GetInternalObject(IcfxObject** out);

 protected:
  // Count 1; adds a reference to the stored object.
  CcfxCfgObject(CcfxCfgConfiguration* configuration, IcfxObject* stored);
  virtual ~CcfxCfgObject();
  IcfxObject* Stored() const { return stored_; }

 private:
  // Wraps an object the stored object returned, then releases it: *out gets the
  // wrapper (null when the wrapping failed), the wrapping's result is returned.
  HRESULT Wrap(IcfxObject* stored, IcfxObject** out);
  // The same for what a clone made: its failure, or its object wrapped.
  HRESULT WrapMade(HRESULT made, IcfxObject* stored, IcfxObject** out);
  // The stored-object read behind both reference-array reads, into `stored`
  // (capacity entries); class-filtered when a filter is given.
  HRESULT ReadReferenceArray(cfxAttributeID id, uint32_t capacity, const cfxID* classFilter, IcfxObject** buffer,
                             uint32_t* count, const char* outerSignature, const char* innerSignature);

  zk::qal::AtomicInteger references_{1};
  CcfxCfgConfiguration* configuration_;
  IcfxObject* stored_;
};

class CcfxCfgDumbObject final : public CcfxCfgObject {
 public:
  CcfxCfgDumbObject(CcfxCfgConfiguration* configuration, IcfxObject* stored)
      : CcfxCfgObject(configuration, stored) {}

 private:
  ~CcfxCfgDumbObject() override = default;
};
