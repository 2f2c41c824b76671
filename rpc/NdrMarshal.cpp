// The sizing and marshal passes. One walk serves both, so the size counted is
// exactly the bytes written, plus the slack of gathered arrays.
//
// Wire forms written (no alignment added):
//   base value         its bytes
//   simple pointer     top level: a 4-byte referent word (none before an enum32),
//                      then the pointee (a null base value: zeros of its size; a
//                      null string: a zero count byte); a string with its
//                      terminator. Inside a structure or array: the pointee only,
//                      nothing when null, a string without terminator.
//   complex pointer    the pointee only (a pointer to a pointer: the inner one)
//   0x15 / 0x1D        the raw bytes
//   0x16               the raw bytes (pointers as 4-byte words), then the pointees
//   0x1B               u32 count, the elements (0x05 as 16-bit units, structures
//                      one by one); base elements above 4000 bytes gathered
//   0x1C               u32 maximum, offset, actual count, the actual elements
//   0x1F               u32 offset, actual count, the actual elements
//   0x21               [u32 count when conformant] [u32 actual count when
//                      varying], the elements' raw bytes, then their pointees
//   strings            one count byte, the characters (wide: 16-bit units)
//   0x2A               u32 switch, then the arm (a 0x16 as such, else raw bytes)
#include <cstring>
#include <cwchar>

#include "rpc/NdrEngine.h"

// Turns arguments in memory into body bytes, in a sizing pass that counts and a marshal pass that
// writes. Both run the same Emit routines over an Emitter: its reserve step adds to BufferLength
// when sizing and advances Buffer when marshalling. The exported functions enter through Run or
// RunString, and the walk then recurses through the format, carrying the enclosing structure from
// which array counts are read. Sizing must come first and the data must stay unchanged until
// marshalling, which relies on the counted length and on the large arrays registered while sizing.
static_assert(sizeof(wchar_t) == 4, "wide strings are received into 4-byte characters");

namespace ndr {

namespace {

// Holds no position of its own: progress lives in the stub message, so one engine call continues
// where the previous one stopped.
class Emitter {
 public:
  Emitter(MIDL_STUB_MESSAGE* stub, bool sizing) : stub_(stub), sizing_(sizing), buffer_(OutgoingBuffer(stub)) {
    if (!sizing_ && buffer_ != nullptr && buffer_->body() != nullptr)
      limit_ = buffer_->body() + (buffer_->allocatedLength() - buffer_->gatherBytes());
    else
      limit_ = stub->BufferEnd;
  }

  // Marshal: where n bytes go (checked against the body); sizing: null.
  uint8_t* reserve(uint64_t n) {
    if (sizing_) {
      // Added in 64 bits, so a total past 32 bits is noticed instead of wrapping to a small
      // length.
      const uint64_t total = uint64_t{stub_->BufferLength} + n;
      if (total > UINT32_MAX) Unsupported();
      stub_->BufferLength = static_cast<uint32_t>(total);
      return nullptr;
    }
    // Compares `n` with the room left instead of adding it to the pointer, which a huge `n` could
    // overflow.
    if (stub_->Buffer == nullptr || limit_ == nullptr || n > static_cast<uint64_t>(limit_ - stub_->Buffer))
      Unsupported();
    uint8_t* at = stub_->Buffer;
    stub_->Buffer += n;
    return at;
  }
  void put(const void* source, uint64_t n) {
    // An empty array may come with a null source, which memcpy must not be given even for zero
    // bytes.
    if (uint8_t* at = reserve(n); at != nullptr && n != 0) std::memcpy(at, source, n);
  }
  void zeros(uint32_t n) {
    if (uint8_t* at = reserve(n); at != nullptr) std::memset(at, 0, n);
  }
  void u32(uint32_t value) { put(&value, 4); }
  void u8(uint8_t value) { put(&value, 1); }

