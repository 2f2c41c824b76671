/*
 * Builds values and pairs them with the bytes that saving them must give, so that tests of saving,
 * loading, copying and clearing can run over one list. Block and Strings make the memory that a
 * CcfxValue takes over and later frees, Reference and Bare make records and half-filled values,
 * and ValueSamples puts them together. Saved goes the other way and turns a value into text that
 * can be compared with a sample's hex. The list is built anew at every call, so a test may change
 * or clear what it gets.
 */
#pragma once
// A value of every type (and of the forms with a meaning of their own: null
// and empty strings, missing records, empty and temporary arrays, unknown
// types) with its stream form as hexadecimal text.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "source/Common/CcfxOutputStream.h"
#include "source/Common/CcfxValue.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxValueFunctions.h"
#include "tests/source/Common/StreamBytes.h"

namespace cfxtest {

// All sixteen bytes differ, so a swapped field or byte shows. The first three fields are saved low
// byte first, 0x00112233 as 33221100, and the last eight bytes as they stand.
inline const GUID kSampleGuid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
inline const char kSampleGuidHex[] = "33221100 5544 7766 8899aabbccddeeff";
inline const char kNilHex[] = "00000000000000000000000000000000";

// A cfxAlloc block holding the items, for the adopting constructors.
template <class T>
T* Block(std::initializer_list<T> items) {
  T* block = static_cast<T*>(cfxAlloc(static_cast<int32_t>(items.size() * sizeof(T))));
  // Skipped for an empty list, whose begin() may be null, which memcpy does not allow even for a
  // size of 0.
  if (items.size() != 0) std::memcpy(static_cast<void*>(block), items.begin(), items.size() * sizeof(T));
  return block;
}

// Builds the two levels a string array owns: a block of pointers and a separate copy of each
// string. Literals must not be put in directly, since the value frees every element.
inline wchar_t** Strings(std::initializer_list<const wchar_t*> items) {
  wchar_t** block = static_cast<wchar_t**>(cfxAlloc(static_cast<int32_t>(items.size() * sizeof(wchar_t*))));
  size_t i = 0;
  for (const wchar_t* item : items) block[i++] = cfxCopyString(item);
  return block;
}

// A fill other than 0 lets a test see whether the reserved bytes were carried along. The object
// pointer is stored as given, without taking a reference.
inline cfxReference Reference(const GUID& id, uint8_t fill = 0, IcfxObject* object = nullptr) {
  cfxReference reference{};
  reference.id = id;
  std::memset(reference.reserved, fill, sizeof reference.reserved);
  reference.object = object;
  return reference;
}

// A record of the type with an all-zero payload: no block, no record.
inline CcfxValue Bare(cfxAttributeType type) {
  // The type is set after default construction because the constructor that takes a type also
  // creates contents for some types, such as an empty string or a nil GUID record.
  CcfxValue value;
  value.type = type;
  return value;
}

// The value owns its payload, so a sample releases its blocks when the list goes away.
struct ValueSample {
  const char* name;
  CcfxValue value;
  std::string hex;
  std::string reloaded = {};  // the stream form once read back, when it differs
};

inline std::vector<ValueSample> ValueSamples() {
  // Saved as 0b000000 followed by twelve zero bytes.
  const GUID b = {0xB, 0, 0, {}};
  std::vector<ValueSample> samples;
  samples.push_back({"empty", CcfxValue(), "00"});
  samples.push_back({"i32", CcfxValue(int32_t{-1}), "01 ffffffff"});
  samples.push_back({"u32", CcfxValue(uint32_t{0x80000001}), "02 01000080"});
  samples.push_back({"f64", CcfxValue(0.5), "03 000000000000e03f"});
  samples.push_back({"string", CcfxValue(L"hi\u00e9"), "04 03000000 68006900e900"});
  samples.push_back({"null string", CcfxValue(static_cast<const wchar_t*>(nullptr)), "04 00000000"});
  samples.push_back({"empty string", CcfxValue(L""), "04 00000000"});
  // Each character is saved as 16 bits: of 0x10041 only 0x0041 remains, written 4100, and the
  // length is 1.
  samples.push_back({"string above U+FFFF", CcfxValue(L"\U00010041"), "04 01000000 4100"});
  // The fill 0x5A must not appear in the expected bytes, as a single reference saves only its ID.
  samples.push_back({"reference", CcfxValue(Reference(kSampleGuid, 0x5A)), std::string("05") + kSampleGuidHex});
  samples.push_back({"reference without a record", Bare(cfxReferenceType), std::string("05") + kNilHex});
  samples.push_back({"GUID", CcfxValue(kSampleGuid), std::string("06") + kSampleGuidHex});
  samples.push_back({"GUID without a record", Bare(cfxGuidType), std::string("06") + kNilHex});
  samples.push_back({"blob", CcfxValue(3u, Block<unsigned char>({1, 2, 0xFF})), "07 03000000 0102ff"});
  samples.push_back({"empty blob", Bare(cfxBlobType), "07 00000000"});
  samples.push_back({"i32 array", CcfxValue(2u, Block<int32_t>({1, -2})), "08 02000000 01000000 feffffff"});
  samples.push_back({"u32 array", CcfxValue(1u, Block<uint32_t>({7})), "09 01000000 07000000"});
  samples.push_back({"f64 array", CcfxValue(2u, Block<double>({1.0, -2.5})),
                     "0a 02000000 000000000000f03f 00000000000004c0"});
  samples.push_back({"empty f64 array", Bare(cfxF64ArrayType), "0a 00000000"});
  samples.push_back({"string array", CcfxValue(2u, Strings({L"a", L"bc"})),
                     "0b 02000000 01000000 6100 02000000 62006300"});
  // A record in an array takes 36 bytes: 16 of ID, 16 reserved and 4 zero bytes. Loading leaves
  // the last 20 at zero, hence the separate reloaded text.
  samples.push_back({"reference array", CcfxValue(2u, Block<cfxReference>({Reference(kSampleGuid, 1), Reference(b, 2)})),
                     std::string("0c 02000000 ") + kSampleGuidHex + "01010101010101010101010101010101 00000000" +
                         "0b000000 0000 0000 0000000000000000 02020202020202020202020202020202 00000000",
                     // A reader keeps only the ids.
                     std::string("0c 02000000 ") + kSampleGuidHex + std::string(40, '0') +
                         "0b000000 0000 0000 0000000000000000" + std::string(40, '0')});
  // The marker count is saved as it is and no records follow it.
  samples.push_back({"temporary reference array", CcfxValue(0xFFFFFFFFu, static_cast<cfxReference*>(nullptr)),
                     "0c ffffffff"});
  samples.push_back({"empty reference array", Bare(cfxReferenceArrayType), "0c 00000000"});
  samples.push_back({"GUID array", CcfxValue(2u, Block<GUID>({kSampleGuid, b})),
                     std::string("0d 02000000 ") + kSampleGuidHex + "0b000000 0000 0000 0000000000000000"});
  samples.push_back({"fast reference: no payload", Bare(cfxFastReferenceType), "0e"});
  samples.push_back({"unknown type", Bare(static_cast<cfxAttributeType>(200)), "c8"});
  return samples;
}

// A value's stream form as hexadecimal text (its save expected to succeed).
inline std::string Saved(const cfxValue& value) {
  CcfxOutputStream out;
  // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
  EXPECT_EQ(cfxSaveValue(&out, &value), S_OK);
  return Hex(out);
}

}  // namespace cfxtest
