// Context handles: 20-byte slots carrying a 32-bit value. Client records hold
// {binding, value}; a server record is 12 bytes, its third word the value, and
// for a handle that came in it is the request's slot itself.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "rpc/NdrEngine.h"

namespace {

// Hands out the next slot and moves the position past it. Only reading is checked here; a writer
// must have checked its room first, as WriteSlot does.
uint8_t* Slot(MIDL_STUB_MESSAGE* stub, bool reading) {
  const uint8_t* end = stub->BufferEnd;
  if (reading && (stub->Buffer == nullptr || end == nullptr || end - stub->Buffer < static_cast<ptrdiff_t>(ndr::kContextSlot)))
    RpcRaiseException(RPC_X_BAD_STUB_DATA);
  uint8_t* slot = stub->Buffer;
  stub->Buffer += ndr::kContextSlot;
  return slot;
}

// Writes within the body the sizing pass asked for, as every marshal routine does.
void WriteSlot(MIDL_STUB_MESSAGE* stub, uint32_t value) {
  const RpcCallBuffer* buffer = ndr::OutgoingBuffer(stub);
  // The room ends at the allocated length less the gathered bytes. BufferEnd serves only when
  // there is no outgoing body.
  const uint8_t* limit = buffer != nullptr && buffer->body() != nullptr
                             ? buffer->body() + (buffer->allocatedLength() - buffer->gatherBytes())
                             : stub->BufferEnd;
  if (stub->Buffer == nullptr || limit == nullptr || limit - stub->Buffer < static_cast<ptrdiff_t>(ndr::kContextSlot))
    RpcRaiseException(RPC_S_INTERNAL_ERROR);
  uint8_t* slot = Slot(stub, false);
  std::memcpy(slot, &value, 4);
  // The 16 bytes after the value are cleared so that no stale memory goes out with the reply.
  std::memset(slot + 4, 0, ndr::kContextSlot - 4);
}

uint64_t ConnectionOf(const MIDL_STUB_MESSAGE* stub) {
  uint64_t id = 0;
  if (stub->RpcMsg == nullptr || RpcServerCallConnectionId(stub->RpcMsg->Handle, &id) != RPC_S_OK)
    RpcRaiseException(RPC_S_INTERNAL_ERROR);
  return id;
}

}  // namespace

uint32_t NdrServerContextValue(NDR_SCONTEXT record) {
  uint32_t value;
  // Copied bytewise because the record may be a slot inside the request, with no promise of
  // alignment.
  std::memcpy(&value, record + 8, 4);
  return value;
}

void NdrSetServerContextValue(NDR_SCONTEXT record, uint32_t value) { std::memcpy(record + 8, &value, 4); }

extern "C" {

void NdrClientContextMarshall(MIDL_STUB_MESSAGE* stub, NDR_CCONTEXT context, int32_t) {
  ndr::Guard([&] { WriteSlot(stub, context != nullptr ? context->value : 0); });
}

void NdrClientContextUnmarshall(MIDL_STUB_MESSAGE* stub, NDR_CCONTEXT* variable, RPC_BINDING_HANDLE binding) {
  ndr::Guard([&] {
    if (variable == nullptr) RpcRaiseException(RPC_S_INTERNAL_ERROR);
    uint32_t value;
    std::memcpy(&value, Slot(stub, true), 4);
    // A zero value means the handle is closed: the client's record is freed and its variable
    // cleared. Otherwise an existing record is reused.
    if (value == 0) {
      std::free(*variable);
      *variable = nullptr;
      return;
    }
    if (*variable == nullptr) {
      *variable = static_cast<NDR_CCONTEXT>(std::malloc(sizeof(NdrClientContext)));
      if (*variable == nullptr) RpcRaiseException(RPC_S_OUT_OF_MEMORY);
    }
    (*variable)->binding = binding;
    (*variable)->value = value;
  });
}

NDR_SCONTEXT NdrServerContextUnmarshall(MIDL_STUB_MESSAGE* stub) {
  NDR_SCONTEXT record = nullptr;
  ndr::Guard([&] {
    record = Slot(stub, true);
    // The value arrives in the first word and is copied to the third, where a server record keeps
    // it. The first word stays as received, and NdrServerContextMarshall reads it later as the
    // incoming handle.
    std::memmove(record + 8, record, 4);
    stub->SavedContextSlot = record;
  });
  return record;
}

NDR_SCONTEXT NDRSContextUnmarshall(NDR_SCONTEXT record) {
  if (record != nullptr) return record;
  // Zeroed, so a new handle has the value 0 until the server sets one. NdrServerContextMarshall
  // frees this block.
  auto* fresh = static_cast<NDR_SCONTEXT>(std::calloc(1, kRpcServerContextRecord));
  if (fresh == nullptr) RpcRaiseException(RPC_S_OUT_OF_MEMORY);
  return fresh;
}

void NdrServerContextMarshall(MIDL_STUB_MESSAGE* stub, NDR_SCONTEXT record, NDR_RUNDOWN rundown) {
  ndr::Guard([&] {
    if (record == nullptr) RpcRaiseException(RPC_S_INTERNAL_ERROR);
    const uint32_t value = NdrServerContextValue(record);
    WriteSlot(stub, value);
    // The handle that came in (this record is its slot): its entry is replaced,
    // never doubled.
    uint32_t incoming = 0;
    if (record == stub->SavedContextSlot) std::memcpy(&incoming, record, 4);
    // With incoming 7 and a rundown, a new value 9 removes 7 and adds 9; a value 0 only removes 7.
    // A nonzero value without a rundown leaves the list alone.
    if (incoming != 0 && (value == 0 || rundown != nullptr)) RpcContextListRemove(ConnectionOf(stub), incoming);
    if (value != 0 && rundown != nullptr) RpcContextListAdd(ConnectionOf(stub), record, rundown);
    // A record inside the request belongs to that buffer. Any other is freed here, so the caller
    // must not use it afterwards.
    if (!ndr::InBody(stub, record)) std::free(record);
  });
}

}  // extern "C"
