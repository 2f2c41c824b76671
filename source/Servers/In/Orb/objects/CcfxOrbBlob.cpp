/*
 * Gives access to the bytes of one blob attribute through the object or class that owns it. The
 * constructor works out which of the two the owner is and takes hold of its storage. From then on
 * each read or write asks the owner for its current record and looks the attribute up there.
 * GetBytes copies out of that record, while SetBytes builds a change with the old and new value
 * and hands it to the shared attribute write. The destructor gives back the references on owner
 * and storage.
 */
#include "source/Servers/In/Orb/objects/CcfxOrbBlob.h"

#include <cstdlib>
#include <cstring>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/CcfxValue.h"
#include "source/Servers/In/Orb/objects/CcfxOrbClass.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/objects/cfxOrbAccess.h"
#include "source/Servers/In/Orb/objects/cfxOrbArray.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "source/Servers/In/Orb/objects/cfxOrbWrite.h"

namespace {

constexpr const char* kSetSignature = "virtual HRESULT CcfxOrbBlob::SetBytes(u32, unsigned char*)";
constexpr const char* kGetSignature = "virtual HRESULT CcfxOrbBlob::GetBytes(u32, unsigned char*, u32*)";

}  // namespace

CcfxOrbBlob::CcfxOrbBlob(cfxAttributeID id, IcfxObject* owner) : id_(id), owner_(owner) {
  owner_->AddRef();
  CcfxOrbLock lock;
  // Identity answers carry a reference; the blob's one reference on its owner
  // is owner_'s.
  IcfxObjectWithOrbID* object = nullptr;
  IcfxClassEx* ofClass = nullptr;
  // The private interface IDs act as a type test: only a match makes the downcast valid. The
  // reference from the query is dropped at once, because owner_ already keeps the same object
  // alive.
  if (SUCCEEDED(owner_->QueryInterface(IID_CcfxOrbObject, reinterpret_cast<void**>(&object))) && object != nullptr) {
    object_ = static_cast<CcfxOrbObject*>(object);
    object->Release();
  } else if (SUCCEEDED(owner_->QueryInterface(IID_CcfxOrbClass, reinterpret_cast<void**>(&ofClass))) &&
             ofClass != nullptr) {
    class_ = static_cast<CcfxOrbClass*>(ofClass);
    ofClass->Release();
  }
  IcfxStorage* storage = nullptr;
  if (SUCCEEDED(owner_->GetStorage(&storage)) && storage != nullptr) {
    IcfxStorage* implementation = nullptr;
    // The reference from this query is kept in storage_ until the destructor; only the one from
    // GetStorage is released below.
    if (SUCCEEDED(storage->QueryInterface(IID_CcfxOrbStorage, reinterpret_cast<void**>(&implementation))) &&
        implementation != nullptr)
      storage_ = static_cast<CcfxOrbStorage*>(implementation);
    storage->Release();
  }
}

CcfxOrbBlob::~CcfxOrbBlob() {
  CcfxOrbLock lock;
  IcfxObject* owner = owner_;
  owner_ = nullptr;
  // Releasing the owner may destroy it, so the blob's own hold on the storage is given up only
  // afterwards.
  owner->Release();
  CcfxOrbStorage* storage = storage_;
  storage_ = nullptr;
  if (storage != nullptr) storage->Release();
}

HRESULT CcfxOrbBlob::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!cfxIsEqualGuid(iid, IID_IcfxBlob) && !cfxIsEqualGuid(iid, IID_IUnknown) &&
      !cfxIsEqualGuid(iid, IID_CcfxOrbBlob))
    return E_NOINTERFACE;
  *out = static_cast<IcfxBlob*>(this);
  AddRef();
  return S_OK;
}

uint32_t CcfxOrbBlob::AddRef() { return uint32_t(references_.increment()); }

uint32_t CcfxOrbBlob::Release() {
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return uint32_t(left);
}

COrbPersistBase* CcfxOrbBlob::Record() const {
  return object_ != nullptr ? object_->GetRecord() : class_ != nullptr ? class_->GetRecord() : nullptr;
}

EOrbBlob* CcfxOrbBlob::Value() const {
  COrbPersistBase* record = Record();
  if (record == nullptr) return nullptr;
  EOrbBlob* blob = nullptr;
  if (!record->getValue(id_, kOrbBlobType, &blob)) return nullptr;
  return blob;
}

HRESULT CcfxOrbBlob::GetBytes(uint32_t capacity, unsigned char* buffer, uint32_t* size) {
  if (size == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  try {
    EOrbBlob* blob = Value();
    if (blob == nullptr) return CFX_E_NOATTRIBUTE;
    // The engine's length is signed; a negative one counts as empty.
    const uint32_t length = blob->getLength() > 0 ? uint32_t(blob->getLength()) : 0u;
    if (capacity == 0) {
      *size = length;
      return S_OK;
    }
    if (buffer == nullptr) return E_POINTER;
    // With 10 stored bytes, a capacity of 4 copies 4, sets size to 4 and answers S_FALSE; a
    // capacity of 16 copies 10 and answers S_OK.
    const uint32_t copied = length < capacity ? length : capacity;
    const void* bytes = nullptr;
    if (const HRESULT read = cfxBlobBytes(*blob, &bytes); FAILED(read)) return read;
    if (copied != 0) std::memcpy(buffer, bytes, copied);
    *size = copied;
    return length > capacity ? S_FALSE : S_OK;
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code, kGetSignature);
  }
}

HRESULT CcfxOrbBlob::SetBytes(uint32_t size, unsigned char* bytes) {
  if (bytes == nullptr && size != 0) return E_POINTER;
  // The change below takes the length as int32_t, so a larger size would turn negative in the
  // cast.
  if (size > uint32_t(INT32_MAX)) return E_INVALIDARG;
  CcfxOrbLock lock;
  // Before the record is taken: a reload gives the owner its record again.
  if (storage_ != nullptr) {
    if (const HRESULT reloaded = storage_->ReloadIfRefused(); FAILED(reloaded)) return reloaded;
  }
  COrbPersistBase* record = Record();
  if (record == nullptr) return CFX_E_NOATTRIBUTE;
  if (storage_ == nullptr) return E_UNEXPECTED;
  // The record's own copy of the bytes; the list makes its own.
  void* mine = nullptr;
  // For size 0 no memory is asked for and mine stays null, which is how the blob is emptied.
  if (size != 0) {
    if (CFX_TEST_POINT_NT() || (mine = storage_->NewValueBytes(size)) == nullptr) return cfxOutOfMemory(kSetSignature);
    std::memcpy(mine, bytes, size);
  }
  CcfxOrbBytesChange change(id_, mine, int32_t(size));
  CcfxValue oldValue;
  change.LendOldTo<unsigned char>(oldValue, cfxBlobType);
  cfxValue newValue{};
  newValue.type = cfxBlobType;
  // The new value only points at the caller's bytes, so it is good for the length of this call and
  // no longer.
  newValue.payload.blob = {size, bytes};
  // A stored object is passed on under its IcfxObjectWithOrbID face, a class as the pointer the
  // blob was made with.
  IcfxObject* owner = object_ != nullptr ? static_cast<IcfxObject*>(static_cast<IcfxObjectWithOrbID*>(object_)) : owner_;
  return cfxOrbWriteAttribute(storage_, owner, record, id_, change, oldValue, newValue, kSetSignature);
}

HRESULT CcfxOrbBlob::AppendBytes(uint32_t, unsigned char* bytes) { return bytes == nullptr ? E_POINTER : E_NOTIMPL; }
