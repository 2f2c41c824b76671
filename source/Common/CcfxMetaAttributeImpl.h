#pragma once
// CcfxMetaAttributeImpl: the client's description of one class attribute (its
// external ID, name, type and flags), read from and written to an object
// buffer with the class body it belongs to.
//
// Stream form: u32 attribute ID, string name, i32 type, i32 flags.
//
// Load stops at the first failed read and answers it. The name is replaced as
// soon as it is read; the ID, type and flags only when all four reads
// succeeded, so a body cut inside the name keeps them as they were.
//
// Made with a reference count of 0; query-interface for IUnknown or
// IcfxMetaAttribute adds the caller's reference. The name is a cfxAlloc string
// owned by the object.
#include <cstdint>

#include "source/Common/IcfxObject.h"
#include "source/Common/IcfxStream.h"
#include "zk/qal/AtomicInteger.h"

class CcfxMetaAttributeImpl : public IcfxMetaAttribute {
 public:
  CcfxMetaAttributeImpl() noexcept = default;
  CcfxMetaAttributeImpl(const CcfxMetaAttributeImpl&) = delete;
  CcfxMetaAttributeImpl& operator=(const CcfxMetaAttributeImpl&) = delete;

  // A null output gives E_POINTER; any other IID a null output and E_NOINTERFACE.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // Each answers E_POINTER for a null output.
  HRESULT GetID(cfxAttributeID* out) override;
  // A new copy of the name through cfxDuplicateString2, with its result.
  HRESULT GetName(wchar_t** out) override;
  HRESULT GetType(uint32_t* out) override;
  HRESULT GetFlags(uint32_t* out) override;

  virtual ~CcfxMetaAttributeImpl();

  HRESULT Load(IcfxInputStream* stream);
  HRESULT Save(IcfxOutputStream* stream) const;

 private:
  zk::qal::AtomicInteger references_{0};
  cfxAttributeID id_ = 0;
  wchar_t* name_ = nullptr;
  uint32_t type_ = 0;
  uint32_t flags_ = 0;
};
