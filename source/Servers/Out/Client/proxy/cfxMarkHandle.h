#pragma once
// A handle wrapper that owns nothing and has no handle: queues carry one as a
// mark, told apart from real notifications by its address alone. Each mark is
// one static instance; reference counts do not apply.
#include "source/Common/CcfxHandleWrapper.h"

class CfxMarkHandle final : public IcfxHandleWrapper {
 public:
  HRESULT QueryInterface(REFIID, void** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT GetHandle(void** handle) override {
    if (handle == nullptr) return E_POINTER;
    *handle = nullptr;
    return E_FAIL;
  }
};
