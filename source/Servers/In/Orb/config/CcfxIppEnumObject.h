#pragma once
// CcfxIppEnumObject: an object enumerator handed out by the expert view; the
// objects it yields are wrapped as view objects (all or none of a batch, as
// CcfxIppConfiguration::WrapAll). Its clones are view enumerators too.
//
// Invariants: it owns the one reference it was made with on its inner enumerator and
// holds none on the view. The count is atomic and starts at 1.
#include <cstdint>

#include "source/Common/IcfxEnum.h"
#include "zk/qal/AtomicInteger.h"

class CcfxIppConfiguration;

class CcfxIppEnumObject final : public IcfxEnumObject {
 public:
  // Takes over the caller's reference on `inner`.
  CcfxIppEnumObject(CcfxIppConfiguration* view, IcfxEnumObject* inner) : view_(view), inner_(inner) {}
  CcfxIppEnumObject(const CcfxIppEnumObject&) = delete;
  CcfxIppEnumObject& operator=(const CcfxIppEnumObject&) = delete;

  // IUnknown and IcfxEnumObject.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // Count 0: E_INVALIDARG; a null array: E_POINTER. Otherwise as cfxChunkedNext
  // over the inner enumerator, each chunk wrapped as WrapAll.
  HRESULT Next(uint32_t count, IcfxObject** objects, uint32_t* fetched) override;
  HRESULT Skip(uint32_t count) override { return inner_->Skip(count); }
  HRESULT Reset() override { return inner_->Reset(); }
  HRESULT Clone(IcfxEnumObject** out) override;

 private:
  ~CcfxIppEnumObject();

  zk::qal::AtomicInteger references_{1};
  CcfxIppConfiguration* view_;
  IcfxEnumObject* inner_;
};
