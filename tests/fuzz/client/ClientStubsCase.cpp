/*
 * Runs one client stub against a reply body taken from the input, through a real RPC call inside
 * the process. RunClientStubsCase reads the operation and byte order from the first byte and
 * stores the rest with Harness::Answer; Call then runs the stub, and the listener replies with the
 * stored body. The harness is shared and holds one reply at a time, so the answer must be set
 * before the call and cases must not overlap.
 */
#include "tests/fuzz/client/ClientStubsCase.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/Rpc.h"
#include "rpc/RpcNdr.h"
#include "source/Servers/Out/Client/proxy/cfxRpcClientStubs.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"
#include "tests/source/Servers/Out/Client/proxy/RawListener.h"

namespace cfxfuzz {

namespace {

using clienttest::Bytes;

// The listener and a binding to it, made once per process.
class Harness {
 public:
  // The callback reads the reply set by Answer under the same mutex, so it never sees a
  // half-replaced body. The last argument gives the byte order: 0 for big-endian, 0x10 for
  // little-endian.
  Harness()
      : listener_([this](uint32_t callId, size_t) {
          std::lock_guard<std::mutex> lock(mutex_);
          return clienttest::LongReply(interface_, callId, body_, big_ ? 0 : 0x10);
        }) {
    // The port is known only once listener_ is constructed, so the binding is made in the
    // constructor's body.
    const std::string text = "ncalrpc:127.0.0.1[" + std::to_string(listener_.port()) + "]";
    if (RpcBindingFromStringBinding(text.c_str(), &binding) != RPC_S_OK) std::abort();
    RpcMgmtSetComTimeout(binding, 10000);
  }
  void Answer(bool bootstrap, const uint8_t* body, size_t size, bool big) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The reply carries the UUID of the interface the chosen stub belongs to, copied as the 16
    // bytes it has in memory.
    const RPC_SYNTAX_IDENTIFIER& id = bootstrap ? cfxrpc::kBootstrapInterfaceId : cfxrpc::kServerInterfaceId;
    const auto* uuid = reinterpret_cast<const uint8_t*>(&id.SyntaxGUID);
    interface_.assign(uuid, uuid + 16);
    body_.assign(body, body + size);
    big_ = big;
  }
  RPC_BINDING_HANDLE binding = nullptr;

