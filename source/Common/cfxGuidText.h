#pragma once
// GUIDs: the functions libcfxutils exports (cfxGuidApi.h) and those that stay
// inside the libraries, the helpers over the store's string type among them.
#include "source/Common/cfxGuidApi.h"
#include "source/Common/cfxTypes.h"
#include "zk/qal/String.h"

extern "C" {

// The braced text in a new cfxAlloc string. E_POINTER for a null argument;
// E_OUTOFMEMORY (reported) when the string cannot be had.
HRESULT cfxStringFromCLSID(const GUID* guid, wchar_t** text);

}  // extern "C"

// The braced text; empty when it cannot be made.
zk::qal::String cfxGuidToBracedString(const GUID& guid);
// Parses the braced form exactly: S_OK and the GUID, or S_FALSE and the nil GUID.
HRESULT cfxParseGuid(const wchar_t* text, GUID* out);
// The nil GUID, then the parse step.
GUID cfxGuidFromString(const zk::qal::String& text);
