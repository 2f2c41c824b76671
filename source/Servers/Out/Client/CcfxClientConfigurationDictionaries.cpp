// The configuration's view of the service's data dictionaries: not kept yet.
// Snapshots succeed without effect and never report a change.
#include "source/Servers/Out/Client/CcfxClientConfiguration.h"

HRESULT CcfxClientConfiguration::SnapshotDictionaryInfo() { return S_OK; }

HRESULT CcfxClientConfiguration::CompareDictionarySnapshots(BOOL* changed) {
  if (changed != nullptr) *changed = 0;
  return S_OK;
}

void CcfxClientConfiguration::DestroyDictionarySnapshots() {}

HRESULT CcfxClientConfiguration::GetDictionaryDependencyValue(cfxID, uint32_t*) { return E_NOTIMPL; }
HRESULT CcfxClientConfiguration::EnumDependencies(IcfxEnumDictionaryDependency**) { return E_NOTIMPL; }
HRESULT CcfxClientConfiguration::DependencyQuery(uint32_t) { return E_NOTIMPL; }
HRESULT CcfxClientConfiguration::Operation5(cfxID) { return E_NOTIMPL; }
HRESULT CcfxClientConfiguration::GetDictionary(cfxID, cfxID*) { return E_NOTIMPL; }
HRESULT CcfxClientConfiguration::GetClasses(cfxID, IcfxEnumID**) { return E_NOTIMPL; }
