#pragma once
// Looking at a record through its member descriptors: the value type under
// which clients see an attribute, the flags a meta-attribute reports, a
// member's name in wide characters, and the writer of one attribute value into
// an object-buffer stream. None keeps state or locks; callers hold the
// database mutex while a record is read.
//
// Array attributes are Blob members whose tag carries a storage code in bits
// 13-15 saying what the bytes hold (32-bit units, native order):
//   0 raw bytes                     -> cfxBlobType
//   1 i32, 2 u32, 3 f64             -> cfxI32ArrayType, cfxU32ArrayType, cfxF64ArrayType
//   4 strings, each ended by a zero character -> cfxStringArrayType
//   5 16-byte GUIDs                 -> cfxGuidArrayType
//   6 32-bit database object IDs    -> cfxReferenceArrayType
//   7 unused                        -> cfxUnspecifiedType
#include <cstdint>

#include "source/Common/IcfxStream.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/cfxTypes.h"

class COrbMember;
class COrbPersistBase;

// Tags and base types the object model reads.
inline constexpr uint32_t kOrbIdentifierTag = 0xE0C10001u;   // "Identifier": the object's GUID
inline constexpr uint32_t kOrbClassGuidTag = 0xE0C10003u;    // "Class ID": the class's GUID
inline constexpr uint32_t kOrbBaseClassTag = 0xE0C10004u;    // "Base Class ID" of a class record
inline constexpr uint16_t kOrbBlobDataTypeCode = 0xE2C0u;
inline constexpr int32_t kOrbConfiguredClassID = 20;         // root of every configured object
inline constexpr int32_t kOrbLongKeyClassID = int32_t(0x825A0000u);

// The storage code of a Blob member's tag.
constexpr uint32_t cfxOrbStorageCode(uint32_t tag) { return (tag >> 13) & 7u; }

// The cfxAttributeType of a member with that base type and tag.
uint32_t cfxOrbMemberTypeToValueType(uint8_t baseType, uint32_t tag) noexcept;
// 0 for an instance flag word of 1 (an attribute objects show), else 1.
uint32_t cfxOrbMemberFlags(uint32_t instanceFlags) noexcept;
// Fills destination with the name converted in the current locale; a null
// name, a failed or partial conversion give "". Names longer than 255
// characters are cut to 255. Returns destination.
wchar_t* cfxOrbMemberNameToWide(wchar_t destination[256], const char* name) noexcept;

// Writes the record's value of member as one typed value (type byte, then the
// payload). A failing stream write is returned as it is; unreadable engine
// data answers CFX_E_DATABASE and traces a line naming member and class.
HRESULT SaveMemberValue(COrbPersistBase* record, COrbMember* member, IcfxOutputStream* stream) noexcept;
// The Blob-member part of SaveMemberValue. Reference arrays are sent only as
// "some" (count 0xFFFFFFFF) or "none" (count 0).
HRESULT SaveMemberValueBlobType(COrbPersistBase* record, COrbMember* member, IcfxOutputStream* stream);

// True for members the engine adds to every record; they are never shown.
bool cfxOrbIsSystemMember(const COrbMember* member) noexcept;

// The answer for an engine error that reached an operation's boundary: its
// out-of-memory code (12) is reported with signature and gives E_OUTOFMEMORY,
// any other code CFX_E_DATABASE.
HRESULT cfxOrbEngineFailure(int32_t code, const char* signature) noexcept;
