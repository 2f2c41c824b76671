#pragma once
// The storage proxy's expert-status calls. They reach the service while the
// proxy is disconnected too.
#include "source/Common/cfxTypes.h"
#include "support/ComBase.h"

inline constexpr IID IID_IcfxRemoteStorage3 = {
    0xe83daad7, 0xea1c, 0x4f6f, {0x9e, 0x5f, 0x10, 0xe1, 0xe4, 0x28, 0x36, 0x09}};

class IcfxRemoteStorage3 : public IUnknown {
 public:
  // A name of 256 wide characters (cfxAlloc), null on failure.
  virtual HRESULT GetLastPastDueExpert(wchar_t** name) = 0;
  virtual HRESULT GetCurrentExpert(wchar_t** name) = 0;
  // The service reads its test hooks again.
  virtual HRESULT RefreshHook() = 0;
};
