// The object proxy's copies and the building of a state the client makes
// itself: cloning through the configuration, resolving every reference a
// copy needs, and room for values filled in place.
#include <vector>

#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/configuration/CcfxClientObject.h"

namespace {

HRESULT Needs(bool present) { return present ? S_OK : E_POINTER; }

}  // namespace

HRESULT CcfxClientObject::Clone2(BOOL deep, IcfxObject** out) {
  return Guarded(Gate::kNotGone, Needs(out != nullptr), true, [&] {
    *out = nullptr;
    CcfxClientObject* clone = nullptr;
    const HRESULT result = host_->CloneObject(*this, deep, /*addFlag=*/0, &clone);
    if (SUCCEEDED(result)) *out = static_cast<IcfxObject2*>(clone);
    return result;
  });
}

HRESULT CcfxClientObject::Clone(BOOL, IcfxObject** out) { return Clone2(/*deep=*/1, out); }

HRESULT CcfxClientObject::Clone3(BOOL deep, BOOL, IcfxObject** out) { return Clone2(deep, out); }

HRESULT CcfxClientObject::LoadAllReferences() {
  zk::qal::osdep::RecursiveMutexLock lock(host_->ProxyLock());
  // A read may reload the proxy and replace its entries: walk a copy.
  std::vector<cfxAttributeID> ids;
  try {
    CFX_TEST_POINT();
    for (const CcfxClientObjectState::Entry& entry : values_)
      if (entry.value->IsTemporaryReference()) ids.push_back(entry.id);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("HRESULT CcfxClientObject::LoadAllReferences()");
  }
  HRESULT result = S_OK;
  for (const cfxAttributeID id : ids) {
    const CcfxValue* value = values_.Find(id);
    if (value == nullptr || !value->IsTemporaryReference()) continue;
    if (value->type == cfxReferenceType) {
      IcfxObject* target = nullptr;
      result = static_cast<IcfxObject2*>(this)->GetReference(id, &target);
      if (target != nullptr) target->Release();
    } else {
      uint32_t count = 0;
      result = static_cast<IcfxFastObject2*>(this)->GetReferenceArray(id, 0, kCfxNilID, nullptr, &count);
    }
    if (FAILED(result)) return result;
  }
  return result;
}

HRESULT CcfxClientObject::AllocateValues(uint32_t count) {
  return values_.Building().Allocate(count, "CcfxValue* CcfxClientObject::AllocateValues(u32)") ? S_OK
                                                                                                 : E_OUTOFMEMORY;
}
