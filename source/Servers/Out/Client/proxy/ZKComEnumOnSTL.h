#pragma once
// CZKComEnumOnSTL: an enumerator interface Base (Next, Skip, Reset, Clone)
// over a standard container the owner keeps, in the container's order.
//
// What stays true: the owner holds one reference for as long as the
// enumerator lives and keeps the collection unchanged meanwhile; the
// enumerator never changes or frees the collection. One enumerator is used by
// one thread at a time: nothing here locks.
#include <cstdint>

#include "source/Servers/Out/Client/proxy/ZKComObject.h"

template <class Base, const IID* piid, class T, class Copy, class Collection>
class IZKEnumOnSTLImpl : public Base {
 public:
  // Enumerates `collection` from its first element, with `owner` kept alive.
  void Init(IUnknown* owner, const Collection& collection) {
    if (owner != nullptr) owner->AddRef();
    if (owner_ != nullptr) owner_->Release();
    owner_ = owner;
    collection_ = &collection;
    position_ = collection.begin();
  }

  HRESULT Next(uint32_t count, T* out, uint32_t* fetched) override {
    if (out == nullptr || (fetched == nullptr && count != 1)) return E_POINTER;
    if (collection_ == nullptr) return E_FAIL;
    uint32_t n = 0;
    for (; n < count && position_ != collection_->end(); ++n, ++position_) Copy::copy(out + n, &*position_);
    if (fetched != nullptr) *fetched = n;
    return n < count ? S_FALSE : S_OK;
  }

  // S_OK when count elements were passed, even when that lands on the end.
  HRESULT Skip(uint32_t count) override {
    if (count == 0) return S_OK;
    if (collection_ == nullptr) return E_FAIL;
    uint32_t passed = 0;
    for (; passed < count && position_ != collection_->end(); ++passed) ++position_;
    return passed == count ? S_OK : S_FALSE;
  }

  HRESULT Reset() override {
    if (collection_ == nullptr) return E_FAIL;
    position_ = collection_->begin();
    return S_OK;
  }

 protected:
  ~IZKEnumOnSTLImpl() {
    if (owner_ != nullptr) owner_->Release();
  }

  IUnknown* owner_ = nullptr;
  const Collection* collection_ = nullptr;
  typename Collection::const_iterator position_{};
};

template <class Base, const IID* piid, class T, class Copy, class Collection, class ThreadModel>
class CZKComEnumOnSTL : public IZKEnumOnSTLImpl<Base, piid, T, Copy, Collection>,
                        public CZKComObjectRootEx<ThreadModel> {
 public:
  static const ZKInterfaceMapEntry* InterfaceMap(CZKComEnumOnSTL* object) {
    static const ZKInterfaceMapEntry map[] = {zkMapEntry<Base>(object, piid), kZKMapEndEntry};
    return map;
  }

  HRESULT Clone(Base** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    CZKComObject<CZKComEnumOnSTL>* clone = nullptr;
    HRESULT hr = CZKComObject<CZKComEnumOnSTL>::CreateInstance(&clone);
    if (FAILED(hr)) return hr;
    // Held across the set-up, so that a failure below destroys the clone.
    clone->AddRef();
    clone->owner_ = this->owner_;
    if (clone->owner_ != nullptr) clone->owner_->AddRef();
    clone->collection_ = this->collection_;
    clone->position_ = this->position_;
    hr = clone->QueryInterface(*piid, reinterpret_cast<void**>(out));
    clone->Release();
    return hr;
  }
};