  // A base-type conformant array of `length` bytes: gathered above 4000 bytes
  // when it qualifies (client: always; server: arrays used in place from the
  // request, which the unmarshal pass registered).
  void array(const void* elements, uint64_t length) {
    if (length > RpcCallBuffer::kGatherAbove && buffer_ != nullptr) {
      if (sizing_ && (stub_->IsClient != 0 || buffer_->isRegistered(elements))) {
        // Seven is the largest value `length & 7` can take, so this covers the slack checked in
        // the marshal pass. It also comes before the cast below, since it raises on lengths that
        // do not fit 32 bits.
        reserve(length + 7);
        buffer_->addGatherBytes(static_cast<uint32_t>(length));
        if (stub_->IsClient != 0) buffer_->registerArray(elements);
        return;
      }
      // The array is recognised by its address, so the marshal pass must be given the same pointer
      // as the sizing pass. An array that was not registered is copied like a small one.
      if (!sizing_ && buffer_->isRegistered(elements)) {
        const uint32_t slack = static_cast<uint32_t>(length & 7);
        if (stub_->Buffer == nullptr || slack > static_cast<uint64_t>(limit_ - stub_->Buffer)) Unsupported();
        // Writing resumes at the position the split returns.
        stub_->Buffer = buffer_->splitForArray(stub_->Buffer, elements, static_cast<uint32_t>(length));
        return;
      }
    }
    put(elements, length);
  }

  bool sizing() const { return sizing_; }
  MIDL_STUB_MESSAGE* stub() const { return stub_; }

