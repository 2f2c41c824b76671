/*
 * Walks a fixed list of attribute IDs by an index into a shared array. Create takes the reference
 * on the owner and sets the list; Next and Skip then move the same position, Reset returns it to
 * 0, and Clone goes back through Create with the same list. The destructor gives the owner's
 * reference back.
 */
#include "source/Servers/Out/Client/configuration/CcfxClientEnumAttribute.h"

#include <algorithm>
#include <utility>

#include "source/Common/cfxTestPoint.h"

namespace {

constexpr char kSigClone[] = "virtual HRESULT CcfxClientEnumAttribute::Clone(IcfxEnumAttributeID**)";

}  // namespace

const ZKInterfaceMapEntry* CcfxClientEnumAttribute::InterfaceMap(CcfxClientEnumAttribute* object) {
  static const ZKInterfaceMapEntry map[] = {zkMapEntry<IcfxEnumAttributeID>(object, &IID_IcfxEnumAttributeID),
                                            zkMapEntry<IcfxEnumAttributeID>(object, &IID_IcfxClientPrivate),
                                            kZKMapEndEntry};
  return map;
}

HRESULT CcfxClientEnumAttribute::Create(IUnknown* owner, IDs ids, const char* signature, IcfxEnumAttributeID** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (owner == nullptr) return E_POINTER;
  CZKComObject<CcfxClientEnumAttribute>* made = nullptr;
  if (CFX_TEST_POINT_NT() || FAILED(CZKComObject<CcfxClientEnumAttribute>::CreateInstance(&made)))
    return cfxOutOfMemory(signature);
  owner->AddRef();
  made->owner_ = owner;
  made->ids_ = std::move(ids);
  made->AddRef();
  *out = made;
  return S_OK;
}

HRESULT CcfxClientEnumAttribute::Next(uint32_t count, cfxAttributeID* ids, uint32_t* fetched) {
  if (ids == nullptr || fetched == nullptr) return E_POINTER;
  *fetched = 0;
  if (count == 0) return S_OK;
  // The first slot reads 0 even when nothing is left to copy; the other unfilled slots stay as the
  // caller had them.
  ids[0] = 0;
  const size_t size = ids_ != nullptr ? ids_->size() : 0;
  // The inner min keeps the subtraction from wrapping below zero. With 5 IDs at position 3, a
  // count of 4 gives n = 2, moves to 5 and answers S_FALSE.
  const size_t n = std::min<size_t>(count, size - std::min(position_, size));
  std::copy_n(ids_ != nullptr ? ids_->data() + position_ : nullptr, n, ids);
  position_ += n;
  *fetched = static_cast<uint32_t>(n);
  return n == count ? S_OK : S_FALSE;
}

HRESULT CcfxClientEnumAttribute::Skip(uint32_t count) {
  const size_t size = ids_ != nullptr ? ids_->size() : 0;
  const size_t n = std::min<size_t>(count, size - std::min(position_, size));
  position_ += n;
  return n == count ? S_OK : S_FALSE;
}

HRESULT CcfxClientEnumAttribute::Reset() {
  position_ = 0;
  return S_OK;
}

// Create leaves the position at 0, so this enumerator's own position is not carried over.
HRESULT CcfxClientEnumAttribute::Clone(IcfxEnumAttributeID** out) { return Create(owner_, ids_, kSigClone, out); }

CcfxClientEnumAttribute::~CcfxClientEnumAttribute() {
  if (owner_ != nullptr) owner_->Release();
}
