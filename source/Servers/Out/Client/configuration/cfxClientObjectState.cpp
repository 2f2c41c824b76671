#include "source/Servers/Out/Client/configuration/cfxClientObjectState.h"

#include <cstring>
#include <utility>

#include "source/Common/cfxErrors.h"

namespace {

constexpr uint32_t kObjectBufferVersion = 1;
constexpr char kSignature[] = "HRESULT CcfxClientObjectState::Load(CcfxInputStream*)";

bool IsKnownType(cfxAttributeType type) noexcept { return type >= cfxI32Type && type <= cfxGuidArrayType; }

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
  if (FAILED(result = stream->ReadGuid(&objectID)) || FAILED(result = stream->ReadGuid(&classID)) ||
      FAILED(result = stream->ReadI32(&objectNumber)))
    return result;
  // A proxy is cached under its ID: a buffer of another object must not become it.
  if (std::memcmp(&objectID_, &kCfxNilID, sizeof objectID_) != 0 &&
      std::memcmp(&objectID_, &objectID, sizeof objectID) != 0)
    return CFX_E_INVALIDOBJECT;

  // Every byte is checked here; the values are decoded as they are read.
  CcfxClientValues loaded;
  if (FAILED(result = loaded.Load(*stream, kSignature, CcfxClientValues::Decode::kOnUse))) return result;
  // The shared list reads a type byte it does not know with no payload: an
  // object refuses it rather than hold a value no read can answer.
  for (uint32_t i = 0; i < loaded.Count(); ++i)
    if (!IsKnownType(loaded.TypeAt(i))) return CFX_E_INVALIDOBJECT;

  // The service sends a reference unresolved until asked; one this proxy has
  // already fetched stays. References are decoded by the load.
  for (uint32_t i = 0; i < loaded.Count(); ++i) {
    const cfxAttributeType type = loaded.TypeAt(i);
    if (type != cfxReferenceType && type != cfxReferenceArrayType) continue;
    const Entry entry = loaded.EntryAt(i);
    CcfxValue& fresh = *entry.value;
    if (!fresh.IsTemporaryReference()) continue;
    CcfxValue* held = Find(entry.id);
    if (held != nullptr && held->type == fresh.type && !held->IsTemporaryReference())
      std::swap(static_cast<cfxValue&>(*held), static_cast<cfxValue&>(fresh));
  }

  // Written once: the cache and the enumerators read the ID without the lock.
  if (std::memcmp(&objectID_, &kCfxNilID, sizeof objectID_) == 0) objectID_ = objectID;
  classID_ = classID;
  objectNumber_ = objectNumber;
  values_.Swap(loaded);
  return S_OK;
}

void CcfxClientObjectState::Clear() noexcept { values_.Clear(); }