 private:
  MIDL_STUB_MESSAGE* stub_;
  bool sizing_;
  RpcCallBuffer* buffer_;
  const uint8_t* limit_ = nullptr;
};

// Declared ahead because structures, pointers and arrays recurse into one another. An Enclosing
// without memory means top level, where counts come from the stub message.
void EmitType(Emitter& out, const uint8_t* memory, const uint8_t* format, Enclosing enclosing, int depth);
void EmitPointer(Emitter& out, const void* value, const uint8_t* format, bool embedded, Enclosing enclosing,
                 int depth);

// Bounds the recursion when the data itself loops, as in a circular list. Each link costs two
// levels, one in EmitPointer and one in EmitType: from a pointer argument the structures stand at
// depths 1, 3, 5 and so on, so the 16th, at 31, is the last that fits.
void CheckDepth(int depth) {
  if (depth > kMaxDepth) Unsupported();
}

// The count byte includes the terminator when one is sent: "abc" gives 4 and four characters with
// it, 3 and three characters without.
void EmitString(Emitter& out, const void* string, uint8_t code, bool terminator) {
  const uint32_t extra = terminator ? 1 : 0;
  if (IsNarrowString(code)) {
    const auto* text = static_cast<const char*>(string);
    // Looking at 256 characters is enough to tell that a string is too long, without searching
    // further for its end.
    const size_t length = ::strnlen(text, kMaxStringUnits + 1);
    // The limit leaves 254 characters with a terminator and 255 without.
    if (length + extra > kMaxStringUnits) RpcRaiseException(RPC_S_INVALID_ARG);
    out.u8(static_cast<uint8_t>(length + extra));
    out.put(text, length + extra);
    return;
  }
  if (!IsWideString(code)) Unsupported();
  const auto* text = static_cast<const wchar_t*>(string);
  size_t length = 0;
  while (length <= kMaxStringUnits && text[length] != 0) {
    // A character beyond 16 bits is refused, since the cast below would silently turn it into
    // another one.
    if (static_cast<uint32_t>(text[length]) > 0xFFFF) RpcRaiseException(RPC_S_INVALID_ARG);
    ++length;
  }
  if (length + extra > kMaxStringUnits) RpcRaiseException(RPC_S_INVALID_ARG);
  out.u8(static_cast<uint8_t>(length + extra));
  uint8_t* at = out.reserve(2 * (length + extra));
  // Sizing ends here; the checks above have run by then, so a bad string already fails in that
  // pass.
  if (at == nullptr) return;
  for (size_t i = 0; i < length + extra; ++i) {
    const auto unit = static_cast<uint16_t>(i < length ? text[i] : 0);
    std::memcpy(at + 2 * i, &unit, 2);
  }
}

// Converts by count and does not stop at a zero character. The range check runs when sizing too,
// so a bad character raises before anything is written.
void EmitWideUnits(Emitter& out, const uint8_t* memory, uint64_t count) {
  uint8_t* at = out.reserve(2 * count);
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t character;
    std::memcpy(&character, memory + 4 * i, 4);
    if (character > 0xFFFF) RpcRaiseException(RPC_S_INVALID_ARG);
    if (at != nullptr) {
      const auto unit = static_cast<uint16_t>(character);
      std::memcpy(at + 2 * i, &unit, 2);
    }
  }
}

void EmitStruct(Emitter& out, const uint8_t* memory, const uint8_t* format, int depth) {
  CheckDepth(depth);
  // The whole raw structure goes out before any pointee; the pointees then follow in the order of
  // the pointer entries.
  if (uint8_t* at = out.reserve(WireSize(format)); at != nullptr) CopyToWire(format, memory, at);
  if (*format != kPointerStruct) return;
  for (const uint8_t* entry = PointerEntries(format); *entry != kEnd; entry += 10) {
    if (*entry != kNoRepeat || I16(entry + 2) < 0) Unsupported();
    const void* value;
    // The pointer is read from memory, as its word on the wire says no more than null or not null.
    std::memcpy(&value, memory + MemoryOffset(format, static_cast<uint32_t>(I16(entry + 2))), sizeof value);
    // This structure becomes the enclosing one, so an array behind the pointer finds its counts in
    // this structure's members.
    EmitPointer(out, value, entry + 6, true, {memory, format}, depth + 1);
  }
}

uint32_t Count(const Emitter&, const uint8_t* descriptor, Enclosing enclosing, uint32_t fromStub) {
  // At top level the stub must have set the matching count in the message before the call.
  if (enclosing.memory == nullptr) return fromStub;
  return DescriptorValue(descriptor, enclosing.memory, enclosing.structure);
}

// Elements [first, first + count) of an array of `element`s.
void EmitElements(Emitter& out, const uint8_t* memory, Element element, uint32_t elementSize, uint64_t first,
                  uint64_t count, bool gatherable, int depth) {
  if (element.code == kStruct || element.code == kPointerStruct) {
    const uint32_t size = MemoryOf(element.format).size;
    // The step is the size in memory, which can be larger than the wire size when the structure
    // holds pointers.
    for (uint64_t i = first; i < first + count; ++i) EmitStruct(out, memory + i * size, element.format, depth + 1);
  } else if (element.code == kWChar) {
    EmitWideUnits(out, memory + 4 * first, count);
  } else if (IsBase(element.code)) {
    const uint64_t length = count * elementSize;
    // The gathering path stores lengths in 32 bits.
    if (length > UINT32_MAX) Unsupported();
    if (gatherable)
      out.array(memory + first * elementSize, length);
    else
      out.put(memory + first * elementSize, length);
  } else {
    Unsupported();
  }
}

void EmitComplexArray(Emitter& out, const uint8_t* memory, const uint8_t* format, Enclosing enclosing, int depth) {
  MIDL_STUB_MESSAGE* stub = out.stub();
  const uint16_t fixed = U16(format + 2);
  const bool varying = I32(format + 8) != static_cast<int32_t>(kNoDescriptor);
  const uint32_t count = fixed != 0 ? fixed : Count(out, format + 4, enclosing, stub->MaxCount);
  // Without a variance descriptor all the elements count as actual.
  const uint32_t actual = varying ? Count(out, format + 8, enclosing, stub->ActualCount) : count;
  if (actual > count) Unsupported();
  // A fixed count stands in the format, so it is not sent.
  if (fixed == 0) out.u32(count);
  if (varying) out.u32(actual);
  const Element element = ReadElement(format + 12);
  if (IsPointer(element.code)) {
    // All the words go out before the first pointee: {p, null, q} gives 1, 0, 1, then what p and q
    // point at. Hence two loops over the same pointers.
    for (uint32_t i = 0; i < actual; ++i) {
      const void* value;
      std::memcpy(&value, memory + i * sizeof(void*), sizeof value);
      out.u32(value == nullptr ? 0 : 1);
    }
    for (uint32_t i = 0; i < actual; ++i) {
      const void* value;
      std::memcpy(&value, memory + i * sizeof(void*), sizeof value);
      EmitPointer(out, value, element.format, true, enclosing, depth + 1);
    }
    return;
  }
  if (element.code != kStruct && element.code != kPointerStruct) Unsupported();
  const uint32_t size = MemoryOf(element.format).size;
  // EmitStruct is not used here because it would put each element's pointees right after that
  // element; all the raw elements have to come first.
  for (uint32_t i = 0; i < actual; ++i)
    if (uint8_t* at = out.reserve(WireSize(element.format)); at != nullptr)
      CopyToWire(element.format, memory + i * size, at);
  if (element.code != kPointerStruct) return;
  for (uint32_t i = 0; i < actual; ++i) {
    const uint8_t* item = memory + i * size;
    for (const uint8_t* entry = PointerEntries(element.format); *entry != kEnd; entry += 10) {
      const void* value;
      std::memcpy(&value, item + MemoryOffset(element.format, static_cast<uint32_t>(I16(entry + 2))), sizeof value);
      EmitPointer(out, value, entry + 6, true, {item, element.format}, depth + 1);
    }
  }
}

void EmitUnion(Emitter& out, const uint8_t* memory, const uint8_t* format, int depth) {
  const uint8_t switchType = format[1] & 0x0F;
  int32_t selector = 0;
  switch (TypeSize(switchType)) {
    // The sign has to match the case values, which are compared as 32-bit integers: a byte 0xFF
    // selects case 255 for types 0x01 and 0x04, but case -1 for the other one-byte types.
    case 1: selector = switchType == kByte || switchType == kUSmall ? memory[0] : static_cast<int8_t>(memory[0]); break;
    case 2: {
      int16_t v;
      std::memcpy(&v, memory, 2);
      selector = switchType == kUShort || switchType == kWChar ? static_cast<uint16_t>(v) : v;
      break;
    }
    case 4: std::memcpy(&selector, memory, 4); break;
    default: Unsupported();
  }
  const Arm arm = SelectArm(format, selector);
  if (!arm.found) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  // The switch takes four bytes on the wire whatever its size in memory.
  out.u32(static_cast<uint32_t>(selector));
  const uint8_t* armMemory = memory + UnionArmOffset(format);
  if (arm.format != nullptr && *arm.format == kPointerStruct)
    EmitStruct(out, armMemory, arm.format, depth + 1);
  else
    out.put(armMemory, U16(format + 2));
}

void EmitType(Emitter& out, const uint8_t* memory, const uint8_t* format, Enclosing enclosing, int depth) {
  CheckDepth(depth);
  MIDL_STUB_MESSAGE* stub = out.stub();
  const uint8_t code = *format;
  if (IsBase(code)) {
    out.put(memory, TypeSize(code));
    return;
  }
  switch (code) {
    case kRefPointer:
    case kUniquePointer: {  // a pointer to a pointer: follow the memory
      const void* inner;
      std::memcpy(&inner, memory, sizeof inner);
      // `format` already describes the inner pointer, so it is passed on unchanged with the value
      // loaded from memory.
      EmitPointer(out, inner, format, false, enclosing, depth + 1);
      return;
    }
    case kStruct:
    case kPointerStruct:
      EmitStruct(out, memory, format, depth);
      return;
    case kConformantArray: {
      const uint32_t count = Count(out, format + 4, enclosing, stub->MaxCount);
      out.u32(count);
      const Element element = ReadElement(format + 8);
      // Conformant arrays are the only ones offered for gathering; the other callers copy their
      // elements.
      EmitElements(out, memory, element, U16(format + 2), 0, count, true, depth);
      return;
    }
    case kConformantVaryingArray: {
      const uint32_t count = Count(out, format + 4, enclosing, stub->MaxCount);
      // A first element other than 0 is possible only at top level, since nothing in an enclosing
      // structure supplies one.
      const uint32_t first = enclosing.memory == nullptr ? stub->Offset : 0;
      const uint32_t actual = Count(out, format + 8, enclosing, stub->ActualCount);
      // Summed in 64 bits, so that a large offset cannot wrap round and pass the check.
      if (uint64_t{first} + actual > count) Unsupported();
      out.u32(count);
      out.u32(first);
      out.u32(actual);
      EmitElements(out, memory, ReadElement(format + 12), U16(format + 2), first, actual, false, depth);
      return;
    }
    case kSmallFixedArray:
      out.put(memory, U16(format + 2));
      return;
    case kSmallVaryingArray: {
      const uint32_t first = enclosing.memory == nullptr ? stub->Offset : 0;
      const uint32_t actual = Count(out, format + 8, enclosing, stub->ActualCount);
      const uint32_t size = U16(format + 6);
      // Both the element count and the byte size bound the range: with 10 elements of 4 bytes,
      // first 8 and actual 3 make 11 and raise.
      if (uint64_t{first} + actual > U16(format + 4) || (uint64_t{first} + actual) * size > U16(format + 2))
        Unsupported();
      out.u32(first);
      out.u32(actual);
      // Only the actual elements are sent, starting at `first`, not at the start of the array.
      out.put(memory + uint64_t{first} * size, uint64_t{actual} * size);
      return;
    }
    case kComplexArray:
      EmitComplexArray(out, memory, format, enclosing, depth);
      return;
    case kCString:
    case kCStringSized:
    case kWString:
    case kWStringSized:
      // A string reached this way goes without its terminator; only a top-level simple pointer
      // sends one.
      EmitString(out, memory, code, false);
      return;
    case kEncapsulatedUnion:
      EmitUnion(out, memory, format, depth);
      return;
    default:
      Unsupported();
  }
}

void EmitPointer(Emitter& out, const void* value, const uint8_t* format, bool embedded, Enclosing enclosing,
                 int depth) {
  CheckDepth(depth);
  if (!IsPointer(format[0])) Unsupported();
  if ((format[1] & kSimplePointer) != 0) {
    const uint8_t pointee = format[2];
    if (!embedded && pointee != kEnum32) {
      // The referent word is the low half of the address. A non-null pointer such as 0x100000000
      // has a low half of 0 there and sends 1, so that it is not read as null.
      const auto word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
      out.u32(value == nullptr ? 0 : word != 0 ? word : 1);
    }
    if (IsBase(pointee)) {
      if (value != nullptr)
        out.put(value, TypeSize(pointee));
      else if (!embedded)
        out.zeros(TypeSize(pointee));  // zeros, not whatever the buffer held
    } else if (IsNarrowString(pointee) || IsWideString(pointee)) {
      if (value != nullptr)
        EmitString(out, value, pointee, !embedded);
      else if (!embedded)
        out.u8(0);
    } else {
      Unsupported();
    }
    return;
  }
  if (value == nullptr) {
    if (embedded) return;  // its word in the structure says null
    RpcRaiseException(RPC_X_NULL_REF_POINTER);  // nothing on the wire could say so
  }
  // A top-level pointer starts afresh with an empty Enclosing, so counts below it come from the
  // stub message; an embedded one keeps the structure it was found in.
  EmitType(out, static_cast<const uint8_t*>(value), Follow(format + 2), embedded ? enclosing : Enclosing{}, depth + 1);
}

void Run(MIDL_STUB_MESSAGE* stub, bool sizing, const void* memory, const uint8_t* format, bool pointer) {
  Guard([&] {
    Emitter out(stub, sizing);
    if (pointer)
      EmitPointer(out, memory, format, false, {}, 0);
    else
      EmitType(out, static_cast<const uint8_t*>(memory), format, {}, 0);
  });
}

void RunString(MIDL_STUB_MESSAGE* stub, bool sizing, const void* string, const uint8_t* format) {
  Guard([&] {
    Emitter out(stub, sizing);
    if (string == nullptr) {
      // The format is checked for a null string as well, so a wrong code raises whatever the
      // argument.
      if (!IsNarrowString(*format) && !IsWideString(*format)) Unsupported();
      // An empty string also sends a lone zero count, so the receiver cannot tell the two apart.
      out.u8(0);
    } else {
      EmitString(out, string, *format, false);
    }
  });
}

// Accepts one code, or either of two; a `b` of 0 means there is no second. It runs ahead of Run,
// so a null format is caught before it is read.
void CheckCode(const uint8_t* format, uint8_t a, uint8_t b = 0) {
  if (format == nullptr || (*format != a && (b == 0 || *format != b))) RpcRaiseException(RPC_S_INTERNAL_ERROR);
}

}  // namespace

}  // namespace ndr

