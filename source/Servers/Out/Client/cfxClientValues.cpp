/*
 * Holds a set of attribute values as two parallel arrays, sorted entries pointing into a block of
 * values. The set is filled either in one go by Load, which builds a separate set and swaps it in,
 * or step by step by AllocateValues, then AllocateEntries, then Append. Both ways refuse an ID
 * that is not above the one before it, which is what lets Find search by halves.
 */
#include "source/Servers/Out/Client/cfxClientValues.h"

#include <algorithm>
#include <new>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTestPoint.h"

namespace {

bool Refused(const char* signature) noexcept {
  cfxOutOfMemory(signature);
  return false;
}

}  // namespace

HRESULT CcfxClientValues::Load(CcfxInputStream& stream, const char* signature) noexcept {
  uint32_t count = 0;
  HRESULT result = stream.ReadU32(&count);
  if (FAILED(result)) return result;
  if (count > stream.Remaining() / kMinEntryBytes) return CFX_E_INVALIDOBJECT;
  // Everything is read into this local set, so an early return destroys only the partial one.
  CcfxClientValues loaded;
  if (count != 0) {
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(signature);
    loaded.values_.reset(new (std::nothrow) CcfxValue[count]);
    if (CFX_TEST_POINT_NT() || loaded.values_ == nullptr) return cfxOutOfMemory(signature);
    loaded.entries_.reset(new (std::nothrow) cfxClientEntry[count]);
    if (loaded.entries_ == nullptr) return cfxOutOfMemory(signature);
  }
  for (uint32_t i = 0; i < count; ++i) {
    cfxClientEntry& entry = loaded.entries_[i];
    entry.value = &loaded.values_[i];
    if (FAILED(result = stream.ReadULong(&entry.id))) return result;
    if (i > 0 && entry.id <= loaded.entries_[i - 1].id) return CFX_E_INVALIDOBJECT;
    if (FAILED(result = entry.value->Load(&stream))) return result;
  }
  loaded.count_ = count;
  // Room equal to the count means a loaded set is full: Append on it answers null.
  loaded.valuesRoom_ = loaded.entriesRoom_ = count;
  // The previous arrays now belong to `loaded` and are freed when it goes out of scope.
  Swap(loaded);
  return S_OK;
}

CcfxValue* CcfxClientValues::Find(cfxAttributeID id) const noexcept {
  const auto before = [](const cfxClientEntry& entry, cfxAttributeID key) { return entry.id < key; };
  const cfxClientEntry* found = std::lower_bound(begin(), end(), id, before);
  // In an empty set the search returns end() at once, so the entry is never read.
  return found != end() && found->id == id ? found->value : nullptr;
}

std::vector<cfxAttributeID> CcfxClientValues::IDs() const {
  std::vector<cfxAttributeID> ids;
  ids.reserve(count_);
  for (const cfxClientEntry& entry : *this) ids.push_back(entry.id);
  return ids;
}

void CcfxClientValues::Clear() noexcept {
  CcfxClientValues empty;
  Swap(empty);
}

void CcfxClientValues::Swap(CcfxClientValues& other) noexcept {
  std::swap(count_, other.count_);
  std::swap(valuesRoom_, other.valuesRoom_);
  std::swap(entriesRoom_, other.entriesRoom_);
  values_.swap(other.values_);
  entries_.swap(other.entries_);
}

bool CcfxClientValues::AllocateValues(uint32_t count, const char* signature) noexcept {
  count_ = 0;
  entriesRoom_ = 0;
  // The entries point into the values, so they go with them. AllocateValues must therefore come
  // before AllocateEntries: in the other order the entries' room is back at 0 and Append answers
  // null.
  entries_.reset();
  valuesRoom_ = 0;
  values_.reset();
  if (CFX_TEST_POINT_NT()) return Refused(signature);
  values_.reset(new (std::nothrow) CcfxValue[count]);
  if (values_ == nullptr) return Refused(signature);
  valuesRoom_ = count;
  return true;
}

bool CcfxClientValues::AllocateEntries(uint32_t count, const char* signature) noexcept {
  count_ = 0;
  entriesRoom_ = 0;
  entries_.reset();
  if (CFX_TEST_POINT_NT()) return Refused(signature);
  entries_.reset(new (std::nothrow) cfxClientEntry[count]());
  if (entries_ == nullptr) return Refused(signature);
  entriesRoom_ = count;
  return true;
}

CcfxValue* CcfxClientValues::Append(cfxAttributeID id) noexcept {
  // With room for 2: Append(4) gives values_[0], a second Append(4) gives null, Append(9) gives
  // values_[1], and Append(12) gives null because the room is used up.
  if (count_ >= valuesRoom_ || count_ >= entriesRoom_) return nullptr;
  if (count_ > 0 && id <= entries_[count_ - 1].id) return nullptr;
  entries_[count_] = {id, &values_[count_]};
  return &values_[count_++];
}
