// Typed arrays and blobs of a stored object.
#include <cstring>
#include <new>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/CcfxValue.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxValueBlocks.h"
#include "source/Servers/In/Orb/objects/CcfxOrbBlob.h"
#include "source/Servers/In/Orb/objects/CcfxOrbClass.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/objects/cfxOrbAccess.h"
#include "source/Servers/In/Orb/objects/cfxOrbArray.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "source/Servers/In/Orb/objects/cfxOrbWrite.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"

namespace {

// Per element type: its size in the blob (0 for strings, counted by their
// terminators), its value type and the text that names it in reports.
template <class T>
struct ArrayKind;
// kSize turns element counts into bytes, so three i32 values take 12, and Block selects the
// payload member that belongs to kType. The two must stay in step, since a value is later read by
// its type.
template <>
struct ArrayKind<int32_t> {
  static constexpr uint32_t kSize = 4;
  static constexpr cfxAttributeType kType = cfxI32ArrayType;
  static constexpr const char* kSetSignature = "HRESULT CcfxOrbObject::SetArray(cfxAttributeID, u32, V*) [with V = i32]";
  static cfxCountedBlock<int32_t>& Block(cfxValue& v) { return v.payload.i32Array; }
};
template <>
struct ArrayKind<uint32_t> {
  static constexpr uint32_t kSize = 4;
  static constexpr cfxAttributeType kType = cfxU32ArrayType;
  static constexpr const char* kSetSignature = "HRESULT CcfxOrbObject::SetArray(cfxAttributeID, u32, V*) [with V = u32]";
  static cfxCountedBlock<uint32_t>& Block(cfxValue& v) { return v.payload.u32Array; }
};
template <>
struct ArrayKind<double> {
  static constexpr uint32_t kSize = 8;
  static constexpr cfxAttributeType kType = cfxF64ArrayType;
  static constexpr const char* kSetSignature = "HRESULT CcfxOrbObject::SetArray(cfxAttributeID, u32, V*) [with V = f64]";
  static cfxCountedBlock<double>& Block(cfxValue& v) { return v.payload.f64Array; }
};
template <>
struct ArrayKind<GUID> {
  static constexpr uint32_t kSize = 16;
  static constexpr cfxAttributeType kType = cfxGuidArrayType;
  static constexpr const char* kSetSignature = "HRESULT CcfxOrbObject::SetArray(cfxAttributeID, u32, V*) [with V = GUID]";
  static cfxCountedBlock<GUID>& Block(cfxValue& v) { return v.payload.guidArray; }
};
// A size of 0 marks elements of varying length. It makes kOldBytesAreTheValue false, and the
// general NewBytes, which multiplies by the size, must not be used for strings; hence the
// specialization below.
template <>
struct ArrayKind<wchar_t*> {
  static constexpr uint32_t kSize = 0;
  static constexpr cfxAttributeType kType = cfxStringArrayType;
  static constexpr const char* kSetSignature =
      "HRESULT CcfxOrbObject::SetArray(cfxAttributeID, u32, V*) [with V = wchar_t*]";
  static cfxCountedBlock<wchar_t*>& Block(cfxValue& v) { return v.payload.stringArray; }
};

// Answers null both when the record lacks the attribute and when its blob pointer is null, and
// callers treat the two alike. The blob remains the record's, so the pointer is to be used only
// while the mutex is held.
EOrbBlob* BlobOf(COrbPersistBase* record, uint32_t tag) {
  EOrbBlob* blob = nullptr;
  if (!record->getValue(tag, kOrbBlobType, &blob)) return nullptr;
  return blob;
}

// A value record over items, without copying them.
template <class T>
cfxValue Borrowed(uint32_t count, T* items) {
  // A plain cfxValue and not the owning CcfxValue, because the items still belong to the caller
  // and must not be freed with this value.
  cfxValue value{};
  value.type = ArrayKind<T>::kType;
  ArrayKind<T>::Block(value).count = count;
  ArrayKind<T>::Block(value).items = items;
  return value;
}

// The new contents as malloc'd bytes the record takes over (room from the storage):
// the caller's elements as they are, or its strings each ended by a zero character.
template <class T>
HRESULT NewBytes(CcfxOrbStorage* storage, uint32_t count, T* values, void*& bytes, int32_t& length,
                 const char* signature) {
  bytes = nullptr;
  length = 0;
  // The product is taken in 64 bits because 32 would wrap: 1,073,741,824 elements of 4 bytes would
  // come out as 0. The limit is what the signed length can hold, so 536,870,911 i32 values,
  // 2,147,483,644 bytes, pass and one more is refused.
  if (uint64_t(count) * ArrayKind<T>::kSize > uint64_t(INT32_MAX)) return E_INVALIDARG;
  // An empty array is null bytes with length 0 and counts as success. Leaving here also keeps
  // memcpy away from values, which may be null when count is 0.
  if (count == 0) return S_OK;
  length = int32_t(count * ArrayKind<T>::kSize);
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(signature);
  bytes = storage->NewValueBytes(size_t(length));
  if (bytes == nullptr) return cfxOutOfMemory(signature);
  std::memcpy(bytes, values, size_t(length));
  return S_OK;
}
// Strings are laid end to end by cfxBlobFromArray, so "ab" and "c" become five characters: a, b,
// zero, c, zero. The bytes are then taken out of the local blob, and the storage parameter is not
// used.
template <>
HRESULT NewBytes<wchar_t*>(CcfxOrbStorage*, uint32_t count, wchar_t** values, void*& bytes, int32_t& length,
                           const char*) {
  bytes = nullptr;
  length = 0;
  // Still owns whatever was built if the conversion fails, so the early return has nothing to
  // free.
  EOrbBlob blob;
  const HRESULT result = cfxBlobFromArray(blob, count, values);
  if (FAILED(result)) return result;
  // An ownerless blob lets go of its bytes without touching any file space.
  bytes = blob.exchangeBlob(nullptr, 0, length);
  return S_OK;
}

// The record's old bytes become the old value itself; strings must be read out.
template <class T>
constexpr bool kOldBytesAreTheValue = ArrayKind<T>::kSize != 0;

}  // namespace

