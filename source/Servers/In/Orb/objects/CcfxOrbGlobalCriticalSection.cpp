/*
 * Lets outside code take the process-wide database mutex through a reference-counted interface.
 * Lock and Unlock forward to the single mutex behind cfxOrbDatabaseMutex, so the object holds
 * nothing but its count, and each Lock needs a matching Unlock on the same thread.
 */
#include "source/Servers/In/Orb/objects/CcfxOrbGlobalCriticalSection.h"

#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"

HRESULT CcfxOrbGlobalCriticalSection::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (!cfxIsEqualGuid(iid, IID_IUnknown) && !cfxIsEqualGuid(iid, IID_IcfxCriticalSection)) return E_NOINTERFACE;
  *out = static_cast<IcfxCriticalSection*>(this);
  AddRef();
  return S_OK;
}

uint32_t CcfxOrbGlobalCriticalSection::AddRef() { return uint32_t(references_.increment()); }

uint32_t CcfxOrbGlobalCriticalSection::Release() {
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return uint32_t(left);
}

HRESULT CcfxOrbGlobalCriticalSection::Lock() {
  cfxOrbDatabaseMutex().lock();
  return S_OK;
}

HRESULT CcfxOrbGlobalCriticalSection::Unlock() {
  cfxOrbDatabaseMutex().unlock();
  return S_OK;
}
