/*
 * Registers an RPC interface, opens its endpoints and publishes it, and later reverses this. Each
 * of the two initialisers reads the settings afresh, registers, selects protocols, fetches the
 * bindings and publishes; a failure after registering falls through to the unregistering below it.
 * No state is kept here between calls: the binding vector belongs to the caller, who passes it to
 * Withdraw while listening and to FinalizeServer at the end. ListenFailureText reads the same
 * settings again to put a failed listen into words.
 */
#include "source/Servers/Out/Server/CcfxRpcManager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Server/cfxHolder.h"
#include "source/Utilities/cfxSettings.h"
#include "support/Tracer.h"

namespace {

constexpr uint32_t kServerIndex = 3;
constexpr uint32_t kMaxCallsPerEndpoint = 10;
// RpcEpUnregister after the listening stopped: the endpoints are gone already.
constexpr RPC_STATUS kEndpointsGone = 87;

// The category is tested in here, not by the callers, so a runtime call written as the status
// argument is made even when nothing is traced.
void TraceStatus(const char* format, long status, uint32_t category) {
  if ((cfTraceGetFlags() & category) == 0) return;
  char text[256];
  std::snprintf(text, sizeof text, format, status);
  cfTraceIfFlagged(text, category);
}

// Null becomes an empty text. The characters are copied into the std::string before the temporary
// ANSIString they come from ends.
std::string Narrow(const wchar_t* text) {
  return text == nullptr ? std::string() : std::string(zk::qal::ANSIString(zk::qal::String(text)).c_str());
}

// The server settings of index 3 this file uses, as narrow texts.
struct ServerSettings {
  BOOL remoteEnabled = 0;
  std::string bootstrapEndpoint, remoteProtocol, remoteEndpoint, localProtocol, localEndpoint;

