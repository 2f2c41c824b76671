#pragma once
// GUIDs: new ones, their text forms and their order.
//
// The braced form is "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper-case
// hexadecimal (38 characters); the struct form is the C initialiser
// "{0x...,0x...,0x...,{0x..,...}}" printed with "%#lx" and "%#hx".
#include <cstdint>

#include "source/Common/cfxTypes.h"
#include "zk/qal/String.h"

extern "C" {

// A new time-based GUID; E_FAIL when none could be made.
HRESULT cfxCreateGuid(GUID* out);
// The braced text in a new cfxAlloc string. E_POINTER for a null argument;
// E_OUTOFMEMORY (reported) when the string cannot be had.
HRESULT cfxStringFromCLSID(const GUID* guid, wchar_t** text);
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

// The braced text; empty when it cannot be made.
zk::qal::String cfxGuidToBracedString(const GUID& guid);
// Parses the braced form exactly: S_OK and the GUID, or S_FALSE and the nil GUID.
HRESULT cfxParseGuid(const wchar_t* text, GUID* out);
// The nil GUID, then the parse step.
GUID cfxGuidFromString(const zk::qal::String& text);
