#pragma once
// An enumerator of wide text lines. Next hands out cfxAlloc copies that the
// caller frees with cfxFree.
#include <cstdint>

#include "support/ComBase.h"

// {00000101-0000-0000-C000-000000000046}
inline constexpr IID IID_IEnumString = {0x00000101, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class IEnumString : public IUnknown {
 public:
  virtual HRESULT Next(uint32_t count, wchar_t** lines, uint32_t* fetched) = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Skip(uint32_t count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumString** out) = 0;
};
