#pragma once
// The interfaces only the client configuration answers besides the
// configuration interfaces: its connection state, its synchronous observer
// removal, its typed enumeration and two interfaces whose operations have
// fixed answers.
#include <cstdint>

#include "source/Common/IcfxForward.h"
#include "source/Common/cfxTypes.h"
#include "support/ComBase.h"

class IcfxQuery;
class IcfxStorageObserver;

inline constexpr IID IID_IcfxServiceStatus = {
    0x35241b91, 0x4741, 0x488e, {0xa9, 0x5b, 0x12, 0x18, 0x6e, 0xf2, 0x82, 0x68}};
inline constexpr IID IID_IcfxStorageExport = {
    0xc1c55007, 0xfa0b, 0x415e, {0x9b, 0x39, 0x8f, 0xa1, 0xc1, 0x90, 0xa7, 0x72}};
inline constexpr IID IID_IcfxClient = {
    0x9119cf1d, 0x57b8, 0x4b79, {0xb7, 0xbb, 0x6b, 0xef, 0xb9, 0x0d, 0xa9, 0x70}};
inline constexpr IID IID_IcfxSynchronizedStorage = {
    0xec7418f8, 0x7827, 0x4c35, {0xb9, 0x30, 0x6b, 0x94, 0x99, 0xa0, 0x31, 0x5a}};
inline constexpr IID IID_IcfxEnumStorage = {
    0x79a240a0, 0x0cab, 0x4b92, {0xae, 0x94, 0x3a, 0xe9, 0x86, 0x2d, 0xaf, 0xe1}};

// What an enumeration of IcfxEnumStorage hands out.
using cfxEnumType = uint32_t;

class IcfxServiceStatus : public IUnknown {
 public:
  virtual HRESULT Operation3() = 0;  // S_OK without effect
};

class IcfxStorageExport : public IUnknown {
 public:
  virtual HRESULT Operation3(void* argument) = 0;
};

class IcfxClient : public IUnknown {
 public:
  // 1 while the configuration has no connection to its service, else 0.
  virtual HRESULT IsDisconnected() = 0;
  virtual HRESULT Operation4() = 0;  // E_FAIL
};

class IcfxSynchronizedStorage : public IUnknown {
 public:
  // flag 0: the removal waits for the observer's events thread at most a
  // limited time; any other value waits until it took effect.
  virtual HRESULT RemoveObserver(IcfxStorageObserver* observer, uint32_t flag) = 0;
};

class IcfxEnumStorage : public IUnknown {
 public:
  virtual HRESULT EnumObjects(IcfxQuery* query, cfxEnumType type, IUnknown** out) = 0;
};
