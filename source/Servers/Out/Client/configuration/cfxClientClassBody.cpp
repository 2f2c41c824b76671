/*
 * Reads one class buffer field by field into a scratch body and swaps that into the live one as
 * the last step, so an early return only destroys the scratch. Load sets the order: it reads the
 * head, LoadMetaAttributes then fills the map, and the value list takes the rest of the same
 * stream. Clear uses the same Swap with an empty body.
 */
#include "source/Servers/Out/Client/configuration/cfxClientClassBody.h"

#include <new>
#include <utility>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"

namespace {

constexpr char kSigLoad[] = "HRESULT CcfxClientClass::Load(IcfxInputStream*)";

}  // namespace

void CcfxClientClassBody::FreeText::operator()(wchar_t* text) const noexcept { cfxFree(text); }

HRESULT CcfxClientClassBody::Load(CcfxInputStream& stream) noexcept {
  uint32_t version = 0;
  HRESULT result = stream.ReadU32(&version);
  if (FAILED(result)) return result;
  if (version != kVersion) return CFX_E_INVALIDOBJECT;
  CcfxClientClassBody loaded;
  if (FAILED(result = stream.ReadGuid(&loaded.id_))) return result;
  wchar_t* name = nullptr;
  result = stream.ReadString(&name);
  // Taken over before the result is checked, so text the stream may have set on a failed read is
  // freed as well.
  loaded.name_.reset(name);
  if (FAILED(result)) return result;
  if (FAILED(result = stream.ReadGuid(&loaded.base_))) return result;
  if (FAILED(result = stream.ReadI32(&loaded.number_))) return result;
  // Load is noexcept, so a bad_alloc from the map's node allocation would end the process if it
  // were not caught here.
  try {
    if (FAILED(result = loaded.LoadMetaAttributes(stream))) return result;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigLoad);
  }
  if (FAILED(result = loaded.values_.Load(stream, kSigLoad))) return result;
  Swap(loaded);
  return S_OK;
}

HRESULT CcfxClientClassBody::LoadMetaAttributes(CcfxInputStream& stream) {
  uint32_t count = 0;
  HRESULT result = stream.ReadU32(&count);
  if (FAILED(result)) return result;
  if (count > stream.Remaining() / kMinMetaAttributeBytes) return CFX_E_INVALIDOBJECT;
  for (uint32_t i = 0; i < count; ++i) {
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigLoad);
    auto* made = new (std::nothrow) CcfxMetaAttributeImpl;
    if (made == nullptr) return cfxOutOfMemory(kSigLoad);
    made->AddRef();
    CZKComPtr<CcfxMetaAttributeImpl> held(made);
    if (FAILED(result = made->Load(&stream))) return result;
    cfxAttributeID id = 0;
    made->GetID(&id);
    // try_emplace leaves an existing entry alone, so the old one has to go first. IDs 5, 9, 5 end
    // as two entries, with 5 naming the third object read.
    metaAttributes_.erase(id);
    metaAttributes_.try_emplace(id, made).first->second.get()->AddRef();
  }
  return S_OK;
}

// No reference is added for the caller; the map's own keeps the object until the next Load or
// Clear.
CcfxMetaAttributeImpl* CcfxClientClassBody::FindMetaAttribute(cfxAttributeID id) const noexcept {
  const auto found = metaAttributes_.find(id);
  return found != metaAttributes_.end() ? found->second.get() : nullptr;
}

std::vector<cfxAttributeID> CcfxClientClassBody::MetaAttributeIDs() const {
  std::vector<cfxAttributeID> ids;
  ids.reserve(metaAttributes_.size());
  for (const auto& [id, meta] : metaAttributes_) ids.push_back(id);
  return ids;
}

void CcfxClientClassBody::Clear() noexcept {
  CcfxClientClassBody empty;
  Swap(empty);
}

// Load and Clear both take effect through this, so a new field must be swapped here too or a load
// would lose it.
void CcfxClientClassBody::Swap(CcfxClientClassBody& other) noexcept {
  std::swap(id_, other.id_);
  name_.swap(other.name_);
  std::swap(base_, other.base_);
  std::swap(number_, other.number_);
  metaAttributes_.swap(other.metaAttributes_);
  values_.Swap(other.values_);
}
