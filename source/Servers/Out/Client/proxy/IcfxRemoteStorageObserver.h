#pragma once
// What a storage proxy calls on the configurations that observe it, and the
// monitor through which a caller waits for its observer's registration or
// removal to take effect on the proxy's pump thread.
#include <cstdint>

#include "source/Common/cfxTypes.h"
#include "support/ComBase.h"

inline constexpr IID IID_IcfxRemoteStorageObserver = {
    0xffb5209f, 0xdd8d, 0x4ae5, {0x88, 0x58, 0x89, 0xf7, 0x37, 0x04, 0x40, 0x61}};
inline constexpr IID IID_IcfxRemoteStorageMonitor = {
    0xda1adec4, 0xddfa, 0x4c85, {0x9c, 0x5b, 0xd2, 0xaa, 0xf5, 0x87, 0x6a, 0xe7}};

// Called on the pump thread only; results are ignored.
class IcfxRemoteStorageObserver : public IUnknown {
 public:
  // The buffer is valid during the call only.
  virtual HRESULT NotifyChanges(uint32_t size, const unsigned char* buffer) = 0;
  virtual HRESULT NotifyDisconnected() = 0;
  virtual HRESULT NotifyConnected() = 0;
};

class IcfxRemoteStorageMonitor : public IUnknown {
 public:
  // Blocks until the request took effect. An add monitor writes the cookie;
  // E_OUTOFMEMORY when the registration failed.
  virtual HRESULT Wait(uint32_t* cookie) = 0;
};

inline constexpr IID IID_IcfxRemoteStorageObserver2 = {
    0x8e44aad2, 0x0437, 0x43ab, {0xbe, 0x3e, 0x6b, 0x40, 0x7b, 0x11, 0x5d, 0x70}};

// The collector's calls, on its own thread, with a reference held.
class IcfxRemoteStorageObserver2 : public IcfxRemoteStorageObserver {
 public:
  virtual HRESULT ReleaseRemovedObjects() = 0;
  virtual HRESULT ReleaseUnusedObjects() = 0;
};
