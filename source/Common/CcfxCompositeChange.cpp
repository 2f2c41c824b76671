// The record of a whole nested list appended as one unit.
#include "source/Common/CcfxChange.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/cfxTestPoint.h"

// Null is allowed; otherwise the record holds its own reference until the destructor or a new Load
// releases it.
CcfxCompositeChange::CcfxCompositeChange(IcfxChangeList* list) : list_(list) {
  if (list_ != nullptr) list_->AddRef();
}

CcfxCompositeChange::~CcfxCompositeChange() {
  if (list_ != nullptr) list_->Release();
}

// A record whose nested list could not be made stands for no changes.
HRESULT CcfxCompositeChange::Apply(IcfxChangeTarget* target) {
  return list_ != nullptr ? list_->ApplyChanges(target) : S_FALSE;
}

HRESULT CcfxCompositeChange::Undo(IcfxChangeTarget* target) {
  return list_ != nullptr ? list_->UndoChanges(target) : S_FALSE;
}

// The source argument is ignored: the nested list is cascaded without being told the outer one.
HRESULT CcfxCompositeChange::Cascade(cfxChangeSource, IcfxChangeCascader* cascader, IcfxChangeList** out) {
  return list_ != nullptr ? list_->CascadeChanges(cascader, out) : S_FALSE;
}

HRESULT CcfxCompositeChange::Notify(IcfxChangeNotify* sink) {
  return list_ != nullptr ? list_->SendNotifications(sink) : S_FALSE;
}

HRESULT CcfxCompositeChange::NotifyCommitted(IcfxChangeNotify* sink) {
  return list_ != nullptr ? cfxSendCommittedNotifications(list_, sink) : S_FALSE;
}

HRESULT CcfxCompositeChange::Deliver(cfxChangeSource, IcfxChangeListObserver* observer) {
  return list_ != nullptr ? list_->DeliverChanges(observer) : S_OK;
}

HRESULT CcfxCompositeChange::Clear() { return list_ != nullptr ? list_->Clear() : S_OK; }

HRESULT CcfxCompositeChange::Compact() { return list_ != nullptr ? list_->CompactComposites() : S_OK; }

// The kind word goes out first, so S_FALSE can leave it in the stream with no body after it.
// CcfxChangeList::SaveInto writes composites itself and truncates that word.
HRESULT CcfxCompositeChange::Save(IcfxOutputStream* stream) {
  const HRESULT result = stream->WriteU32(kCfxCompositeChange);
  if (FAILED(result) || list_ == nullptr) return FAILED(result) ? result : S_FALSE;
  return list_->Save(stream);
}

// Expects the kind word to be consumed already, as LoadComposites does.
HRESULT CcfxCompositeChange::Load(IcfxInputStream* stream) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxCompositeChange::Load(IcfxInputStream*)";
  if (list_ != nullptr) {
    list_->Release();
    // Cleared at once so that a failed allocation below leaves an empty record, not a pointer the
    // destructor would release again.
    list_ = nullptr;
  }
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  CcfxChangeList* list = new (std::nothrow) CcfxChangeList(8, kCfxNilID, nullptr);
  if (list == nullptr) return cfxOutOfMemory(kSignature);
  list->AddRef();
  list_ = list;
  // The list is stored before it is read, so after a failure partway LoadComposites still finds it
  // and keeps what was read.
  return list_->Load(stream);
}
