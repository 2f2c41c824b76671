#pragma once
// The scalar types every interface of the store passes: object identities,
// attribute identifiers, attribute and value type codes, and the 32-bit
// boolean, locale and query-operator words. Quantities sized in bits keep that
// size on every build.
#include <cstdint>

#include "source/Common/cfxErrors.h"
#include "support/ComBase.h"

// 32-bit boolean: 0 false, anything else true.
using BOOL = int32_t;

// Identity of an object, class, dictionary or component; the nil GUID means none.
using cfxID = GUID;
inline constexpr cfxID kCfxNilID = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Attribute identifier, equal to the object database's member tag: data type in
// bits 16-31, storage code in bits 13-15, index in bits 0-12.
using cfxAttributeID = uint32_t;

using cfxLocale = uint32_t;
using cfxQueryOperator = uint32_t;

// Type code of an attribute and of a value.
enum cfxAttributeType : uint32_t {
  cfxUnspecifiedType = 0,
  cfxI32Type = 1,
  cfxU32Type = 2,
  cfxF64Type = 3,
  cfxStringType = 4,
  cfxReferenceType = 5,
  cfxGuidType = 6,
  cfxBlobType = 7,
  cfxI32ArrayType = 8,
  cfxU32ArrayType = 9,
  cfxF64ArrayType = 10,
  cfxStringArrayType = 11,
  cfxReferenceArrayType = 12,
  cfxGuidArrayType = 13,
  cfxFastReferenceType = 14,  // an attribute type only; no value carries it
};
