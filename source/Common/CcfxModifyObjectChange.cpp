// The record of attributes of one object changed.
#include <new>
#include <utility>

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
  // The target fills its old values into empty slots of its own: written over
  // the held ones, they would leak what they held.
  std::vector<cfxValue> filled;
  try {
    PadOldValues();
    filled.resize(newValues_.size(), cfxValue{});
  } catch (const std::bad_alloc&) {
    return result_ = cfxOutOfMemory("virtual HRESULT CcfxModifyObjectChange::Apply(IcfxChangeTarget*)");
  }
  const uint32_t count = static_cast<uint32_t>(ids_.size());
  IcfxObject* handed = nullptr;
  IcfxOptModsChangeTarget* optional = nullptr;
  if (SUCCEEDED(target->QueryInterface(IID_IcfxOptModsChangeTarget, reinterpret_cast<void**>(&optional))) &&
      optional != nullptr) {
    result_ = optional->DoOptionalModifyObjectChange(optional_, objectID_, classID_, count, ids_.data(),
                                                     newValues_.data(), filled.data(), &failedIndex_, &handed);
    optional->Release();
  } else {
    result_ = target->DoModifyObjectChange(objectID_, classID_, count, ids_.data(), newValues_.data(),
                                           filled.data(), &failedIndex_, &handed);
  }
  cfxTakeAppliedObject(object_, handed, result_);
  TakeFilledOldValues(filled);
  return result_;
}

void CcfxModifyObjectChange::TakeFilledOldValues(std::vector<cfxValue>& filled) {
  for (size_t i = 0; i < filled.size(); ++i) {
    if (SUCCEEDED(result_) && filled[i].type != cfxUnspecifiedType) std::swap(oldValues_[i], filled[i]);
    cfxClearValue(&filled[i]);
  }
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
  static constexpr char kSignature[] =
      "HRESULT CcfxModifyObjectChange::AddValue(cfxAttributeID, const cfxValue*, const cfxValue*)";
  const size_t oldCount = oldValues_.size();
  cfxValue copy{};
  try {
    CFX_TEST_POINT();
    ids_.push_back(id);
    if (oldValue != nullptr) {
      CFX_TEST_POINT();
      if (FAILED(cfxCopyValue(oldValue, &copy))) throw std::bad_alloc();
      // Old values stand by position: attributes added without one get an empty one.
      oldValues_.resize(ids_.size() - 1, cfxValue{});
      oldValues_.push_back(copy);
      copy = cfxValue{};
    }
    CFX_TEST_POINT();
    if (newValue != nullptr && FAILED(cfxCopyValue(newValue, &copy))) throw std::bad_alloc();
    newValues_.push_back(copy);
    return S_OK;
  } catch (const std::bad_alloc&) {
    cfxClearValue(&copy);
    if (ids_.size() > newValues_.size()) ids_.pop_back();
    if (oldValues_.size() > oldCount) {
      cfxClearValue(&oldValues_.back());
      oldValues_.resize(oldCount);
    }
    return cfxOutOfMemory(kSignature);
  }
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
