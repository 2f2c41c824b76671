#pragma once
// Typed access to the counted payloads of a value record, shared by the value
// operations: which union member holds the elements of a given C++ type, how
// many elements a payload really holds, and blocks sized without overflow.
#include <cstdint>
#include <cstring>

#include "source/Common/cfxMemory.h"
#include "source/Common/cfxValue.h"

template <class T>
cfxCountedBlock<T>& cfxBlockOf(cfxValue::Payload& payload) noexcept;
template <>
inline cfxCountedBlock<unsigned char>& cfxBlockOf(cfxValue::Payload& p) noexcept { return p.blob; }
template <>
inline cfxCountedBlock<int32_t>& cfxBlockOf(cfxValue::Payload& p) noexcept { return p.i32Array; }
template <>
inline cfxCountedBlock<uint32_t>& cfxBlockOf(cfxValue::Payload& p) noexcept { return p.u32Array; }
template <>
inline cfxCountedBlock<double>& cfxBlockOf(cfxValue::Payload& p) noexcept { return p.f64Array; }
template <>
inline cfxCountedBlock<wchar_t*>& cfxBlockOf(cfxValue::Payload& p) noexcept { return p.stringArray; }
template <>
inline cfxCountedBlock<cfxReference>& cfxBlockOf(cfxValue::Payload& p) noexcept { return p.referenceArray; }
template <>
inline cfxCountedBlock<GUID>& cfxBlockOf(cfxValue::Payload& p) noexcept { return p.guidArray; }

template <class T>
const cfxCountedBlock<T>& cfxBlockOf(const cfxValue::Payload& payload) noexcept {
  return cfxBlockOf<T>(const_cast<cfxValue::Payload&>(payload));
}

// The elements a payload holds: none without a block, none for a temporary
// reference array.
template <class T>
uint32_t cfxHeldCount(const cfxCountedBlock<T>& block) noexcept {
  return block.items == nullptr || block.count == kCfxTemporaryCount ? 0 : block.count;
}

// A cfxAlloc block of count elements of T; null when it cannot be had or its
// size does not fit the allocator's signed 32-bit size.
template <class T>
T* cfxAllocElements(uint64_t count) noexcept {
  if (count > static_cast<uint64_t>(INT32_MAX) / sizeof(T)) return nullptr;
  return static_cast<T*>(cfxAlloc(static_cast<int32_t>(count * sizeof(T))));
}

// A cfxAlloc copy of count elements; null when it cannot be had.
template <class T>
T* cfxCopyElements(const T* items, uint32_t count) noexcept {
  T* copy = cfxAllocElements<T>(count);
  if (copy != nullptr && count != 0) std::memcpy(static_cast<void*>(copy), items, count * sizeof(T));
  return copy;
}

// True when all sixteen bytes of the id are 0xFF.
inline bool cfxIsTemporaryID(const cfxID& id) noexcept {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&id);
  for (size_t i = 0; i < sizeof id; ++i)
    if (bytes[i] != 0xFF) return false;
  return true;
}
