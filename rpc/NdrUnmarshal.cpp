// The unmarshal pass: reads the wire forms NdrMarshal.cpp writes.
//
// The body comes from a peer and is trusted for nothing: every read is checked
// against the body's end, every count against the bytes that remain (in 64-bit
// arithmetic, so count x element size cannot wrap) before anything is
// allocated, pointer chains and nested structures stop at a depth, and a union
// case without an arm is refused; all of these raise 1783. On the server every
// block the pass allocates is kept in the call's server-allocated data at once;
// elsewhere a routine that fails releases what it allocated and leaves the
// variable as it found it. So a body that fails half-way leaks nothing.
#include <cstring>
#include <vector>

#include "rpc/NdrEngine.h"

namespace ndr {

namespace {

// Rebuilds the caller's variables from a message body by walking a type description and the body
// side by side. The exported routines enter Run, which hands a Reader to UnmarshalType or
// UnmarshalPointer; these two recurse into each other, directly and through the structure, array
// and union routines, as deep as the description nests. They share the stub's Buffer position,
// which every read advances, so the order of the reads is the wire order and cannot be rearranged.
// A structure's or array element's raw bytes are taken before its pointees. Results land in caller
// memory, new memory or the body itself, and Run restores the variable if anything throws.
[[noreturn]] void Bad() { RpcRaiseException(RPC_X_BAD_STUB_DATA); }

// Pairs the stub's read position with the list of blocks to undo on failure. It has no destructor
// that frees: after a successful pass the listed blocks simply stay with whoever holds the
// variable.
class Reader {
 public:
  explicit Reader(MIDL_STUB_MESSAGE* stub) : stub_(stub) {}

  // A missing or inverted buffer counts as empty, so the next read of one byte or more raises
  // instead of computing a meaningless difference.
  uint64_t remaining() const {
    if (stub_->Buffer == nullptr || stub_->BufferEnd == nullptr || stub_->Buffer > stub_->BufferEnd) return 0;
    return static_cast<uint64_t>(stub_->BufferEnd - stub_->Buffer);
  }
  uint8_t* take(uint64_t n) {
    // The length is compared with what is left rather than added to the pointer first, so a huge n
    // cannot carry the pointer past the end. On failure the position has not moved.
    if (n > remaining()) Bad();
    uint8_t* at = stub_->Buffer;
    stub_->Buffer += n;
    return at;
  }
  uint32_t u32() {
    uint32_t value;
    // Copied bytewise because the position may be unaligned: no padding is skipped between items
    // on the wire.
    std::memcpy(&value, take(4), 4);
    return value;
  }
  uint8_t u8() { return *take(1); }

  bool server() const { return stub_->IsClient == 0; }
  MIDL_STUB_MESSAGE* stub() const { return stub_; }
  // A routine that fails releases what it allocated and is not kept.
  void releaseMade() {
    for (void* block : made_) stub_->pfnFree(block);
    made_.clear();
  }

  // New memory for a result; on the server kept for release after the reply.
  // Zeroed unless the caller fills all of it at once.
  uint8_t* fresh(uint64_t size, bool mustAllocate, bool filled = false) {
    auto* block = static_cast<uint8_t*>(Allocate(stub_, size));
    // Two owners are possible. A server call without mustAllocate gives the block to Keep; in the
    // other cases it goes into made_, which matters only if the pass fails.
    if (server() && !mustAllocate) {
      Keep(stub_, block);
    } else {
      try {
        made_.push_back(block);
      } catch (...) {
        // The list could not grow, so releaseMade would not know this block; it has to be freed
        // here.
        stub_->pfnFree(block);
        throw;
      }
    }
    // A block of size 0 still gets its first byte cleared, even when the caller promised to fill
    // it.
    if (!filled || size == 0) std::memset(block, 0, size == 0 ? 1 : size);
    return block;
  }

