// Operations of the storage that opening, committing, applying change lists,
// observers, queries and schema changes bring; until they land they answer
// E_NOTIMPL and change nothing. Imports are never supported in process.
#include "source/Servers/In/Orb/CcfxOrbStorage.h"

// No enumerator is created and the output pointer is left as it was, so callers must go by the
// result alone.
HRESULT CcfxOrbStorage::EnumClasses(IcfxQuery*, IcfxEnumID**) { return E_NOTIMPL; }
// The observer is not kept and no reference to it is taken, so there is nothing for RemoveObserver
// to undo.
HRESULT CcfxOrbStorage::AddObserver(uint32_t, cfxID, IcfxStorageObserver*) { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::RemoveObserver(IcfxStorageObserver*) { return E_NOTIMPL; }
// No error object is produced; the failure is told by the HRESULT only.
HRESULT CcfxOrbStorage::Commit(uint32_t, IcfxError**) { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::Revert() { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::EnumObjects(IcfxQuery*, IcfxEnumID**) { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::EnumObjects(IcfxQuery*, IcfxEnumObject**) { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::CommitChanges(IcfxChangeList*, IcfxChangeList**) { return E_NOTIMPL; }
// No apply state is entered here, so the Do and Undo calls below do not depend on it.
HRESULT CcfxOrbStorage::BeginApplyChanges() { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::DoAddObjectChange(cfxID, cfxID, BOOL, IcfxObject**) { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::DoAddChildObjectChange(cfxID, cfxID, uint32_t, const cfxChildPathEntry*, IcfxObject**) {
  return E_NOTIMPL;
}
HRESULT CcfxOrbStorage::UndoAddObjectChange(IcfxObject*, BOOL) { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::DoRemoveObjectChange(cfxID, cfxID, IcfxObject**) { return E_NOTIMPL; }
// Neither the old values nor their count is written, so the caller must not free or read them
// after this result.
HRESULT CcfxOrbStorage::DoModifyObjectChange(cfxID, cfxID, uint32_t, const cfxAttributeID*, const cfxValue*,
                                             cfxValue*, uint32_t*, IcfxObject**) {
  return E_NOTIMPL;
}
// The HRESULT passed in is ignored; success and failure get the same answer.
HRESULT CcfxOrbStorage::EndApplyChanges(HRESULT) { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::NotifyBeginChange(cfxID) { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::NotifyAddObjectChange(IcfxObject*) { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::NotifyRemoveObjectChange(IcfxObject*) { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::NotifyModifyObjectChange(IcfxObject*, uint32_t, const cfxAttributeID*, const cfxValue*) {
  return E_NOTIMPL;
}
HRESULT CcfxOrbStorage::NotifyEndChange(cfxID) { return E_NOTIMPL; }
// The change list is not queued or held, so the caller's own reference is the only one involved.
HRESULT CcfxOrbStorage::NotifyChangesAsync(IcfxChangeList*) { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::AddNotifier(IcfxChangeListNotifier*) { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::RemoveNotifier(IcfxChangeListNotifier*) { return E_NOTIMPL; }
// E_FAIL and not E_NOTIMPL: the refusal is permanent, while the other operations are still to
// come.
HRESULT CcfxOrbStorage::ImportFromFile(const wchar_t*) { return E_FAIL; }
HRESULT CcfxOrbStorage::ImportWithChanges(const wchar_t*, IcfxChangeList**, IcfxChangeList**) { return E_FAIL; }
HRESULT CcfxOrbStorage::EnumDependencies(IcfxEnumDictionaryDependency**) { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::GetClasses(cfxID, IcfxEnumID**) { return E_NOTIMPL; }
// The count is not written, so it cannot be used to size a second call.
HRESULT CcfxOrbStorage::GetUpgradeInfo(uint32_t, _cfxStorageUpgrade*, uint32_t*) { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::SetUpgradeInfo(uint32_t, const _cfxStorageUpgrade*) { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::GetDowngradeInfo(uint32_t, _cfxStorageDowngrade*, uint32_t*) { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::Load(const wchar_t*, uint32_t) { return E_NOTIMPL; }
