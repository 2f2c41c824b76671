// The object proxy's value reads: the held value, else the class's, with the
// i32/u32 exchange of cfxClientObjectReads.h; and its blobs.
#include "source/Servers/Out/Client/configuration/CcfxClientBlob.h"
#include "source/Servers/Out/Client/configuration/CcfxClientObject.h"
#include "source/Servers/Out/Client/configuration/cfxClientObjectReads.h"

// The five scalar getters below differ only in T, which picks the conversion in cfxReadValue.
// CFX_E_NOATTRIBUTE is the one failure that does not end the read: found.value then goes to
// cfxReadValue as FindValue left it, and that call decides the answer.
template <class T>
HRESULT CcfxClientObject::GetScalar(cfxAttributeID id, T* out) {
  // The null test is handed to Guarded as a result. The body writes through the pointer unchecked,
  // so it relies on not being run when that result is a failure.
  return Guarded(Gate::kRead, out != nullptr ? S_OK : E_POINTER, true, [&] {
    Found found;
    const HRESULT result = FindValue(id, found);
    if (FAILED(result) && result != CFX_E_NOATTRIBUTE) return result;
    return cfxReadValue(found.value, out);
  });
}

// The count is cleared before the lookup, so a read that fails in FindValue leaves 0 there and not
// the caller's old number.
template <class T>
HRESULT CcfxClientObject::GetArray(cfxAttributeID id, uint32_t capacity, T* buffer, uint32_t* count) {
  return Guarded(Gate::kRead, count != nullptr ? S_OK : E_POINTER, true, [&] {
    *count = 0;
    Found found;
    const HRESULT result = FindValue(id, found);
    if (FAILED(result) && result != CFX_E_NOATTRIBUTE) return result;
    return cfxReadArray(found.value, capacity, buffer, count);
  });
}

HRESULT CcfxClientObject::GetI32(cfxAttributeID id, int32_t* out) { return GetScalar(id, out); }
HRESULT CcfxClientObject::GetU32(cfxAttributeID id, uint32_t* out) { return GetScalar(id, out); }
HRESULT CcfxClientObject::GetF64(cfxAttributeID id, double* out) { return GetScalar(id, out); }
HRESULT CcfxClientObject::GetGuid(cfxAttributeID id, GUID* out) { return GetScalar(id, out); }
HRESULT CcfxClientObject::GetString(cfxAttributeID id, wchar_t** out) { return GetScalar(id, out); }

HRESULT CcfxClientObject::GetI32Array(cfxAttributeID id, uint32_t capacity, int32_t* buffer, uint32_t* count) {
  return GetArray(id, capacity, buffer, count);
}
HRESULT CcfxClientObject::GetU32Array(cfxAttributeID id, uint32_t capacity, uint32_t* buffer, uint32_t* count) {
  return GetArray(id, capacity, buffer, count);
}
HRESULT CcfxClientObject::GetF64Array(cfxAttributeID id, uint32_t capacity, double* buffer, uint32_t* count) {
  return GetArray(id, capacity, buffer, count);
}
HRESULT CcfxClientObject::GetGuidArray(cfxAttributeID id, uint32_t capacity, GUID* buffer, uint32_t* count) {
  return GetArray(id, capacity, buffer, count);
}
HRESULT CcfxClientObject::GetStringArray(cfxAttributeID id, uint32_t capacity, wchar_t** buffer, uint32_t* count) {
  return GetArray(id, capacity, buffer, count);
}

// Only a blob the object holds: a class's blob is reached through the class.
HRESULT CcfxClientObject::GetBlob(cfxAttributeID id, IcfxBlob** out) {
  return Guarded(Gate::kRead, out != nullptr ? S_OK : E_POINTER, true, [&] {
    *out = nullptr;
    // Searches values_ directly instead of through FindValue, which keeps the class out of it. An
    // attribute the object lacks and one of another type both give CFX_E_TYPEMISMATCH.
    const CcfxValue* value = values_.Find(id);
    if (value == nullptr || value->type != cfxBlobType) return CFX_E_TYPEMISMATCH;
    // The value found serves only as the type check; the blob is made from this proxy and the
    // attribute ID.
    return CcfxClientBlob::Create(this, id, out);
  });
}
