#pragma once
// The storage-wide allocator and the wide-string helpers over it. Every
// string, array and record an interface operation or exported function hands
// to its caller is a cfxAlloc block that the receiver frees with cfxFree.
#include <cstddef>
#include <cstdint>

#include "support/HResult.h"

struct cfxComponent2;

extern "C" {

// malloc for a size of 0 or more; null for a negative size.
void* cfxAlloc(int32_t size);
// free; null is ignored.
void cfxFree(void* block);

// A new block holding a copy of s. E_POINTER when s or copy is null;
// E_OUTOFMEMORY (reported) when the block cannot be had, copy untouched.
HRESULT cfxDuplicateString2(const wchar_t* s, wchar_t** copy);

// Appends s to the cfxAlloc string *text whose block holds *capacity
// characters. The text grows in place while wcslen(*text) + wcslen(s) + 1 is
// below the capacity; otherwise the capacity grows by steps of 360 characters
// until it exceeds that, the text moves to a new block and the new capacity is
// stored. E_POINTER when any pointer (*text included) is null; E_OUTOFMEMORY
// (reported) leaves text and capacity as they were.
HRESULT cfxAppendString2(wchar_t** text, const wchar_t* s, size_t* capacity);

// Frees the strings a component record owns (name and fileName always; for a
// data dictionary also secondFileName, prefix and extraText; for a resource
// expert also pnp) and clears those pointers. The record itself stays the
// caller's. Always S_OK.
HRESULT cfxutilsFreeComponent2(cfxComponent2* record);

}  // extern "C"

// A copy of s in a new cfxAlloc block; null for a null s and when the block
// cannot be had (not reported).
wchar_t* cfxCopyString(const wchar_t* s);
