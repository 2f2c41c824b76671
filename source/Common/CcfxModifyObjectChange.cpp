// The record of attributes of one object changed.
#include <new>

#include "source/Common/CcfxChange.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxValueFunctions.h"

namespace {

constexpr size_t kReserved = 10;

void ClearAll(std::vector<cfxValue>& values) {
  for (cfxValue& value : values) cfxClearValue(&value);
  values.clear();
}

// Drops the entry at `at`, moving the later ones down.
template <class T>
void EraseAt(std::vector<T>& items, size_t at) {
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(at));
}

// The value's blocks, leaving it empty.
cfxValue Taken(cfxValue* value) {
  if (value == nullptr) return cfxValue{};
  const cfxValue taken = *value;
  *value = cfxValue{};
  return taken;
}

}  // namespace

CcfxModifyObjectChange::CcfxModifyObjectChange() {
  ids_.reserve(kReserved);
  newValues_.reserve(kReserved);
  oldValues_.reserve(kReserved);
}

CcfxModifyObjectChange::~CcfxModifyObjectChange() {
  ClearAll(newValues_);
  ClearAll(oldValues_);
}

void CcfxModifyObjectChange::PadOldValues() {
  if (oldValues_.size() < newValues_.size()) oldValues_.resize(newValues_.size(), cfxValue{});
}

HRESULT CcfxModifyObjectChange::Apply(IcfxChangeTarget* target) {
  try {
    PadOldValues();
  } catch (const std::bad_alloc&) {
    return result_ = cfxOutOfMemory("virtual HRESULT CcfxModifyObjectChange::Apply(IcfxChangeTarget*)");
  }
  const uint32_t count = static_cast<uint32_t>(ids_.size());
  IcfxObject* handed = nullptr;
  IcfxOptModsChangeTarget* optional = nullptr;
  if (SUCCEEDED(target->QueryInterface(IID_IcfxOptModsChangeTarget, reinterpret_cast<void**>(&optional))) &&
      optional != nullptr) {
    result_ = optional->DoOptionalModifyObjectChange(optional_, objectID_, classID_, count, ids_.data(),
                                                     newValues_.data(), oldValues_.data(), &failedIndex_, &handed);
    optional->Release();
  } else {
    result_ = target->DoModifyObjectChange(objectID_, classID_, count, ids_.data(), newValues_.data(),
                                           oldValues_.data(), &failedIndex_, &handed);
  }
  cfxTakeAppliedObject(object_, handed, result_);
  return result_;
}

HRESULT CcfxModifyObjectChange::Undo(IcfxChangeTarget* target) {
  try {
    PadOldValues();
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("virtual HRESULT CcfxModifyObjectChange::Undo(IcfxChangeTarget*)");
  }
  result_ = target->UndoModifyObjectChange(object_, static_cast<uint32_t>(ids_.size()), ids_.data(),
                                           oldValues_.data());
  return result_;
}

HRESULT CcfxModifyObjectChange::Notify(IcfxChangeNotify* sink) {
  if (result_ != S_OK) return S_FALSE;
  if (object_ == nullptr) return E_FAIL;
  if (silent_) return S_OK;
  return sink->NotifyModifyObjectChange(object_, static_cast<uint32_t>(ids_.size()), ids_.data(),
                                        newValues_.data());
}

HRESULT CcfxModifyObjectChange::Deliver(cfxChangeSource source, IcfxChangeListObserver* observer) {
  try {
    PadOldValues();
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(
        "virtual HRESULT CcfxModifyObjectChange::Deliver(cfxChangeSource, IcfxChangeListObserver*)");
  }
  return observer->ModifyObjectChange(source, classID_, objectID_, object_, static_cast<uint32_t>(ids_.size()),
                                      ids_.data(), oldValues_.data(), newValues_.data(), failedIndex_, result_);
}

HRESULT CcfxModifyObjectChange::AddValue(cfxAttributeID id, const cfxValue* oldValue, const cfxValue* newValue) {
  cfxValue oldCopy{};
  cfxValue newCopy{};
  // The copies report their own failure.
  if ((oldValue != nullptr && FAILED(cfxCopyValue(oldValue, &oldCopy))) ||
      (newValue != nullptr && FAILED(cfxCopyValue(newValue, &newCopy)))) {
    cfxClearValue(&oldCopy);
    cfxClearValue(&newCopy);
    return E_OUTOFMEMORY;
  }
  const HRESULT result = TakeValue(id, oldValue != nullptr ? &oldCopy : nullptr, &newCopy);
  cfxClearValue(&oldCopy);
  cfxClearValue(&newCopy);
  return result;
}

