// String bindings: compose, parse, and the binding made from one.
#include "rpc/RpcStringBinding.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "rpc/Rpc.h"

namespace {

// A null `out` means the caller does not want this part. Otherwise it gets its own malloc'd,
// terminated copy; without memory `*out` stays unwritten.
RPC_STATUS CopyOut(std::string_view text, RPC_CSTR* out) {
  if (out == nullptr) return RPC_S_OK;
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return RPC_S_OUT_OF_MEMORY;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  *out = copy;
  return RPC_S_OK;
}

}  // namespace

RPC_STATUS RpcParseStringBinding(const char* text, RpcStringBindingParts& parts) {
  if (text == nullptr) return RPC_S_INVALID_ARG;
  std::string_view rest(text);
  // Cleared before anything is parsed, so no part of an earlier result survives; after a failure
  // the parts may be half filled.
  parts = {};
  if (const size_t at = rest.find('@'); at != std::string_view::npos) {
    parts.objectUuid = rest.substr(0, at);
    rest.remove_prefix(at + 1);
  }
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return RPC_S_INVALID_ARG;
  parts.protseq = rest.substr(0, colon);
  rest.remove_prefix(colon + 1);
  const size_t open = rest.find('[');
  // Without '[' `open` is npos and substr takes the whole rest: the address ends the string and
  // the port stays 0.
  parts.address = rest.substr(0, open);
  if (open != std::string_view::npos) {
    std::string_view endpoint = rest.substr(open + 1);
    uint32_t port = 0;
    size_t digits = 0;
    // The test on `port` ends the loop at the first value out of range, before it can overflow:
    // "655350" reaches 655350 on its sixth digit and is refused below, however many digits follow.
    while (digits < endpoint.size() && endpoint[digits] >= '0' && endpoint[digits] <= '9' && port <= 65535) {
      port = port * 10 + static_cast<uint32_t>(endpoint[digits] - '0');
      ++digits;
    }
    // What follows the digits must be exactly "]": "[]", "[80" and "[80]x" are refused. "[0]"
    // passes and then reads the same as no endpoint.
    if (digits == 0 || port > 65535 || endpoint.substr(digits) != "]") return RPC_S_INVALID_ARG;
    parts.port = static_cast<uint16_t>(port);
  }
  for (const std::string* part : {&parts.objectUuid, &parts.protseq, &parts.address})
    if (part->size() >= kRpcBindingPartMax) return RPC_S_INVALID_ARG;
  return RPC_S_OK;
}

extern "C" {

RPC_STATUS RpcStringBindingCompose(RPC_CCSTR objectUuid, RPC_CCSTR protseq, RPC_CCSTR networkAddress,
                                   RPC_CCSTR endpoint, RPC_CCSTR /*options*/, RPC_CSTR* binding) {
  if (protseq == nullptr || binding == nullptr || (objectUuid == nullptr && endpoint == nullptr))
    return RPC_S_INVALID_ARG;
  const char* address = networkAddress != nullptr ? networkAddress : "localhost";
  // A part the parser would refuse is refused here too.
  for (const char* part : {objectUuid, protseq, address})
    if (part != nullptr && ::strnlen(part, kRpcBindingPartMax) >= kRpcBindingPartMax) return RPC_S_INVALID_ARG;
  std::string text;
  // An endpoint decides the form: with "80", protseq "p" and no address the text is
  // "p:localhost[80]", and an object UUID given as well is left out.
  if (endpoint != nullptr) {
    text.append(protseq).append(":").append(address).append("[").append(endpoint).append("]");
  } else {
    // `objectUuid` is not null here: the check at the top refuses a call with neither it nor an
    // endpoint.
    text.append(objectUuid).append("@").append(protseq).append(":").append(address);
  }
  return CopyOut(text, binding);
}

RPC_STATUS RpcStringBindingParse(RPC_CCSTR binding, RPC_CSTR* objectUuid, RPC_CSTR* protseq,
                                 RPC_CSTR* networkAddress, RPC_CSTR* endpoint, RPC_CSTR* options) {
  RpcStringBindingParts parts;
  if (const RPC_STATUS status = RpcParseStringBinding(binding, parts); status != RPC_S_OK) return status;
  RPC_CSTR* outs[5] = {objectUuid, protseq, networkAddress, endpoint, options};
  // The port goes back to text, so "[0080]" comes out as "80" and a missing endpoint as "0".
  const std::string texts[5] = {parts.objectUuid, parts.protseq, parts.address, std::to_string(parts.port), ""};
  for (int i = 0; i < 5; ++i) {
    if (const RPC_STATUS status = CopyOut(texts[i], outs[i]); status != RPC_S_OK) {
      // Gives back the copies made before the failing one; `outs[i]` itself was never written.
      for (int j = 0; j < i; ++j) RpcStringFree(outs[j]);
      return status;
    }
  }
  return RPC_S_OK;
}

}  // extern "C"
