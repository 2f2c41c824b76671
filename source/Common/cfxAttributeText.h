#pragma once
// An object's attribute values as text. The attribute's type is the one its
// class declares (IcfxObject::GetClass, IcfxClass::GetMetaAttribute,
// IcfxMetaAttribute::GetType); a failure there is the result.
#include "source/Common/IcfxObject.h"
#include "source/Common/cfxTypes.h"
#include "zk/qal/String.h"

extern "C" {

// Sets an i32, u32, f64, string or GUID attribute from text (32-bit decimal
// parses, wcstod, the text itself, cfxGuidFromString); E_FAIL for other types.
HRESULT cfxSetAttributeValueFromString(IcfxObject* object, cfxAttributeID id, const wchar_t* text);

// The value as a new cfxAlloc text: numbers as cfxI32ToString and the like,
// strings copied, GUIDs and references as braced GUID text (the nil GUID for an
// empty reference), arrays as cfxGetArrayValueAsString gives them; E_FAIL for a
// blob and any other type. *text is written only when the result is not a
// failure.
HRESULT cfxGetAttributeValueAsString(IcfxObject* object, cfxAttributeID id, wchar_t** text);

}  // extern "C"

// Appends "{", the array's elements separated by "," and "}". The count comes
// from a getter call with capacity 0, the elements from a second call into a
// block of that many. Elements: "%ld", "%lu", "%.15g", the strings
// themselves, braced GUID texts, and for references the braced ID of each
// target or "NULL". A getter failure or no elements: "{}" and the getter's
// result; a type that is not an array: "{}" and E_FAIL; no memory for the
// block: only "{" and E_OUTOFMEMORY (reported).
HRESULT cfxGetArrayValueAsString(IcfxObject* object, cfxAttributeID id, cfxAttributeType type,
                                 zk::qal::String& out);
