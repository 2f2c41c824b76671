/*
 * Walks a fixed list of target IDs from a starting position that Create is given. Next, Skip and
 * Clone rely on that position never passing the end of the list, which Create sets up and the
 * other methods preserve. The owner stays referenced from Create until the destructor.
 */
#include "source/Servers/Out/Client/configuration/CcfxClientEnumChildObject.h"

#include <algorithm>
#include <utility>

#include "source/Common/cfxTestPoint.h"

namespace {

constexpr char kSigClone[] = "virtual HRESULT CcfxClientEnumChildObject::Clone(IcfxEnumID**)";

}  // namespace

const ZKInterfaceMapEntry* CcfxClientEnumChildObject::InterfaceMap(CcfxClientEnumChildObject* object) {
  static const ZKInterfaceMapEntry map[] = {zkMapEntry<IcfxEnumID>(object, &IID_IcfxEnumID), kZKMapEndEntry};
  return map;
}

HRESULT CcfxClientEnumChildObject::Create(IUnknown* owner, IDs ids, size_t position, const char* signature,
                                          IcfxEnumID** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (owner == nullptr) return E_POINTER;
  CZKComObject<CcfxClientEnumChildObject>* made = nullptr;
  if (CFX_TEST_POINT_NT() || FAILED(CZKComObject<CcfxClientEnumChildObject>::CreateInstance(&made)))
    return cfxOutOfMemory(signature);
  owner->AddRef();
  made->owner_ = owner;
  made->ids_ = std::move(ids);
  // Size reads ids_, so the list must be set first. The clamp keeps Size() - position_ from
  // wrapping in Next and Skip: position 9 over 5 IDs becomes 5.
  made->position_ = std::min(position, made->Size());
  made->AddRef();
  *out = made;
  return S_OK;
}

HRESULT CcfxClientEnumChildObject::Next(uint32_t count, cfxID* ids, uint32_t* fetched) {
  if (ids == nullptr || fetched == nullptr) return E_POINTER;
  if (count == 0) return E_INVALIDARG;
  const size_t n = std::min<size_t>(count, Size() - position_);
  if (n != 0) std::copy_n(ids_->data() + position_, n, ids);
  position_ += n;
  *fetched = static_cast<uint32_t>(n);
  return n == count ? S_OK : S_FALSE;
}

HRESULT CcfxClientEnumChildObject::Skip(uint32_t count) {
  // Strictly less, so landing exactly on the end is S_FALSE. With 5 IDs at position 3, Skip(1)
  // moves to 4 with S_OK; Skip(2) moves to 5 with S_FALSE.
  if (count < Size() - position_) {
    position_ += count;
    return S_OK;
  }
  position_ = Size();
  return S_FALSE;
}

HRESULT CcfxClientEnumChildObject::Reset() {
  position_ = 0;
  return S_OK;
}

HRESULT CcfxClientEnumChildObject::Clone(IcfxEnumID** out) { return Create(owner_, ids_, position_, kSigClone, out); }

CcfxClientEnumChildObject::~CcfxClientEnumChildObject() {
  if (owner_ != nullptr) owner_->Release();
}
