// The record of attributes of one object changed.
#include <cstring>
#include <new>
#include <utility>

#include "source/Common/CcfxBlockReserve.h"
#include "source/Common/CcfxChange.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxValueBlocks.h"
#include "source/Common/cfxValueFunctions.h"

namespace {

// Room for one entry more than `size`. Most records hold one attribute and a
// large transaction holds many records: room is made as attributes come,
// doubling, rather than ahead. Throws std::bad_alloc.
template <class T>
void RoomForOneMore(std::vector<T>& items, size_t size) {
  if (items.capacity() <= size) items.reserve(size < 2 ? size + 1 : 2 * size);
}

// Drops the entry at `at`, moving the later ones down.
template <class T>
void EraseAt(std::vector<T>& items, size_t at) {
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(at));
}

// Calls use(block) with the counted block of a value whose elements hold no
// pointers; false, nothing called, for any other value.
template <class Use>
bool UseFlatBlock(cfxValue& value, Use&& use) {
  switch (value.type) {
    case cfxBlobType: use(value.payload.blob); return true;
    case cfxI32ArrayType: use(value.payload.i32Array); return true;
    case cfxU32ArrayType: use(value.payload.u32Array); return true;
    case cfxF64ArrayType: use(value.payload.f64Array); return true;
    case cfxGuidArrayType: use(value.payload.guidArray); return true;
    default: return false;
  }
}

template <class T>
size_t BytesOf(const cfxCountedBlock<T>& block) {
  return size_t(cfxHeldCount(block)) * sizeof(T);
}

// The block of a value whose elements hold no pointers, with its size in bytes; null
// for any other value and for an empty block.
void* FlatBlock(cfxValue& value, size_t& size) {
  void* items = nullptr;
  size = 0;
  UseFlatBlock(value, [&](auto& block) {
    size = BytesOf(block);
    if (size != 0) items = block.items;
  });
  return items;
}

}  // namespace

CcfxModifyObjectChange::CcfxModifyObjectChange(CcfxBlockReserve* reserve) : reserve_(reserve) {}

CcfxModifyObjectChange::~CcfxModifyObjectChange() {
  DropAll(newValues_);
  DropAll(oldValues_);
}

HRESULT CcfxModifyObjectChange::CopyValue(const cfxValue* value, cfxValue& to) {
  to = cfxValue{};
  if (value == nullptr) return S_OK;
  if (reserve_ != nullptr) {
    // A large flat block is copied into one the reserve keeps, when it keeps one.
    cfxValue copy = *value;
    bool reused = false;
    UseFlatBlock(copy, [&](auto& block) {
      const size_t size = BytesOf(block);
      void* items = size != 0 ? reserve_->Take(size) : nullptr;
      if (items == nullptr) return;
      std::memcpy(items, block.items, size);
      block.items = static_cast<decltype(block.items)>(items);
      reused = true;
    });
    if (reused) {
      to = copy;
      return S_OK;
    }
  }
  // The copy reports its own failure.
  if (SUCCEEDED(cfxCopyValue(value, &to))) return S_OK;
  cfxClearValue(&to);
  return E_OUTOFMEMORY;
}

void CcfxModifyObjectChange::Drop(cfxValue& value) noexcept {
  if (reserve_ != nullptr) {
    UseFlatBlock(value, [&](auto& block) {
      if (block.items == nullptr) return;
      reserve_->Give(block.items, BytesOf(block));
      block = {0, nullptr};
    });
  }
  cfxClearValue(&value);
}

void CcfxModifyObjectChange::DropAll(std::vector<cfxValue>& values) noexcept {
  for (cfxValue& value : values) Drop(value);
  values.clear();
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
    Drop(filled[i]);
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
  cfxValue oldCopy{};
  if (FAILED(CopyValue(oldValue, oldCopy))) return E_OUTOFMEMORY;
  const HRESULT result = AddValueTakingOld(id, oldValue != nullptr ? &oldCopy : nullptr, newValue);
  Drop(oldCopy);
  return result;
}

HRESULT CcfxModifyObjectChange::AddValueTakingOld(cfxAttributeID id, cfxValue* oldValue, const cfxValue* newValue) {
  static constexpr char kSignature[] =
      "HRESULT CcfxModifyObjectChange::AddValue(cfxAttributeID, const cfxValue*, const cfxValue*)";
  // Room and the copy first: once the old value is taken nothing may fail.
  try {
    CFX_TEST_POINT();
    RoomForOneMore(ids_, ids_.size());
    RoomForOneMore(newValues_, ids_.size());
    if (oldValue != nullptr) RoomForOneMore(oldValues_, ids_.size());
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  }
  cfxValue copy{};
  if (FAILED(CopyValue(newValue, copy))) return E_OUTOFMEMORY;
  ids_.push_back(id);
  if (oldValue != nullptr) {
    // Old values stand by position: attributes added without one get an empty one.
    oldValues_.resize(ids_.size() - 1, cfxValue{});
    oldValues_.push_back(*oldValue);
    *oldValue = cfxValue{};
  }
  newValues_.push_back(copy);
  return S_OK;
}

HRESULT CcfxModifyObjectChange::SetValue(cfxAttributeID id, const cfxValue* oldValue, const cfxValue* newValue) {
  if (cfxValue* held = HeldNewValue(id)) return CopyInto(*held, newValue);
  return AddValue(id, oldValue, newValue);
}

HRESULT CcfxModifyObjectChange::SetValueTakingOld(cfxAttributeID id, cfxValue* oldValue, const cfxValue* newValue) {
  cfxValue* held = HeldNewValue(id);
  if (held == nullptr) return AddValueTakingOld(id, oldValue, newValue);
  const HRESULT result = CopyInto(*held, newValue);
  // The first old value stays.
  if (SUCCEEDED(result) && oldValue != nullptr) Drop(*oldValue);
  return result;
}

cfxValue* CcfxModifyObjectChange::HeldNewValue(cfxAttributeID id) {
  for (size_t i = 0; i < ids_.size(); ++i)
    if (ids_[i] == id) return &newValues_[i];
  return nullptr;
}

HRESULT CcfxModifyObjectChange::CopyInto(cfxValue& held, const cfxValue* value) {
  // A block of the same kind and size is written over: a large array set again and
  // again is copied, not allocated anew each time.
  size_t heldSize = 0;
  size_t valueSize = 0;
  void* heldItems = FlatBlock(held, heldSize);
  const void* valueItems = value != nullptr ? FlatBlock(const_cast<cfxValue&>(*value), valueSize) : nullptr;
  if (heldItems != nullptr && valueItems != nullptr && held.type == value->type && heldSize == valueSize) {
    std::memmove(heldItems, valueItems, heldSize);
    return S_OK;
  }
  cfxValue copy{};
  if (FAILED(CopyValue(value, copy))) return E_OUTOFMEMORY;  // the held value stays
  Drop(held);
  held = copy;
  return S_OK;
}

bool CcfxModifyObjectChange::RemoveDifferingValues(uint32_t count, const cfxAttributeID* ids,
                                                   const cfxValue* values) {
  for (uint32_t n = 0; n < count; ++n) {
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (ids_[i] != ids[n]) continue;
      if (!cfxIsEqualValue(&newValues_[i], &values[n])) {
        EraseAt(ids_, i);
        Drop(newValues_[i]);
        EraseAt(newValues_, i);
        // Old values may be fewer than attributes; only one that exists goes.
        if (i < oldValues_.size()) {
          Drop(oldValues_[i]);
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
    DropAll(newValues_);
    ids_.clear();
    return cfxOutOfMemory(kSignature);
  }
  return result;
}
