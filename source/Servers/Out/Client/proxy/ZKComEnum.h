#pragma once
// CZKComEnum: an enumerator interface Base (Next, Skip, Reset, Clone) over an
// array of T, either the caller's array as it is or the enumerator's own copy.
//
// What stays true: begin <= position <= end while an array is set; the owner,
// when set, holds one reference for as long as the enumerator lives (a clone
// of an enumerator with its own copy owns that enumerator, so the copy
// outlives every clone); the array is freed only when the enumerator made it.
// One enumerator is used by one thread at a time: nothing here locks.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "source/Servers/Out/Client/proxy/ZKComObject.h"

// The plain element copy.
template <class T>
struct ZKCopy {
  static_assert(std::is_trivially_copyable_v<T>);
  static void copy(T* to, const T* from) { std::memcpy(to, from, sizeof(T)); }
};

// Init flags: 0 enumerates the caller's array; kZKEnumCopy makes and frees an own copy.
inline constexpr uint32_t kZKEnumOwnCopy = 0x1;
inline constexpr uint32_t kZKEnumFreeArray = 0x2;
inline constexpr uint32_t kZKEnumCopy = kZKEnumOwnCopy | kZKEnumFreeArray;

template <class Base, const IID* piid, class T, class Copy>
class CZKComEnumImpl : public Base {
 public:
  // Sets the elements [begin, end), the owner kept alive while they are read,
  // and the position at the first element. flags is 0 or kZKEnumCopy; copying
  // into an enumerator that already has an array is refused (E_FAIL, traced).
  HRESULT Init(T* begin, T* end, IUnknown* owner, uint32_t flags) {
    if (flags != 0 && flags != kZKEnumCopy) {
      cfxComContractViolation("enumerator set up with unknown flags");
      return E_FAIL;
    }
    if (flags == kZKEnumCopy) {
      if (begin_ != nullptr) {
        cfxComContractViolation("enumerator copy into an enumerator that has an array");
        return E_FAIL;
      }
      const size_t count = static_cast<size_t>(end - begin);
      T* copy = new (std::nothrow) T[count];
      if (copy == nullptr) return E_OUTOFMEMORY;
      for (size_t i = 0; i < count; ++i) Copy::copy(copy + i, begin + i);
      begin = copy;
      end = copy + count;
    }
    if (owner != nullptr) owner->AddRef();
    if (owner_ != nullptr) owner_->Release();
    owner_ = owner;
    begin_ = begin;
    end_ = end;
    position_ = begin;
    flags_ = flags;
    return S_OK;
  }

  HRESULT Next(uint32_t count, T* out, uint32_t* fetched) override {
    if (out == nullptr || (fetched == nullptr && count != 1)) return E_POINTER;
    if (begin_ == nullptr || position_ == nullptr) return E_FAIL;
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(count, static_cast<size_t>(end_ - position_)));
    for (uint32_t i = 0; i < n; ++i) Copy::copy(out + i, position_++);
    if (fetched != nullptr) *fetched = n;
    return n < count ? S_FALSE : S_OK;
  }

  // Reaching the end answers S_FALSE, even when exactly the rest was skipped.
  HRESULT Skip(uint32_t count) override {
    if (count < static_cast<size_t>(end_ - position_)) {
      position_ += count;
      return S_OK;
    }
    position_ = end_;
    return S_FALSE;
  }

  HRESULT Reset() override {
    position_ = begin_;
    return S_OK;
  }

 protected:
  ~CZKComEnumImpl() {
    if ((flags_ & kZKEnumFreeArray) != 0) delete[] begin_;
    if (owner_ != nullptr) owner_->Release();
  }

  IUnknown* owner_ = nullptr;
  T* begin_ = nullptr;
  T* end_ = nullptr;
  T* position_ = nullptr;
  uint32_t flags_ = 0;
};

template <class Base, const IID* piid, class T, class Copy, class ThreadModel>
class CZKComEnum : public CZKComEnumImpl<Base, piid, T, Copy>, public CZKComObjectRootEx<ThreadModel> {
 public:
  static const ZKInterfaceMapEntry* InterfaceMap(CZKComEnum* object) {
    static const ZKInterfaceMapEntry map[] = {zkMapEntry<Base>(object, piid), kZKMapEndEntry};
    return map;
  }

  HRESULT Clone(Base** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    CZKComObject<CZKComEnum>* clone = nullptr;
    HRESULT hr = CZKComObject<CZKComEnum>::CreateInstance(&clone);
    if (FAILED(hr)) return hr;
    // Held across the set-up, so that a failure below destroys the clone.
    clone->AddRef();
    IUnknown* owner = (this->flags_ & kZKEnumOwnCopy) != 0 ? static_cast<Base*>(this) : this->owner_;
    hr = clone->Init(this->begin_, this->end_, owner, 0);
    if (SUCCEEDED(hr)) {
      clone->position_ = this->position_;
      hr = clone->QueryInterface(*piid, reinterpret_cast<void**>(out));
    }
    clone->Release();
    return hr;
  }
};
