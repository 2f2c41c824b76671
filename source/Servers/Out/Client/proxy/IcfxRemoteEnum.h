#pragma once
// A client's handle of one enumerator the service keeps: it fetches the IDs or
// the serialized objects of an enumeration in batches.
//
// Once the service is lost the handle stays closed: every later call answers
// CFX_E_NOSERVER without reaching the service, and a reconnected storage does
// not reopen it.
#include <cstdint>

#include "source/Common/cfxTypes.h"
#include "support/ComBase.h"

inline constexpr IID IID_IcfxRemoteEnum = {
    0xcfc6d7bf, 0x57f1, 0x4f3d, {0xa4, 0xd5, 0xff, 0x3b, 0x09, 0xc0, 0xb0, 0x78}};

class IcfxRemoteEnum : public IUnknown {
 public:
  // `ids` has room for `count`; the first *fetched are filled.
  virtual HRESULT Next(uint32_t count, cfxID* ids, uint32_t* fetched) = 0;
  // *buffer holds the *fetched objects in their stream form; free it with cfxFree.
  virtual HRESULT NextObject(uint32_t count, uint32_t* fetched, unsigned char** buffer, uint32_t* size) = 0;
  virtual HRESULT Skip(uint32_t count) = 0;
  virtual HRESULT Reset() = 0;
  // Ends the service's enumerator (unless the handle is closed).
  virtual ~IcfxRemoteEnum() = default;
};
