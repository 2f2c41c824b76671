/*
 * Reads one serialized object from a stream into a table of attribute IDs and values, and looks
 * values up in it. Load parses the header, builds both arrays in locals, carries over references
 * that were already resolved, and only then replaces the members, so a failure on the way leaves
 * the held object unchanged. Find depends on the ascending ID order that Load enforces.
 */
#include "source/Servers/Out/Client/cfxClientObjectState.h"

#include <cstring>
#include <new>
#include <utility>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTestPoint.h"

namespace {

constexpr uint32_t kObjectBufferVersion = 1;
// The least an attribute takes: its ID and its value's type byte.
constexpr uint32_t kLeastAttributeBytes = 5;
constexpr char kSignature[] = "HRESULT CcfxClientObjectState::Load(CcfxInputStream*)";

bool IsKnownType(cfxAttributeType type) noexcept { return type >= cfxI32Type && type <= cfxGuidArrayType; }

bool IsReference(const CcfxValue& value) noexcept {
  return value.type == cfxReferenceType || value.type == cfxReferenceArrayType;
}

}  // namespace

HRESULT CcfxClientObjectState::Load(CcfxInputStream* stream) {
  if (stream == nullptr) return E_POINTER;
  uint32_t version = 0;
  HRESULT result = stream->ReadU32(&version);
  if (FAILED(result)) return result;
  if (version != kObjectBufferVersion) return CFX_E_INVALIDOBJECT;
  cfxID objectID = kCfxNilID;
  cfxID classID = kCfxNilID;
  int32_t objectNumber = 0;
  uint32_t count = 0;
  if (FAILED(result = stream->ReadGuid(&objectID)) || FAILED(result = stream->ReadGuid(&classID)) ||
      FAILED(result = stream->ReadI32(&objectNumber)) || FAILED(result = stream->ReadU32(&count)))
    return result;
  // A proxy is cached under its ID: a buffer of another object must not become it.
  if (std::memcmp(&objectID_, &kCfxNilID, sizeof objectID_) != 0 &&
      std::memcmp(&objectID_, &objectID, sizeof objectID) != 0)
    return CFX_E_INVALIDOBJECT;
  // Dividing the bytes left cannot overflow as count * 5 could: with 23 bytes left 4 attributes
  // pass and 5 are refused, before anything is allocated.
  if (count > stream->Remaining() / kLeastAttributeBytes) return CFX_E_INVALIDOBJECT;

  std::unique_ptr<Entry[]> entries;
  std::unique_ptr<CcfxValue[]> values;
  if (count != 0) {
    entries.reset(CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) Entry[count]);
    if (entries == nullptr) return cfxOutOfMemory(kSignature);
    values.reset(CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) CcfxValue[count]);
    if (values == nullptr) return cfxOutOfMemory(kSignature);
  }
  for (uint32_t i = 0; i < count; ++i) {
    cfxAttributeID id = 0;
    if (FAILED(result = stream->ReadULong(&id))) return result;
    // Lookups are binary searches: an order the search cannot rely on is refused.
    if (i != 0 && id <= entries[i - 1].id) return CFX_E_INVALIDOBJECT;
    if (FAILED(result = values[i].Load(stream))) return result;
    if (!IsKnownType(values[i].type)) return CFX_E_INVALIDOBJECT;
    // The entry points into the values block; moving the owning pointer at the end hands over the
    // same block, so the address stays valid.
    entries[i] = {id, &values[i]};
  }

  // The service sends a reference unresolved until asked; one this proxy has
  // already fetched stays.
  for (uint32_t i = 0; i < count; ++i) {
    // This pass waits until the whole buffer has been accepted, because the swap changes the held
    // values and no step after it can fail. The unresolved value swapped into the old array goes
    // when values_ is replaced.
    CcfxValue& fresh = values[i];
    if (!IsReference(fresh) || !fresh.IsTemporaryReference()) continue;
    CcfxValue* held = Find(entries[i].id);
    if (held != nullptr && held->type == fresh.type && !held->IsTemporaryReference())
      std::swap(static_cast<cfxValue&>(*held), static_cast<cfxValue&>(fresh));
  }

  objectID_ = objectID;
  classID_ = classID;
  objectNumber_ = objectNumber;
  count_ = count;
  entries_ = std::move(entries);
  values_ = std::move(values);
  return S_OK;
}

// The object ID is kept, so a later Load still accepts only a buffer of the same object.
void CcfxClientObjectState::Clear() noexcept {
  count_ = 0;
  entries_.reset();
  values_.reset();
}

CcfxValue* CcfxClientObjectState::Find(cfxAttributeID id) const noexcept {
  uint32_t low = 0;
  uint32_t high = count_;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    // With IDs 3, 7, 9 and id 7: middle 1 sets high to 1, middle 0 sets low to 1, and entry 1
    // matches. For id 8 the search ends on entry 2, whose 9 differs, so the answer is null.
    if (entries_[middle].id < id)
      low = middle + 1;
    else
      high = middle;
  }
  return low < count_ && entries_[low].id == id ? entries_[low].value : nullptr;
}
