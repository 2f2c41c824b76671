/*
 * Lets a caller walk another enumerator's objects through the view. Next pulls chunks from inner_
 * and passes each one through view_->WrapAll before the caller sees it. Clone copies the inner
 * enumerator and puts the copy in a new CcfxIppEnumObject on the same view. The view is a bare
 * pointer, so it must outlive the enumerator and its clones.
 */
#include "source/Servers/In/Orb/config/CcfxIppEnumObject.h"

#include "source/Servers/In/Orb/config/CcfxIppConfiguration.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/config/cfxChunkedNext.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"

CcfxIppEnumObject::~CcfxIppEnumObject() { inner_->Release(); }

HRESULT CcfxIppEnumObject::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (!cfxIsEqualGuid(iid, IID_IUnknown) && !cfxIsEqualGuid(iid, IID_IcfxEnumObject)) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  *out = static_cast<IcfxEnumObject*>(this);
  return S_OK;
}

uint32_t CcfxIppEnumObject::AddRef() { return static_cast<uint32_t>(references_.increment()); }

uint32_t CcfxIppEnumObject::Release() {
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

HRESULT CcfxIppEnumObject::Next(uint32_t count, IcfxObject** objects, uint32_t* fetched) {
  if (fetched != nullptr) *fetched = 0;
  if (count == 0) return E_INVALIDARG;
  if (objects == nullptr) return E_POINTER;
  // WrapAll gets slots as both input and output, so the objects are replaced where they stand.
  return cfxChunkedNext(
      count, objects, fetched,
      [&](uint32_t want, IcfxObject** slots, uint32_t* got) { return inner_->Next(want, slots, got); },
      [&](IcfxObject** slots, uint32_t got) { return view_->WrapAll(got, slots, slots); });
}

HRESULT CcfxIppEnumObject::Clone(IcfxEnumObject** out) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxIppEnumObject::Clone(IcfxEnumObject**)";
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IcfxEnumObject* clone = nullptr;
  const HRESULT result = inner_->Clone(&clone);
  if (FAILED(result)) return result;
  // If the test point fires, the allocation is skipped and *out stays null. The new object takes
  // over the clone's reference only on success, so this path must release it.
  if (CFX_TEST_POINT_NT() || (*out = new (std::nothrow) CcfxIppEnumObject(view_, clone)) == nullptr) {
    clone->Release();
    return cfxOutOfMemory(kSignature);
  }
  return result;
}