HRESULT CcfxModifyObjectChange::TakeValue(cfxAttributeID id, cfxValue* oldValue, cfxValue* newValue) {
  static constexpr char kSignature[] =
      "HRESULT CcfxModifyObjectChange::AddValue(cfxAttributeID, const cfxValue*, const cfxValue*)";
  // Room first: once the values are taken nothing may fail.
  try {
    CFX_TEST_POINT();
    ids_.reserve(ids_.size() + 1);
    newValues_.reserve(ids_.size() + 1);
    if (oldValue != nullptr) oldValues_.reserve(ids_.size() + 1);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  }
  ids_.push_back(id);
  if (oldValue != nullptr) {
    // Old values stand by position: attributes added without one get an empty one.
    oldValues_.resize(ids_.size() - 1, cfxValue{});
    oldValues_.push_back(Taken(oldValue));
  }
  newValues_.push_back(Taken(newValue));
  return S_OK;
}

HRESULT CcfxModifyObjectChange::SetValue(cfxAttributeID id, const cfxValue* oldValue, const cfxValue* newValue) {
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (ids_[i] != id) continue;
    cfxValue copy{};
    if (newValue != nullptr && FAILED(cfxCopyValue(newValue, &copy))) {
      cfxClearValue(&copy);
      return E_OUTOFMEMORY;  // reported by the copy; the held value stays
    }
    cfxClearValue(&newValues_[i]);
    newValues_[i] = copy;
    return S_OK;
  }
  return AddValue(id, oldValue, newValue);
}

HRESULT CcfxModifyObjectChange::SetTakenValue(cfxAttributeID id, cfxValue* oldValue, cfxValue* newValue) {
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (ids_[i] != id) continue;
    cfxClearValue(&newValues_[i]);
    newValues_[i] = Taken(newValue);
    // The first old value stays.
    if (oldValue != nullptr) cfxClearValue(oldValue);
    return S_OK;
  }
  return TakeValue(id, oldValue, newValue);
}

bool CcfxModifyObjectChange::RemoveDifferingValues(uint32_t count, const cfxAttributeID* ids,
                                                   const cfxValue* values) {
  for (uint32_t n = 0; n < count; ++n) {
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (ids_[i] != ids[n]) continue;
      if (!cfxIsEqualValue(&newValues_[i], &values[n])) {
        EraseAt(ids_, i);
        cfxClearValue(&newValues_[i]);
        EraseAt(newValues_, i);
        // Old values may be fewer than attributes; only one that exists goes.
        if (i < oldValues_.size()) {
          cfxClearValue(&oldValues_[i]);
          EraseAt(oldValues_, i);
        }
      }
      break;
    }
  }
  return ids_.empty();
}

HRESULT CcfxModifyObjectChange::Save(IcfxOutputStream* stream) {
  HRESULT result = stream->WriteU32(kCfxModifyChange);
  if (SUCCEEDED(result)) result = stream->WriteGuid(objectID_);
  if (SUCCEEDED(result)) result = stream->WriteGuid(classID_);
  if (SUCCEEDED(result)) result = stream->WriteI32(result_);
  if (SUCCEEDED(result)) result = stream->WriteU32(failedIndex_);
  if (SUCCEEDED(result)) result = stream->WriteU32(silent_ ? 1 : 0);
  if (SUCCEEDED(result)) result = stream->WriteU32(static_cast<uint32_t>(ids_.size()));
  for (size_t i = 0; i < ids_.size() && SUCCEEDED(result); ++i) {
    result = stream->WriteULong(ids_[i]);
    if (SUCCEEDED(result)) result = cfxSaveValue(stream, &newValues_[i]);
  }
  return result;
}

HRESULT CcfxModifyObjectChange::Load(IcfxInputStream* stream) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxModifyObjectChange::Load(IcfxInputStream*)";
  uint32_t silent = 0;
  uint32_t count = 0;
  HRESULT result = stream->ReadGuid(&objectID_);
  if (SUCCEEDED(result)) result = stream->ReadGuid(&classID_);
  if (SUCCEEDED(result)) result = stream->ReadI32(&result_);
  if (SUCCEEDED(result)) result = stream->ReadU32(&failedIndex_);
  if (SUCCEEDED(result)) result = stream->ReadU32(&silent);
  if (SUCCEEDED(result)) silent_ = silent != 0;
  if (SUCCEEDED(result)) result = stream->ReadU32(&count);
  if (FAILED(result) || count == 0) return result;
  // The count comes from outside: pairs are appended as they are read, and the
  // first read that fails ends the record with the pairs read so far.
  cfxValue value{};
  try {
    for (uint32_t i = 0; i < count; ++i) {
      cfxAttributeID id = 0;
      result = stream->ReadULong(&id);
      if (SUCCEEDED(result)) result = cfxLoadValue(stream, &value);
      if (FAILED(result)) {
        cfxClearValue(&value);
        return result;
      }
      if (i == 1) CFX_TEST_POINT();
      ids_.push_back(id);
      newValues_.push_back(value);
      value = cfxValue{};
    }
  } catch (const std::bad_alloc&) {
    cfxClearValue(&value);
    ClearAll(newValues_);
    ids_.clear();
    return cfxOutOfMemory(kSignature);
  }
  return result;
}
