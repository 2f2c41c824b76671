#pragma once
// The enumerators of object IDs, objects and attribute IDs. Next copies up to
// count elements from the position and advances past them: S_OK when count
// were copied, S_FALSE when fewer. Skip answers S_FALSE when it passes the end;
// Reset returns to the first element; Clone makes an enumerator over the same
// elements at the same position.
#include <cstdint>

#include "source/Common/cfxTypes.h"

class IcfxObject;

inline constexpr IID IID_IcfxEnumID = {0xf43df307, 0xff3d, 0x11d2, {0xbf, 0xf4, 0x00, 0x60, 0x97, 0xb7, 0x80, 0x02}};
inline constexpr IID IID_IcfxEnumObject = {0xb83f43e4, 0x9303, 0x11d4, {0xaa, 0x5d, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};
inline constexpr IID IID_IcfxEnumObjectBiDirectional = {0xe6b377b9, 0xca9e, 0x486d, {0xa9, 0xe7, 0xa5, 0x52, 0xaf, 0x22, 0x6b, 0xc4}};
inline constexpr IID IID_IcfxEnumAttributeID = {0xf43df308, 0xff3d, 0x11d2, {0xbf, 0xf4, 0x00, 0x60, 0x97, 0xb7, 0x80, 0x02}};

class IcfxEnumID : public IUnknown {
 public:
  virtual HRESULT Next(uint32_t count, cfxID* ids, uint32_t* fetched) = 0;
  virtual HRESULT Skip(uint32_t count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IcfxEnumID** out) = 0;
};

// Each object handed out by Next carries one reference for the caller.
class IcfxEnumObject : public IUnknown {
 public:
  virtual HRESULT Next(uint32_t count, IcfxObject** objects, uint32_t* fetched) = 0;
  virtual HRESULT Skip(uint32_t count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IcfxEnumObject** out) = 0;
};

class IcfxEnumObjectBiDirectional : public IcfxEnumObject {
 public:
  virtual HRESULT SkipBack(uint32_t count) = 0;
};

class IcfxEnumAttributeID : public IUnknown {
 public:
  virtual HRESULT Next(uint32_t count, cfxAttributeID* ids, uint32_t* fetched) = 0;
  virtual HRESULT Skip(uint32_t count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IcfxEnumAttributeID** out) = 0;
};
