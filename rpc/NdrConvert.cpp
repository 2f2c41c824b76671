// Byte-order conversion of a received body from a peer whose integers are
// big-endian: every 2-, 4- and 8-byte value is reversed in place, walking the
// procedure's parameters. Referent words, one-byte counts and context slots
// are stepped over; a pointer member of a structure is stepped over as its
// 4-byte word. Nothing is read or written past the body (1783).
#include <algorithm>
#include <cstring>

#include "rpc/NdrEngine.h"

namespace ndr {

namespace {

[[noreturn]] void Bad() { RpcRaiseException(RPC_X_BAD_STUB_DATA); }

// Walks a type's format and the received bytes side by side, with the stub's own Buffer as the
// position. Forward steps go through take, which checks the bounds; where the position is set
// directly, the size was compared with the remaining bytes beforehand. The depth argument grows
// with nesting, and the walk is refused beyond kMaxDepth, so a deeply nested format cannot exhaust
// the stack.
class Converter {
 public:
  explicit Converter(MIDL_STUB_MESSAGE* stub) : stub_(stub) {}

  uint8_t* take(uint64_t n) {
    // Comparing n with the bytes left, rather than adding it to the pointer first, keeps a huge n
    // from wrapping round.
    if (stub_->Buffer == nullptr || stub_->BufferEnd == nullptr ||
        n > static_cast<uint64_t>(stub_->BufferEnd - stub_->Buffer))
      Bad();
    uint8_t* at = stub_->Buffer;
    stub_->Buffer += n;
    return at;
  }
  // Reverses one value of `size` bytes and returns it read.
  uint64_t swap(uint32_t size) {
    uint8_t* at = take(size);
    std::reverse(at, at + size);
    uint64_t value = 0;
    // After the reversal the bytes are in little-endian order and fill the low end of the zeroed
    // value: 00 00 00 05 becomes 05 00 00 00 and reads as 5.
    std::memcpy(&value, at, size);
    return value;
  }
  uint32_t u32() { return static_cast<uint32_t>(swap(4)); }
  void swapMany(uint32_t size, uint64_t count) {
    // The whole run is checked before the first reversal, so a count too large for the body fails
    // at once instead of after converting part of it.
    if (size > 1 && count * size > remaining()) Bad();
    if (size <= 1) {
      take(count * size);
      return;
    }
    for (uint64_t i = 0; i < count; ++i) swap(size);
  }
  uint64_t remaining() const {
    return stub_->Buffer == nullptr || stub_->BufferEnd == nullptr ? 0 : stub_->BufferEnd - stub_->Buffer;
  }
  void align(uint32_t size) {
    // Counted from the start of the body, not from the memory address. Offset 6 with size 4 gives
    // a pad of 2; the outer remainder turns a full pad of 4 at offset 8 into 0.
    const auto offset = static_cast<uint64_t>(stub_->Buffer - stub_->BufferStart);
    const uint64_t pad = (size - offset % size) % size;
    take(pad);
  }

  void type(const uint8_t* format, int depth);
  void pointer(const uint8_t* format, bool embedded, bool present, int depth);
  void structure(const uint8_t* format, int depth);
  void elements(Element element, uint32_t elementSize, uint64_t count, int depth);

