#pragma once
// An owner that only counts the references taken on it: enumerators and
// proxies that must hold their owner are checked against its count.
#include <cstdint>

#include "support/ComBase.h"

class CountingOwner : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++count; }
  uint32_t Release() override { return --count; }
  uint32_t count = 1;
};
