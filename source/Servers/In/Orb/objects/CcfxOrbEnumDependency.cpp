/*
 * Steps an index through a private vector of records and hands out copies. Initialize has to run
 * before the first Next or Skip, since the list is empty until then. cursor_ stays between 0 and
 * the number of records, which the subtraction in Skip relies on.
 */
#include "source/Servers/In/Orb/objects/CcfxOrbEnumDependency.h"

#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"

void CcfxOrbEnumDependency::Initialize(const zk::qal::Vector<cfxDictionaryDependency>& records) {
  records_ = records;
  cursor_ = 0;
}

HRESULT CcfxOrbEnumDependency::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (!cfxIsEqualGuid(iid, IID_IUnknown) && !cfxIsEqualGuid(iid, IID_IcfxEnumDictionaryDependency)) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = static_cast<IcfxEnumDictionaryDependency*>(this);
  AddRef();
  return S_OK;
}

uint32_t CcfxOrbEnumDependency::AddRef() { return uint32_t(references_.increment()); }

uint32_t CcfxOrbEnumDependency::Release() {
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return uint32_t(left);
}

HRESULT CcfxOrbEnumDependency::Next(uint32_t count, cfxDictionaryDependency* records, uint32_t* fetched) {
  const uint32_t total = uint32_t(records_.size());
  if (count == 0) {
    if (fetched == nullptr) return E_INVALIDARG;
    *fetched = total;
    return S_OK;
  }
  if (records == nullptr) return E_POINTER;
  uint32_t copied = 0;
  while (copied < count && cursor_ < total) records[copied++] = records_[cursor_++];
  // fetched may be null here, unlike in the count query above.
  if (fetched != nullptr) *fetched = copied;
  return copied == count ? S_OK : S_FALSE;
}

HRESULT CcfxOrbEnumDependency::Skip(uint32_t count) {
  const uint32_t total = uint32_t(records_.size());
  // Comparing with what is left avoids overflow: at position 2 of 5, count 0xFFFFFFFF exceeds 3
  // and ends at 5, whereas cursor_ + count would wrap to 1.
  if (count > total - cursor_) {
    cursor_ = total;
    return S_FALSE;
  }
  cursor_ += count;
  return S_OK;
}

HRESULT CcfxOrbEnumDependency::Reset() {
  cursor_ = 0;
  return S_OK;
}

HRESULT CcfxOrbEnumDependency::Clone(IcfxEnumDictionaryDependency** out) {
  if (out != nullptr) *out = nullptr;
  return E_FAIL;
}
