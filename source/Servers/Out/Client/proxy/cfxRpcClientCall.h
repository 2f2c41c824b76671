#pragma once
// One client call of the service's interfaces through the marshalling
// engine, with the shared wire description: the inputs are emitted twice (a
// sizing pass, then the writing pass into the buffer that was sized), the
// request goes out, a reply in a foreign data representation is converted with
// the operation's procedure, and the outputs are read once. Every failure
// raises an RPC status (RpcStatusError): a raised status unchanged, anything
// else as 1726; the call's buffer is freed either way.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rpc/NdrFormat.h"
#include "rpc/NdrInline.h"
#include "rpc/Rpc.h"
#include "rpc/RpcNdr.h"
#include "source/Common/cfxTypes.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"

namespace cfxclient {

// A request's inputs in declaration order: the same calls size it, then write it.
class Request {
 public:
  Request(MIDL_STUB_MESSAGE& s, const uint8_t* start) : s_(s), start_(start) {}
  Request& U32(uint32_t value) {
    sizing() ? ndr::SizeU32(s_) : ndr::WriteU32(s_, start_, value);
    return *this;
  }
  // The 20-byte slot; a null handle travels as zeros.
  Request& Context(NDR_CCONTEXT context) {
    if (sizing())
      s_.BufferLength = ((s_.BufferLength + 3) & ~3u) + ndr::kContextSlot;
    else
      NdrClientContextMarshall(&s_, context, 1);
    return *this;
  }
  Request& Id(const cfxID& id) {
    const uint8_t* type = cfxrpc::Type(cfxrpc::Types().id);
    sizing() ? NdrSimpleStructBufferSize(&s_, &id, type) : NdrSimpleStructMarshall(&s_, &id, type);
    return *this;
  }
  Request& String(uint16_t type, const wchar_t* text) {
    sizing() ? NdrConformantStringBufferSize(&s_, text, cfxrpc::Type(type))
             : NdrConformantStringMarshall(&s_, text, cfxrpc::Type(type));
    return *this;
  }
  Request& String(uint16_t type, const std::wstring& text) { return String(type, text.c_str()); }
  Request& Array(uint16_t type, const void* items, size_t count) {
    s_.MaxCount = static_cast<uint32_t>(count);
    sizing() ? NdrConformantArrayBufferSize(&s_, items, cfxrpc::Type(type))
             : NdrConformantArrayMarshall(&s_, items, cfxrpc::Type(type));
    return *this;
  }
  Request& Pointer(uint16_t type, const void* memory) {
    sizing() ? NdrPointerBufferSize(&s_, memory, cfxrpc::Type(type))
             : NdrPointerMarshall(&s_, memory, cfxrpc::Type(type));
    return *this;
  }
  // A window of `maximum` elements of which none is sent.
  Request& EmptyWindow(uint16_t type, uint32_t maximum) {
    s_.MaxCount = maximum, s_.Offset = 0, s_.ActualCount = 0;
    static const GUID none{};
    sizing() ? NdrConformantVaryingArrayBufferSize(&s_, &none, cfxrpc::Type(type))
             : NdrConformantVaryingArrayMarshall(&s_, &none, cfxrpc::Type(type));
    return *this;
  }

 private:
  bool sizing() const { return start_ == nullptr; }
  MIDL_STUB_MESSAGE& s_;
  const uint8_t* start_;
};

// `emit(Request&)` runs twice (sizing, then writing), `read(MIDL_STUB_MESSAGE&)`
// once on the reply. `procedure` converts a reply in another byte order.
template <class Emit, class Read>
void Call(RPC_BINDING_HANDLE binding, const MIDL_STUB_DESC& desc, const uint8_t* procedure, uint32_t operation,
          Emit&& emit, Read&& read) {
  RPC_MESSAGE message;
  MIDL_STUB_MESSAGE s;
  NdrClientInitializeNew(&message, &s, &desc, operation);
  try {
    s.BufferLength = 0;
    Request sizing(s, nullptr);
    emit(sizing);
    uint8_t* start = NdrGetBuffer(&s, s.BufferLength, binding);
    Request writing(s, start);
    emit(writing);
    NdrSendReceive(&s, s.Buffer);
    if (message.DataRepresentation != 0x10) NdrConvert(&s, procedure);
    read(s);
  } catch (const RpcStatusError&) {
    NdrFreeBuffer(&s);
    throw;
  } catch (...) {
    NdrFreeBuffer(&s);
    RpcRaiseException(RPC_S_CALL_FAILED);
  }
  NdrFreeBuffer(&s);
}

}  // namespace cfxclient
