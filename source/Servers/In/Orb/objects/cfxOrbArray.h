#pragma once
// Conversions between a record's Blob value and a caller's array.
//
// Numeric arrays (i32, u32, f64, GUID) are their elements back to back. A read
// copies min(n, capacity) elements, n = length / element size (trailing bytes
// that fill no element are not counted); a capacity smaller than the array is
// not an error. String arrays are 32-bit characters, each string ended by one
// zero; characters after the last zero belong to no string.
#include <cstdint>

#include "objectdb/blob/OrbBlob.h"
#include "support/HResult.h"

// The blob's bytes in *bytes (null for an empty blob); CFX_E_DATABASE, *bytes
// null, when it reports bytes that cannot be read (a damaged file: no record
// position, a short read). Every reader of a blob's bytes goes through here, so
// that none copies from nothing. An engine failure of the read is thrown.
HRESULT cfxBlobBytes(EOrbBlob& blob, const void** bytes);

// The number of elements of size bytes, or of strings (elementSize 0), in blob;
// strings of a blob that cannot be read count 0.
uint32_t cfxBlobCount(EOrbBlob& blob, uint32_t elementSize);

// Numeric forms: S_OK, or CFX_E_DATABASE (count 0) as cfxBlobBytes.
template <class T>
HRESULT cfxBlobToArray(EOrbBlob& blob, uint32_t capacity, T* values, uint32_t& count);
// Strings: each a cfxAlloc copy the caller frees; E_OUTOFMEMORY (reported,
// nothing handed out) when the copies cannot be made; CFX_E_DATABASE as
// cfxBlobBytes.
template <>
HRESULT cfxBlobToArray<wchar_t*>(EOrbBlob& blob, uint32_t capacity, wchar_t** values, uint32_t& count);

// Replaces the blob's bytes with the strings, each followed by a zero
// character; count 0 empties it. Null elements must have been refused before.
HRESULT cfxBlobFromArray(EOrbBlob& blob, uint32_t count, wchar_t** values);
