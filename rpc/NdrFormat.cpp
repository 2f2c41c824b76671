// Reading format layouts, and the memory layout of structures with pointers
// where pointers are wider than their 4-byte wire word.
#include "rpc/NdrFormat.h"

#include <algorithm>

namespace ndr {

namespace {

// Decodes format bytes and works out where each structure member lies in memory compared with the
// wire. The member walk is the centre: it advances a wire and a memory offset together and reports
// each member to a visitor, which the size, offset and copy routines supply. Formats other than
// 0x16 skip the walk, because their memory and wire layouts agree. Nothing here keeps state
// between calls, and a code that cannot be read raises 1766. Alignments given to the helper below
// must be powers of two: AlignUp(5, 4) is (5 + 3) & ~3 = 8.
constexpr uint32_t AlignUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// Walks a member layout: `visit(wire, memory, length, pointer)` for every
// member (runs of raw bytes and pointer words), nested structures flattened.
// Wire offsets follow the format; memory offsets put each member at its
// natural alignment. Returns the memory alignment.
template <class Visit>
uint32_t WalkMembers(const uint8_t* p, uint32_t& wire, uint32_t& memory, const Visit& visit, int depth) {
  if (depth > kMaxDepth) Unsupported();
  uint32_t alignment = 1;
  for (;; ++p) {
    const uint8_t code = *p;
    if (code == kEnd) return alignment;
    if (IsBase(code)) {
      const uint32_t size = TypeSize(code);
      memory = AlignUp(memory, size);
      visit(wire, memory, size, false);
      wire += size;
      memory += size;
      alignment = std::max(alignment, size);
    } else if (code == kMemberPointer) {
      // With 8-byte pointers, a long followed by a pointer has wire offsets 0 and 4 but memory
      // offsets 0 and 8; the wire then stands at 8 and memory at 16.
      memory = AlignUp(memory, sizeof(void*));
      visit(wire, memory, 4, true);
      wire += 4;
      memory += sizeof(void*);
      alignment = std::max<uint32_t>(alignment, sizeof(void*));
    } else if (code >= kAlign2 && code <= kAlign8) {
      // Align codes move the wire offset alone (0x38 gives 2u << 1 = 4); memory is aligned from
      // each member's own size.
      wire = AlignUp(wire, 2u << (code - kAlign2));
    } else if (code >= kPad1 && code <= kPad7) {
      // Pads count on the wire only: 0x3F skips 0x3F - 0x3D + 1 = 3 bytes.
      wire += code - kPad1 + 1u;
    } else if (code == kEmbedded) {
      const uint8_t* nested = Follow(p + 2);
      const StructMemory inner = MemoryOf(nested);
      memory = AlignUp(memory, inner.alignment);
      // The nested walk counts on from here, so its offsets are already ours.
      const uint32_t wireStart = wire;
      const uint32_t memoryStart = memory;
      WalkMembers(Members(nested), wire, memory, visit, depth + 1);
      // The nested members may end before the structure's tail padding, so both offsets are set
      // from its start and full size, not left where the walk stopped.
      wire = wireStart + WireSize(nested);
      memory = memoryStart + inner.size;
      alignment = std::max(alignment, inner.alignment);
      // The code, pad and offset take four bytes; the loop's own step adds the last one.
      p += 3;
    } else if (code == kFormatPad) {
    } else {
      // The length of an unknown code is unknown too, so the walk could not stay in step after it.
      Unsupported();
    }
  }
}

}  // namespace

// For an embedded structure the code returned is that of the structure itself, so callers test for
// 0x15 or 0x16 and not for 0x4C.
Element ReadElement(const uint8_t* p) {
  if (*p == kPointerLayout) {
    // Stepping by whole 10-byte entries keeps a 0x5B inside an entry from being taken for the end.
    p += 2;
    while (*p != kEnd) p += 10;
    ++p;
  }
  Element element;
  element.code = *p;
  if (*p == kEmbedded) {
    element.format = Follow(p + 2);
    element.code = *element.format;
  } else if (IsPointer(*p)) {
    element.format = p;
  } else if (!IsBase(*p)) {
    Unsupported();
  }
  return element;
}

// In a 0x15 the members follow the 4-byte header; in a 0x16 they come after the 0x5B that ends the
// pointer entries.
const uint8_t* Members(const uint8_t* structure) {
  if (*structure != kPointerStruct) return structure + 4;
  const uint8_t* p = PointerEntries(structure);
  while (*p != kEnd) p += 10;
  return p + 1;
}

const uint8_t* PointerEntries(const uint8_t* structure) {
  if (structure[4] != kPointerLayout) Unsupported();
  return structure + 6;
}

StructMemory MemoryOf(const uint8_t* structure) {
  const uint32_t declared = structure[1] + 1u;
  // Here the declared size already is the memory size.
  if (kMemoryIsWire || *structure != kPointerStruct) return {WireSize(structure), declared};
  uint32_t wire = 0;
  uint32_t memory = 0;
  const uint32_t alignment =
      std::max(declared, WalkMembers(Members(structure), wire, memory, [](uint32_t, uint32_t, uint32_t, bool) {}, 0));
  // Rounding up to the alignment keeps array elements aligned: with 8-byte pointers, a pointer and
  // then a long walk to 12 bytes and give 16.
  return {AlignUp(std::max(memory, WireSize(structure)), alignment), alignment};
}

uint32_t MemoryOffset(const uint8_t* structure, uint32_t wireOffset) {
  if (kMemoryIsWire || *structure != kPointerStruct) return wireOffset;
  uint32_t wire = 0;
  uint32_t memory = 0;
  uint32_t found = UINT32_MAX;
  WalkMembers(Members(structure), wire, memory,
              [&](uint32_t w, uint32_t m, uint32_t, bool) {
                if (w == wireOffset && found == UINT32_MAX) found = m;
              },
              0);
  // An offset that falls in padding or inside a member matches no member start.
  if (found == UINT32_MAX) Unsupported();
  return found;
}

void CopyToWire(const uint8_t* structure, const uint8_t* memory, uint8_t* wire) {
  const uint32_t size = WireSize(structure);
  if (kMemoryIsWire || *structure != kPointerStruct) {
    std::memcpy(wire, memory, size);
    return;
  }
  // No member covers the wire's padding, so without this the buffer's old bytes would be sent.
  std::memset(wire, 0, size);
  uint32_t w0 = 0;
  uint32_t m0 = 0;
  WalkMembers(Members(structure), w0, m0,
              [&](uint32_t w, uint32_t m, uint32_t n, bool pointer) {
                // The caller reserved only `size` bytes, so a member layout longer than the
                // declared size must stop here.
                if (w + n > size) Unsupported();
                if (pointer) {
                  // The word says only whether the pointer is null.
                  void* value;
                  std::memcpy(&value, memory + m, sizeof value);
                  const uint32_t word = value == nullptr ? 0 : 1;
                  std::memcpy(wire + w, &word, 4);
                } else {
                  std::memcpy(wire + w, memory + m, n);
                }
              },
              0);
}

void CopyToMemory(const uint8_t* structure, const uint8_t* wire, uint8_t* memory) {
  const uint32_t size = WireSize(structure);
  // Unlike the copy to the wire, a 0x16 is walked even where memory equals the wire: a raw copy
  // would overwrite its pointers with wire words.
  if (*structure != kPointerStruct) {
    std::memcpy(memory, wire, size);
    return;
  }
  // Pointer members keep what memory holds.
  uint32_t w0 = 0;
  uint32_t m0 = 0;
  WalkMembers(Members(structure), w0, m0,
              [&](uint32_t w, uint32_t m, uint32_t n, bool pointer) {
                if (w + n > size) Unsupported();
                if (!pointer) std::memcpy(memory + m, wire + w, n);
              },
              0);
}

int32_t DescriptorMember(const uint8_t* descriptor, const uint8_t* enclosing, const uint8_t* structure) {
  const uint32_t size = TypeSize(descriptor[0]);
  // The result has 32 bits, so 8-byte types are refused, as are types without a size and
  // descriptors with no enclosing memory to read from.
  if (enclosing == nullptr || size == 0 || size == 8 || I16(descriptor + 2) < 0) Unsupported();
  // The descriptor's offset is that of the 32-bit layout and has to be translated to this host's.
  const uint8_t* at = enclosing + MemoryOffset(structure, static_cast<uint32_t>(I16(descriptor + 2)));
  int32_t value = 0;
  if (size == 1) {
    value = static_cast<int8_t>(*at);
  } else if (size == 2) {
    int16_t v;
    std::memcpy(&v, at, 2);
    value = v;
  } else {
    std::memcpy(&value, at, 4);
  }
  return value;
}

uint32_t DescriptorValue(const uint8_t* descriptor, const uint8_t* enclosing, const uint8_t* structure) {
  const int32_t value = DescriptorMember(descriptor, enclosing, structure);
  // Unchecked, a member holding -1 would become a count of 4294967295.
  if (value < 0) Unsupported();
  return static_cast<uint32_t>(value);
}

Arm SelectArm(const uint8_t* union_, int32_t selector) {
  const uint16_t count = U16(union_ + 4);
  const uint8_t* arm = union_ + 6;
  auto make = [](const uint8_t* field) {
    Arm out;
    out.found = true;
    const uint16_t raw = U16(field);
    // 0x8008 names base type 0x08. A zero field yields an arm that is found but has neither type
    // nor format.
    if ((raw & 0xFF00) == 0x8000) {
      out.baseType = static_cast<uint8_t>(raw & 0xFF);
    } else if (raw != 0) {
      out.format = Follow(field);
    }
    return out;
  };
  for (uint16_t i = 0; i < count; ++i, arm += 6)
    if (I32(arm) == selector) return make(arm + 4);
  // The loop has stepped over every 6-byte arm, so `arm` now points at the default's field.
  if (U16(arm) == kNoDefaultArm) return {};
  return make(arm);
}

namespace {

// Visits every arm, the default's included, that is a structure with pointers:
// on a host with wider pointers only those lay out apart from the wire.
template <class Visit>
void ForEachPointerStructArm(const uint8_t* union_, Visit visit) {
  const uint16_t count = U16(union_ + 4);
  const uint8_t* arm = union_ + 6;
  for (uint16_t i = 0; i <= count; ++i, arm += 6) {
    // The extra turn at i == count reads the default, which has no 4-byte case value before its
    // field.
    const uint8_t* field = i < count ? arm + 4 : arm;
    const uint16_t raw = U16(field);
    if ((raw & 0xFF00) == 0x8000 || raw == 0 || raw == kNoDefaultArm) continue;
    const uint8_t* format = Follow(field);
    if (*format == kPointerStruct) visit(format);
  }
}

}  // namespace

uint32_t UnionArmOffset(const uint8_t* union_) {
  uint32_t offset = union_[1] >> 4;
  if (kMemoryIsWire) return offset;
  // The arm has to suit the strictest structure: a format offset of 4 becomes 8 when one arm needs
  // 8-byte alignment.
  ForEachPointerStructArm(union_, [&](const uint8_t* format) { offset = AlignUp(offset, MemoryOf(format).alignment); });
  return offset;
}

uint32_t UnionMemorySize(const uint8_t* union_) {
  uint32_t size = U16(union_ + 2);
  if (kMemoryIsWire) return size;
  // A structure with wider pointers can outgrow the size in the format, so the largest arm
  // decides.
  ForEachPointerStructArm(union_, [&](const uint8_t* format) { size = std::max(size, MemoryOf(format).size); });
  return size;
}

}  // namespace ndr
