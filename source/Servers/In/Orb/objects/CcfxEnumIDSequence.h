#pragma once
// CcfxEnumIDSequence: an IcfxEnumID over a fixed copy of GUIDs. The elements are
// copied in at creation and never change, so later changes of the source do not
// reach it. The cursor runs from the first element to one past the last.
// No lock: one enumerator is used by one thread at a time; only the reference
// count is atomic. Count starts at 0: the creator takes its reference through
// QueryInterface.
#include <algorithm>
#include <cstring>
#include <new>

#include "source/Common/IcfxEnum.h"
#include "source/Common/cfxTestPoint.h"
#include "zk/qal/AtomicInteger.h"

template <class Sequence>
class CcfxEnumIDSequence final : public IcfxEnumID {
 public:
  explicit CcfxEnumIDSequence(const Sequence& elements) : elements_(elements) {}

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (std::memcmp(&iid, &IID_IUnknown, sizeof iid) != 0 && std::memcmp(&iid, &IID_IcfxEnumID, sizeof iid) != 0)
      return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IcfxEnumID*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(references_.increment()); }
  uint32_t Release() override {
    const int32_t left = references_.decrement();
    if (left == 0) delete this;
    return static_cast<uint32_t>(left);
  }

  HRESULT Next(uint32_t count, cfxID* buffer, uint32_t* fetched) override {
    const size_t left = elements_.size() - cursor_;
    if (count == 0 && fetched != nullptr) {
      *fetched = static_cast<uint32_t>(left);
      return S_OK;
    }
    if (count == 0 || buffer == nullptr) return E_INVALIDARG;
    if (left == 0) return S_FALSE;
    const size_t copied = std::min<size_t>(count, left);
    for (size_t i = 0; i < copied; ++i) buffer[i] = elements_[cursor_ + i];
    cursor_ += copied;
    if (fetched != nullptr) *fetched = static_cast<uint32_t>(copied);
    return copied == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(uint32_t count) override {
    if (count < elements_.size() - cursor_) {
      cursor_ += count;
      return S_OK;
    }
    cursor_ = elements_.size();
    return S_FALSE;
  }
  HRESULT Reset() override {
    cursor_ = 0;
    return S_OK;
  }
  HRESULT Clone(IcfxEnumID** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigClone);
    CcfxEnumIDSequence* copy = nullptr;
    try {
      copy = new (std::nothrow) CcfxEnumIDSequence(elements_);
    } catch (const std::bad_alloc&) {
      copy = nullptr;
    }
    if (copy == nullptr) return cfxOutOfMemory(kSigClone);
    return copy->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(out));
  }

 private:
  static constexpr char kSigClone[] =
      "HRESULT CcfxEnumIDSequence<Sequence>::Clone(IcfxEnumID**) [with Sequence = zk::qal::Vector<_GUID>]";
  ~CcfxEnumIDSequence() = default;

  zk::qal::AtomicInteger references_{0};
  const Sequence elements_;
  size_t cursor_ = 0;
};
