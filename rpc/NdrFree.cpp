// The free pass: releases what unmarshalling allocated for a pointer, never a
// block inside the received body and never one the server-allocated data
// already holds (it is released after the reply).
#include <cstring>

#include "rpc/NdrEngine.h"

namespace ndr {

namespace {

// Follows a pointer's format and the memory behind it together, handing blocks to the stub's free
// routine. The walk recurses through pointers to pointers and through the pointer members of 0x16
// structures. The release helper below is the one place that calls pfnFree, so its exemptions hold
// for every block the walk reaches.
void Release(MIDL_STUB_MESSAGE* stub, void* block) {
  if (block == nullptr || InBody(stub, block)) return;
  const RPC_MESSAGE* message = stub->RpcMsg;
  if (message != nullptr && message->ServerAllocatedData != nullptr && message->ServerAllocatedData->contains(block))
    return;
  stub->pfnFree(block);
}

void* Load(const uint8_t* at) {
  void* value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void FreePointer(MIDL_STUB_MESSAGE* stub, void* value, const uint8_t* format, int depth) {
  // A null pointer ends the walk, which is how chains of structures stop.
  if (depth > kMaxDepth || !IsPointer(format[0]) || value == nullptr) return;
  const bool onStack = (format[1] & kAllocatedOnStack) != 0;
  if ((format[1] & kSimplePointer) != 0) {
    if (!onStack) Release(stub, value);
    return;
  }
  const uint8_t* pointee = Follow(format + 2);
  auto* memory = static_cast<uint8_t*>(value);
  switch (*pointee) {
    case kRefPointer:
    case kUniquePointer:
      // The inner pointer is read and followed first, because the block that holds it may be gone
      // once `value` is released.
      FreePointer(stub, Load(memory), pointee, depth + 1);
      if (!onStack) Release(stub, value);
      return;
    case kConformantArray:
    case kConformantVaryingArray:
    case kSmallFixedArray:
    case kSmallVaryingArray:
    case kComplexArray:
    case 0x2B:
      Release(stub, value);
      return;
    case kPointerStruct:
      for (const uint8_t* entry = PointerEntries(pointee); *entry != kEnd; entry += 10) {
        // Entry offsets describe the 32-bit layout, so they are translated before the member is
        // loaded.
        const uint8_t* member = memory + MemoryOffset(pointee, static_cast<uint32_t>(I16(entry + 2)));
        const uint8_t* inner = entry + 6;
        if ((inner[1] & kSimplePointer) != 0)
          Release(stub, Load(member));
        else
          FreePointer(stub, Load(member), inner, depth + 1);
      }
      return;
    default:
      return;
  }
}

}  // namespace

}  // namespace ndr

extern "C" void NdrPointerFree(MIDL_STUB_MESSAGE* stub, void* memory, const uint8_t* format) {
  ndr::Guard([&] {
    if (format != nullptr) ndr::FreePointer(stub, memory, format, 0);
  });
}