using ndr::CheckCode;

extern "C" {

// No CheckCode here: EmitPointer tests the pointer code itself.
void NdrPointerBufferSize(MIDL_STUB_MESSAGE* stub, const void* memory, const uint8_t* format) {
  ndr::Run(stub, true, memory, format, true);
}
void NdrPointerMarshall(MIDL_STUB_MESSAGE* stub, const void* memory, const uint8_t* format) {
  ndr::Run(stub, false, memory, format, true);
}
void NdrSimpleStructBufferSize(MIDL_STUB_MESSAGE* stub, const void* memory, const uint8_t* format) {
  CheckCode(format, ndr::kStruct, ndr::kPointerStruct);
  ndr::Run(stub, true, memory, format, false);
}
void NdrSimpleStructMarshall(MIDL_STUB_MESSAGE* stub, const void* memory, const uint8_t* format) {
  CheckCode(format, ndr::kStruct, ndr::kPointerStruct);
  ndr::Run(stub, false, memory, format, false);
}
// Takes its element count from the stub's MaxCount, which must hold the same value in the marshal
// call.
void NdrConformantArrayBufferSize(MIDL_STUB_MESSAGE* stub, const void* memory, const uint8_t* format) {
  CheckCode(format, ndr::kConformantArray);
  ndr::Run(stub, true, memory, format, false);
}
void NdrConformantArrayMarshall(MIDL_STUB_MESSAGE* stub, const void* memory, const uint8_t* format) {
  CheckCode(format, ndr::kConformantArray);
  ndr::Run(stub, false, memory, format, false);
}
// MaxCount, Offset and ActualCount must all be set before this call and kept until the marshal
// call, because each pass reads them anew.
void NdrConformantVaryingArrayBufferSize(MIDL_STUB_MESSAGE* stub, const void* memory, const uint8_t* format) {
  CheckCode(format, ndr::kConformantVaryingArray);
  ndr::Run(stub, true, memory, format, false);
}
void NdrConformantVaryingArrayMarshall(MIDL_STUB_MESSAGE* stub, const void* memory, const uint8_t* format) {
  CheckCode(format, ndr::kConformantVaryingArray);
  ndr::Run(stub, false, memory, format, false);
}
// The string is passed directly, without a pointer format, so no referent word and no terminator
// are counted.
void NdrConformantStringBufferSize(MIDL_STUB_MESSAGE* stub, const void* string, const uint8_t* format) {
  ndr::RunString(stub, true, string, format);
}
void NdrConformantStringMarshall(MIDL_STUB_MESSAGE* stub, const void* string, const uint8_t* format) {
  ndr::RunString(stub, false, string, format);
}

}  // extern "C"