 private:
  void members(const uint8_t* p, const uint8_t* start, int depth);
  MIDL_STUB_MESSAGE* stub_;
};

// Converts the flat part of a structure, one member code at a time up to kEnd. Alignment is
// measured from `start`, the structure's own first byte, so a nested structure passes its own
// start.
void Converter::members(const uint8_t* p, const uint8_t* start, int depth) {
  if (depth > kMaxDepth) Bad();
  for (;; ++p) {
    const uint8_t code = *p;
    if (code == kEnd) return;
    if (IsBase(code)) {
      swap(TypeSize(code));
    } else if (code == kMemberPointer) {
      // The word stays unreversed; it is only ever compared with zero, which reads the same in
      // both byte orders.
      take(4);
    } else if (code >= kAlign2 && code <= kAlign8) {
      // Relies on the alignment codes being consecutive: kAlign2 gives 2, the next 4, the one
      // after 8.
      const uint32_t alignment = 2u << (code - kAlign2);
      const auto offset = static_cast<uint64_t>(stub_->Buffer - start);
      take((alignment - offset % alignment) % alignment);
    } else if (code >= kPad1 && code <= kPad7) {
      take(code - kPad1 + 1u);
    } else if (code == kEmbedded) {
      // A nested structure takes its whole size, trailing padding included.
      const uint8_t* nested = Follow(p + 2);
      uint8_t* nestedStart = stub_->Buffer;
      if (WireSize(nested) > remaining()) Bad();
      members(Members(nested), nestedStart, depth + 1);
      stub_->Buffer = nestedStart + WireSize(nested);
      // An embedded entry is four bytes long, its offset in the last two: three are skipped here
      // and one by the loop.
      p += 3;
    } else if (code != kFormatPad) {
      Unsupported();
    }
  }
}

// Converts the flat part first, then what its pointers lead to, since the pointees follow the
// whole structure in the body. The position must therefore be at the structure's end before the
// pointer entries are walked.
void Converter::structure(const uint8_t* format, int depth) {
  if (depth > kMaxDepth) Bad();
  uint8_t* start = stub_->Buffer;
  const uint32_t size = WireSize(format);
  if (size > remaining()) Bad();
  members(Members(format), start, depth);
  stub_->Buffer = start + size;
  if (*format != kPointerStruct) return;
  // An entry is ten bytes: the pointer word's offset in the structure is at 4 and the pointer's
  // own description at 6.
  for (const uint8_t* entry = PointerEntries(format); *entry != kEnd; entry += 10) {
    const int16_t wireOffset = I16(entry + 4);
    if (wireOffset < 0 || static_cast<uint32_t>(wireOffset) + 4 > size) Unsupported();
    uint32_t word;
    std::memcpy(&word, start + wireOffset, 4);
    pointer(entry + 6, true, word != 0, depth + 1);
  }
}

void Converter::elements(Element element, uint32_t elementSize, uint64_t count, int depth) {
  if (element.code == kStruct || element.code == kPointerStruct) {
    if (count * WireSize(element.format) > remaining()) Bad();
    for (uint64_t i = 0; i < count; ++i) structure(element.format, depth + 1);
  } else if (element.code == kWChar) {
    swapMany(2, count);
  } else if (IsBase(element.code)) {
    swapMany(elementSize, count);
  } else {
    Unsupported();
  }
}

// Dispatches on the first format byte and leaves the position just after the value. The counts it
// needs are read through u32, which reverses them in the body as well, so the stub finds them in
// native order later.
void Converter::type(const uint8_t* format, int depth) {
  if (depth > kMaxDepth) Bad();
  const uint8_t code = *format;
  if (IsBase(code)) {
    swap(TypeSize(code));
    return;
  }
  switch (code) {
    case kRefPointer:
    case kUniquePointer:
      pointer(format, false, true, depth + 1);
      return;
    case kStruct:
    case kPointerStruct:
      structure(format, depth);
      return;
    case kConformantArray: {
      const uint32_t count = u32();
      const Element element = ReadElement(format + 8);
      elements(element, IsBase(element.code) ? TypeSize(element.code) : 0, count, depth);
      return;
    }
    case kConformantVaryingArray: {
      u32();
      u32();
      // The first two words are only reversed; the third says how many elements are really in the
      // body.
      const uint32_t actual = u32();
      const Element element = ReadElement(format + 12);
      elements(element, IsBase(element.code) ? TypeSize(element.code) : 0, actual, depth);
      return;
    }
    case kSmallFixedArray: {
      const Element element = ReadElement(format + 4);
      const uint32_t size = TypeSize(element.code);
      // Must precede the division below. The format gives the total in bytes: 12 bytes of 4-byte
      // elements make 3.
      if (size == 0) Unsupported();
      elements(element, size, U16(format + 2) / size, depth);
      return;
    }
    case kSmallVaryingArray: {
      u32();
      const uint32_t actual = u32();
      const Element element = ReadElement(format + 12);
      elements(element, IsBase(element.code) ? TypeSize(element.code) : 0, actual, depth);
      return;
    }
    case kComplexArray: {
      const bool varying = I32(format + 8) != static_cast<int32_t>(kNoDescriptor);
      // A nonzero count in the format is fixed and takes no word in the body; zero means the count
      // is read from there.
      const uint32_t count = U16(format + 2) != 0 ? U16(format + 2) : u32();
      const uint32_t actual = varying ? u32() : count;
      const Element element = ReadElement(format + 12);
      if (IsPointer(element.code)) {
        if (uint64_t{actual} * 4 > remaining()) Bad();
        // All pointer words come first and the pointees after them in the same order, so the words
        // are remembered while the position moves on.
        const uint8_t* words = take(uint64_t{actual} * 4);
        for (uint32_t i = 0; i < actual; ++i) {
          uint32_t word;
          std::memcpy(&word, words + 4 * i, 4);
          pointer(element.format, true, word != 0, depth + 1);
        }
        return;
      }
      // Widened to 64 bits: 0x40000000 elements of 16 bytes would come to 0 in 32 bits and pass.
      if (uint64_t{actual} * WireSize(element.format) > remaining()) Bad();
      uint8_t* start = stub_->Buffer;
      const uint32_t size = WireSize(element.format);
      for (uint32_t i = 0; i < actual; ++i) {
        stub_->Buffer = start + uint64_t{i} * size;
        members(Members(element.format), stub_->Buffer, depth + 1);
      }
      stub_->Buffer = start + uint64_t{actual} * size;
      if (element.code != kPointerStruct) return;
      // A second pass, because the pointees follow the last element's flat part and not each
      // element.
      for (uint32_t i = 0; i < actual; ++i) {
        const uint8_t* item = start + uint64_t{i} * size;
        for (const uint8_t* entry = PointerEntries(element.format); *entry != kEnd; entry += 10) {
          uint32_t word;
          std::memcpy(&word, item + I16(entry + 4), 4);
          pointer(entry + 6, true, word != 0, depth + 1);
        }
      }
      return;
    }
    case kCString:
    case kCStringSized:
      // The inner take reads the one-byte count and the outer steps over that many characters,
      // which have no byte order.
      take(*take(1));
      return;
    case kWString:
    case kWStringSized:
      // Here the count is in characters, each two bytes long.
      swapMany(2, *take(1));
      return;
    case kEncapsulatedUnion: {
      const auto selector = static_cast<int32_t>(u32());
      // The selector has to be reversed before it can choose the arm.
      const Arm arm = SelectArm(format, selector);
      if (!arm.found) Bad();
      const uint32_t size = U16(format + 2);
      if (arm.format != nullptr && *arm.format == kPointerStruct) {
        structure(arm.format, depth + 1);
      } else if (arm.format != nullptr && *arm.format == kStruct) {
        uint8_t* start = stub_->Buffer;
        if (size > remaining()) Bad();
        structure(arm.format, depth + 1);
        // An arm shorter than the union still takes up the union's full size.
        stub_->Buffer = start + size;
      } else {
        // The whole area is taken but only the value at its front is reversed: a 2-byte arm in an
        // 8-byte union leaves six bytes untouched.
        uint8_t* start = take(size);
        if (arm.baseType != 0 && TypeSize(arm.baseType) <= size) std::reverse(start, start + TypeSize(arm.baseType));
      }
      return;
    }
    case kContextHandle:
      take(kContextSlot);
      return;
    default:
      Unsupported();
  }
}

// `present` tells whether the word of an embedded pointer was nonzero; the caller read it from the
// flat part. A simple pointer has its pointee's code in the format itself, at byte 2, while any
// other has an offset there that Follow resolves.
void Converter::pointer(const uint8_t* format, bool embedded, bool present, int depth) {
  if (depth > kMaxDepth) Bad();
  if (!IsPointer(format[0])) Unsupported();
  if ((format[1] & kSimplePointer) != 0) {
    const uint8_t pointee = format[2];
    if (!embedded && pointee != kEnum32) {
      uint32_t word;
      std::memcpy(&word, take(4), 4);
      present = word != 0;
    }
    if (IsBase(pointee)) {
      if (present || !embedded) swap(TypeSize(pointee));
    } else if (IsNarrowString(pointee) || IsWideString(pointee)) {
      if (present || !embedded) type(format + 2, depth + 1);
    } else {
      Unsupported();
    }
    return;
  }
  // A null embedded pointer has no pointee in the body, so nothing may be stepped over.
  if (embedded && !present) return;
  type(Follow(format + 2), depth + 1);
}

// Walks the procedure's entries and converts those that travel in this direction: M, N and P when
// the server receives, P, Q, R and S when the client does. The others are skipped, as the body
// holds nothing for them.
void Convert(MIDL_STUB_MESSAGE* stub, const uint8_t* procedure) {
  const uint8_t* types = stub->StubDesc != nullptr ? stub->StubDesc->pFormatTypes : nullptr;
  Converter in(stub);
  const bool server = stub->IsClient == 0;
  for (const uint8_t* p = procedure;;) {
    const uint8_t code = *p;
    if (code == '[') return;
    const bool baseEntry = code == 'N' || code == 'S';
    if (!baseEntry && code != 'M' && code != 'P' && code != 'Q' && code != 'R') Unsupported();
    const bool mine = server ? (code == 'M' || code == 'N' || code == 'P')
                             : (code == 'P' || code == 'Q' || code == 'R' || code == 'S');
    if (mine) {
      if (baseEntry) {
        const uint32_t size = TypeSize(p[1]);
        if (!IsBase(p[1])) Unsupported();
        if (size > 1) in.align(size);
        in.swap(size);
      } else {
        if (types == nullptr) Unsupported();
        const uint8_t* format = types + U16(p + 2);
        const bool simpleRefToBase = format[0] == kRefPointer && (format[1] & kSimplePointer) != 0 && IsBase(format[2]);
        if (IsBase(format[0]) || simpleRefToBase) {
          const uint32_t size = TypeSize(IsBase(format[0]) ? format[0] : format[2]);
          // Padding is added here because neither swap nor type aligns a base value by itself.
          if (size > 1) in.align(size);
        }
        in.type(format, 0);
      }
    }
    // R and S are the return value, which ends the list just as '[' does.
    if (code == 'R' || code == 'S') return;
    // An entry for a base type is its code and the type byte; the others are four bytes with the
    // type's offset in the last two.
    p += baseEntry ? 2 : 4;
  }
}

}  // namespace

}  // namespace ndr

// The position is left where it was: the stub then unmarshals from there.
extern "C" void NdrConvert(MIDL_STUB_MESSAGE* stub, const uint8_t* procedure) {
  // Run this once per body: the values change in place, and a second run would read its own counts
  // reversed.
  uint8_t* const position = stub->Buffer;
  try {
    ndr::Guard([&] {
      if (procedure == nullptr) ndr::Unsupported();
      ndr::Convert(stub, procedure);
    });
  } catch (...) {
    stub->Buffer = position;
    throw;
  }
  stub->Buffer = position;
}
