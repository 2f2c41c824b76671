#pragma once
// The operations on value records: clearing, deep copy, equality, the stream
// and text forms, and moving a value between a record and an attribute of an
// object. They take plain cfxValue records, so a CcfxValue serves as well.
//
// A record's payload owns its blocks (see cfxValue.h). The functions that fill
// a record (cfxCopyValue, cfxLoadValue, cfxGetValue) overwrite its payload
// without freeing it: give them a cleared or fresh record. Whatever they
// answer, they leave a consistent payload (a count agrees with its block), so
// cfxClearValue is always safe afterwards.
//
// A counted payload whose block is missing is taken as holding no elements,
// and so is a temporary reference array (count 0xFFFFFFFF, no block).
#include <cstdint>

#include "source/Common/IcfxObject.h"
#include "source/Common/IcfxStream.h"
#include "source/Common/cfxValue.h"

// Sets the type to 0 and frees nothing: hands an adopted block back to its
// owner before the wrapper that adopted it is destroyed. S_OK.
HRESULT cfxInitValue(cfxValue* value);

// Frees what the payload owns, zeroes its pointer and count and keeps the type.
// S_OK.
HRESULT cfxClearValue(cfxValue* value);

// Deep copy: the source's type, numbers, a copy of every block (a reference
// record keeps the id and the object pointer, its reserved bytes are zero); a
// null string stays null, a temporary reference array stays temporary. A
// missing record or a zero count gives none. Either pointer null, or both the
// same record: S_OK and nothing done. E_OUTOFMEMORY (reported) leaves the
// blocks that could not be had empty (a string-array element null).
HRESULT cfxCopyValue(const cfxValue* from, cfxValue* to);

// Equal types, then by type: 0 always; numbers by value (doubles as doubles);
// strings both present and equal (a null string equals nothing, not even
// null); references and GUIDs both present with equal 16 bytes; blobs and
// arrays of equal counts, either 0 or both blocks present with equal elements
// (references by id); two temporary reference arrays. Unknown types never.
// False when either record is missing.
bool cfxIsEqualValue(const cfxValue* a, const cfxValue* b);

// Stream form: the type as one byte, then the payload by type: i32, u32, f64;
// a string (null as length 0); a reference's id (the nil id without a record);
// a GUID (nil without a record); a blob; i32, u32, f64, string, reference and
// GUID arrays (a temporary reference array as its count alone). An unknown
// type is the type byte alone. Saving answers the first failure of the stream.
HRESULT cfxSaveValue(IcfxOutputStream* stream, const cfxValue* value);

// Reads the stream form: the type byte becomes the type (an unknown type reads
// nothing more); a reference comes in a new record with a null object pointer,
// a GUID in a new record. A read failure is answered as the stream gave it; a
// record that cannot be had is E_OUTOFMEMORY (reported).
HRESULT cfxLoadValue(IcfxInputStream* stream, cfxValue* value);

// A new cfxAlloc text: "%ld", "%lu", "%.15g" for numbers; a copy of a string
// (null for null); the braced GUID text of a reference's id or of a GUID (nil
// without a record); null for a blob and for an empty array; otherwise every
// element followed by ", " (the last one too), numbers as above, strings as
// they are, references and GUIDs braced. A temporary reference array and an
// unknown type leave *text untouched with S_OK. E_POINTER for a null pointer;
// E_OUTOFMEMORY (reported) leaves *text untouched.
HRESULT cfxConvertValueToString(const cfxValue* value, wchar_t** text);

// Reads an attribute into the record through the object's typed getters. A
// record of type 0 first takes the attribute's declared type (GetClass,
// GetMetaAttribute, GetType), whose failure is the result. A reference
// becomes a record with the target's id (nil for no target) and a null object
// pointer; when the getter fails the record holds the nil id and the failure
// is answered. Arrays and blobs are fetched by asking their count first. A
// type without a getter answers S_OK after the type step.
HRESULT cfxGetValue(IcfxObject* object, cfxAttributeID id, cfxValue* value);

// Writes the record into an attribute through the object's typed setters (a
// null string as "", a missing GUID record as the nil GUID, a blob through the
// attribute's own blob). References are resolved through the object's
// storage: a missing record or a nil id sets no target; in an array a nil id
// whose object does not exist (CFX_E_NOOBJECT) sets a null entry, and any
// other failed lookup fails the whole call with nothing set. A temporary
// reference array and a type without a setter answer E_FAIL.
HRESULT cfxSetValue(IcfxObject* object, cfxAttributeID id, const cfxValue* value);
HRESULT cfxSetValue(const cfxValue* value, IcfxObject* object, cfxAttributeID id);

// As cfxSetValue, but references are resolved through the storage's
// IcfxStorageForDowngrade, and in an array a record whose lookup fails is left
// out (a nil id that finds no object still sets a null entry).
HRESULT cfxSetValueNoTemporaryChecking(IcfxObject* object, cfxAttributeID id, const cfxValue* value);
HRESULT cfxSetValueNoTemporaryChecking(const cfxValue* value, IcfxObject* object, cfxAttributeID id);
