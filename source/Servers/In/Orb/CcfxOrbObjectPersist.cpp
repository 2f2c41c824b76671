// Saving, cloning and reloading a stored object: not built yet.
#include "source/Servers/In/Orb/CcfxOrbObject.h"

HRESULT CcfxOrbObject::Save(IcfxOutputStream*) { return E_NOTIMPL; }
HRESULT CcfxOrbObject::SaveAttributes(IcfxOutputStream*) { return E_NOTIMPL; }
HRESULT CcfxOrbObject::Clone(BOOL, IcfxObject**) { return E_NOTIMPL; }
HRESULT CcfxOrbObject::Clone2(BOOL, IcfxObject**) { return E_NOTIMPL; }
HRESULT CcfxOrbObject::Clone3(BOOL, BOOL, IcfxObject**) { return E_NOTIMPL; }
HRESULT CcfxOrbObject::ReloadPersist(COrbDatabase*) { return E_NOTIMPL; }
