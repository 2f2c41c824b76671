#pragma once
// The interfaces a client of the store implements to hear about committed
// changes. The store registers an IcfxStorageObserver and asks it for the three
// extensions; it calls only the operations below (the reserved slots keep the
// slot order and are never called).
#include <cstdint>

#include "source/Common/IcfxForward.h"
#include "source/Common/cfxTypes.h"

class IcfxObject;
class IcfxStorage;

inline constexpr IID IID_IcfxStorageObserver2 = {0x3b5e96d1, 0xe0f0, 0x11d4, {0xaa, 0x68, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};
inline constexpr IID IID_IcfxStorageObserver3 = {0xc5732c41, 0xa660, 0x4d11, {0x9e, 0x87, 0x74, 0xe6, 0xae, 0xbe, 0xc1, 0xb7}};
inline constexpr IID IID_IcfxStorageConnectionObserver = {0x88ec04a1, 0x41ed, 0x4dc3, {0x82, 0x75, 0xe8, 0x39, 0xd7, 0x7b, 0xd5, 0x3c}};

// Begin and end carry the observer's 0-based position in its manager's list.
class IcfxStorageObserver : public IUnknown {
 public:
  virtual HRESULT OnBeginChange(uint32_t position) = 0;
  virtual HRESULT OnEndChange(uint32_t position) = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT OnObjectAdded(IcfxStorage* storage, IcfxObject* object) = 0;
  // The store always passes flag 0.
  virtual HRESULT OnObjectRemoved(IcfxStorage* storage, cfxID object, uint32_t flag) = 0;
  // The new values are not passed.
  virtual HRESULT OnObjectModified(IcfxStorage* storage, IcfxObject* object, uint32_t count,
                                   const cfxAttributeID* attributes) = 0;
  virtual HRESULT Reserved9() = 0;
};

// Receives a removed object whole when the object can still answer for itself.
class IcfxStorageObserver2 : public IcfxStorageObserver {
 public:
  virtual HRESULT OnObjectRemovedEx(IcfxStorage* storage, IcfxObject* object) = 0;
  virtual HRESULT Reserved11() = 0;
};

// Brackets each batch with the ID of the change list that made it.
class IcfxStorageObserver3 : public IcfxStorageObserver2 {
 public:
  virtual HRESULT OnBeginChangeEx(cfxID batch) = 0;
  virtual HRESULT OnEndChangeEx(cfxID batch) = 0;
};

class IcfxStorageConnectionObserver : public IUnknown {
 public:
  virtual HRESULT OnDisconnected(IcfxStorage* storage) = 0;
  virtual HRESULT OnConnected(IcfxStorage* storage) = 0;
};
