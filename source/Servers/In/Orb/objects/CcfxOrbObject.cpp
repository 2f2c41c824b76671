// Identity, lifecycle and scalar attributes of a stored object.
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "objectdb/blob/OrbBlobString.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/CcfxValue.h"
#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/objects/CcfxOrbClass.h"
#include "source/Servers/In/Orb/objects/CcfxOrbEnumAttributeID.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/objects/cfxOrbAccess.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "source/Servers/In/Orb/objects/cfxOrbWrite.h"

namespace {

// Copies the GUID byte for byte, with no reordering of its fields. The assertion stops the build
// if the two layouts ever differ in size, since the copy would then overrun or leave bytes unset.
EOrbGuid ToStored(const GUID& guid) {
  EOrbGuid stored;
  static_assert(sizeof guid == sizeof stored.fBytes);
  std::memcpy(stored.fBytes, &guid, sizeof guid);
  return stored;
}

}  // namespace

// The record is attached and its ID published before the storage is told of the object, so that
// whoever finds it in the storage's set finds it complete. All three steps run under one hold of
// the mutex.
CcfxOrbObject::CcfxOrbObject(CcfxOrbStorage* storage, COrbPersistBase* record)
    : storage_(storage), recordClassID_(record->getClassID()) {
  CcfxOrbLock lock;
  record_.assign(record);
  // Pairs with the acquire load in GetOrbID, which reads the ID without the mutex.
  recordID_.store(record->getID(), std::memory_order_release);
  storage_->AddOutboundObject(this);
}

// The delegated constructor has already attached the record and registered the object when this
// body runs, so a failed identifier write still leaves a usable object that must be released as
// usual.
CcfxOrbObject::CcfxOrbObject(CcfxOrbStorage* storage, COrbPersistBase* record, const GUID& identifier)
    : CcfxOrbObject(storage, record) {
  CcfxOrbLock lock;
  const EOrbGuid stored = ToStored(identifier);
  try {
    GetRecord()->setValue(kOrbIdentifierTag, kOrbGuidType, &stored);
  } catch (int32_t) {
    // The maker finds the identifier missing when it reads it back.
  }
}

// Leaves the storage's set first, while the record and class are still there, and only then gives
// back the cached class reference and the use of the record. When Release led here the mutex is
// already held, and the lock below is one more level of it.
CcfxOrbObject::~CcfxOrbObject() {
  storage_->RemoveOutboundObject(this);
  if (class_ != nullptr) class_->Release();
  CcfxOrbLock lock;
  record_.clear();
}

// The object has five interface bases, each with its own address inside it, so every answer needs
// the cast to the matching base before it becomes a void pointer. IUnknown is answered through
// IcfxObjectWithOrbID each time, because COM clients compare that pointer to tell whether two
// interfaces belong to one object.
HRESULT CcfxOrbObject::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  void* answer = nullptr;
  if (cfxIsEqualGuid(iid, IID_IUnknown) || cfxIsEqualGuid(iid, IID_IcfxObject) ||
      cfxIsEqualGuid(iid, IID_IcfxObject2) || cfxIsEqualGuid(iid, IID_IcfxObjectWithOrbID) ||
      cfxIsEqualGuid(iid, IID_CcfxOrbObject))
    answer = static_cast<IcfxObjectWithOrbID*>(this);
  else if (cfxIsEqualGuid(iid, IID_IcfxRootObject))
    answer = static_cast<IcfxRootObject*>(this);
  else if (cfxIsEqualGuid(iid, IID_IcfxFastObject) || cfxIsEqualGuid(iid, IID_IcfxFastObject2))
    answer = static_cast<IcfxFastObject2*>(this);
  else if (cfxIsEqualGuid(iid, IID_IcfxPersistStream))
    answer = static_cast<IcfxPersistStream*>(this);
  else if (cfxIsEqualGuid(iid, IID_IcfxObject3))
    answer = static_cast<IcfxObject3*>(this);
  *out = answer;
  if (answer == nullptr) return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

uint32_t CcfxOrbObject::AddRef() { return uint32_t(references_.increment()); }

uint32_t CcfxOrbObject::Release() {
  const int32_t left = references_.decrement();
  if (left != 0) return uint32_t(left);
  // Only the last release takes the mutex, so that leaving the storage's set and letting go of the
  // record happen in one locked run. The lock is a local, not a member, and so can still be
  // released after the object is deleted.
  CcfxOrbLock lock;
  delete this;
  return 0;
}

HRESULT CcfxOrbObject::GetOrbID(int32_t* id) {
  if (id == nullptr) return E_POINTER;
  *id = recordID_.load(std::memory_order_acquire);
  return S_OK;
}

