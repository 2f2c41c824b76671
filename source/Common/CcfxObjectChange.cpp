// The add and remove records and their common base.
#include "source/Common/CcfxChange.h"
#include "source/Common/IcfxObject.h"

// Replaces the object a record holds with the one an apply call handed back, taking over the
// reference that came with it, so nothing is added here. A success without an object keeps the
// held one; a failure without an object releases it and leaves held null.
void cfxTakeAppliedObject(IcfxObject*& held, IcfxObject* handed, HRESULT result) {
  if (handed == nullptr && SUCCEEDED(result)) return;
  if (held != nullptr) held->Release();
  held = handed;
}

CcfxObjectChange::~CcfxObjectChange() {
  if (object_ != nullptr) object_->Release();
}

// Keeps the object and its ID even when GetClass fails; classID_ then retains its former value and
// the failure is returned. A null object drops the held one and answers E_POINTER.
HRESULT CcfxObjectChange::Init(IcfxObject* object) {
  if (object != object_) {
    // The new reference is taken before the old one goes, because the old object may be what keeps
    // the new one alive.
    if (object != nullptr) object->AddRef();
    if (object_ != nullptr) object_->Release();
    object_ = object;
  }
  if (object_ == nullptr) return E_POINTER;
  object_->GetID(&objectID_);
  IcfxClass* objectClass = nullptr;
  const HRESULT result = object_->GetClass(&objectClass);
  if (SUCCEEDED(result) && objectClass != nullptr) {
    objectClass->GetID(&classID_);
    objectClass->Release();
  }
  return result;
}

// Takes both IDs from the caller instead of asking the object, so object may be null.
void CcfxObjectChange::InitKnown(IcfxObject* object, const cfxID& objectID, const cfxID& classID) {
  if (object != object_) {
    if (object != nullptr) object->AddRef();
    if (object_ != nullptr) object_->Release();
    object_ = object;
  }
  objectID_ = objectID;
  classID_ = classID;
}

HRESULT CcfxAddObjectChange::Apply(IcfxChangeTarget* target) {
  IcfxObject* handed = nullptr;
  // result_ is kept because Notify and Deliver later report this outcome.
  result_ = target->DoAddObjectChange(classID_, objectID_, flag_ ? 1 : 0, &handed);
  cfxTakeAppliedObject(object_, handed, result_);
  return result_;
}

HRESULT CcfxAddObjectChange::Undo(IcfxChangeTarget* target) { return target->UndoAddObjectChange(object_, flag_ ? 1 : 0); }

HRESULT CcfxAddObjectChange::Notify(IcfxChangeNotify* sink) {
  // Only S_OK itself is announced; another success code such as S_FALSE never reaches the sink.
  if (result_ != S_OK) return S_FALSE;
  if (object_ == nullptr) return E_FAIL;
  return sink->NotifyAddObjectChange(object_);
}

HRESULT CcfxAddObjectChange::Deliver(cfxChangeSource source, IcfxChangeListObserver* observer) {
  return observer->AddObjectChange(source, classID_, objectID_, object_, result_);
}

// Load does not read the leading change type back, so whoever calls Load must have consumed it
// already.
HRESULT CcfxAddObjectChange::Save(IcfxOutputStream* stream) {
  HRESULT result = stream->WriteU32(kCfxAddChange);
  if (SUCCEEDED(result)) result = stream->WriteGuid(classID_);
  if (SUCCEEDED(result)) result = stream->WriteGuid(objectID_);
  if (SUCCEEDED(result)) result = stream->WriteU32(flag_ ? 1 : 0);
  return result;
}

HRESULT CcfxAddObjectChange::Load(IcfxInputStream* stream) {
  uint32_t flag = 0;
  HRESULT result = stream->ReadGuid(&classID_);
  if (SUCCEEDED(result)) result = stream->ReadGuid(&objectID_);
  if (SUCCEEDED(result)) result = stream->ReadU32(&flag);
  // Only 1 loads as true; 2 gives false, and a failed read leaves flag_ alone.
  if (SUCCEEDED(result)) flag_ = flag == 1;
  return result;
}

HRESULT CcfxRemoveObjectChange::Apply(IcfxChangeTarget* target) {
  IcfxObject* handed = nullptr;
  result_ = target->DoRemoveObjectChange(objectID_, classID_, &handed);
  cfxTakeAppliedObject(object_, handed, result_);
  return result_;
}

HRESULT CcfxRemoveObjectChange::Undo(IcfxChangeTarget* target) {
  return object_ != nullptr ? target->UndoRemoveObjectChange(object_) : E_FAIL;
}

HRESULT CcfxRemoveObjectChange::Notify(IcfxChangeNotify* sink) {
  if (result_ == S_OK) return object_ != nullptr ? sink->NotifyRemoveObjectChange(object_) : S_OK;
  // Only S_FALSE without an object goes on to the notification by ID.
  if (result_ != S_FALSE || object_ != nullptr) return S_FALSE;
  IcfxChangeNotifyByID* byID = nullptr;
  // A sink without the by-ID interface is no error, hence S_OK.
  if (FAILED(sink->QueryInterface(IID_IcfxChangeNotifyByID, reinterpret_cast<void**>(&byID))) || byID == nullptr)
    return S_OK;
  const HRESULT result = byID->NotifyRemoveObjectChangeByID(objectID_, classID_);
  byID->Release();
  return result;
}

HRESULT CcfxRemoveObjectChange::Deliver(cfxChangeSource source, IcfxChangeListObserver* observer) {
  return observer->RemoveObjectChange(source, classID_, objectID_, object_, result_);
}

// The object ID precedes the class ID here, the reverse of the add record, and Load must keep that
// order. The apply result is stored too, since Notify chooses its path by it.
HRESULT CcfxRemoveObjectChange::Save(IcfxOutputStream* stream) {
  HRESULT result = stream->WriteU32(kCfxRemoveChange);
  if (SUCCEEDED(result)) result = stream->WriteGuid(objectID_);
  if (SUCCEEDED(result)) result = stream->WriteGuid(classID_);
  if (SUCCEEDED(result)) result = stream->WriteI32(result_);
  return result;
}

HRESULT CcfxRemoveObjectChange::Load(IcfxInputStream* stream) {
  HRESULT result = stream->ReadGuid(&objectID_);
  if (SUCCEEDED(result)) result = stream->ReadGuid(&classID_);
  if (SUCCEEDED(result)) result = stream->ReadI32(&result_);
  return result;
}