// Finds the blob in the record, or else in the class's record, then answers the size or copies
// elements. For five stored values, capacity 0 gives count 5, capacity 3 copies three and gives 3,
// and capacity 8 copies five and gives 5. The caller must hold the mutex and catch engine errors,
// which pass through here.
template <class T>
HRESULT CcfxOrbObject::GetArray(cfxAttributeID tag, uint32_t capacity, T* values, uint32_t* count) {
  EOrbBlob* blob = BlobOf(GetRecord(), tag);
  if (blob == nullptr) {
    CcfxOrbClass* found = nullptr;
    const HRESULT result = InternalGetClass(&found);
    if (FAILED(result)) return result;
    // A value taken from the class needs count even when a buffer is given; for the record's own
    // value count may be null once capacity is not 0.
    if (count == nullptr) return E_POINTER;
    blob = BlobOf(found->GetRecord(), tag);
    if (blob == nullptr) return CFX_E_NOATTRIBUTE;
  }
  if (capacity == 0) {
    if (count == nullptr) return E_POINTER;
    *count = cfxBlobCount(*blob, ArrayKind<T>::kSize);
    return S_OK;
  }
  if (values == nullptr) return E_POINTER;
  uint32_t filled = 0;
  const HRESULT result = cfxBlobToArray<T>(*blob, capacity, values, filled);
  // Set even when the conversion failed, so count tells what was filled and only the result tells
  // whether it worked.
  if (count != nullptr) *count = filled;
  return result;
}

// Puts the lock, the argument checks and the error translation around GetArray. Bad pointers are
// answered before the attribute is looked up, so they give E_POINTER even for an attribute that
// does not exist.
template <class T>
HRESULT CcfxOrbObject::GetArrayLocked(cfxAttributeID id, uint32_t capacity, T* buffer, uint32_t* count) {
  CcfxOrbLock lock;
  if (capacity == 0 && count == nullptr) return E_POINTER;
  if (capacity != 0 && buffer == nullptr) return E_POINTER;
  if (count != nullptr) *count = 0;
  try {
    return GetArray<T>(id, capacity, buffer, count);
  } catch (int32_t code) {
    // GetArray may have stored a count before the error was thrown, so it is cleared again.
    if (count != nullptr) *count = 0;
    return cfxOrbEngineFailure(code, "HRESULT CcfxOrbObject::GetArray(cfxAttributeID, u32, T*, u32*)");
  }
}

// Works in three steps: read the old value, build the new bytes, then hand both to WriteAttribute.
// Whatever can fail for lack of memory or a bad size in the first two steps does so before the
// record is touched.
template <class T>
HRESULT CcfxOrbObject::SetArray(cfxAttributeID tag, uint32_t count, T* values) {
  const char* const signature = ArrayKind<T>::kSetSignature;
  CcfxOrbLock lock;
  CcfxValue oldValue;
  try {
    // An attribute neither the record nor its class holds: CFX_E_NOATTRIBUTE, or
    // the class lookup's failure.
    uint32_t oldCount = 0;
    // Asking for the size also tests that the attribute exists, in the record or in the class.
    HRESULT result = GetArray<T>(tag, 0, nullptr, &oldCount);
    if (FAILED(result)) return result;
    oldValue.type = ArrayKind<T>::kType;
    // Only strings are read out in advance; for fixed-size elements the record's old bytes serve
    // as the old value, which saves a copy. An empty old array needs no memory and leaves the
    // value with its type and a count of 0.
    if (!kOldBytesAreTheValue<T> && oldCount != 0) {
      if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(signature);
      T* old = cfxAllocElements<T>(oldCount);
      if (old == nullptr) return cfxOutOfMemory(signature);
      // The second read sets oldCount to the number really filled. The array goes to oldValue even
      // when this read fails, so that it is freed on return, but then with count 0, so that no
      // element is taken for a string.
      result = GetArray<T>(tag, oldCount, old, &oldCount);
      // The value owns the array and the strings read into it.
      ArrayKind<T>::Block(oldValue) = {SUCCEEDED(result) ? oldCount : 0, old};
      if (FAILED(result)) return result;
    }
    void* bytes = nullptr;
    int32_t length = 0;
    result = NewBytes<T>(storage_, count, values, bytes, length, signature);
    if (FAILED(result)) return result;
    // Takes over the new bytes, so nothing after this line frees them by hand.
    CcfxOrbBytesChange change(tag, bytes, length);
    // Has to come before the write, since it tells the change where the record's old bytes are to
    // go once they are replaced.
    if constexpr (kOldBytesAreTheValue<T>) change.LendOldTo<T>(oldValue, ArrayKind<T>::kType);
    // The record has its own copy of the caller's array; the list makes its own.
    return WriteAttribute(tag, change, oldValue, Borrowed<T>(count, values), signature);
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code, signature);
  }
}