// Goes through GetGuid and so follows its rules, the fallback to the class included.
HRESULT CcfxOrbObject::GetID(cfxID* out) {
  if (out == nullptr) return E_POINTER;
  return GetGuid(kOrbIdentifierTag, out);
}

// Answers the cached class, or reads the class GUID and has the storage look it up. A failure is
// not cached, so the next call tries again.
HRESULT CcfxOrbObject::InternalGetClass(CcfxOrbClass** out) {
  if (class_ != nullptr) {
    *out = class_;
    return S_OK;
  }
  *out = nullptr;
  cfxID classID{};
  HRESULT result = GetGuid(kOrbClassGuidTag, &classID);
  if (FAILED(result)) return result;
  CcfxOrbClass* found = nullptr;
  result = storage_->InternalGetClass(classID, &found);
  if (FAILED(result)) return result;
  // The reference that came with the lookup now belongs to class_ and is given back in the
  // destructor. A caller that hands the class on must add its own, as GetClass does.
  class_ = found;
  *out = found;
  return S_OK;
}

HRESULT CcfxOrbObject::GetClass(IcfxClass** out) {
  if (out == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  CcfxOrbClass* found = nullptr;
  const HRESULT result = InternalGetClass(&found);
  if (FAILED(result)) {
    *out = nullptr;
    return result;
  }
  found->AddRef();
  *out = found;
  return S_OK;
}

// Neither classes nor out is checked here; both go to the class as they came.
HRESULT CcfxOrbObject::IsType(uint32_t count, cfxID* classes, int32_t* out) {
  CcfxOrbLock lock;
  CcfxOrbClass* found = nullptr;
  const HRESULT result = InternalGetClass(&found);
  if (FAILED(result)) return result;
  return found->IsType(count, classes, out);
}

HRESULT CcfxOrbObject::Check(IcfxError** out) {
  if (out != nullptr) *out = nullptr;
  return S_OK;
}

// There is nothing to flush, since the setters change the record at once and the object holds no
// values of its own.
HRESULT CcfxOrbObject::Commit(IcfxError** out) {
  if (out != nullptr) *out = nullptr;
  return S_OK;
}

HRESULT CcfxOrbObject::Revert() {
  CcfxOrbLock lock;
  try {
    // GetRecord belongs inside the try as well, because finding a record again can throw an engine
    // error just as the revert can.
    return GetRecord()->revert(storage_->GetDatabase()) ? S_OK : E_FAIL;
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code, "virtual HRESULT CcfxOrbObject::Revert()");
  }
}

HRESULT CcfxOrbObject::InternalEnumAttributes(IcfxEnumAttributeID** out) {
  static constexpr const char* kSignature = "HRESULT CcfxOrbObject::InternalEnumAttributes(CcfxOrbEnumAttributeID**)";
  *out = nullptr;
  // Stays null when the record has no metaclass or the metaclass has no members. That is not a
  // failure: the enumerator is still made, with no first member.
  COrbMember* first = nullptr;
  try {
    if (COrbMetaClass* meta = GetRecord()->getMetaClass())
      if (COrbRecordMember* members = meta->getMembers()) first = members->getEmbeddedMembers();
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code, kSignature);
  }
  // When the test point fires, the method answers exactly as it does when the allocation below
  // fails.
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  auto* enumerator = new (std::nothrow) CcfxOrbEnumAttributeID(first, 1);
  if (enumerator == nullptr) return cfxOutOfMemory(kSignature);
  *out = enumerator;
  return S_OK;
}

