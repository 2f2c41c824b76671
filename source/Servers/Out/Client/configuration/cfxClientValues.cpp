#include "source/Servers/Out/Client/configuration/cfxClientValues.h"

#include <algorithm>
#include <cstdint>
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
  CcfxClientValues loaded;
  if (count != 0 && !loaded.Reserve(count)) return cfxOutOfMemory(signature);
  for (uint32_t i = 0; i < count; ++i) {
    if (FAILED(result = stream.ReadULong(&loaded.ids_[i]))) return result;
    if (i > 0 && loaded.ids_[i] <= loaded.ids_[i - 1]) return CFX_E_INVALIDOBJECT;
    if (FAILED(result = loaded.values_[i].Load(&stream))) return result;
  }
  loaded.count_ = count;
  Swap(loaded);
  return S_OK;
}

CcfxValue* CcfxClientValues::Find(cfxAttributeID id) const noexcept {
  const cfxAttributeID* first = ids_;
  const cfxAttributeID* end = first + count_;
  const cfxAttributeID* found = std::lower_bound(first, end, id);
  return found != end && *found == id ? &values_[found - first] : nullptr;
}

std::vector<cfxAttributeID> CcfxClientValues::IDs() const { return {ids_, ids_ + count_}; }

void CcfxClientValues::Clear() noexcept {
  CcfxClientValues empty;
  Swap(empty);
}

void CcfxClientValues::Swap(CcfxClientValues& other) noexcept {
  std::swap(count_, other.count_);
  std::swap(room_, other.room_);
  std::swap(values_, other.values_);
  std::swap(ids_, other.ids_);
}

bool CcfxClientValues::Reserve(uint32_t room) noexcept {
  Release();
  const uint64_t bytes = uint64_t{room} * (sizeof(CcfxValue) + sizeof(cfxAttributeID));
  // A 32-bit target cannot hold every count's block.
  if (CFX_TEST_POINT_NT() || bytes != static_cast<size_t>(bytes)) return false;
  void* block = ::operator new(static_cast<size_t>(bytes), std::nothrow);
  if (block == nullptr) return false;
  values_ = static_cast<CcfxValue*>(block);
  for (uint32_t i = 0; i < room; ++i) new (&values_[i]) CcfxValue();
  ids_ = reinterpret_cast<cfxAttributeID*>(values_ + room);
  room_ = room;
  return true;
}

void CcfxClientValues::Release() noexcept {
  for (uint32_t i = 0; i < room_; ++i) values_[i].~CcfxValue();
  ::operator delete(values_);
  values_ = nullptr;
  ids_ = nullptr;
  count_ = room_ = 0;
}

bool CcfxClientValues::Allocate(uint32_t count, const char* signature) noexcept {
  return Reserve(count) || Refused(signature);
}

CcfxValue* CcfxClientValues::Append(cfxAttributeID id) noexcept {
  if (count_ >= room_) return nullptr;
  if (count_ > 0 && id <= ids_[count_ - 1]) return nullptr;
  ids_[count_] = id;
  return &values_[count_++];
}
