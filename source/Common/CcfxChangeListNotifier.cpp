/*
 * Passes the owner's result straight back to whoever delivers the list, and lives by its reference
 * count, which a successful QueryInterface raises and Release ends at zero.
 */
#include "source/Common/CcfxChangeListNotifier.h"

#include "support/GuidCompare.h"

HRESULT CcfxChangeListNotifier::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (!zk::qal::GuidEquals(iid, IID_IUnknown) && !zk::qal::GuidEquals(iid, IID_IcfxChangeListNotifier)) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = static_cast<IcfxChangeListNotifier*>(this);
  AddRef();
  return S_OK;
}

uint32_t CcfxChangeListNotifier::AddRef() { return static_cast<uint32_t>(references_.increment()); }

uint32_t CcfxChangeListNotifier::Release() {
  const int32_t left = references_.decrement();
  // The return value comes from the local copy because the members are gone after the delete.
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

HRESULT CcfxChangeListNotifier::NotifyChanges(IcfxChangeList* list) { return owner_->NotifyChanges(list); }
