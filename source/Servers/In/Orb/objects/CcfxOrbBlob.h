#pragma once
// CcfxOrbBlob: the IcfxBlob handed out for one blob attribute of a stored
// object or a class record. Reads copy the record's bytes; a write replaces
// them and records old and new value in the storage's pending change list.
//
// The blob reaches its bytes through its owner's current record on every call,
// never through a pointer kept from construction: a reload after a rollback
// replaces the owner's record, and a kept pointer would then point into a
// record that may be gone. It holds one reference on its owner, so the owner
// (and its record) stays while the blob lives.
//
// Locking: GetBytes, SetBytes and the destructor hold the database mutex.
#include <cstdint>

#include "source/Common/IcfxObject.h"
#include "zk/qal/AtomicInteger.h"

class CcfxOrbClass;
class CcfxOrbObject;
class COrbPersistBase;
class CcfxOrbStorage;
class EOrbBlob;

inline constexpr IID IID_CcfxOrbBlob = {0x95f48671, 0x9d2a, 0x11d3, {0xaa, 0x06, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};

class CcfxOrbBlob final : public IcfxBlob {
 public:
  // Count 1; adds a reference to owner, a stored object or a class.
  CcfxOrbBlob(cfxAttributeID id, IcfxObject* owner);
  CcfxOrbBlob(const CcfxOrbBlob&) = delete;
  CcfxOrbBlob& operator=(const CcfxOrbBlob&) = delete;

  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // Count 0 with null bytes empties the blob. One write of the owner's record
  // (cfxOrbWrite.h): CFX_E_NOOBJECT when the owner's record is gone, engine
  // failures answered, and a refused change leaves the bytes as they were.
  HRESULT SetBytes(uint32_t size, unsigned char* bytes) override;
  // Capacity 0 answers the length; otherwise min(length, capacity) bytes, and
  // S_FALSE when the blob is longer than the capacity.
  HRESULT GetBytes(uint32_t capacity, unsigned char* buffer, uint32_t* size) override;
  // Not supported: E_POINTER for null bytes, else E_NOTIMPL.
  HRESULT AppendBytes(uint32_t size, unsigned char* bytes) override;

 private:
  ~CcfxOrbBlob();
  // The owner's record as it holds it now.
  COrbPersistBase* Record() const;
  // The owner's blob value as its record now holds it; null when gone.
  EOrbBlob* Value() const;

  cfxAttributeID id_;
  zk::qal::AtomicInteger references_{1};
  IcfxObject* owner_;
  // Exactly one is set: the owner as the stored object or class it is.
  CcfxOrbObject* object_ = nullptr;
  CcfxOrbClass* class_ = nullptr;
  CcfxOrbStorage* storage_ = nullptr;
};