  // Where a result whose wire form equals its memory form goes: new memory
  // when asked, the caller's, else the body itself when aligned for it.
  uint8_t* place(void** variable, uint8_t* wire, uint64_t size, uint32_t alignment, bool mustAllocate) {
    uint8_t* target = nullptr;
    if (mustAllocate) {
      target = fresh(size, true, true);
    } else if (*variable != nullptr) {
      target = static_cast<uint8_t*>(*variable);
    } else if (size == 0) {
      *variable = stub_->BufferStart;  // never null
      // Must come before the alignment test, since an empty result has no wire bytes worth
      // pointing at.
      return nullptr;
    } else if (reinterpret_cast<uintptr_t>(wire) % alignment == 0) {
      *variable = wire;
      return nullptr;
    } else {
      target = fresh(size, false, true);
    }
    if (size != 0) std::memcpy(target, wire, size);
    *variable = target;
    return target;
  }

 private:
  MIDL_STUB_MESSAGE* stub_;
  // Blocks not handed to Keep, in order of allocation.
  std::vector<void*> made_;
};

// On entry *variable is memory to reuse or null; on return it is where the value lies.
// mustAllocate forces new memory even when *variable is set, and depth counts the nesting so far.
void UnmarshalType(Reader& in, void** variable, const uint8_t* format, bool mustAllocate, int depth,
                   Enclosing enclosing = {});
void UnmarshalPointer(Reader& in, void** variable, const uint8_t* format, bool embedded, bool present,
                      bool mustAllocate, int depth, Enclosing enclosing = {});

// An array inside a structure travels with its own counts; they must equal
// the ones the structure's members give, or a later pass would walk the
// structure's count past the array.
void CheckCount(const uint8_t* descriptor, Enclosing enclosing, uint32_t onWire) {
  // No enclosing structure means there is no member to compare with, so the count on the wire
  // stands alone.
  if (enclosing.memory == nullptr) return;
  // Both sides are compared as 64-bit values: a member read as -1 stays -1, while 0xFFFFFFFF on
  // the wire becomes 4294967295, so the two do not match.
  if (int64_t{DescriptorMember(descriptor, enclosing.memory, enclosing.structure)} != int64_t{onWire}) Bad();
}

void CheckDepth(int depth) {
  if (depth > kMaxDepth) Bad();
}

// The natural alignment of a basic type, limited to 1 through 8: size 4 gives 4, size 16 gives 8,
// and size 0 gives 1 so that it can serve as a divisor.
uint32_t Alignment(uint32_t size) { return size == 0 ? 1 : size > 8 ? 8 : size; }

void UnmarshalString(Reader& in, void** variable, uint8_t code, bool mustAllocate) {
  // The length is a single byte, so a string has at most 255 characters on the wire.
  const uint32_t count = in.u8();
  if (IsNarrowString(code)) {
    uint8_t* wire = in.take(count);
    // The count may or may not include a terminator. Only a string that ends in zero can be used
    // in place; otherwise the terminator would have to overwrite the byte after it, which belongs
    // to the next item.
    const bool terminated = count != 0 && wire[count - 1] == 0;
    if (!mustAllocate && *variable == nullptr && terminated) {
      *variable = wire;
      return;
    }
    auto* target = *variable != nullptr && !mustAllocate ? static_cast<uint8_t*>(*variable)
                                                         : in.fresh(count + 1u, mustAllocate);
    std::memcpy(target, wire, count);
    target[count] = 0;
    *variable = target;
    return;
  }
  if (!IsWideString(code)) Unsupported();
  const uint8_t* wire = in.take(2u * count);
  // Characters are 2 bytes on the wire and 4 in memory, so a wide string is never used in place.
  // For count 3, 6 bytes are read, 16 are allocated and the terminator goes to offset 12.
  auto* target = *variable != nullptr && !mustAllocate ? static_cast<uint8_t*>(*variable)
                                                       : in.fresh(4u * (count + 1u), mustAllocate);
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t unit;
    std::memcpy(&unit, wire + 2 * i, 2);
    // Each 16-bit unit is widened by itself; surrogate pairs are not combined into one character.
    const uint32_t character = unit;
    std::memcpy(target + 4 * i, &character, 4);
  }
  const uint32_t zero = 0;
  std::memcpy(target + 4 * count, &zero, 4);
  *variable = target;
}

// The raw bytes and pointees of one structure into `memory` (which may be the
// wire bytes themselves when used in place).
void UnmarshalStructAt(Reader& in, uint8_t* memory, const uint8_t* wire, const uint8_t* format, bool clear,
                       int depth) {
  if (memory != wire) CopyToMemory(format, wire, memory);
  if (*format != kPointerStruct) return;
  const uint32_t size = WireSize(format);
  // Each entry is 10 bytes: a code, the member's memory offset at 2, its wire offset at 4 and the
  // pointer's own description at 6. The entries' order is the order of the pointees in the body.
  for (const uint8_t* entry = PointerEntries(format); *entry != kEnd; entry += 10) {
    const int16_t wireOffset = I16(entry + 4);
    // The 4-byte pointer word must lie wholly inside the raw bytes: in a structure of 12 bytes,
    // wire offset 8 is accepted and 9 is refused.
    if (*entry != kNoRepeat || wireOffset < 0 || static_cast<uint32_t>(wireOffset) + 4 > size || I16(entry + 2) < 0)
      Unsupported();
    uint32_t word;
    std::memcpy(&word, wire + wireOffset, 4);  // read before an in-place member is cleared
    uint8_t* member = memory + MemoryOffset(format, static_cast<uint32_t>(I16(entry + 2)));
    // The pointer passes through a local because a member may be unaligned, and because its memory
    // offset and width can differ from the wire's.
    void* pointee = nullptr;
    if (!clear) std::memcpy(&pointee, member, sizeof pointee);
    // Passing the structure along lets an array behind this pointer compare its counts with the
    // structure's members.
    UnmarshalPointer(in, &pointee, entry + 6, true, word != 0, false, depth + 1, {memory, format});
    std::memcpy(member, &pointee, sizeof pointee);
  }
}

void UnmarshalStruct(Reader& in, void** variable, const uint8_t* format, bool mustAllocate, int depth) {
  CheckDepth(depth);
  uint8_t* wire = in.take(WireSize(format));
  const StructMemory memory = MemoryOf(format);
  if (*format == kStruct) {
    in.place(variable, wire, memory.size, memory.alignment, mustAllocate);
    return;
  }
  uint8_t* target = nullptr;
  // On the server, pointers found in supplied memory are not reused. On the client they are, so a
  // reply can be written into the caller's existing pointees.
  bool clear = in.server();
  if (mustAllocate) {
    target = in.fresh(memory.size, true);
  } else if (*variable != nullptr) {
    target = static_cast<uint8_t*>(*variable);
  } else if (kMemoryIsWire && reinterpret_cast<uintptr_t>(wire) % memory.alignment == 0) {
    target = wire;
    // In place, the pointer members still hold wire words, which must not be taken for addresses.
    clear = true;
  } else {
    target = in.fresh(memory.size, false);
    clear = true;
  }
  *variable = target;
  UnmarshalStructAt(in, target, wire, format, clear, depth);
}

// Memory for `count` elements that cannot be used in place.
uint8_t* ArrayMemory(Reader& in, void** variable, uint64_t size, bool mustAllocate) {
  // Existing memory is returned as it is, so elements that are not sent keep their old values; in
  // new memory they are zero.
  if (*variable != nullptr && !mustAllocate) return static_cast<uint8_t*>(*variable);
  uint8_t* target = in.fresh(size, mustAllocate);
  *variable = target;
  return target;
}

// Fills elements first to first + count of an array with room for capacity elements. Only a
// complete array can be used in place, as a partial one needs room that the body does not have.
void UnmarshalElements(Reader& in, void** variable, Element element, uint32_t elementSize, uint64_t count,
                       uint64_t first, uint64_t capacity, bool mustAllocate, int depth) {
  if (element.code == kStruct || element.code == kPointerStruct) {
    const uint32_t wireSize = WireSize(element.format);
    // The callers count a structure as one byte at this point, so this is the exact check, made
    // before any memory is allocated.
    if (count * wireSize > in.remaining()) Bad();
    const StructMemory memory = MemoryOf(element.format);
    if (element.code == kStruct && first == 0 && count == capacity) {
      in.place(variable, in.take(count * wireSize), count * memory.size, memory.alignment, mustAllocate);
      return;
    }
    uint8_t* target = ArrayMemory(in, variable, capacity * memory.size, mustAllocate);
    // Each element's raw bytes are followed by its own pointees before the next element starts.
    // UnmarshalComplexArray reads a different layout, so the two loops cannot be merged.
    for (uint64_t i = first; i < first + count; ++i)
      UnmarshalStructAt(in, target + i * memory.size, in.take(wireSize), element.format, in.server(), depth + 1);
    return;
  }
  if (element.code == kWChar) {
    const uint8_t* wire = in.take(2 * count);
    uint8_t* target = ArrayMemory(in, variable, 4 * capacity, mustAllocate);
    for (uint64_t i = 0; i < count; ++i) {
      uint16_t unit;
      std::memcpy(&unit, wire + 2 * i, 2);
      const uint32_t character = unit;
      std::memcpy(target + 4 * (first + i), &character, 4);
    }
    return;
  }
  if (!IsBase(element.code)) Unsupported();
  if (count * elementSize > in.remaining()) Bad();
  uint8_t* wire = in.take(count * elementSize);
  if (first == 0 && count == capacity) {
    in.place(variable, wire, count * elementSize, Alignment(elementSize), mustAllocate);
    return;
  }
  // With capacity 10, first 2, count 3 and 4-byte elements, 40 bytes are provided and 12 are
  // copied to offset 8.
  uint8_t* target = ArrayMemory(in, variable, capacity * elementSize, mustAllocate);
  std::memcpy(target + first * elementSize, wire, count * elementSize);
}

void UnmarshalConformant(Reader& in, void** variable, const uint8_t* format, bool mustAllocate, int depth,
                         Enclosing enclosing) {
  MIDL_STUB_MESSAGE* stub = in.stub();
  const uint32_t count = in.u32();
  CheckCount(format + 4, enclosing, count);
  const Element element = ReadElement(format + 8);
  const uint32_t elementSize = U16(format + 2);
  // For structures 1 is just a lower bound that rejects absurd counts early; UnmarshalElements
  // repeats the check with the real size.
  const uint32_t wireElement = element.code == kWChar ? 2 : IsBase(element.code) ? elementSize : 1;
  if (uint64_t{count} * wireElement > in.remaining()) Bad();
  stub->MaxCount = count;
  // Noted now because UnmarshalElements sets the variable. InBody is still needed below, since a
  // misaligned array is copied out of the body.
  const bool inPlaceBefore = *variable == nullptr && !mustAllocate;
  UnmarshalElements(in, variable, element, elementSize, count, 0, count, mustAllocate, depth);
  // A large array used in place goes back out from where it lies.
  const uint64_t length = uint64_t{count} * elementSize;
  if (in.server() && inPlaceBefore && IsBase(element.code) && element.code != kWChar &&
      length > RpcCallBuffer::kGatherAbove && InBody(stub, *variable))
    if (RpcCallBuffer* reply = OutgoingBuffer(stub)) reply->registerArray(*variable);
}

void UnmarshalVarying(Reader& in, void** variable, const uint8_t* format, bool mustAllocate, int depth,
                      Enclosing enclosing) {
  MIDL_STUB_MESSAGE* stub = in.stub();
  const uint32_t count = in.u32();
  const uint32_t first = in.u32();
  const uint32_t actual = in.u32();
  // The sum is formed in 64 bits: first 4 and actual 3 exceed a count of 6 and are refused, and
  // values near 2^32 cannot wrap to a small sum.
  if (uint64_t{first} + actual > count) Bad();
  CheckCount(format + 4, enclosing, count);
  CheckCount(format + 8, enclosing, actual);
  if (enclosing.memory != nullptr && first != 0) Bad();  // sent from element 0 inside a structure
  const Element element = ReadElement(format + 12);
  const uint32_t elementSize = U16(format + 2);
  const uint64_t memoryElement = element.code == kWChar ? 4
                                 : IsBase(element.code)  ? elementSize
                                                         : MemoryOf(element.format).size;
  const uint64_t wireElement = element.code == kWChar ? 2 : IsBase(element.code) ? elementSize : 1;
  if (actual * wireElement > in.remaining()) Bad();
  // The maximum is not backed by bytes on the wire: bound what it may allocate.
  if (count * memoryElement > kRpcMaxMessageLength) Bad();
  // These fields describe the array read last: an array nested behind an element's pointer
  // overwrites them.
  stub->MaxCount = count;
  stub->Offset = first;
  stub->ActualCount = actual;
  UnmarshalElements(in, variable, element, elementSize, actual, first, count, mustAllocate, depth);
}

void UnmarshalComplexArray(Reader& in, void** variable, const uint8_t* format, bool mustAllocate, int depth,
                           Enclosing enclosing) {
  MIDL_STUB_MESSAGE* stub = in.stub();
  const uint16_t fixed = U16(format + 2);
  const bool varying = I32(format + 8) != static_cast<int32_t>(kNoDescriptor);
  // A nonzero count in the description is not on the wire; reading one anyway would shift
  // everything after it.
  const uint32_t count = fixed != 0 ? fixed : in.u32();
  const uint32_t actual = varying ? in.u32() : count;
  if (actual > count) Bad();
  if (fixed == 0) CheckCount(format + 4, enclosing, count);
  if (varying) CheckCount(format + 8, enclosing, actual);
  const Element element = ReadElement(format + 12);
  const bool pointers = IsPointer(element.code);
  if (!pointers && element.code != kStruct && element.code != kPointerStruct) Unsupported();
  const uint64_t wireSize = pointers ? 4 : WireSize(element.format);
  // Pointers are 4 bytes on the wire but native size in memory: three of them take 12 bytes of the
  // body and, on a 64-bit target, 24 bytes here.
  const uint64_t memorySize = pointers ? sizeof(void*) : MemoryOf(element.format).size;
  if (actual * wireSize > in.remaining()) Bad();
  if (count * memorySize > kRpcMaxMessageLength) Bad();
  stub->MaxCount = count;
  stub->ActualCount = actual;
  // The raw bytes of all elements come first, and their pointees follow in element order.
  const uint8_t* wire = in.take(actual * wireSize);
  uint8_t* target = ArrayMemory(in, variable, count * memorySize, mustAllocate);
  const bool clear = in.server() || mustAllocate;
  for (uint32_t i = 0; i < actual; ++i) {
    const uint8_t* item = wire + i * wireSize;
    uint8_t* slot = target + i * memorySize;
    if (pointers) {
      uint32_t word;
      std::memcpy(&word, item, 4);
      void* pointee = nullptr;
      if (!clear) std::memcpy(&pointee, slot, sizeof pointee);
      UnmarshalPointer(in, &pointee, element.format, true, word != 0, mustAllocate, depth + 1);
      std::memcpy(slot, &pointee, sizeof pointee);
    } else {
      CopyToMemory(element.format, item, slot);
    }
  }
  // Plain structures are complete after the first loop; only those with pointers have more data in
  // the body.
  if (pointers || element.code != kPointerStruct) return;
  for (uint32_t i = 0; i < actual; ++i)
    UnmarshalStructAt(in, target + i * memorySize, wire + i * wireSize, element.format, clear, depth + 1);
}

void UnmarshalUnion(Reader& in, void** variable, const uint8_t* format, bool mustAllocate, int depth) {
  const auto selector = static_cast<int32_t>(in.u32());
  // The arm is chosen by the full 32-bit selector, before it is shortened to the switch type's
  // size in memory.
  const Arm arm = SelectArm(format, selector);
  if (!arm.found) Bad();
  const uint8_t switchType = format[1] & 0x0F;
  const uint32_t switchSize = TypeSize(switchType);
  if (switchSize == 0 || switchSize == 8) Unsupported();
  const uint32_t armOffset = UnionArmOffset(format);
  uint8_t* target = ArrayMemory(in, variable, armOffset + uint64_t{UnionMemorySize(format)}, mustAllocate);
  std::memcpy(target, &selector, switchSize);  // little-endian: the low bytes
  if (arm.format != nullptr && *arm.format == kPointerStruct) {
    // Pointer members start from null here even on the client, so pointers already in the union's
    // memory are not followed.
    UnmarshalStructAt(in, target + armOffset, in.take(WireSize(arm.format)), arm.format, true, depth + 1);
    return;
  }
  // Other arms, including one without a description, occupy the fixed size given by the union, so
  // that many bytes are consumed whichever was selected.
  const uint32_t size = U16(format + 2);
  std::memcpy(target + armOffset, in.take(size), size);
}

void UnmarshalType(Reader& in, void** variable, const uint8_t* format, bool mustAllocate, int depth,
                   Enclosing enclosing) {
  CheckDepth(depth);
  const uint8_t code = *format;
  if (IsBase(code)) {
    const uint32_t size = TypeSize(code);
    in.place(variable, in.take(size), size, Alignment(size), mustAllocate);
    return;
  }
  switch (code) {
    case kRefPointer:
    case kUniquePointer: {  // a pointer to a pointer: the inner pointer needs a cell
      // A new cell is zeroed, so the inner pointer starts as null and its pointee gets memory of
      // its own.
      if (*variable == nullptr || mustAllocate) *variable = in.fresh(sizeof(void*), mustAllocate);
      auto** inner = static_cast<void**>(*variable);
      UnmarshalPointer(in, inner, format, false, true, mustAllocate, depth + 1);
      return;
    }
    case kStruct:
    case kPointerStruct:
      UnmarshalStruct(in, variable, format, mustAllocate, depth);
      return;
    case kConformantArray:
      UnmarshalConformant(in, variable, format, mustAllocate, depth, enclosing);
      return;
    case kConformantVaryingArray:
      UnmarshalVarying(in, variable, format, mustAllocate, depth, enclosing);
      return;
    case kSmallFixedArray: {
      const uint32_t size = U16(format + 2);
      // The description stores the alignment less one: 3 means 4, and 0 means 1, so the divisor is
      // never zero.
      in.place(variable, in.take(size), size, format[1] + 1u, mustAllocate);
      return;
    }
    case kSmallVaryingArray: {
      const uint32_t first = in.u32();
      const uint32_t actual = in.u32();
      const uint32_t elementSize = U16(format + 6);
      // Two limits apply: the element count at 4 and the total bytes at 2. The second keeps the
      // copy below inside the memory, which is allocated with exactly that size.
      if (uint64_t{first} + actual > U16(format + 4) || (uint64_t{first} + actual) * elementSize > U16(format + 2))
        Bad();
      CheckCount(format + 8, enclosing, actual);
      if (enclosing.memory != nullptr && first != 0) Bad();
      in.stub()->Offset = first;
      in.stub()->ActualCount = actual;
      const uint8_t* wire = in.take(uint64_t{actual} * elementSize);
      // The whole array is provided, though only the window that was sent is copied into it.
      uint8_t* target = ArrayMemory(in, variable, U16(format + 2), mustAllocate);
      std::memcpy(target + uint64_t{first} * elementSize, wire, uint64_t{actual} * elementSize);
      return;
    }
    case kComplexArray:
      UnmarshalComplexArray(in, variable, format, mustAllocate, depth, enclosing);
      return;
    case kCString:
    case kCStringSized:
    case kWString:
    case kWStringSized:
      UnmarshalString(in, variable, code, mustAllocate);
      return;
    case kEncapsulatedUnion:
      UnmarshalUnion(in, variable, format, mustAllocate, depth);
      return;
    default:
      Unsupported();
  }
}

// `present`: for an embedded pointer, what its word in the raw bytes said.
void UnmarshalPointer(Reader& in, void** variable, const uint8_t* format, bool embedded, bool present,
                      bool mustAllocate, int depth, Enclosing enclosing) {
  CheckDepth(depth);
  if (!IsPointer(format[0])) Unsupported();
  if ((format[1] & kSimplePointer) != 0) {
    const uint8_t pointee = format[2];
    const bool string = IsNarrowString(pointee) || IsWideString(pointee);
    if (!IsBase(pointee) && !string) Unsupported();
    // A top-level simple pointer has its presence word directly before the value. A kEnum32
    // pointee has no such word, so the caller's present stands.
    if (!embedded && pointee != kEnum32) present = in.u32() != 0;
    if (!present) {
      *variable = nullptr;
      if (embedded) return;
      if (string) {
        // An absent top-level pointee still occupies its place in the body: a string sends a zero
        // length and a basic type its full size. Both must be consumed or the next item would be
        // misread. An embedded one sends nothing.
        if (in.u8() != 0) Bad();
      } else {
        in.take(TypeSize(pointee));
      }
      return;
    }
    if (string) {
      UnmarshalString(in, variable, pointee, mustAllocate);
      return;
    }
    const uint32_t size = TypeSize(pointee);
    uint8_t* wire = in.take(size);
    // In place only on the server; a client without memory gets its own block.
    if (!in.server() && *variable == nullptr) mustAllocate = true;
    if (mustAllocate) {
      *variable = in.fresh(size, in.server(), true);
      std::memcpy(*variable, wire, size);
      return;
    }
    in.place(variable, wire, size, Alignment(size), false);
    return;
  }
  if (embedded && !present) {
    *variable = nullptr;
    return;
  }
  // A client without memory must own what it receives, so the demand for new memory is passed down
  // to the pointee.
  const bool childMustAllocate = mustAllocate || (!in.server() && *variable == nullptr);
  // Counts are tied to the structure only for an embedded pointer; a top-level one starts with no
  // enclosing structure.
  UnmarshalType(in, variable, Follow(format + 2), childMustAllocate, depth + 1, embedded ? enclosing : Enclosing{});
}

// Wraps one whole pass. The catch block lies inside Guard, so blocks are released and the variable
// is restored before Guard sees the exception. Neither the read position nor bytes already written
// to caller memory are rolled back.
void Run(MIDL_STUB_MESSAGE* stub, void** variable, const uint8_t* format, bool mustAllocate, bool pointer) {
  Guard([&] {
    if (variable == nullptr || format == nullptr) Unsupported();
    Reader in(stub);
    void* const before = *variable;
    try {
      if (pointer)
        UnmarshalPointer(in, variable, format, false, true, mustAllocate, 0);
      else
        UnmarshalType(in, variable, format, mustAllocate, 0);
    } catch (...) {
      // Caller memory may still hold pointers into what is released here.
      in.releaseMade();
      *variable = before;
      throw;
    }
  });
}

void RunChecked(MIDL_STUB_MESSAGE* stub, void** variable, const uint8_t* format, int32_t mustAllocate,
                bool (*accepts)(uint8_t)) {
  // A format of the wrong kind is a mismatch between stub and description, not bad data from the
  // peer, hence a different error, raised before anything is read.
  if (format == nullptr || !accepts(*format)) RpcRaiseException(RPC_S_INTERNAL_ERROR);
  Run(stub, variable, format, mustAllocate != 0, false);
}

}  // namespace

}  // namespace ndr

