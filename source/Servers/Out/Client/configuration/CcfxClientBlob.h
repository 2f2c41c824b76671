#pragma once
// CcfxClientBlob: a blob attribute of an object proxy or of a class proxy,
// handed out as IcfxBlob (and IcfxClientBlob); made with Create.
//
// What stays true:
// - it keeps no pointer into its owner's values, which a reload replaces: each
//   call looks the value up by attribute under the owner's lock, after the
//   owner's prologue (CFX_E_DISCONNECTED while not connected, whatever the
//   arguments; a reload when stale);
// - it holds one reference on its owner while it lives;
// - a blob of an object changes like any attribute of it: the change is
//   recorded in the configuration's pending list, and a change that cannot be
//   recorded (or cannot allocate) leaves the value as it was;
// - a class's blob is read-only: every change answers E_FAIL.
#include <cstdint>

#include "source/Common/IcfxObject.h"
#include "source/Servers/Out/Client/proxy/ZKComObject.h"

class CcfxClientObject;
class CcfxClientClass;

class CcfxClientBlob : public CZKComObjectRootEx<CZKComMultiThreadModelNoCS>, public IcfxClientBlob {
 public:
  static const ZKInterfaceMapEntry* InterfaceMap(CcfxClientBlob* object);

  // A new blob over that attribute of `owner`, into *out with the caller's
  // reference. The caller checked that the owner holds a blob there.
  // E_OUTOFMEMORY, *out null, when it cannot be made.
  static HRESULT Create(CcfxClientObject* owner, cfxAttributeID id, IcfxBlob** out);
  static HRESULT Create(CcfxClientClass* owner, cfxAttributeID id, IcfxBlob** out);

  // Replaces the bytes. E_INVALIDARG for no bytes (size 0), E_POINTER for a
  // null array.
  HRESULT SetBytes(uint32_t size, unsigned char* bytes) override;
  // Up to `capacity` bytes; S_FALSE when the blob holds more. Capacity 0 asks
  // for the size.
  HRESULT GetBytes(uint32_t capacity, unsigned char* buffer, uint32_t* size) override;
  // Adds the bytes after those held; checks as SetBytes.
  HRESULT AppendBytes(uint32_t size, unsigned char* bytes) override;
  // As SetBytes, but size 0 with no array empties the blob.
  HRESULT SetBytesOrClear(uint32_t size, unsigned char* bytes) override;

  ~CcfxClientBlob() override;

 protected:
  CcfxClientBlob() = default;

 private:
  template <class Body>
  HRESULT Read(HRESULT arguments, Body&& body);
  template <class Apply>
  HRESULT Change(HRESULT arguments, Apply&& apply);

  CcfxClientObject* object_ = nullptr;  // one of the two owners, held
  CcfxClientClass* class_ = nullptr;
  cfxAttributeID id_ = 0;
};
