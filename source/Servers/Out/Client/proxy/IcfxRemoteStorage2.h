#pragma once
// What a client configuration asks of its storage proxy besides
// IcfxRemoteStorage: the name of the server it was connected to.
#include "source/Common/cfxTypes.h"
#include "support/ComBase.h"

inline constexpr IID IID_IcfxRemoteStorage2 = {
    0xceaeccd6, 0x40b6, 0x4b39, {0xa4, 0x19, 0x0b, 0x92, 0xc0, 0x0c, 0x3e, 0xe2}};

class IcfxRemoteStorage2 : public IUnknown {
 public:
  // A cfxAlloc copy of the storage name of the last connection attempt (empty
  // before one); E_POINTER for a null place.
  virtual HRESULT GetServerName(wchar_t** name) = 0;
};
