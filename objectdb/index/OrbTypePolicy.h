#pragma once
// Value policies of the nine fixed-width value types that typed members, typed keys
// and typed index nodes share. A policy fixes the value type, its codes, its stored
// length, its zero default, its stream form, its order and its hash. The order and
// the hash are part of the file format: stored indices are sorted by them.
#include <cstdint>
#include <cstring>

#include "objectdb/file/OrbStream.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbLongLong.h"
#include "objectdb/schema/OrbTypes.h"

constexpr uint32_t kOrbHashSeed = 0x6B5ACDA5;

// Converts a sum to u32 dropping the fraction: negative and NaN give 0, values
// from 2^32 on give 0xFFFFFFFF.
uint32_t OrbHashFromDouble(double sum);
// The 16-bit checksum of the GUID hash (table of polynomial 0x1021, most significant
// bit first, updated from the low byte).
uint16_t OrbGuidChecksum(const uint8_t (&bytes)[16]);

// Relation of a target value to a key value: 2 equal, 1 the key is greater, 4 else.
template <class P>
int32_t OrbRelation(const typename P::Value& target, const typename P::Value& key) {
  if (P::Equal(target, key)) return 2;
  return P::Less(target, key) ? 1 : 4;
}

template <class T, uint8_t Base, uint16_t DataType, int32_t FileLength>
struct TOrbScalarPolicy {
  using Value = T;
  static constexpr uint8_t kBaseType = Base;
  static constexpr uint16_t FDataType = DataType;
  static constexpr int32_t FValueFileLength = FileLength;
  static inline const Value FValueDefault{};
  static bool Equal(const Value& a, const Value& b) { return a == b; }
  static bool Less(const Value& a, const Value& b) { return a < b; }
};

struct POrbBooleanType : TOrbScalarPolicy<uint8_t, kOrbBooleanType, kOrbBooleanDataType, 1> {
  static Value ReadValue(COrbStream* s, uint32_t tag) { return s->readBoolean(tag) ? 1 : 0; }
  static void WriteValue(COrbStream* s, const Value& v, uint32_t tag) { s->writeBoolean(v != 0, tag); }
  static uint32_t HashValue(const Value& v) { return uint32_t(v) ^ kOrbHashSeed; }
};

struct POrbShortType : TOrbScalarPolicy<int16_t, kOrbShortType, kOrbShortDataType, 2> {
  static Value ReadValue(COrbStream* s, uint32_t tag) { return s->readShort(tag); }
  static void WriteValue(COrbStream* s, const Value& v, uint32_t tag) { s->writeShort(v, tag); }
  static uint32_t HashValue(const Value& v) { return uint32_t(int32_t(v)) ^ kOrbHashSeed; }
};

struct POrbULongType : TOrbScalarPolicy<uint32_t, kOrbULongType, kOrbULongDataType, 4> {
  static Value ReadValue(COrbStream* s, uint32_t tag) { return s->readULong(tag); }
  static void WriteValue(COrbStream* s, const Value& v, uint32_t tag) { s->writeULong(v, tag); }
  static uint32_t HashValue(const Value& v) { return v ^ kOrbHashSeed; }
};

struct POrbLongType : TOrbScalarPolicy<int32_t, kOrbLongType, kOrbLongDataType, 4> {
  static Value ReadValue(COrbStream* s, uint32_t tag) { return s->readLong(tag); }
  static void WriteValue(COrbStream* s, const Value& v, uint32_t tag) { s->writeLong(v, tag); }
  static uint32_t HashValue(const Value& v) { return uint32_t(v) ^ kOrbHashSeed; }
};

