// A client process of the service for the load test: connects, makes its
// context, says it is ready and waits for the word to go, then reads and
// commits in turns, says it is done, and at the next word destroys its context.
//
//   cfxtest_rpc_load_client PORT CLIENT OBJECT OTHER COMMITS READY_FD GO_FD
//
// OBJECT and OTHER are object IDs as 32 hex digits of their memory form: each
// commit sets the product number of OBJECT to the commit's number (1, 2, ...),
// and every turn reads OBJECT and OTHER. Every call has a time-out, so a lost
// reply ends the process instead of hanging it; it is far longer than the
// service's own deadlines, so that a loaded machine only makes the run slower.
// Exit codes: 0 done, 2 arguments, 3 set-up, 10 + the step that answered a
// failure, 20 an RPC status raised; a failure prints how far it came.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rpc/Rpc.h"
#include "rpc/RpcStatus.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"
#include "tests/source/Servers/Out/Server/RpcTestClient.h"

namespace {

constexpr GUID kDeviceClass = {0x445bed7a, 0xa46d, 0x419a, {0x83, 0xaf, 0xeb, 0x9a, 0x5f, 0x6e, 0x63, 0xed}};
constexpr uint32_t kProductNumber = 0x58C00010;

bool ParseId(const char* text, cfxID& id) {
  if (std::strlen(text) != 32) return false;
  auto* bytes = reinterpret_cast<unsigned char*>(&id);
  for (int i = 0; i < 16; ++i) {
    unsigned value = 0;
    if (std::sscanf(text + 2 * i, "%2x", &value) != 1) return false;
    bytes[i] = static_cast<unsigned char>(value);
  }
  return true;
}

constexpr int32_t kCallTimeoutMs = 300000;

// The client's side of its connection, let go of on every way out: a client
// that fails reports how far it came, not a leak.
struct Session {
  ~Session() {
    std::free(context);  // the record only: a context left is the service's to end at the disconnect
    if (binding != nullptr) RpcBindingFree(&binding);
  }
  RPC_BINDING_HANDLE binding = nullptr;
  NDR_CCONTEXT context = nullptr;
  int committed = 0;
};

int Run(Session& session, uint16_t port, const std::string& client, const cfxID& object, const cfxID& other,
        int commits, int ready, int go) {
  RPC_BINDING_HANDLE& binding = session.binding;
  binding = svrtest::BindTo(port);
  if (binding == nullptr || RpcMgmtSetComTimeout(binding, kCallTimeoutMs) != RPC_S_OK) return 3;
  const std::wstring name(client.begin(), client.end());
  uint32_t version = 0, user = 0, change = 0;
  if (svrtest::CallCreate(binding, name, 0, 0x40000, &version, &session.context) != S_OK) return 10;
  if (svrtest::CallRegisterUser(binding, session.context, cfxID{}, L"load", L"", 0, &user, &change) != S_OK)
    return 11;
  char signal = 'r';
  if (::write(ready, &signal, 1) != 1 || ::read(go, &signal, 1) != 1) return 3;
  std::vector<uint8_t> buffer;
  for (int k = 1; k <= commits; ++k) {
    for (const cfxID& id : {object, other})
      if (svrtest::CallGetOne(binding, cfxrpc::kGetObject, session.context, user, id, buffer) != S_OK ||
          buffer.empty())
        return 12;
    const auto list = svrtest::ChangeBuffer().ModifyU32(kDeviceClass, object, kProductNumber, k).Bytes();
    if (svrtest::CallCommit(binding, session.context, user, list, false).result != S_OK) return 13;
    session.committed = k;
  }
  // The context stays until the readers have all: its end takes its client
  // out of delivery.
  signal = 'd';
  if (::write(ready, &signal, 1) != 1 || ::read(go, &signal, 1) != 1) return 3;
  if (svrtest::CallDestroy(binding, &session.context) != S_OK) return 14;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cfxID object{}, other{};
  if (argc != 8 || !ParseId(argv[3], object) || !ParseId(argv[4], other)) return 2;
  const int commits = std::atoi(argv[5]);
  Session session;
  int code = 0;
  std::string status;
  try {
    code = Run(session, static_cast<uint16_t>(std::atoi(argv[1])), argv[2], object, other, commits,
               std::atoi(argv[6]), std::atoi(argv[7]));
  } catch (const RpcStatusError& error) {
    status = ", RPC status " + std::to_string(error.status);
    code = 20;
  }
  if (code != 0)
    std::fprintf(stderr, "%s: failed (exit %d%s) after %d of its %d commits\n", argv[2], code, status.c_str(),
                 session.committed, commits);
  return code;
}