// The template bodies are in this file and the header only declares them, so an element type used
// elsewhere needs its own instantiation here.
template HRESULT CcfxOrbObject::GetArray<int32_t>(cfxAttributeID, uint32_t, int32_t*, uint32_t*);
template HRESULT CcfxOrbObject::SetArray<int32_t>(cfxAttributeID, uint32_t, int32_t*);

HRESULT CcfxOrbObject::GetI32Array(cfxAttributeID id, uint32_t capacity, int32_t* buffer, uint32_t* count) {
  return GetArrayLocked<int32_t>(id, capacity, buffer, count);
}
HRESULT CcfxOrbObject::GetU32Array(cfxAttributeID id, uint32_t capacity, uint32_t* buffer, uint32_t* count) {
  return GetArrayLocked<uint32_t>(id, capacity, buffer, count);
}
HRESULT CcfxOrbObject::GetF64Array(cfxAttributeID id, uint32_t capacity, double* buffer, uint32_t* count) {
  return GetArrayLocked<double>(id, capacity, buffer, count);
}
HRESULT CcfxOrbObject::GetGuidArray(cfxAttributeID id, uint32_t capacity, GUID* buffer, uint32_t* count) {
  return GetArrayLocked<GUID>(id, capacity, buffer, count);
}
HRESULT CcfxOrbObject::GetStringArray(cfxAttributeID id, uint32_t capacity, wchar_t** buffer, uint32_t* count) {
  return GetArrayLocked<wchar_t*>(id, capacity, buffer, count);
}

// As in the setters below, null with count 0 is allowed and writes an empty array, while null with
// any other count is refused before the lock is taken.
HRESULT CcfxOrbObject::SetI32Array(cfxAttributeID id, uint32_t count, int32_t* items) {
  if (count != 0 && items == nullptr) return E_POINTER;
  return SetArray<int32_t>(id, count, items);
}
HRESULT CcfxOrbObject::SetU32Array(cfxAttributeID id, uint32_t count, uint32_t* items) {
  if (count != 0 && items == nullptr) return E_POINTER;
  return SetArray<uint32_t>(id, count, items);
}
HRESULT CcfxOrbObject::SetF64Array(cfxAttributeID id, uint32_t count, double* items) {
  if (count != 0 && items == nullptr) return E_POINTER;
  return SetArray<double>(id, count, items);
}
HRESULT CcfxOrbObject::SetGuidArray(cfxAttributeID id, uint32_t count, GUID* items) {
  if (count != 0 && items == nullptr) return E_POINTER;
  return SetArray<GUID>(id, count, items);
}
HRESULT CcfxOrbObject::SetStringArray(cfxAttributeID id, uint32_t count, wchar_t** items) {
  if (count != 0 && items == nullptr) return E_POINTER;
  // A null anywhere would be measured as a string: refused before anything changes.
  for (uint32_t i = 0; i < count; ++i)
    if (items[i] == nullptr) return E_POINTER;
  return SetArray<wchar_t*>(id, count, items);
}

// Copies no data. It only checks that the record holds a blob, and otherwise lets the class answer
// with its own.
HRESULT CcfxOrbObject::GetBlob(cfxAttributeID id, IcfxBlob** out) {
  static constexpr const char* kSignature = "virtual HRESULT CcfxOrbObject::GetBlob(cfxAttributeID, IcfxBlob**)";
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  try {
    if (BlobOf(GetRecord(), id) == nullptr) {
      CcfxOrbClass* found = nullptr;
      const HRESULT result = InternalGetClass(&found);
      if (FAILED(result)) return result;
      return found->GetBlob(id, out);
    }
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code, kSignature);
  }
  // Reached only when the record itself has the blob; the mutex is still held here.
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  // The new blob object is given the attribute ID and this object, not the engine blob found
  // above.
  auto* blob = new (std::nothrow) CcfxOrbBlob(id, static_cast<IcfxObjectWithOrbID*>(this));
  if (blob == nullptr) return cfxOutOfMemory(kSignature);
  *out = blob;
  return S_OK;
}

HRESULT CcfxOrbObject::SetBlob(cfxAttributeID, IcfxBlob* value) { return value == nullptr ? E_POINTER : E_FAIL; }
