#pragma once
// CcfxCfgSmartObject: the configuration object handed out for a stored object
// whose class an object expert claims. It tells the expert (through its
// wrapper, which isolates the expert's failures) about attribute reads and
// sets, and hands the object's Check and Commit to it with the attributes set
// since the last successful check, commit or revert.
//
// Invariants:
// - It owns one expert wrapper, attached to the stored object at construction
//   and detached and handed back at destruction.
// - changed_ lists, in order, the attributes whose set the expert accepted; an
//   attribute set twice is listed twice. A successful Check, Commit or Revert
//   removes what it handed on (or everything, for Revert).
// - A set the expert refuses changes nothing: the value read before the write is
//   written back, and the attribute is not listed. A wrapper already disabled
//   refuses before anything is written.
//
// Threads: several may use one smart object; changedLock_ guards changed_ and is
// never held across a call to the expert or the stored object.
#include <mutex>

#include "source/Servers/In/Orb/config/CcfxCfgObject.h"
#include "zk/qal/Vector.h"

class CcfxCfgObjectExpert;

class CcfxCfgSmartObject final : public CcfxCfgObject {
 public:
  // Takes the wrapper over and attaches it to the stored object; the attach
  // result is not used.
  CcfxCfgSmartObject(CcfxCfgConfiguration* configuration, IcfxObject* stored, CcfxCfgObjectExpert* expert);

  // Also answers IID_IcfxExpertClaimed.
  HRESULT QueryInterface(REFIID iid, void** out) override;

  // Records a set attribute: S_OK, or E_OUTOFMEMORY (reported) with the list
  // unchanged.
  HRESULT AttributeChanged(cfxAttributeID attribute);

  // The expert's check of the listed attributes; the stored object is not asked
  // and `out` is not touched.
  HRESULT Check(IcfxError** out) override;
  // The expert's check and commit, then the stored object's commit.
  HRESULT Commit(IcfxError** out) override;
  // The stored object's revert; the expert is not told.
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
  using CcfxCfgObject::GetReference;
  using CcfxCfgObject::GetReferenceArray;

 private:
  ~CcfxCfgSmartObject() override;

  // The write, then the expert's notice; a refused notice writes back what
  // `Saved` read before the write.
  template <class Saved, class Write>
  HRESULT Set(cfxAttributeID id, Saved saved, Write write);
  // The expert's read notice, then the read.
  template <class Read>
  HRESULT Get(cfxAttributeID id, Read read);
  // A copy of the list, and the removal of the first `count` entries after a
  // successful hand-over.
  zk::qal::Vector<cfxAttributeID> Changed();
  void Forget(size_t count);

  CcfxCfgObjectExpert* expert_;
  std::mutex changedLock_;
  zk::qal::Vector<cfxAttributeID> changed_;
};