HRESULT CcfxOrbObject::EnumAttributes(IcfxEnumAttributeID** out) {
  if (out == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  return InternalEnumAttributes(out);
}

// Access is not kept: every object reads 0, and SetAccess refuses every value.
HRESULT CcfxOrbObject::GetAccess(uint32_t* out) {
  if (out == nullptr) return E_POINTER;
  *out = 0;
  return S_OK;
}

HRESULT CcfxOrbObject::SetAccess(uint32_t) { return E_NOTIMPL; }

HRESULT CcfxOrbObject::GetStorage(IcfxStorage** out) {
  return storage_->QueryInterface(IID_IcfxStorage, reinterpret_cast<void**>(out));
}

// The flag lives in this object alone and not in the record, so a second object for the same
// record has its own.
HRESULT CcfxOrbObject::SetRootState(BOOL state) {
  CcfxOrbLock lock;
  root_ = state != 0;
  return S_OK;
}

// The state is the HRESULT itself, and both 0 and 1 pass SUCCEEDED, so a caller has to compare the
// value instead of testing for failure.
HRESULT CcfxOrbObject::GetRootState() {
  CcfxOrbLock lock;
  return root_ ? 0 : 1;
}

HRESULT CcfxOrbObject::GetReference(cfxAttributeID, cfxID, IcfxObject**) { return E_NOTIMPL; }

HRESULT CcfxOrbObject::Load(IcfxInputStream*) { return E_NOTIMPL; }

// The common end of the setters. They already hold the mutex from reading the old value, so the
// lock here is a further level, and no other thread can change the attribute between that read and
// this write.
HRESULT CcfxOrbObject::WriteAttribute(cfxAttributeID id, CcfxOrbMemberChange& change, cfxValue& oldValue,
                                      const cfxValue& newValue, const char* signature) {
  CcfxOrbLock lock;
  // Before the record is taken: a reload gives this object its record again.
  const HRESULT reloaded = storage_->ReloadIfRefused();
  if (FAILED(reloaded)) return reloaded;
  return cfxOrbWriteAttribute(storage_, static_cast<IcfxObjectWithOrbID*>(this), GetRecord(), id, change, oldValue,
                              newValue, signature);
}

// ---- scalars

namespace {

// Pointers to members let ReadScalar and WriteScalar be written once for i32, u32 and f64: the
// object's getter supplies the old value of a write, the class's getter the default for a read.
template <class T>
using ObjectGetter = HRESULT (CcfxOrbObject::*)(cfxAttributeID, T*);
template <class T>
using ClassGetter = HRESULT (CcfxOrbClass::*)(cfxAttributeID, T*);

// A setter whose current value cannot be read answers CFX_E_NOATTRIBUTE, unless
// memory ran out reading it.
HRESULT NoCurrentValue(HRESULT read) { return read == E_OUTOFMEMORY ? read : CFX_E_NOATTRIBUTE; }

}  // namespace

// Reads from the record first and from the class second. For a u32 the record does not hold,
// getValue answers false, the output is set back to 0, and the class's GetU32 gives the final
// answer, its failure code included. The output is also 0 after an engine error or a failed class
// lookup.
template <class T>
static HRESULT ReadScalar(CcfxOrbObject* object, cfxAttributeID id, uint8_t baseType, T* out,
                          ClassGetter<T> fallback, const char* signature) {
  if (out == nullptr) return E_POINTER;
  *out = T{};
  CcfxOrbLock lock;
  try {
    if (object->GetRecord()->getValue(id, baseType, out)) return S_OK;
    *out = T{};
    CcfxOrbClass* found = nullptr;
    const HRESULT result = object->InternalGetClass(&found);
    if (FAILED(result)) return result;
    return (found->*fallback)(id, out);
  } catch (int32_t code) {
    *out = T{};
    return cfxOrbEngineFailure(code, signature);
  }
}

// The old value comes from the public getter, so an attribute that only the class holds can be
// written. With a class default of 5 and no value in the record, SetI32 with 7 records 5 as old
// and 7 as new. An attribute found in neither place is refused before anything changes.
template <class T>
static HRESULT WriteScalar(CcfxOrbObject* object, cfxAttributeID id, uint8_t baseType, T value,
                           ObjectGetter<T> getter, const char* signature) {
  CcfxOrbLock lock;
  T old{};
  const HRESULT read = (object->*getter)(id, &old);
  if (FAILED(read)) return NoCurrentValue(read);
  CcfxValue oldValue(old);
  CcfxValue newValue(value);
  // The change is given the address of the parameter, which is good only until this function
  // returns, so the write has to finish within it.
  CcfxOrbValueChange change(id, baseType, &value);
  return object->WriteAttribute(id, change, oldValue, newValue, signature);
}

HRESULT CcfxOrbObject::GetI32(cfxAttributeID id, int32_t* out) {
  return ReadScalar<int32_t>(this, id, kOrbLongType, out, &CcfxOrbClass::GetI32,
                             "virtual HRESULT CcfxOrbObject::GetI32(cfxAttributeID, i32*)");
}

HRESULT CcfxOrbObject::GetU32(cfxAttributeID id, uint32_t* out) {
  return ReadScalar<uint32_t>(this, id, kOrbULongType, out, &CcfxOrbClass::GetU32,
                              "virtual HRESULT CcfxOrbObject::GetU32(cfxAttributeID, u32*)");
}

HRESULT CcfxOrbObject::GetF64(cfxAttributeID id, double* out) {
  return ReadScalar<double>(this, id, kOrbDoubleType, out, &CcfxOrbClass::GetF64,
                            "virtual HRESULT CcfxOrbObject::GetF64(cfxAttributeID, f64*)");
}

// Unlike ReadScalar this does not clear the output first, so callers must not rely on it after a
// failure; SetGuid sets its copy back to nil for that reason.
HRESULT CcfxOrbObject::GetGuid(cfxAttributeID id, GUID* out) {
  if (out == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  try {
    EOrbGuid stored;
    if (GetRecord()->getValue(id, kOrbGuidType, &stored)) {
      std::memcpy(out, stored.fBytes, sizeof *out);
      return S_OK;
    }
    CcfxOrbClass* found = nullptr;
    const HRESULT result = InternalGetClass(&found);
    if (FAILED(result)) return result;
    return found->GetGuid(id, out);
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code, "virtual HRESULT CcfxOrbObject::GetGuid(cfxAttributeID, GUID*)");
  }
}

HRESULT CcfxOrbObject::GetString(cfxAttributeID id, wchar_t** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  try {
    EOrbUnicode text;
    if (GetRecord()->getValue(id, kOrbBlobUnicodeType, &text)) {
      // The text belongs to the local blob and ends with it, so the caller gets its own duplicate,
      // to be freed with cfxFree as SetString does.
      const std::wstring copy(text.text());
      return cfxDuplicateString2(copy.c_str(), out);
    }
    CcfxOrbClass* found = nullptr;
    const HRESULT result = InternalGetClass(&found);
    if (FAILED(result)) return result;
    return found->GetString(id, out);
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code, "virtual HRESULT CcfxOrbObject::GetString(cfxAttributeID, wchar_t**)");
  }
}

