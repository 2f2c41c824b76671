// The object proxy's setters: each changes the held value and records the
// change in the configuration's pending list (Modify); only attributes the
// object holds can be set, i32 and u32 (and their arrays) taking each other's
// bits.
#include "source/Servers/Out/Client/configuration/CcfxClientObject.h"

namespace {

HRESULT Needs(bool present) { return present ? S_OK : E_POINTER; }

// Builds the type test that Modify applies to the held value. The type is captured by value, so
// the test does not depend on this function's argument living on.
auto Is(cfxAttributeType type) {
  return [type](cfxAttributeType held) { return held == type; };
}

auto IsEither(cfxAttributeType type, cfxAttributeType twin) {
  return [type, twin](cfxAttributeType held) { return held == type || held == twin; };
}

}  // namespace

// i32 and u32 share their 32 bits, and so do their array blocks.
HRESULT CcfxClientObject::SetI32(cfxAttributeID id, int32_t value) {
  return Guarded(Gate::kChange, S_OK, true, [&] {
    // Only the payload is written; the held type stays as it was. SetI32 with -1 on a u32
    // attribute leaves it u32 with all 32 bits set, which is 4294967295.
    return Modify(id, IsEither(cfxI32Type, cfxU32Type), [&](CcfxValue& held) {
      held.payload.i32 = value;
      return S_OK;
    });
  });
}

HRESULT CcfxClientObject::SetU32(cfxAttributeID id, uint32_t value) {
  return Guarded(Gate::kChange, S_OK, true, [&] {
    return Modify(id, IsEither(cfxU32Type, cfxI32Type), [&](CcfxValue& held) {
      held.payload.u32 = value;
      return S_OK;
    });
  });
}

HRESULT CcfxClientObject::SetF64(cfxAttributeID id, double value) {
  return Guarded(Gate::kChange, S_OK, true, [&] {
    // The result of InternalSet is the lambda's result, so Modify learns when the value could not
    // be stored.
    return Modify(id, Is(cfxF64Type), [&](CcfxValue& held) { return held.InternalSet(value); });
  });
}

HRESULT CcfxClientObject::SetGuid(cfxAttributeID id, GUID value) {
  return Guarded(Gate::kChange, S_OK, true, [&] {
    return Modify(id, Is(cfxGuidType), [&](CcfxValue& held) { return held.InternalSet(value); });
  });
}

HRESULT CcfxClientObject::SetString(cfxAttributeID id, const wchar_t* value) {
  return Guarded(Gate::kChange, S_OK, true, [&] {
    return Modify(id, Is(cfxStringType), [&](CcfxValue& held) { return held.InternalSet(value); });
  });
}

// Common path of the number and GUID arrays. The held type may be type or twin, and the items go
// to InternalSetArray with T as the caller's element type. A null items passes only with a count
// of 0, which empties the array.
template <class T>
HRESULT CcfxClientObject::SetNumbers(cfxAttributeID id, cfxAttributeType type, cfxAttributeType twin,
                                     uint32_t count, const T* items) {
  return Guarded(Gate::kChange, Needs(count == 0 || items != nullptr), true, [&] {
    return Modify(id, IsEither(type, twin), [&](CcfxValue& held) { return held.InternalSetArray(count, items); });
  });
}

HRESULT CcfxClientObject::SetI32Array(cfxAttributeID id, uint32_t count, int32_t* items) {
  return SetNumbers(id, cfxI32ArrayType, cfxU32ArrayType, count, items);
}
HRESULT CcfxClientObject::SetU32Array(cfxAttributeID id, uint32_t count, uint32_t* items) {
  return SetNumbers(id, cfxU32ArrayType, cfxI32ArrayType, count, items);
}
// The same type given twice means no exchange: only an f64 array takes f64 items. GUID arrays do
// likewise.
HRESULT CcfxClientObject::SetF64Array(cfxAttributeID id, uint32_t count, double* items) {
  return SetNumbers(id, cfxF64ArrayType, cfxF64ArrayType, count, items);
}
HRESULT CcfxClientObject::SetGuidArray(cfxAttributeID id, uint32_t count, GUID* items) {
  return SetNumbers(id, cfxGuidArrayType, cfxGuidArrayType, count, items);
}

// Strings have no twin type, so this goes to Modify directly. The cast only adds const to the
// pointers, giving InternalSetArray the element form it is called with for strings.
HRESULT CcfxClientObject::SetStringArray(cfxAttributeID id, uint32_t count, wchar_t** items) {
  return Guarded(Gate::kChange, Needs(count == 0 || items != nullptr), true, [&] {
    return Modify(id, Is(cfxStringArrayType),
                  [&](CcfxValue& held) { return held.InternalSetArray(count, static_cast<wchar_t* const*>(items)); });
  });
}
