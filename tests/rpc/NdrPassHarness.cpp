/*
 * Drives the marshalling engine over plain memory, with no call behind it. The constructor ties a
 * stub message to a call buffer on the client, or to a request whose reply is that buffer on the
 * server. marshal then runs a callback twice, once to size and once to write, while read loads a
 * copied body for unmarshalling or conversion.
 */
#include "tests/rpc/NdrPassHarness.h"

#include "tests/rpc/NdrTestTypes.h"

namespace ndrtest {

const MIDL_STUB_DESC g_desc = {nullptr, std::malloc, std::free, nullptr, nullptr, 1, 0x10001, 0, 1};

Pass::Pass(bool server) {
  message.DataRepresentation = 0x10;
  stub.RpcMsg = &message;
  stub.IsClient = server ? 0 : 1;
  stub.pfnAllocate = std::malloc;
  stub.pfnFree = std::free;
  stub.StubDesc = &g_desc;
  request.reply = &buffer;
  message.ReservedForRuntime = server ? static_cast<void*>(&request) : static_cast<void*>(&buffer);
}

Pass::~Pass() {
  delete message.ServerAllocatedData;
  std::free(body);
}

Bytes Pass::marshal(const std::function<void(MIDL_STUB_MESSAGE*)>& emit, uint32_t* sized) {
  stub.BufferLength = 0;
  // A null Buffer tells the callback to size; the second run finds it set, as even a size of 0
  // asks for one byte.
  stub.Buffer = stub.BufferStart = stub.BufferEnd = nullptr;
  emit(&stub);
  if (sized != nullptr) *sized = stub.BufferLength;
  uint8_t* out = buffer.allocateBody(stub.BufferLength == 0 ? 1 : stub.BufferLength);
  stub.Buffer = stub.BufferStart = out;
  stub.BufferEnd = out + stub.BufferLength;
  emit(&stub);
  return Bytes(out, stub.Buffer);
}

MIDL_STUB_MESSAGE* Pass::read(const Bytes& bytes, size_t shift) {
  std::free(body);
  // The extra byte keeps the request above zero when the body is empty.
  body = static_cast<uint8_t*>(std::malloc(bytes.size() + shift + 1));
  if (!bytes.empty()) std::memcpy(body + shift, bytes.data(), bytes.size());
  stub.Buffer = stub.BufferStart = body + shift;
  stub.BufferEnd = body + shift + bytes.size();
  stub.BufferLength = static_cast<uint32_t>(bytes.size());
  request.body = body + shift;
  request.bodyLength = static_cast<uint32_t>(bytes.size());
  message.Buffer = body + shift;
  message.BufferLength = static_cast<uint32_t>(bytes.size());
  return &stub;
}

bool Pass::inBody(const void* p) const {
  const auto* at = static_cast<const uint8_t*>(p);
  return at >= stub.BufferStart && at < stub.BufferEnd;
}

bool Pass::kept(const void* p) const {
  return message.ServerAllocatedData != nullptr && message.ServerAllocatedData->contains(p);
}

}  // namespace ndrtest