  // Fetches only the settings needed here, passing null for the other outputs, and keeps them as
  // narrow copies so that the wide blocks can be freed before returning.
  HRESULT Read() {
    // All five start as null because the loop at the end hands them to cfxFree even when the call
    // failed and filled in none of them.
    wchar_t* bootstrap = nullptr;
    wchar_t* remoteSeq = nullptr;
    wchar_t* remoteEp = nullptr;
    wchar_t* localSeq = nullptr;
    wchar_t* localEp = nullptr;
    const HRESULT result =
        cfxGetServerSettings(kServerIndex, &remoteEnabled, &bootstrap, &remoteSeq, &remoteEp, nullptr, &localSeq,
                             &localEp, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (SUCCEEDED(result)) {
      bootstrapEndpoint = Narrow(bootstrap);
      remoteProtocol = Narrow(remoteSeq);
      remoteEndpoint = Narrow(remoteEp);
      localProtocol = Narrow(localSeq);
      localEndpoint = Narrow(localEp);
    }
    for (wchar_t* text : {bootstrap, remoteSeq, remoteEp, localSeq, localEp}) cfxFree(text);
    return result;
  }
};

}  // namespace

// Each step runs only when the one before gave 0. Success returns from the innermost block, so
// whatever runs past that point is the failure path, with the first failing status still in
// `status`.
RPC_STATUS CcfxRpcManager::InitializeServer(RPC_SERVER_INTERFACE* interface, const zk::qal::String& endpoint,
                                            bool offline, RPC_BINDING_VECTOR** bindings) {
  *bindings = nullptr;
  ServerSettings settings;
  RPC_STATUS status = static_cast<RPC_STATUS>(settings.Read());
  if (status == 0) {
    // Replaces the local endpoint only; the remote one still comes from the settings.
    if (!endpoint.empty()) settings.localEndpoint = zk::qal::ANSIString(endpoint).c_str();
    cfTraceIfFlagged("CcfxRpcManager::InitializeServer: registering RPC interface", kCfTraceProgress);
    status = RpcServerRegisterIf(interface, nullptr, nullptr);
    if (status != 0) {
      cfTraceIfFlagged("CcfxRpcManager::InitializeServer: failed to register RPC interface", kCfTraceUnexpected);
    } else {
      cfTraceIfFlagged("CcfxRpcManager::InitializeServer: selecting local RPC protocol", kCfTraceProgress);
      status = RpcServerUseProtseqEp(settings.localProtocol.c_str(), kMaxCallsPerEndpoint,
                                     settings.localEndpoint.c_str(), nullptr);
      if (status != 0) {
        cfTraceIfFlagged("CcfxRpcManager::InitializeServer: failed to select local protocol sequence",
                         kCfTraceUnexpected);
      } else if (settings.remoteEnabled && !offline) {
        cfTraceIfFlagged("CcfxRpcManager::InitializeServer: selecting remote RPC protocol", kCfTraceProgress);
        status = RpcServerUseProtseqEp(settings.remoteProtocol.c_str(), kMaxCallsPerEndpoint,
                                       settings.remoteEndpoint.c_str(), nullptr);
        if (status != 0)
          cfTraceIfFlagged("CcfxRpcManager::InitializeServer: failed to select remote protocol sequence",
                           kCfTraceUnexpected);
      }
      if (status == 0) {
        // On success the vector passes to the caller, who must give it to FinalizeServer to have
        // it freed.
        status = RpcServerInqBindings(bindings);
        if (status == 0) {
          TraceStatus("CcfxRpcManager::InitializeServer: RpcEpRegister returned ignored status=%ld",
                      RpcEpRegister(interface, *bindings, nullptr, nullptr), kCfTraceProgress);
          return 0;
        }
        cfTraceIfFlagged("CcfxRpcManager::InitializeServer: failed to get server binding handles",
                         kCfTraceUnexpected);
      }
      // The last argument, 1, waits for calls in progress to finish. The result goes into a
      // variable of its own so that the caller still gets the status that caused the failure.
      const RPC_STATUS unregistered = RpcServerUnregisterIf(interface, nullptr, 1);
      if (unregistered != 0)
        TraceStatus("CcfxRpcManager::InitializeServer: RpcServerUnregisterIf returned status=%ld", unregistered,
                    kCfTraceUnexpected);
    }
    *bindings = nullptr;
  }
  TraceStatus("CcfxRpcManager::InitializeServer: Failed with error %ld", status, kCfTraceUnexpected);
  return status;
}

RPC_STATUS CcfxRpcManager::InitializeBootstrapServer(RPC_SERVER_INTERFACE* interface, bool offline,
                                                     RPC_BINDING_VECTOR** bindings) {
  *bindings = nullptr;
  // Tested before the settings are read, so settings that cannot be read do not fail this step for
  // an offline storage.
  if (offline) return 0;
  ServerSettings settings;
  RPC_STATUS status = static_cast<RPC_STATUS>(settings.Read());
  if (status == 0) {
    if (!settings.remoteEnabled) return 0;
    cfTraceIfFlagged("CcfxRpcManager::InitializeBootstrapServer: registering RPC interface", kCfTraceProgress);
    status = RpcServerRegisterIf(interface, nullptr, nullptr);
    if (status != 0) {
      cfTraceIfFlagged("CcfxRpcManager::InitializeBootstrapServer: failed to register RPC interface",
                       kCfTraceUnexpected);
    } else {
      cfTraceIfFlagged("CcfxRpcManager::InitializeBootstrapServer: selecting remote RPC protocol", kCfTraceProgress);
      // The protocol is fixed here; only the endpoint comes from the settings, unlike the main
      // interface, whose remote protocol is a setting too.
      status = RpcServerUseProtseqEp("ncacn_ip_tcp", kMaxCallsPerEndpoint, settings.bootstrapEndpoint.c_str(), nullptr);
      if (status != 0) {
        cfTraceIfFlagged("CcfxRpcManager::InitializeBootstrapServer: failed to select remote protocol sequence",
                         kCfTraceUnexpected);
      } else {
        status = RpcServerInqBindings(bindings);
        if (status == 0) {
          TraceStatus("CcfxRpcManager::InitializeBootstrapServer: RpcEpRegister returned ignored status=%ld",
                      RpcEpRegister(interface, *bindings, nullptr, nullptr), kCfTraceProgress);
          return 0;
        }
        cfTraceIfFlagged("CcfxRpcManager::InitializeBootstrapServer: failed to get server binding handles",
                         kCfTraceUnexpected);
      }
      // As for the main interface, this is reached only on failure and must not overwrite
      // `status`.
      const RPC_STATUS unregistered = RpcServerUnregisterIf(interface, nullptr, 1);
      if (unregistered != 0)
        TraceStatus("CcfxRpcManager::InitializeBootstrapServer: RpcServerUnregisterIf returned status=%ld",
                    unregistered, kCfTraceUnexpected);
    }
  }
  *bindings = nullptr;
  TraceStatus("CcfxRpcManager::InitializeBootstrapServer: Failed with error %ld", status, kCfTraceUnexpected);
  return status;
}

RPC_STATUS CcfxRpcManager::FinalizeServer(RPC_SERVER_INTERFACE* interface, RPC_BINDING_VECTOR** bindings) {
  if (*bindings == nullptr) {
    cfTraceIfFlagged("CcfxRpcManager::FinalizeServer: *bindings == NULL (assuming bootstrapper with remote disabled)",
                     kCfTraceProgress);
    return 0;
  }
  RPC_STATUS status = RpcServerUnregisterIf(interface, nullptr, 1);
  if (status != 0) {
    TraceStatus("CcfxRpcManager::FinalizeServer: RpcServerUnregisterIf returned status=%ld", status,
                kCfTraceUnexpected);
    // Returns before the vector is touched, so the caller still holds it.
    return status;
  }
  // This status is held back until the vector has been freed, and is judged only then.
  status = RpcEpUnregister(interface, *bindings, nullptr);
  // The vector is this process's block whatever the runtime says of its
  // endpoints (gone after the listening stopped, never there after a failed start).
  const RPC_STATUS freed = RpcBindingVectorFree(bindings);
  // Expected when the listening was stopped first: there is nothing left to withdraw, so it counts
  // as success.
  if (status == kEndpointsGone) return 0;
  if (status != 0) {
    TraceStatus("CcfxRpcManager::FinalizeServer: RpcEpUnregister returned status=%ld", status, kCfTraceUnexpected);
    return status;
  }
  status = freed;
  if (status != 0)
    TraceStatus("CcfxRpcManager::FinalizeServer: RpcBindingVectorFree returned status=%ld", status,
                kCfTraceUnexpected);
  return status;
}

std::string CcfxRpcManager::ListenFailureText(const zk::qal::String& endpoint, bool offline, RPC_STATUS status) {
  ServerSettings settings;
  std::string all, taken;
  // Adds one endpoint to `all` and, when a holder is found, to `taken` as well, with a comma
  // before all but the first entry.
  const auto add = [&](const char* address, const std::string& port) {
    const std::string where = std::string(address) + " port " + port;
    all += (all.empty() ? "" : ", ") + where;
    char* end = nullptr;
    const unsigned long number = std::strtoul(port.c_str(), &end, 10);
    // Only a text that is wholly a number from 1 to 65535 is looked up, so the cast to 16 bits
    // loses nothing. "80a" stops at the letter, "70000" is too large and an empty text gives 0;
    // these are still listed, but without a holder.
    const std::string holder = *end == '\0' && number > 0 && number <= 0xFFFF
                                   ? cfxPortHolder(static_cast<uint16_t>(number))
                                   : std::string();
    if (!holder.empty()) taken += (taken.empty() ? "" : ", ") + where + " is taken by " + holder;
  };
  // When the settings cannot be read `all` stays empty and the message speaks of "its endpoints"
  // instead.
  if (settings.Read() == 0) {
    add("127.0.0.1", endpoint.empty() ? settings.localEndpoint : std::string(zk::qal::ANSIString(endpoint).c_str()));
    if (settings.remoteEnabled && !offline) {
      add("0.0.0.0", settings.remoteEndpoint);
      add("0.0.0.0", settings.bootstrapEndpoint);
    }
  }
  // Statuses from 1 to 199 are read as errno values and put into words; others stay numbers, so
  // 1722 becomes "RPC status 1722".
  const std::string why = status > 0 && status < 200 ? std::strerror(static_cast<int>(status))
                                                      : "RPC status " + std::to_string(status);
  return "cannot listen on " + (all.empty() ? std::string("its endpoints") : all) + ": " + why +
         (taken.empty() ? std::string() : " (" + taken + ")");
}

// Takes the vector by value and does not free it: FinalizeServer must still be called with it.
void CcfxRpcManager::Withdraw(RPC_SERVER_INTERFACE* interface, RPC_BINDING_VECTOR* bindings) {
  if (bindings == nullptr) return;
  TraceStatus("CcfxRpcManager::Withdraw: RpcEpUnregister returned status=%ld",
              RpcEpUnregister(interface, bindings, nullptr), kCfTraceProgress);
}
