#pragma once
// The exported functions of the core data dictionary libcfxdd. The storage loads the
// library by path and resolves only cfxGetDictionary; the three component-information
// functions serve other loaders. None lets an exception out.
#include <cstdint>

#include "datadictionary/cfxDataDictionary.h"

extern "C" {

// The address of the core dictionary's records: S_OK. E_OUTOFMEMORY (and null)
// when building the classes failed while the library was loaded; E_POINTER for a
// null argument.
HRESULT cfxGetDictionary(void** dictionary);

// 1: the library holds one component. E_FAIL for a null pointer.
HRESULT cfxGetComponentInfoCount(int32_t* count);

// The one component, at the null position: its GUID, flags 0 and an empty name
// (written only when name is given). E_FAIL for another position or a null id or
// flags; nothing is written then.
HRESULT cfxGetComponentInfo(const void* position, GUID* id, int32_t* flags, wchar_t* name);

// Fills the caller's seventeen-word component descriptor: word 0 the data-dictionary
// component type 2, words 2 to 5 the GUID, word 16 -1, words 7 and 10 left as they
// were, every other word 0. E_POINTER for a null pointer.
HRESULT cfxGetAsComponent(int32_t* descriptor);

}  // extern "C"
