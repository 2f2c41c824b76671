#pragma once
// A query of another implementation: it answers IcfxQuery and IUnknown, but
// not the client library's private identity, so the library must refuse it.
// Not counted: the test owns it.
#include <cstring>

#include "source/Common/IcfxQuery.h"

namespace clienttest {

class ForeignQuery : public IcfxQuery {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (std::memcmp(&iid, &IID_IcfxQuery, sizeof iid) == 0 || std::memcmp(&iid, &IID_IUnknown, sizeof iid) == 0) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT AddI32Term(cfxAttributeID, int32_t) override { return S_OK; }
  HRESULT AddU32Term(cfxAttributeID, uint32_t) override { return S_OK; }
  HRESULT AddF64Term(cfxAttributeID, double) override { return S_OK; }
  HRESULT AddStringTerm(cfxAttributeID, const wchar_t*) override { return S_OK; }
  HRESULT AddGuidTerm(cfxAttributeID, GUID) override { return S_OK; }
};

}  // namespace clienttest
