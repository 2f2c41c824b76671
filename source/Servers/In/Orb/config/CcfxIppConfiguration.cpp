#include "source/Servers/In/Orb/config/CcfxIppConfiguration.h"

#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "support/Lockdown.h"

HRESULT CcfxIppConfiguration::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (!cfxIsEqualGuid(iid, IID_IUnknown) && !cfxIsEqualGuid(iid, IID_IcfxStorage) &&
      !cfxIsEqualGuid(iid, IID_IcfxConfiguration)) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = static_cast<IcfxConfiguration*>(this);
  AddRef();
  return S_OK;
}

HRESULT CcfxIppConfiguration::Refuse() { return cfxInLockdown() ? E_OUTOFMEMORY : E_NOTIMPL; }
