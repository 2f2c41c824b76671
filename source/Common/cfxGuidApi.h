#pragma once
// The GUID functions libcfxutils exports: new GUIDs, their text forms and their
// order. What a client program includes; the store's own code includes
// cfxGuidText.h, which adds the helpers over its string type.
//
// The braced form is "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper-case
// hexadecimal (38 characters); the struct form is the C initialiser
// "{0x...,0x...,0x...,{0x..,...}}" printed with "%#lx" and "%#hx".
#include <cstdint>

#include "source/Common/cfxTypes.h"

extern "C" {

// A new time-based GUID; E_FAIL when none could be made.
HRESULT cfxCreateGuid(GUID* out);
// The braced text in a new cfxAlloc string; null on failure.
wchar_t* cfxGuidToString(GUID guid);
// The struct form in a new cfxAlloc string; null on failure.
wchar_t* cfxGuidToStructString(GUID guid);
// A text without any '{' is first braced; a text that is not a GUID (null
// included) gives the nil GUID.
GUID cfxGuidFromString(const wchar_t* text);
// Three-way order: Data1, Data2, Data3, then the Data4 bytes, all unsigned;
// -1 when a sorts first, 1 when b does, 0 when equal.
int32_t cfxDceGuidCompare(const GUID* a, const GUID* b);

}  // extern "C"
