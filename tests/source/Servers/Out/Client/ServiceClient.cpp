// A client program of a running cfxd, for the cross-process tests:
//
//   cfxtest_out_client HOST
//
// HOST "local" binds to this machine's service without a probe; any other host
// is bound as a remote server after the bootstrap probe, and its contexts carry
// the remote mode bit. Protocols and ports come from the settings file of the
// data directory, as every client reads them. Each call prints one line, its
// name, then the HRESULT the service answered ("0x%08x") or "raised <status>"
// when the stub raised, then what came back as key=value. Exit status 0 when
// the program ran to its end, 2 for bad usage or unreadable settings.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "rpc/Rpc.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Client/cfxRpcClientStubs.h"
#include "source/Utilities/cfxSettings.h"

namespace {

constexpr uint32_t kClientVersion = 0x40000;
constexpr uint32_t kRemoteMode = 0x10000;
constexpr int32_t kProbeTimeoutMs = 4000;
constexpr int32_t kCallTimeoutMs = 90000;

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

struct Endpoints {
  std::string protocol;
  std::string server;
  std::string bootstrap;
};

bool ReadSettings(bool remote, Endpoints& out) {
  wchar_t* bootstrap = nullptr;
  wchar_t* protocol = nullptr;
  wchar_t* endpoint = nullptr;
  const HRESULT result =
      cfxGetClientSettings(3, remote ? 1 : 0, 0, nullptr, &bootstrap, &protocol, &endpoint, nullptr, nullptr);
  out = {Narrow(protocol), Narrow(endpoint), Narrow(bootstrap)};
  cfxFree(bootstrap);
  cfxFree(protocol);
  cfxFree(endpoint);
  return result == S_OK;
}

// A binding made from its parts; null (and a line saying why) on failure.
RPC_BINDING_HANDLE Bind(const char* what, const std::string& protocol, const char* host, const std::string& endpoint,
                        int32_t timeoutMs) {
  RPC_CSTR text = nullptr;
  RPC_BINDING_HANDLE binding = nullptr;
  RPC_STATUS status = RpcStringBindingCompose(nullptr, protocol.c_str(), host, endpoint.c_str(), nullptr, &text);
  if (status == RPC_S_OK) status = RpcBindingFromStringBinding(text, &binding);
  if (status == RPC_S_OK) status = RpcMgmtSetComTimeout(binding, timeoutMs);
  std::printf("%s %s status=%u\n", what, text != nullptr ? text : "-", static_cast<unsigned>(status));
  RpcStringFree(&text);
  if (status != RPC_S_OK) RpcBindingFree(&binding);
  return binding;
}

// Prints the call's line: its result, or the status it raised.
void Call(const char* name, const std::function<HRESULT(std::string&)>& call) {
  std::string values;
  try {
    const HRESULT result = call(values);
    std::printf("%s 0x%08x%s\n", name, static_cast<unsigned>(result), values.c_str());
  } catch (const RpcStatusError& error) {
    std::printf("%s raised %u\n", name, static_cast<unsigned>(error.status));
  }
  std::fflush(stdout);
}

std::string Value(const char* key, uint64_t value) { return std::string(" ") + key + "=" + std::to_string(value); }
std::string Hex(const char* key, uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  return std::string(" ") + key + "=" + text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s HOST\n", argv[0]);
    return 2;
  }
  const bool remote = std::strcmp(argv[1], "local") != 0;
  const char* host = remote ? argv[1] : nullptr;
  Endpoints endpoints;
  if (!ReadSettings(remote, endpoints)) {
    std::fprintf(stderr, "the client settings cannot be read\n");
    return 2;
  }
  if (remote) {
    RPC_BINDING_HANDLE probe = Bind("probe-binding", "ncacn_ip_tcp", host, endpoints.bootstrap, kProbeTimeoutMs);
    if (probe == nullptr) return 0;
    Call("probe", [&](std::string& out) {
      uint32_t serverVersion = 0;
      const HRESULT result = cfxRpcServerGetVersion(probe, 4, 3, &serverVersion);
      out = Hex("server", serverVersion);
      return result;
    });
    RpcBindingFree(&probe);
  }
  RPC_BINDING_HANDLE binding = Bind("binding", endpoints.protocol, host, endpoints.server, kCallTimeoutMs);
  if (binding == nullptr) return 0;

  NDR_CCONTEXT context = nullptr;
  const std::wstring name = L"{out-client-" + std::to_wstring(::getpid()) + L"}";
  Call("create", [&](std::string& out) {
    uint32_t serverVersion = 0;
    const HRESULT result =
        cfxRpcServerCreate(binding, name.c_str(), remote ? kRemoteMode : 0, kClientVersion, &serverVersion, &context);
    out = Hex("server", serverVersion) + Value("context", context != nullptr);
    return result;
  });
  Call("register-user", [&](std::string& out) {
    cfxID user{};
    user.Data1 = 1;
    uint32_t identity = 0, change = 0;
    const HRESULT result = cfxRpcServerRegisterUser(context, &user, 5, L"user", 1, L"", 0, &identity, &change);
    out = Value("identity", identity) + Value("change", change);
    return result;
  });
  Call("destroy", [&](std::string& out) {
    const HRESULT result = cfxRpcServerDestroy(binding, &context);
    out = Value("context", context != nullptr);
    return result;
  });
  RpcBindingFree(&binding);
  return 0;
}