HRESULT CcfxOrbObject::SetI32(cfxAttributeID id, int32_t value) {
  return WriteScalar<int32_t>(this, id, kOrbLongType, value, &CcfxOrbObject::GetI32,
                              "virtual HRESULT CcfxOrbObject::SetI32(cfxAttributeID, i32)");
}

HRESULT CcfxOrbObject::SetU32(cfxAttributeID id, uint32_t value) {
  return WriteScalar<uint32_t>(this, id, kOrbULongType, value, &CcfxOrbObject::GetU32,
                               "virtual HRESULT CcfxOrbObject::SetU32(cfxAttributeID, u32)");
}

HRESULT CcfxOrbObject::SetF64(cfxAttributeID id, double value) {
  return WriteScalar<double>(this, id, kOrbDoubleType, value, &CcfxOrbObject::GetF64,
                             "virtual HRESULT CcfxOrbObject::SetF64(cfxAttributeID, f64)");
}

// Differs from the other scalar setters in that a missing current value is not answered with
// CFX_E_NOATTRIBUTE here; the write goes on with a nil old value.
HRESULT CcfxOrbObject::SetGuid(cfxAttributeID id, GUID value) {
  CcfxOrbLock lock;
  // An unreadable current value does not stop the write; it is recorded as nil.
  GUID old{};
  if (FAILED(GetGuid(id, &old))) old = GUID{};
  CcfxValue oldValue(old);
  CcfxValue newValue(value);
  // Must outlive the WriteAttribute call, because the change is given its address.
  const EOrbGuid stored = ToStored(value);
  CcfxOrbValueChange change(id, kOrbGuidType, &stored);
  return WriteAttribute(id, change, oldValue, newValue, "virtual HRESULT CcfxOrbObject::SetGuid(cfxAttributeID, GUID)");
}

HRESULT CcfxOrbObject::SetString(cfxAttributeID id, const wchar_t* value) {
  static constexpr const char* kSignature = "virtual HRESULT CcfxOrbObject::SetString(cfxAttributeID, const wchar_t*)";
  try {
    EOrbUnicode text;
    // The new text is prepared before the mutex is taken, which keeps that copying out of the
    // locked stretch.
    text.setText(value);
    CcfxOrbLock lock;
    wchar_t* read = nullptr;
    const HRESULT current = GetString(id, &read);
    if (FAILED(current)) return NoCurrentValue(current);
    // Frees the duplicate made by GetString on every way out, exceptions included. It is declared
    // before oldValue, so it is still there when oldValue is destroyed.
    const std::unique_ptr<wchar_t, void (*)(void*)> old(read, &cfxFree);
    CcfxValue oldValue(old.get());
    CcfxValue newValue(value);
    // The value of a blob attribute is a pointer to a blob, so the change is given the address of
    // such a pointer and not of the text. GetString reads the same attribute under the Unicode
    // blob type.
    const EOrbBlob* slot = &text;
    CcfxOrbValueChange change(id, kOrbBlobType, &slot);
    return WriteAttribute(id, change, oldValue, newValue, kSignature);
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code, kSignature);
  }
}
