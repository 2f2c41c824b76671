#pragma once
// The marshalling engine: the routines stubs call to size, marshal, unmarshal,
// free and byte-swap arguments described by type format strings (layouts in
// rpc/NdrFormat.h), and the context-handle routines.
//
// The wire form is the engine's own: base values in host order, a one-byte
// count before every string, 16-bit units for wide characters, no referent
// word before a complex pointee, and no alignment added by the engine (the
// stubs align before the base values they read or write inline).
//
// Every routine raises its failure as RpcStatusError: 14 when memory runs
// out, 1783 when unmarshalling would pass the body's end or meets a count or
// case the body cannot hold, 87 when a string to be sent does not fit its
// one-byte count (more than 255 units, a sent terminator included) or holds a
// character above U+FFFF, 1766 for anything else (an unknown format code
// included). A status raised by the allocate routine passes through.
//
// Memory the unmarshal pass hands out: caller memory when the variable holds
// some (a string's must hold 256 characters), new memory from the allocate
// routine when asked to, else the received body itself wherever the wire form
// equals the memory form and the position is aligned for it. On the server
// every other block is kept in the call's server-allocated data and freed after
// the reply; on the client it belongs to the caller. The free pass releases
// nothing that lies in the body or that the server-allocated data holds.
#include <cstdint>

#include "rpc/Rpc.h"
#include "rpc/RpcContextList.h"

// A client context record {binding, value}; null for no context.
struct NdrClientContext {
  RPC_BINDING_HANDLE binding;
  uint32_t value;
};
using NDR_CCONTEXT = NdrClientContext*;
// A server context record: 12 bytes, the third word the value.
using NDR_SCONTEXT = uint8_t*;

extern "C" {

void NdrPointerBufferSize(MIDL_STUB_MESSAGE* stub, const void* memory, const uint8_t* format);
void NdrPointerMarshall(MIDL_STUB_MESSAGE* stub, const void* memory, const uint8_t* format);
void NdrPointerUnmarshall(MIDL_STUB_MESSAGE* stub, void** variable, const uint8_t* format, int32_t mustAllocate);
void NdrPointerFree(MIDL_STUB_MESSAGE* stub, void* memory, const uint8_t* format);

void NdrSimpleStructBufferSize(MIDL_STUB_MESSAGE* stub, const void* memory, const uint8_t* format);
void NdrSimpleStructMarshall(MIDL_STUB_MESSAGE* stub, const void* memory, const uint8_t* format);
void NdrSimpleStructUnmarshall(MIDL_STUB_MESSAGE* stub, void** variable, const uint8_t* format,
                               int32_t mustAllocate);

// The counts come from the stub message: MaxCount (and Offset, ActualCount).
void NdrConformantArrayBufferSize(MIDL_STUB_MESSAGE* stub, const void* memory, const uint8_t* format);
void NdrConformantArrayMarshall(MIDL_STUB_MESSAGE* stub, const void* memory, const uint8_t* format);
void NdrConformantArrayUnmarshall(MIDL_STUB_MESSAGE* stub, void** variable, const uint8_t* format,
                                  int32_t mustAllocate);
void NdrConformantVaryingArrayBufferSize(MIDL_STUB_MESSAGE* stub, const void* memory, const uint8_t* format);
void NdrConformantVaryingArrayMarshall(MIDL_STUB_MESSAGE* stub, const void* memory, const uint8_t* format);
void NdrConformantVaryingArrayUnmarshall(MIDL_STUB_MESSAGE* stub, void** variable, const uint8_t* format,
                                         int32_t mustAllocate);

// A string without its terminator; null travels as an empty string.
void NdrConformantStringBufferSize(MIDL_STUB_MESSAGE* stub, const void* string, const uint8_t* format);
void NdrConformantStringMarshall(MIDL_STUB_MESSAGE* stub, const void* string, const uint8_t* format);
void NdrConformantStringUnmarshall(MIDL_STUB_MESSAGE* stub, void** variable, const uint8_t* format,
                                   int32_t mustAllocate);

// Byte-swaps the received body in place, walking the procedure format string
// at `procedure` (parameter entries 'M' 'N' 'P' 'Q' 'R' 'S', ended by '[');
// type offsets count into the stub descriptor's type format string. The
// server converts what comes in, the client what comes back.
void NdrConvert(MIDL_STUB_MESSAGE* stub, const uint8_t* procedure);

// Context handles travel as 20-byte slots: the value, then 16 bytes sent as
// zeros and ignored on receipt.
void NdrClientContextMarshall(MIDL_STUB_MESSAGE* stub, NDR_CCONTEXT context, int32_t check);
// Value 0 frees the variable's record and nulls it; any other value sets the
// variable's record (made when it has none) to {binding, value}.
void NdrClientContextUnmarshall(MIDL_STUB_MESSAGE* stub, NDR_CCONTEXT* variable, RPC_BINDING_HANDLE binding);
// The record is the request's slot itself, its value copied into the third word.
NDR_SCONTEXT NdrServerContextUnmarshall(MIDL_STUB_MESSAGE* stub);
// The given record, or a new zeroed one for an [out]-only handle.
NDR_SCONTEXT NDRSContextUnmarshall(NDR_SCONTEXT record);
// Writes the value; a live value with a rundown is listed for the connection
// (replacing the entry of the handle that came in), a zero value removes the
// incoming handle's entry; a record made by NDRSContextUnmarshall is freed.
void NdrServerContextMarshall(MIDL_STUB_MESSAGE* stub, NDR_SCONTEXT record, NDR_RUNDOWN rundown);

}  // extern "C"

// The value a server context record holds.
uint32_t NdrServerContextValue(NDR_SCONTEXT record);
void NdrSetServerContextValue(NDR_SCONTEXT record, uint32_t value);
