#pragma once
// The reads a client object proxy answers from one attribute's value: the value
// the object holds, or else its class's. `value` is null when neither carries
// the attribute, which answers CFX_E_NOATTRIBUTE.
//
// Shared contract:
// - a null output (or fetched) place answers E_POINTER before anything else;
// - a value of another type answers CFX_E_TYPEMISMATCH, except that i32 and u32
//   values (and i32 and u32 arrays) answer each other's reads with their bits;
// - array reads: wanted 0 sets fetched to the count (a size query); otherwise
//   min(wanted, count) elements are copied into the caller's buffer (E_POINTER
//   when it is null) and fetched says how many; fetched is 0 on any failure.
// Nothing here changes the value.
#include <cstdint>

#include "source/Common/CcfxValue.h"

HRESULT cfxReadValue(const CcfxValue* value, int32_t* out);
HRESULT cfxReadValue(const CcfxValue* value, uint32_t* out);
HRESULT cfxReadValue(const CcfxValue* value, double* out);
// A GUID value without a record reads as the nil GUID.
HRESULT cfxReadValue(const CcfxValue* value, GUID* out);
// A new copy the caller frees with cfxFree; *out is null on any failure, and a
// value without a string answers E_POINTER.
HRESULT cfxReadValue(const CcfxValue* value, wchar_t** out);

HRESULT cfxReadArray(const CcfxValue* value, uint32_t wanted, int32_t* items, uint32_t* fetched);
HRESULT cfxReadArray(const CcfxValue* value, uint32_t wanted, uint32_t* items, uint32_t* fetched);
HRESULT cfxReadArray(const CcfxValue* value, uint32_t wanted, double* items, uint32_t* fetched);
HRESULT cfxReadArray(const CcfxValue* value, uint32_t wanted, GUID* items, uint32_t* fetched);
// New copies the caller frees with cfxFree. S_FALSE when fewer than wanted (or
// none) were copied. A copy that fails frees the copies made before it: the
// caller is handed nothing, fetched 0.
HRESULT cfxReadArray(const CcfxValue* value, uint32_t wanted, wchar_t** items, uint32_t* fetched);

// Copies the first n strings of `from` into `to`, new copies the caller frees
// with cfxFree. A copy that fails frees those made before it and leaves `to`
// null: nothing half-copied is handed out. The class proxy's string-array read
// uses it too.
HRESULT cfxCopyStrings(wchar_t* const* from, uint32_t n, wchar_t** to);
