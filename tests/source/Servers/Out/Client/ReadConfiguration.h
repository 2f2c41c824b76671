#pragma once
// The configuration the whole-library read tests and benchmarks run over, and
// the plain model they check it against. The test dictionary (ReadDictionary.cpp)
// gives three classes in a chain, Leaf -> Sub Item -> Item, below the core
// "Device" (-> Displayed -> Managed -> Configured); Item declares one attribute
// of every value type. Object i (creation order):
// - its class cycles through Item, Sub Item and Leaf;
// - one value of every type under the attribute IDs below, each a function of
//   i (Value* functions); every tenth object also a blob of i % 97 + 1 bytes;
// - a reference to object i+1 and a reference array of objects i+1 .. i+5
//   (indices modulo the count);
// - objects with i % 50 == 49 are removed after the others were committed, so
//   some references and array entries name objects that are gone.
// The Item class object holds kClassOnlyU32 (kClassOnlyValue), kept as class
// data; meta-attributes are the dictionary's.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "source/Common/IcfxObject.h"
#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxErrors.h"

namespace readtest {

inline constexpr cfxID kItemClass = {0x5eadd000, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x81, 0x01}};
inline constexpr cfxID kSubItemClass = {0x5eadd000, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x81, 0x02}};
inline constexpr cfxID kLeafClass = {0x5eadd000, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x81, 0x03}};
inline constexpr cfxID kDeviceClass = {0x445bed7a, 0xa46d, 0x419a, {0x83, 0xaf, 0xeb, 0x9a, 0x5f, 0x6e, 0x63, 0xed}};
inline constexpr cfxID kDisplayedClass = {0xc6f302b8, 0x5260, 0x43c3, {0xa8, 0x1d, 0xbf, 0x74, 0x1e, 0x6d, 0x3a, 0x80}};
inline constexpr cfxID kPCIBusClass = {0x61f9cdaa, 0xdaa3, 0x4c08, {0xa7, 0x09, 0x39, 0x78, 0xf2, 0x1a, 0x73, 0xd1}};
inline constexpr cfxID kClasses[] = {kItemClass, kSubItemClass, kLeafClass};
// The dictionary's identifier, braced, as its registry fragment names it.
inline constexpr char kDictionaryIdentifier[] = "{5eadd000-7a1e-4000-8000-000000000001}";

// The values' attributes (external IDs: data type, storage code, index).
inline constexpr cfxAttributeID kI32 = 0x5AC00100;
inline constexpr cfxAttributeID kU32 = 0x58C00101;
inline constexpr cfxAttributeID kF64 = 0x68C00102;
inline constexpr cfxAttributeID kString = 0xB8C00103;
inline constexpr cfxAttributeID kReference = 0x20C00104;
inline constexpr cfxAttributeID kGuid = 0xE0C10105;
inline constexpr cfxAttributeID kBlob = 0xE2C00106;
inline constexpr cfxAttributeID kI32Array = 0xE2C02107;
inline constexpr cfxAttributeID kU32Array = 0xE2C04108;
inline constexpr cfxAttributeID kF64Array = 0xE2C06109;
inline constexpr cfxAttributeID kStringArray = 0xE2C0810A;
inline constexpr cfxAttributeID kReferenceArray = 0xEEC0010B;
inline constexpr cfxAttributeID kGuidArray = 0xE2C0A10C;
inline constexpr cfxAttributeID kClassOnlyU32 = 0x58C00110;
inline constexpr uint32_t kClassOnlyValue = 0xC1A55;
inline constexpr uint32_t kReferenceArrayLength = 5;

inline bool IsRemoved(uint32_t i) { return i % 50 == 49; }
inline bool HasBlob(uint32_t i) { return i % 10 == 0; }
inline const cfxID& ClassOf(uint32_t i) { return kClasses[i % 3]; }

inline int32_t ValueI32(uint32_t i) { return -static_cast<int32_t>(i) - 1; }
inline uint32_t ValueU32(uint32_t i) { return i * 7 + 3; }
inline double ValueF64(uint32_t i) { return i + 0.25; }
// Mixed case, for the case-insensitive query terms.
inline std::wstring ValueString(uint32_t i) { return L"Object-" + std::to_wstring(i) + L"-Ab"; }
inline GUID ValueGuid(uint32_t i) { return GUID{i, 0x600d, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}}; }
inline std::vector<int32_t> ValueI32Array(uint32_t i) { return {static_cast<int32_t>(i), -1, 3}; }
inline std::vector<uint32_t> ValueU32Array(uint32_t i) { return {i, i + 1}; }
inline std::vector<double> ValueF64Array(uint32_t i) { return {i * 0.5, -1.5, 1e-10}; }
inline std::vector<std::wstring> ValueStringArray(uint32_t i) {
  return {L"a" + std::to_wstring(i), L"", L"Long string value number " + std::to_wstring(i)};
}
inline std::vector<GUID> ValueGuidArray(uint32_t i) { return {ValueGuid(i), ValueGuid(i + 1)}; }
inline std::vector<unsigned char> ValueBlob(uint32_t i) {
  std::vector<unsigned char> bytes(i % 97 + 1);
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<unsigned char>(i + k);
  return bytes;
}
inline uint32_t ReferenceTarget(uint32_t i, uint32_t count) { return (i + 1) % count; }
inline uint32_t ArrayTarget(uint32_t i, uint32_t k, uint32_t count) { return (i + 1 + k) % count; }

// Creates the objects through `configuration` (in-process) and commits them,
// then removes those IsRemoved names; `ids` gets every object's ID.
HRESULT Fill(IcfxConfiguration* configuration, uint32_t count, std::vector<cfxID>& ids);

}  // namespace readtest