extern "C" {

void NdrPointerUnmarshall(MIDL_STUB_MESSAGE* stub, void** variable, const uint8_t* format, int32_t mustAllocate) {
  // Needs no accepts test, because UnmarshalPointer itself refuses a format that is not a pointer.
  ndr::Run(stub, variable, format, mustAllocate != 0, true);
}
void NdrSimpleStructUnmarshall(MIDL_STUB_MESSAGE* stub, void** variable, const uint8_t* format,
                               int32_t mustAllocate) {
  // Both structure kinds are accepted; UnmarshalStruct tells them apart by the code.
  ndr::RunChecked(stub, variable, format, mustAllocate,
                  [](uint8_t code) { return code == ndr::kStruct || code == ndr::kPointerStruct; });
}
void NdrConformantArrayUnmarshall(MIDL_STUB_MESSAGE* stub, void** variable, const uint8_t* format,
                                  int32_t mustAllocate) {
  ndr::RunChecked(stub, variable, format, mustAllocate, [](uint8_t code) { return code == ndr::kConformantArray; });
}
void NdrConformantVaryingArrayUnmarshall(MIDL_STUB_MESSAGE* stub, void** variable, const uint8_t* format,
                                         int32_t mustAllocate) {
  ndr::RunChecked(stub, variable, format, mustAllocate,
                  [](uint8_t code) { return code == ndr::kConformantVaryingArray; });
}
void NdrConformantStringUnmarshall(MIDL_STUB_MESSAGE* stub, void** variable, const uint8_t* format,
                                   int32_t mustAllocate) {
  // Accepts both character widths; UnmarshalString picks the element size from the code.
  ndr::RunChecked(stub, variable, format, mustAllocate,
                  [](uint8_t code) { return ndr::IsNarrowString(code) || ndr::IsWideString(code); });
}

}  // extern "C"