 private:
  std::mutex mutex_;
  Bytes interface_;
  Bytes body_;
  bool big_ = false;
  // Declared last, so that the mutex and buffers its callback uses exist before it starts and
  // outlive it.
  clienttest::RawListener listener_;
};

Harness& TheHarness() {
  static Harness* harness = new Harness;  // lives as long as the process: its thread serves every case
  return *harness;
}

// A stub's block: null exactly when its count is 0; released.
template <class Item>
bool Released(Item* items, uint32_t count) {
  // Compared before the free. A null block with a count of 3 fails, and so does a block with a
  // count of 0; either way the block is given back.
  const bool sound = (items == nullptr) == (count == 0);
  cfxRpcFreeBuffer(items);
  return sound;
}

constexpr uint32_t kNextCount = 4;

// A handle record as a caller holds one (malloc, as the engine's), released.
struct Handle {
  // Stubs write through the address of this field. The destructor frees what is left there, also
  // when a stub throws, and a null record is harmless to free.
  NDR_CCONTEXT record = nullptr;
  ~Handle() { std::free(record); }
};

// Calls the operation's stub; false when its outputs break the contract.
bool Call(uint32_t operation, RPC_BINDING_HANDLE binding) {
  NdrClientContext context{binding, 7};
  NdrClientContext* c = &context;
  const cfxID id{};
  const unsigned char bytes[4] = {1, 2, 3, 4};
  // Outputs start as null and 0, a pair Released accepts, so a stub that hands out nothing passes.
  unsigned char *a = nullptr, *b = nullptr;
  uint32_t n = 0, m = 0, k = 0, j = 0;
  switch (operation) {
    case cfxrpc::kCreate: {
      Handle made;
      cfxRpcServerCreate(binding, L"fuzz", 0, 0x40000, &n, &made.record);
      return true;
    }
    case cfxrpc::kDestroy:
    case cfxrpc::kEnumDestroy: {
      // On the heap because Handle frees whatever the stub leaves in the record; the stack context
      // above could not be used here. A failed allocation passes the case, as no reply was read.
      Handle held{static_cast<NDR_CCONTEXT>(std::malloc(sizeof(NdrClientContext)))};
      if (held.record == nullptr) return true;
      *held.record = context;
      operation == cfxrpc::kDestroy ? cfxRpcServerDestroy(binding, &held.record)
                                    : cfxRpcEnumDestroy(binding, &held.record);
      return true;
    }
    case cfxrpc::kRegisterUser:
      cfxRpcServerRegisterUser(c, &id, 2, L"u", 2, L"g", 0, &n, &m);
      return true;
    case cfxrpc::kUnregisterUser:
      cfxRpcServerUnregisterUser(c, 1);
      return true;
    case cfxrpc::kGetClass:
      cfxRpcServerGetClass(c, 1, &id, &a, &n);
      return Released(a, n);
    case cfxrpc::kGetObject:
      cfxRpcServerGetObject(c, 1, &id, &a, &n);
      return Released(a, n);
    case cfxrpc::kGetObjectsByClass:
      cfxRpcServerGetObjectsByClass(c, 1, 1, &id, &id, &a, &n);
      return Released(a, n);
    case cfxrpc::kGetReferences:
      cfxRpcServerGetReferences(c, 1, 2, &id, &id, 3, &m, &a, &n);
      return Released(a, n);
    case cfxrpc::kGetReference:
      cfxRpcServerGetReference(c, 1, 2, &id, &id, 3, &a, &n);
      return Released(a, n);
    case cfxrpc::kCommitChanges: {
      cfxRpcServerCommitChanges(c, 1, 4, bytes, &a, &n, &m, 1, &k, &b, &j);
      // Kept in a local so that the second block is released even when the first breaks the rule;
      // joining the two calls with && could skip it.
      const bool first = Released(a, n);
      return Released(b, j) && first;
    }
    case cfxrpc::kExportToFile:
      cfxRpcServerExportToFile(c, 1, 1, &id, 2, L"f");
      return true;
    case cfxrpc::kImportFromFile:
      cfxRpcServerImportFromFile(c, 1, 2, L"f", &a, &n, &m);
      return Released(a, n);
    case cfxrpc::kGetDictionaries: {
      cfxDictionaryDependency* records = nullptr;
      cfxRpcGetDictionaries(c, 1, &records, &n);
      return Released(records, n);
    }
    case cfxrpc::kGetDictionaryClasses: {
      cfxID* classes = nullptr;
      cfxRpcGetDictionaryClasses(c, 1, &id, &classes, &n);
      return Released(classes, n);
    }
    case cfxrpc::kRunResourceExperts:
    case cfxrpc::kRunResourceExpertsForObjects:
      operation == cfxrpc::kRunResourceExperts
          ? cfxRpcServerRunResourceExperts(c, 1, 1, &id, 4, bytes, &a, &n, &m)
          : cfxRpcServerRunResourceExpertsForObjects(c, 1, 1, &id, 4, bytes, &a, &n, &m);
      return Released(a, n);
    case cfxrpc::kGetWorkingSet:
      cfxRpcServerGetWorkingSet(c, 1, &m, &a, &n);
      return Released(a, n);
    case cfxrpc::kClientBeginTransaction: {
      BOOL can = 0;
      cfxRpcServerClientBeginTransaction(c, 1, 2, 2, L"g", &can, &m);
      return true;
    }
    case cfxrpc::kClientEndTransaction:
      cfxRpcServerClientEndTransaction(c, 1, 2, 2, L"g");
      return true;
    case cfxrpc::kEnumObjects:
      cfxRpcServerEnumObjects(c, 1, 4, bytes, &m, &a, &n);
      return Released(a, n);
    case cfxrpc::kEnumCreate:
    case cfxrpc::kEnumClone: {
      Handle made;
      operation == cfxrpc::kEnumCreate ? cfxRpcEnumCreate(c, 1, 0, 1, 4, bytes, &made.record)
                                       : cfxRpcEnumClone(c, &made.record);
      return true;
    }
    case cfxrpc::kEnumNext: {
      GUID ids[kNextCount];
      // Starts at 5, one above the room of 4, so a stub that returns without setting the count
      // fails the check below.
      n = kNextCount + 1;
      cfxRpcEnumNext(c, kNextCount, ids, &n);
      return n <= kNextCount;
    }
    case cfxrpc::kEnumNextObject:
      cfxRpcEnumNextObject(c, 2, &m, &a, &n);
      return Released(a, n);
    case cfxrpc::kEnumSkip:
      cfxRpcEnumSkip(c, 1);
      return true;
    case cfxrpc::kEnumReset:
      cfxRpcEnumReset(c);
      return true;
    case cfxrpc::kGetLastPastDueExpert:
    case cfxrpc::kGetCurrentExpert: {
      wchar_t name[cfxrpc::kExpertNameUnits + 1] = {};
      // A nonzero mark in the last slot: the case passes only if the stub overwrites it with the
      // terminator.
      name[cfxrpc::kExpertNameUnits] = L'x';
      operation == cfxrpc::kGetCurrentExpert ? cfxRpcServerGetCurrentExpert(c, name)
                                             : cfxRpcServerGetLastPastDueExpert(c, name);
      return name[cfxrpc::kExpertNameUnits] == L'\0';
    }
    case cfxrpc::kRefreshHook:
      cfxRpcServerRefreshHook(c);
      return true;
    // Reached by 30 and 31, since the cases above cover the main interface. This stub takes the
    // plain binding, not a context.
    default:
      cfxRpcServerGetVersion(binding, 4, 3, &n);
      return true;
  }
}

}  // namespace

bool RunClientStubsCase(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  Harness& harness = TheHarness();
  // Five bits give 0 to 31. A first byte of 0x5E gives operation 30, so the bootstrap interface,
  // and has bit 6 set, so a big-endian body.
  const uint32_t operation = data[0] & 0x1F;
  const bool bootstrap = operation >= cfxrpc::kOperationCount;
  harness.Answer(bootstrap, data + 1, size - 1, (data[0] & 0x40) != 0);
  try {
    return Call(operation, harness.binding);
  } catch (const RpcStatusError& error) {
    // A reply may be rejected as malformed, but any other status fails the case, including one
    // from a broken connection or a timeout.
    return error.status == RPC_X_BAD_STUB_DATA;
  }
}

}  // namespace cfxfuzz
