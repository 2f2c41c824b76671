#include "tests/source/Servers/Out/Server/RpcTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "rpc/NdrInline.h"
#include "rpc/Rpc.h"
#include "rpc/RpcBinding.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"
#include "source/Servers/Out/Server/cfxRpcServerInterfaces.h"
#include "tests/rpc/RpcTestListen.h"

namespace svrtest {

namespace {

using ndr::SizeU32;
using ndr::WriteU32;
using ndr::ReadU32;

using cfxrpc::Type;
using cfxrpc::Types;

RPC_CLIENT_INTERFACE MakeClient(const RPC_SYNTAX_IDENTIFIER& id) {
  return RPC_CLIENT_INTERFACE{sizeof(RPC_CLIENT_INTERFACE), id, cfxrpc::kTransferSyntax, nullptr, 0, nullptr,
                              nullptr, nullptr, 0};
}
RPC_CLIENT_INTERFACE g_server = MakeClient(cfxrpc::kServerInterfaceId);
RPC_CLIENT_INTERFACE g_bootstrap = MakeClient(cfxrpc::kBootstrapInterfaceId);

const MIDL_STUB_DESC& Desc(bool bootstrap) {
  static const MIDL_STUB_DESC server = {&g_server, std::malloc, std::free, nullptr, cfxrpc::TypeFormat(), 1,
                                        0x10001, 0x50100a4, 1};
  static const MIDL_STUB_DESC boot = {&g_bootstrap, std::malloc, std::free, nullptr, cfxrpc::TypeFormat(), 1,
                                      0x10001, 0x50100a4, 1};
  return bootstrap ? boot : server;
}

// `emit` runs twice (sizing, then marshalling), `read` once on the reply.
template <class Emit, class Read>
void Call(RPC_BINDING_HANDLE binding, bool bootstrap, uint32_t operation, Emit&& emit, Read&& read) {
  RPC_MESSAGE message;
  MIDL_STUB_MESSAGE s;
  NdrClientInitializeNew(&message, &s, &Desc(bootstrap), operation);
  try {
    s.BufferLength = 0;
    emit(s, true, nullptr);
    uint8_t* start = NdrGetBuffer(&s, s.BufferLength, binding);
    emit(s, false, start);
    NdrSendReceive(&s, s.Buffer);
    if (message.DataRepresentation != 0x10)
      NdrConvert(&s, bootstrap ? cfxrpc::BootstrapProcedure() : cfxrpc::Procedure(operation));
    read(s);
  } catch (...) {
    NdrFreeBuffer(&s);
    throw;
  }
  NdrFreeBuffer(&s);
}

}  // namespace

uint16_t StartRpcServer() {
  if (RpcServerRegisterIf(cfxRpcServerInterface(), nullptr, nullptr) != RPC_S_OK ||
      RpcServerRegisterIf(cfxRpcBootstrapInterface(), nullptr, nullptr) != RPC_S_OK)
    return 0;
  return rpctest::ListenOnChosenPort();
}

void StopRpcServer() { rpctest::StopListening(); }

RPC_BINDING_HANDLE BindTo(uint16_t port) { return rpctest::BindLoopback("", port); }

HRESULT CallGetVersion(RPC_BINDING_HANDLE binding, uint32_t maxClientVersion, uint32_t minClientVersion,
                       uint32_t* serverVersion) {
  HRESULT result = E_FAIL;
  Call(
      binding, true, cfxrpc::kGetVersion,
      [&](MIDL_STUB_MESSAGE& s, bool sizing, const uint8_t* start) {
        sizing ? SizeU32(s) : WriteU32(s, start, maxClientVersion);
        sizing ? SizeU32(s) : WriteU32(s, start, minClientVersion);
      },
      [&](MIDL_STUB_MESSAGE& s) {
        *serverVersion = ReadU32(s);
        result = static_cast<HRESULT>(ReadU32(s));
      });
  return result;
}

HRESULT CallCreate(RPC_BINDING_HANDLE binding, const std::wstring& clientName, uint32_t mode, uint32_t clientVersion,
                   uint32_t* serverVersion, NDR_CCONTEXT* context) {
  HRESULT result = E_FAIL;
  const uint8_t* name = Type(Types().clientName);
  Call(
      binding, false, cfxrpc::kCreate,
      [&](MIDL_STUB_MESSAGE& s, bool sizing, const uint8_t* start) {
        sizing ? NdrConformantStringBufferSize(&s, clientName.c_str(), name)
               : NdrConformantStringMarshall(&s, clientName.c_str(), name);
        sizing ? SizeU32(s) : WriteU32(s, start, mode);
        sizing ? SizeU32(s) : WriteU32(s, start, clientVersion);
      },
      [&](MIDL_STUB_MESSAGE& s) {
        *serverVersion = ReadU32(s);
        NdrClientContextUnmarshall(&s, context, binding);
        result = static_cast<HRESULT>(ReadU32(s));
      });
  return result;
}

HRESULT CallDestroy(RPC_BINDING_HANDLE binding, NDR_CCONTEXT* context) {
  HRESULT result = E_FAIL;
  Call(
      binding, false, cfxrpc::kDestroy,
      [&](MIDL_STUB_MESSAGE& s, bool sizing, const uint8_t*) {
        if (sizing)
          s.BufferLength += 20;
        else
          NdrClientContextMarshall(&s, *context, 1);
      },
      [&](MIDL_STUB_MESSAGE& s) {
        NdrClientContextUnmarshall(&s, context, binding);
        result = static_cast<HRESULT>(ReadU32(s));
      });
  return result;
}

HRESULT CallRegisterUser(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, const cfxID& global,
                         const std::wstring& userName, const std::wstring& groupName, uint32_t flags,
                         uint32_t* identity, uint32_t* changeNumber, uint32_t userNameLength) {
  HRESULT result = E_FAIL;
  const uint8_t* id = Type(Types().id);
  const uint8_t* text = Type(Types().wideString);
  const uint32_t userLength = userNameLength != 0 ? userNameLength : static_cast<uint32_t>(userName.size() + 1);
  const auto groupLength = static_cast<uint32_t>(groupName.size() + 1);
  Call(
      binding, false, cfxrpc::kRegisterUser,
      [&](MIDL_STUB_MESSAGE& s, bool sizing, const uint8_t* start) {
        if (sizing) {
          s.BufferLength += 20;
          NdrSimpleStructBufferSize(&s, &global, id);
          SizeU32(s), NdrConformantStringBufferSize(&s, userName.c_str(), text);
          SizeU32(s), NdrConformantStringBufferSize(&s, groupName.c_str(), text);
          SizeU32(s);
          return;
        }
        NdrClientContextMarshall(&s, context, 1);
        NdrSimpleStructMarshall(&s, &global, id);
        WriteU32(s, start, userLength), NdrConformantStringMarshall(&s, userName.c_str(), text);
        WriteU32(s, start, groupLength), NdrConformantStringMarshall(&s, groupName.c_str(), text);
        WriteU32(s, start, flags);
      },
      [&](MIDL_STUB_MESSAGE& s) {
        *identity = ReadU32(s);
        *changeNumber = ReadU32(s);
        result = static_cast<HRESULT>(ReadU32(s));
      });
  return result;
}

// Calls of a context and one u32 (or none) answering only a result.
HRESULT CallContextOnly(RPC_BINDING_HANDLE binding, uint32_t operation, NDR_CCONTEXT context, const uint32_t* value) {
  HRESULT result = E_FAIL;
  Call(
      binding, false, operation,
      [&](MIDL_STUB_MESSAGE& s, bool sizing, const uint8_t* start) {
        if (sizing) {
          s.BufferLength += 20;
          if (value != nullptr) SizeU32(s);
          return;
        }
        NdrClientContextMarshall(&s, context, 1);
        if (value != nullptr) WriteU32(s, start, *value);
      },
      [&](MIDL_STUB_MESSAGE& s) { result = static_cast<HRESULT>(ReadU32(s)); });
  return result;
}

HRESULT CallUnregisterUser(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity) {
  return CallContextOnly(binding, cfxrpc::kUnregisterUser, context, &identity);
}
HRESULT CallRefreshHook(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context) {
  return CallContextOnly(binding, cfxrpc::kRefreshHook, context, nullptr);
}

// Operations 17 and 18: a context, two IDs, a sized group name; 17 answers two u32 values.
HRESULT CallTransaction(RPC_BINDING_HANDLE binding, uint32_t operation, NDR_CCONTEXT context, uint32_t processID,
                        uint32_t threadID, const std::wstring& groupName, BOOL* canTransact,
                        uint32_t* lastChangeNumber) {
  HRESULT result = E_FAIL;
  const uint8_t* text = Type(Types().wideString);
  const auto length = static_cast<uint32_t>(groupName.size() + 1);
  Call(
      binding, false, operation,
      [&](MIDL_STUB_MESSAGE& s, bool sizing, const uint8_t* start) {
        if (sizing) {
          s.BufferLength += 20;
          SizeU32(s), SizeU32(s), SizeU32(s);
          NdrConformantStringBufferSize(&s, groupName.c_str(), text);
          return;
        }
        NdrClientContextMarshall(&s, context, 1);
        WriteU32(s, start, processID), WriteU32(s, start, threadID), WriteU32(s, start, length);
        NdrConformantStringMarshall(&s, groupName.c_str(), text);
      },
      [&](MIDL_STUB_MESSAGE& s) {
        if (canTransact != nullptr) {
          *canTransact = static_cast<BOOL>(ReadU32(s));
          *lastChangeNumber = ReadU32(s);
        }
        result = static_cast<HRESULT>(ReadU32(s));
      });
  return result;
}

HRESULT CallBeginTransaction(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t processID, uint32_t threadID,
                             const std::wstring& groupName, BOOL* canTransact, uint32_t* lastChangeNumber) {
  return CallTransaction(binding, cfxrpc::kClientBeginTransaction, context, processID, threadID, groupName,
                         canTransact, lastChangeNumber);
}
HRESULT CallEndTransaction(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t processID, uint32_t threadID,
                           const std::wstring& groupName) {
  return CallTransaction(binding, cfxrpc::kClientEndTransaction, context, processID, threadID, groupName, nullptr,
                         nullptr);
}

HRESULT CallExpertName(RPC_BINDING_HANDLE binding, uint32_t operation, NDR_CCONTEXT context,
                       std::vector<uint16_t>& units) {
  HRESULT result = E_FAIL;
  units.resize(cfxrpc::kExpertNameUnits);
  const uint8_t* format = Type(Types().expertName);
  Call(
      binding, false, operation,
      [&](MIDL_STUB_MESSAGE& s, bool sizing, const uint8_t*) {
        if (sizing) {
          s.BufferLength += 20;
          NdrPointerBufferSize(&s, units.data(), format);
          return;
        }
        NdrClientContextMarshall(&s, context, 1);
        NdrPointerMarshall(&s, units.data(), format);
      },
      [&](MIDL_STUB_MESSAGE& s) {
        void* back = units.data();
        NdrPointerUnmarshall(&s, &back, format, 0);
        if (back != units.data()) std::memcpy(units.data(), back, 2 * units.size());
        result = static_cast<HRESULT>(ReadU32(s));
      });
  return result;
}

HRESULT CallGetOne(RPC_BINDING_HANDLE binding, uint32_t operation, NDR_CCONTEXT context, uint32_t identity,
                   const cfxID& id, std::vector<uint8_t>& buffer) {
  HRESULT result = E_FAIL;
  Call(
      binding, false, operation,
      [&](MIDL_STUB_MESSAGE& s, bool sizing, const uint8_t* start) {
        if (sizing) {
          s.BufferLength += 20;
          SizeU32(s);
          NdrSimpleStructBufferSize(&s, &id, Type(Types().id));
          return;
        }
        NdrClientContextMarshall(&s, context, 1);
        WriteU32(s, start, identity);
        NdrSimpleStructMarshall(&s, &id, Type(Types().id));
      },
      [&](MIDL_STUB_MESSAGE& s) {
        void* bytes = nullptr;
        NdrConformantArrayUnmarshall(&s, &bytes, Type(Types().outBuffer), 1);
        const uint32_t count = s.MaxCount;
        buffer.assign(static_cast<uint8_t*>(bytes), static_cast<uint8_t*>(bytes) + count);
        std::free(bytes);
        if (ReadU32(s) != count) RpcRaiseException(RPC_X_BAD_STUB_DATA);
        result = static_cast<HRESULT>(ReadU32(s));
      });
  return result;
}

namespace {
std::vector<uint8_t> ReadBuffer(MIDL_STUB_MESSAGE& s) {
  void* bytes = nullptr;
  NdrConformantArrayUnmarshall(&s, &bytes, Type(Types().outBuffer), 1);
  const uint32_t count = s.MaxCount;
  std::vector<uint8_t> buffer(static_cast<uint8_t*>(bytes), static_cast<uint8_t*>(bytes) + count);
  std::free(bytes);
  if (ReadU32(s) != count) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  return buffer;
}
}  // namespace

HRESULT CallGetObjectsByClass(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                              const std::vector<cfxID>& objectIDs, const std::vector<cfxID>& classIDs,
                              std::vector<uint8_t>& buffer, int64_t sentCount) {
  HRESULT result = E_FAIL;
  const uint8_t* ids = Type(Types().ids);
  const uint32_t count = sentCount >= 0 ? static_cast<uint32_t>(sentCount) : static_cast<uint32_t>(objectIDs.size());
  Call(
      binding, false, cfxrpc::kGetObjectsByClass,
      [&](MIDL_STUB_MESSAGE& s, bool sizing, const uint8_t* start) {
        if (sizing) {
          s.BufferLength += 20;
          SizeU32(s), SizeU32(s);
          s.MaxCount = static_cast<uint32_t>(objectIDs.size());
          NdrConformantArrayBufferSize(&s, objectIDs.data(), ids);
          s.MaxCount = static_cast<uint32_t>(classIDs.size());
          NdrConformantArrayBufferSize(&s, classIDs.data(), ids);
          return;
        }
        NdrClientContextMarshall(&s, context, 1);
        WriteU32(s, start, identity), WriteU32(s, start, count);
        s.MaxCount = static_cast<uint32_t>(objectIDs.size());
        NdrConformantArrayMarshall(&s, objectIDs.data(), ids);
        s.MaxCount = static_cast<uint32_t>(classIDs.size());
        NdrConformantArrayMarshall(&s, classIDs.data(), ids);
      },
      [&](MIDL_STUB_MESSAGE& s) {
        buffer = ReadBuffer(s);
        result = static_cast<HRESULT>(ReadU32(s));
      });
  return result;
}

namespace {
template <class Item>
HRESULT CallArray(RPC_BINDING_HANDLE binding, uint32_t operation, NDR_CCONTEXT context, uint32_t identity,
                  const cfxID* dictionary, uint16_t type, std::vector<Item>& out) {
  HRESULT result = E_FAIL;
  Call(
      binding, false, operation,
      [&](MIDL_STUB_MESSAGE& s, bool sizing, const uint8_t* start) {
        if (sizing) {
          s.BufferLength += 20;
          SizeU32(s);
          if (dictionary != nullptr) NdrSimpleStructBufferSize(&s, dictionary, Type(Types().id));
          return;
        }
        NdrClientContextMarshall(&s, context, 1);
        WriteU32(s, start, identity);
        if (dictionary != nullptr) NdrSimpleStructMarshall(&s, dictionary, Type(Types().id));
      },
      [&](MIDL_STUB_MESSAGE& s) {
        void* items = nullptr;
        NdrConformantArrayUnmarshall(&s, &items, Type(type), 1);
        const uint32_t count = s.MaxCount;
        out.assign(static_cast<Item*>(items), static_cast<Item*>(items) + count);
        std::free(items);
        if (ReadU32(s) != count) RpcRaiseException(RPC_X_BAD_STUB_DATA);
        result = static_cast<HRESULT>(ReadU32(s));
      });
  return result;
}
}  // namespace

HRESULT CallGetDictionaries(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                            std::vector<cfxDictionaryDependency>& out) {
  return CallArray(binding, cfxrpc::kGetDictionaries, context, identity, nullptr, Types().outDictionaries, out);
}
HRESULT CallGetDictionaryClasses(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                                 const cfxID& dictionary, std::vector<cfxID>& out) {
  return CallArray(binding, cfxrpc::kGetDictionaryClasses, context, identity, &dictionary, Types().outIds, out);
}

HRESULT CallGetReferences(RPC_BINDING_HANDLE binding, uint32_t operation, NDR_CCONTEXT context, uint32_t identity,
                          const cfxID& object, const cfxID& classID, uint32_t aid, uint32_t* fetched,
                          std::vector<uint8_t>& buffer) {
  HRESULT result = E_FAIL;
  const uint8_t* id = Type(Types().id);
  Call(
      binding, false, operation,
      [&](MIDL_STUB_MESSAGE& s, bool sizing, const uint8_t* start) {
        if (sizing) {
          s.BufferLength += 20;
          SizeU32(s), SizeU32(s);
          NdrSimpleStructBufferSize(&s, &object, id), NdrSimpleStructBufferSize(&s, &classID, id);
          SizeU32(s);
          return;
        }
        NdrClientContextMarshall(&s, context, 1);
        WriteU32(s, start, identity), WriteU32(s, start, 0);
        NdrSimpleStructMarshall(&s, &object, id), NdrSimpleStructMarshall(&s, &classID, id);
        WriteU32(s, start, aid);
      },
      [&](MIDL_STUB_MESSAGE& s) {
        if (operation == cfxrpc::kGetReferences) *fetched = ReadU32(s);
        buffer = ReadBuffer(s);
        result = static_cast<HRESULT>(ReadU32(s));
      });
  return result;
}

HRESULT CallRunExperts(RPC_BINDING_HANDLE binding, uint32_t operation, NDR_CCONTEXT context, uint32_t identity,
                       const std::vector<cfxID>& ids, const std::vector<uint8_t>& userBuffer,
                       std::vector<uint8_t>& server, uint32_t* changeNumber) {
  HRESULT result = E_FAIL;
  const uint8_t* idArray = Type(Types().ids);
  const uint8_t* bytes = Type(Types().bytes);
  Call(
      binding, false, operation,
      [&](MIDL_STUB_MESSAGE& s, bool sizing, const uint8_t* start) {
        if (sizing) {
          s.BufferLength += 20;
          SizeU32(s), SizeU32(s);
          s.MaxCount = static_cast<uint32_t>(ids.size());
          NdrConformantArrayBufferSize(&s, ids.data(), idArray);
          SizeU32(s);
          s.MaxCount = static_cast<uint32_t>(userBuffer.size());
          NdrConformantArrayBufferSize(&s, userBuffer.data(), bytes);
          return;
        }
        NdrClientContextMarshall(&s, context, 1);
        WriteU32(s, start, identity), WriteU32(s, start, static_cast<uint32_t>(ids.size()));
        s.MaxCount = static_cast<uint32_t>(ids.size());
        NdrConformantArrayMarshall(&s, ids.data(), idArray);
        WriteU32(s, start, static_cast<uint32_t>(userBuffer.size()));
        s.MaxCount = static_cast<uint32_t>(userBuffer.size());
        NdrConformantArrayMarshall(&s, userBuffer.data(), bytes);
      },
      [&](MIDL_STUB_MESSAGE& s) {
        server = ReadBuffer(s);
        *changeNumber = ReadU32(s);
        result = static_cast<HRESULT>(ReadU32(s));
      });
  return result;
}

CommitResult CallCommit(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                        const std::vector<uint8_t>& list, bool returnChanged) {
  CommitResult r;
  const uint8_t* bytes = Type(Types().bytes);
  Call(
      binding, false, cfxrpc::kCommitChanges,
      [&](MIDL_STUB_MESSAGE& s, bool sizing, const uint8_t* start) {
        s.MaxCount = static_cast<uint32_t>(list.size());
        if (sizing) {
          s.BufferLength += 20;
          SizeU32(s), SizeU32(s);
          NdrConformantArrayBufferSize(&s, list.data(), bytes);
          SizeU32(s);
          return;
        }
        NdrClientContextMarshall(&s, context, 1);
        WriteU32(s, start, identity), WriteU32(s, start, static_cast<uint32_t>(list.size()));
        NdrConformantArrayMarshall(&s, list.data(), bytes);
        WriteU32(s, start, returnChanged ? 1 : 0);
      },
      [&](MIDL_STUB_MESSAGE& s) {
        r.server = ReadBuffer(s);
        r.changeNumber = ReadU32(s);
        r.changedCount = ReadU32(s);
        r.changed = ReadBuffer(s);
        r.result = static_cast<HRESULT>(ReadU32(s));
      });
  return r;
}

RawSession::RawSession(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawSession::~RawSession() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<uint8_t> RawSession::Call(const GUID& interface, uint32_t operation, uint32_t callId,
                                      const std::vector<uint8_t>& body, uint32_t dataRepresentation) {
  std::vector<uint8_t> request(52, 0);
  auto put32 = [&](size_t at, uint32_t value) { std::memcpy(request.data() + at, &value, 4); };
  put32(0, operation);
  put32(20, callId);
  put32(24, static_cast<uint32_t>(body.size()));
  put32(28, 2);
  std::memcpy(request.data() + 32, &interface, 16);
  put32(48, dataRepresentation);
  request.insert(request.end(), body.begin(), body.end());
  std::vector<uint8_t> reply;
  if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return reply;
  // The header's form tells its length: 16 zero bytes after the first word mark the long one.
  auto readFully = [&](size_t want) {
    while (reply.size() < want) {
      uint8_t chunk[4096];
      const ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, want - reply.size()), 0);
      if (got <= 0) return false;
      reply.insert(reply.end(), chunk, chunk + got);
    }
    return true;
  };
  if (readFully(28)) {
    const bool longForm = std::all_of(reply.begin() + 4, reply.begin() + 20, [](uint8_t b) { return b == 0; });
    uint32_t length;
    std::memcpy(&length, reply.data() + 24, 4);
    if (!readFully((longForm ? 52 : 28) + size_t{length})) reply.clear();
  } else {
    reply.clear();
  }
  return reply;
}

std::vector<uint8_t> RawCall(uint16_t port, const GUID& interface, uint32_t operation, uint32_t callId,
                             const std::vector<uint8_t>& body, uint32_t dataRepresentation) {
  RawSession session(port);
  return session.Call(interface, operation, callId, body, dataRepresentation);
}

}  // namespace svrtest
