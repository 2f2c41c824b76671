#pragma once
// How the marshalling engine reads type format strings: the codes, the layouts
// it understands, the type sizes and the memory layout a format describes.
//
// Layouts (a 16-bit offset is signed and counts from the offset field itself):
//   base type       one code, 0x01-0x0E
//   0x11 / 0x12     pointer: code, flags (0x08 simple, 0x04 allocated on the
//                   stack), then for a simple pointer the pointee's code (a base
//                   type, 0x22 or 0x25) and a pad byte, else the pointee's offset
//   0x15            structure: code, alignment - 1, u16 memory size, members, 0x5B
//   0x16            structure with pointers: code, alignment - 1, u16 memory
//                   size, 0x4B 0x5C, pointer entries of 10 bytes {0x46, pad,
//                   i16 memory offset, i16 wire offset, a pointer format}, 0x5B,
//                   members, 0x5B
//   0x1B            conformant array: code, alignment - 1, u16 element size,
//                   conformance descriptor, element, 0x5B
//   0x1C            conformant varying array: code, alignment - 1, u16 element
//                   size, conformance and variance descriptors, element, 0x5B
//   0x1D            small fixed array: code, alignment - 1, u16 total size, element, 0x5B
//   0x1F            small varying array: code, alignment - 1, u16 total size,
//                   u16 element count, u16 element size, variance descriptor,
//                   element, 0x5B
//   0x21            complex array: code, alignment - 1, u16 element count (0:
//                   conformant), conformance and variance descriptors
//                   (0xFFFFFFFF: none), element, 0x5B
//   0x22 / 0x25     narrow / wide string: code, 0x5C; 0x26 / 0x29 add a u16 size
//   0x2A            encapsulated union: code, switch byte (low four bits: the
//                   switch's base type; high four bits: where the arm lies in
//                   memory), u16 arm memory size, u16 arm count, arms {i32
//                   case, i16 offset (0x80nn: base type nn)}, i16 default
//                   (0xFFFF: none)
//   0x30            context handle: code, flags
// An element is a base type, or 0x4C, pad, i16 offset of a structure, either
// optionally preceded by a 0x4B pointer layout (skipped); a 0x21 element may
// also be a pointer format. A descriptor is {type, operator (ignored), i16
// offset}: a signed integer of the type's size at that offset in the memory
// that encloses the array.
// Members: base types, 0x36 pointer (a 4-byte word on the wire), 0x37 / 0x38 /
// 0x39 align to 2 / 4 / 8, 0x3D-0x43 pad 1-7 bytes, 0x4C pad i16 an embedded
// structure, 0x5B end.
//
// Memory: the format's sizes and offsets are those of the 32-bit target, where
// a structure's memory equals its wire form. Where pointers are wider (64-bit
// hosts) the engine lays out structures with pointers by the members, each
// member at its natural alignment, so the same format bytes serve both.
#include <cstdint>
#include <cstring>

#include "rpc/RpcStatus.h"

