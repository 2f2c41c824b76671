#pragma once
// A test interface whose hand-written stubs drive the marshalling engine the
// way generated stubs do (client: initialise, size, get a buffer, marshal,
// send and receive, convert, unmarshal, free the buffer; server: initialise,
// convert, unmarshal, run, size, get the reply buffer, marshal, free), and a
// plain model of each procedure's arguments to compare against.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rpc/RpcNdr.h"
#include "tests/rpc/NdrTestTypes.h"

namespace ndrtest {

enum Procedure : uint32_t {
  kMirror = 0,        // every argument [in, out]: the server sends back what it got
  kSwap = 1,          // [in, out] long, wide string, longs, Pair; returns the sum of the longs
  kOpenContext = 2,   // [in] value, [out] context handle
  kReadContext = 3,   // [in] context handle; returns its value
  kCloseContext = 4,  // [in, out] context handle, set to 0
  kProcedureCount = 5
};

struct NamedModel {
  uint32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::wstring> wide;
  std::optional<uint32_t> value;
  bool operator==(const NamedModel&) const = default;
};

struct MirrorArgs {
  uint32_t number = 0;
  NamedModel named;
  std::optional<std::string> narrow;
  std::optional<std::wstring> wide;
  std::vector<uint8_t> bytes;
  int32_t tag = 1;  // 1 number, 2 pair, 3 named
  uint32_t armNumber = 0;
  Pair armPair{};
  NamedModel armNamed;
  std::vector<std::optional<std::string>> strings;
  uint32_t shortMax = 0;
  uint32_t shortOffset = 0;
  std::vector<int16_t> shorts;  // the ones sent, from shortOffset on
  std::optional<uint64_t> hyper;
  std::vector<uint8_t> blob;
  bool operator==(const MirrorArgs& o) const;
};

struct SwapArgs {
  uint32_t number = 0;
  std::wstring wide;
  std::vector<uint32_t> longs;
  Pair pair{};
  uint32_t sum = 0;  // returned
};

extern RPC_SERVER_INTERFACE g_ndrInterface;
extern const MIDL_STUB_DESC g_ndrServerDesc;
// Procedure format strings (for NdrConvert).
const uint8_t* SwapProcedure();

// What the last Mirror call saw on the server.
struct ServerView {
  bool bytesInPlace = false;       // the byte array pointed into the request body
  bool bytesGathered = false;      // the reply sent it as a segment of its own
  size_t replySegments = 0;
};
ServerView LastServerView();

// Client calls; raise RpcStatusError.
MirrorArgs CallMirror(RPC_BINDING_HANDLE binding, const MirrorArgs& in);
SwapArgs CallSwap(RPC_BINDING_HANDLE binding, const SwapArgs& in);
NDR_CCONTEXT CallOpenContext(RPC_BINDING_HANDLE binding, uint32_t value);
uint32_t CallReadContext(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context);
void CallCloseContext(RPC_BINDING_HANDLE binding, NDR_CCONTEXT* context);

// The body a Mirror request carries (marshalled by the client stub's own
// sizing and marshal code, outside a call).
std::vector<uint8_t> MirrorRequestBody(const MirrorArgs& in);

// Rundowns of contexts, by value (values below 64).
int Rundowns(uint32_t value);

uint16_t StartNdrServer();
void StopNdrServer();
RPC_BINDING_HANDLE BindNdr(uint16_t port);

}  // namespace ndrtest