// Stored LongLong indices are ordered by two parts, A = high >> 1 and
// B = low + (high << 31) mod 2^32, not by the 64-bit number.
struct POrbLongLongType {
  using Value = EOrbLongLong;
  static constexpr uint8_t kBaseType = kOrbLongLongType;
  static constexpr uint16_t FDataType = kOrbLongLongDataType;
  static constexpr int32_t FValueFileLength = 8;
  static inline const Value FValueDefault{};
  static uint32_t PartA(const Value& v) { return uint32_t(v.fHigh) >> 1; }
  static uint32_t PartB(const Value& v) { return v.fLow + (uint32_t(v.fHigh) << 31); }
  static bool Equal(const Value& a, const Value& b) {
    return PartA(a) == PartA(b) && PartB(a) == PartB(b);
  }
  static bool Less(const Value& a, const Value& b) {
    return PartA(a) != PartA(b) ? PartA(a) < PartA(b) : PartB(a) < PartB(b);
  }
  static Value ReadValue(COrbStream* s, uint32_t tag) { return s->readLongLong(tag); }
  static void WriteValue(COrbStream* s, const Value& v, uint32_t tag) { s->writeLongLong(v, tag); }
  static uint32_t HashValue(const Value& v) {
    return (v.fLow != 0 ? v.fLow : uint32_t(v.fHigh)) ^ kOrbHashSeed;
  }
};

// Floating values are equal only when IEEE-equal: a NaN equals nothing.
struct POrbFloatType : TOrbScalarPolicy<float, kOrbFloatType, kOrbFloatDataType, 4> {
  static Value ReadValue(COrbStream* s, uint32_t tag) { return s->readFloat(tag); }
  static void WriteValue(COrbStream* s, const Value& v, uint32_t tag) { s->writeFloat(v, tag); }
  static uint32_t HashValue(const Value& v) { return OrbHashFromDouble(double(v + 1801112960.0f)); }
};

struct POrbDoubleType : TOrbScalarPolicy<double, kOrbDoubleType, kOrbDoubleDataType, 8> {
  static Value ReadValue(COrbStream* s, uint32_t tag) { return s->readDouble(tag); }
  static void WriteValue(COrbStream* s, const Value& v, uint32_t tag) { s->writeDouble(v, tag); }
  static uint32_t HashValue(const Value& v) { return OrbHashFromDouble(v + 1801112997.0); }
};

// Held as a double on every platform: its stored form carries a double's value.
struct POrbLongDoubleType
    : TOrbScalarPolicy<double, kOrbLongDoubleType, kOrbLongDoubleDataType, 10> {
  static Value ReadValue(COrbStream* s, uint32_t tag) { return double(s->readLongDouble(tag)); }
  static void WriteValue(COrbStream* s, const Value& v, uint32_t tag) {
    const long double wide = v;
    s->writeLongDouble(wide, tag);
  }
  static uint32_t HashValue(const Value& v) { return OrbHashFromDouble(v + 1801112997.0); }
};

// GUIDs order field by field: Data1 (u32), Data2, Data3 (u16), then the Data4 bytes.
// The fields lie little-endian in the 16 bytes.
struct POrbGuidType {
  using Value = EOrbGuid;
  static constexpr uint8_t kBaseType = kOrbGuidType;
  static constexpr uint16_t FDataType = kOrbGuidDataType;
  static constexpr int32_t FValueFileLength = 16;
  static inline const Value FValueDefault{};
  // Sort key of one GUID: the fields as big-endian bytes, so memcmp orders them.
  static void SortBytes(const Value& v, uint8_t (&out)[16]) {
    const uint8_t* b = v.fBytes;
    const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) out[i] = b[order[i]];
  }
  static int Compare(const Value& a, const Value& b) {
    uint8_t x[16], y[16];
    SortBytes(a, x);
    SortBytes(b, y);
    return std::memcmp(x, y, 16);
  }
  static bool Equal(const Value& a, const Value& b) { return Compare(a, b) == 0; }
  static bool Less(const Value& a, const Value& b) { return Compare(a, b) < 0; }
  static Value ReadValue(COrbStream* s, uint32_t tag) {
    Value v;
    s->readChunk(v.fBytes, 16, tag);
    return v;
  }
  static void WriteValue(COrbStream* s, const Value& v, uint32_t tag) { s->writeChunk(v.fBytes, 16, tag); }
  static uint32_t HashValue(const Value& v) {
    return uint32_t(int32_t(int16_t(OrbGuidChecksum(v.fBytes)))) ^ kOrbHashSeed;
  }
};
