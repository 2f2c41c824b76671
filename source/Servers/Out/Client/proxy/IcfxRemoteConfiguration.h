#pragma once
// The storage proxy's resource-expert call, as a client configuration holds it.
#include <cstdint>

#include "source/Common/cfxTypes.h"
#include "support/ComBase.h"

inline constexpr IID IID_IcfxRemoteConfiguration = {
    0x11ccd80f, 0xd6f6, 0x449a, {0xb0, 0x70, 0x11, 0xbc, 0xf9, 0x58, 0xff, 0x47}};

class IcfxRemoteConfiguration : public IUnknown {
 public:
  // Runs the service's resource experts over `ids` (forObjects: the objects
  // themselves rather than their classes). *changeBuffer (cfxFree) holds the
  // changes they made, which everyone but `sourceCookie` is told about.
  virtual HRESULT RunResourceExperts(uint32_t identity, uint32_t sourceCookie, BOOL forObjects, uint32_t count,
                                     const cfxID* ids, uint32_t userSize, const unsigned char* userBuffer,
                                     unsigned char** changeBuffer, uint32_t* changeSize,
                                     uint32_t* changeNumber) = 0;
};
