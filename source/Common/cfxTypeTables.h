#pragma once
// How attribute types relate to the object database's data types and storage
// codes, how attribute IDs are built and translated between their internal
// (stored) and external (interface) forms, and the text names of types and of
// a few small enumerations. Plain functions without state.
//
// Internal and external forms differ only for reference arrays: internally a
// Blob member with storage code 6, externally the Set data type with storage
// code 0. Storage code 7 is never produced.
#include <cstdint>

#include "source/Common/cfxTypes.h"

// Database data-type codes the tables use.
inline constexpr uint32_t kCfxOrbLongDataType = 0x5AC0;
inline constexpr uint32_t kCfxOrbULongDataType = 0x58C0;
inline constexpr uint32_t kCfxOrbDoubleDataType = 0x68C0;
inline constexpr uint32_t kCfxOrbBlobUnicodeDataType = 0xB8C0;
inline constexpr uint32_t kCfxOrbIDSwizzlerDataType = 0x20C0;
inline constexpr uint32_t kCfxOrbGuidDataType = 0xE0C1;
inline constexpr uint32_t kCfxOrbBlobDataType = 0xE2C0;
inline constexpr uint32_t kCfxOrbSetDataType = 0xEEC0;

extern "C" {

// (dataType << 16) | low.
uint32_t cfxOrbMakeTypedTag(uint32_t dataType, uint32_t low);
// True for Blob and BlobUnicode, the data types stored out of line.
BOOL cfxIsOrbBlob(uint32_t dataType);

uint32_t cfxAttributeTypeToInternalStorageCode(cfxAttributeType type);
uint32_t cfxAttributeTypeToExternalStorageCode(cfxAttributeType type);
uint32_t cfxAttributeTypeToInternalOrbDataType(cfxAttributeType type);
uint32_t cfxAttributeTypeToExternalOrbDataType(cfxAttributeType type);

// index | (storage code << 13): the low 16 bits only; the caller adds the data
// type with cfxOrbMakeTypedTag. The index is not masked: keeping it within 13
// bits is the caller's duty.
cfxAttributeID cfxMakeInternalAttributeID(uint32_t index, cfxAttributeType type);
cfxAttributeID cfxMakeExternalAttributeID(uint32_t index, cfxAttributeType type);

// Reference arrays change form; every other ID is returned unchanged.
cfxAttributeID cfxAttributeIDExternalToInternal(cfxAttributeID id);
cfxAttributeID cfxAttributeIDInternalToExternal(cfxAttributeID id);

// Names of a type ("i32", "cfxI32Type", "i32" ...); constants, never freed.
const wchar_t* cfxAttributeTypeToString(cfxAttributeType type);
const wchar_t* cfxAttributeTypeToString2(cfxAttributeType type);
const wchar_t* cfxAttributeTypeToCfxTypeString(cfxAttributeType type);
// The database's constant, class and C++ type names of a type.
const wchar_t* cfxAttributeTypeToOrbDataTypeString(cfxAttributeType type);
const wchar_t* cfxAttributeTypeToOrbTypeName(cfxAttributeType type);
const wchar_t* cfxAttributeTypeToOrbTypeString(cfxAttributeType type);

const wchar_t* cfxClientToString(uint32_t client);
const wchar_t* cfxAttributeStorageToString(uint32_t storage);
const wchar_t* cfxBoolToString(BOOL value);

// Keyword parsers: letter case is ignored, a null text counts as empty, an
// unknown keyword gives 0.
cfxAttributeType cfxAttributeTypeFromString(const wchar_t* text);
uint32_t cfxClientFromString(const wchar_t* text);
uint32_t cfxAttributeStorageFromString(const wchar_t* text);
BOOL cfxBoolFromString(const wchar_t* text);

}  // extern "C"