namespace ndr {

enum Code : uint8_t {
  kByte = 0x01,
  kChar = 0x02,
  kSmall = 0x03,
  kUSmall = 0x04,
  kWChar = 0x05,
  kShort = 0x06,
  kUShort = 0x07,
  kLong = 0x08,
  kULong = 0x09,
  kFloat = 0x0A,
  kHyper = 0x0B,
  kDouble = 0x0C,
  kEnum16 = 0x0D,
  kEnum32 = 0x0E,
  kRefPointer = 0x11,
  kUniquePointer = 0x12,
  kStruct = 0x15,
  kPointerStruct = 0x16,
  kConformantArray = 0x1B,
  kConformantVaryingArray = 0x1C,
  kSmallFixedArray = 0x1D,
  kSmallVaryingArray = 0x1F,
  kComplexArray = 0x21,
  kCString = 0x22,
  kWString = 0x25,
  kCStringSized = 0x26,
  kWStringSized = 0x29,
  kEncapsulatedUnion = 0x2A,
  kContextHandle = 0x30,
  kMemberPointer = 0x36,
  kAlign2 = 0x37,
  kAlign4 = 0x38,
  kAlign8 = 0x39,
  kPad1 = 0x3D,
  kPad7 = 0x43,
  kNoRepeat = 0x46,
  kPointerLayout = 0x4B,
  kEmbedded = 0x4C,
  kEnd = 0x5B,
  kFormatPad = 0x5C,
};

inline constexpr uint8_t kSimplePointer = 0x08;
inline constexpr uint8_t kAllocatedOnStack = 0x04;
inline constexpr uint32_t kNoDescriptor = 0xFFFFFFFF;
inline constexpr uint16_t kNoDefaultArm = 0xFFFF;
inline constexpr int kMaxDepth = 32;  // nested pointers and structures
inline constexpr uint32_t kContextSlot = 20;
inline constexpr uint32_t kMaxStringUnits = 255;  // the count is one byte

// Size of a base type, string character or descriptor type (0 when none).
constexpr uint32_t TypeSize(uint8_t code) {
  switch (code) {
    case 0x01: case 0x02: case 0x03: case 0x04: return 1;
    case 0x05: case 0x06: case 0x07: case 0x0D: case 0x25: case 0x29: return 2;
    case 0x08: case 0x09: case 0x0A: case 0x0E: case 0x36: return 4;
    case 0x0B: case 0x0C: return 8;
    default: break;
  }
  const uint8_t low = code & 0x0F;
  return low >= 1 && low <= 14 && (code & 0xF0) != 0 ? TypeSize(low) : 0;
}
constexpr bool IsBase(uint8_t code) { return code >= kByte && code <= kEnum32; }
constexpr bool IsPointer(uint8_t code) { return code == kRefPointer || code == kUniquePointer; }
constexpr bool IsNarrowString(uint8_t code) { return code == kCString || code == kCStringSized; }
constexpr bool IsWideString(uint8_t code) { return code == kWString || code == kWStringSized; }

inline uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline int16_t I16(const uint8_t* p) { return static_cast<int16_t>(U16(p)); }
inline int32_t I32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
}
// The format an offset field points at.
inline const uint8_t* Follow(const uint8_t* field) { return field + I16(field); }

[[noreturn]] inline void Unsupported() { RpcRaiseException(RPC_S_INTERNAL_ERROR); }

// The element of an array format at `element` (after the descriptors): its
// code, and for 0x4C the structure format. Skips a pointer layout.
struct Element {
  uint8_t code = 0;
  const uint8_t* format = nullptr;  // structure (0x4C) or pointer format
};
Element ReadElement(const uint8_t* element);

// A structure's layout in this process's memory.
struct StructMemory {
  uint32_t size = 0;
  uint32_t alignment = 1;
};
// Wire size of a structure's raw bytes (its format size); memory size and
// alignment here; the memory offset of the pointer member whose wire offset
// (or any member) whose wire offset is given; and the copy of the raw bytes between wire and memory (pointer
// members excepted). On the 32-bit target memory equals the wire.
inline uint32_t WireSize(const uint8_t* structure) { return U16(structure + 2); }
StructMemory MemoryOf(const uint8_t* structure);
uint32_t MemoryOffset(const uint8_t* structure, uint32_t wireOffset);
void CopyToWire(const uint8_t* structure, const uint8_t* memory, uint8_t* wire);
void CopyToMemory(const uint8_t* structure, const uint8_t* wire, uint8_t* memory);
// The member layout of a structure format.
const uint8_t* Members(const uint8_t* structure);
// The first pointer entry of a 0x16 format (10 bytes each, ended by 0x5B).
const uint8_t* PointerEntries(const uint8_t* structure);

inline constexpr bool kMemoryIsWire = sizeof(void*) == 4;

// Reads the signed member a descriptor names in `enclosing`, the memory of the
// structure `structure`; raises 1766 for a descriptor it cannot read.
int32_t DescriptorMember(const uint8_t* descriptor, const uint8_t* enclosing, const uint8_t* structure);
// The same as a count: a negative one raises 1766 too.
uint32_t DescriptorValue(const uint8_t* descriptor, const uint8_t* enclosing, const uint8_t* structure);

// Union arms.
struct Arm {
  bool found = false;
  uint8_t baseType = 0;             // simple arm
  const uint8_t* format = nullptr;  // complex arm
};
Arm SelectArm(const uint8_t* union_, int32_t selector);
uint32_t UnionArmOffset(const uint8_t* union_);  // in memory
uint32_t UnionMemorySize(const uint8_t* union_);

}  // namespace ndr
