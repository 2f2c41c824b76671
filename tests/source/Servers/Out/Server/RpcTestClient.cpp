#include "tests/source/Servers/Out/Server/RpcTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "rpc/NdrFormat.h"
#include "rpc/NdrInline.h"
#include "rpc/Rpc.h"
#include "rpc/RpcBinding.h"
#include "source/Servers/Out/Client/cfxRpcClientCall.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"
#include "source/Servers/Out/Server/cfxRpcServerInterfaces.h"
#include "tests/rpc/RpcTestListen.h"

namespace svrtest {

namespace {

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

using cfxclient::Request;

template <class Emit, class Read>
void Call(RPC_BINDING_HANDLE binding, bool bootstrap, uint32_t operation, Emit&& emit, Read&& read) {
  cfxclient::Call(binding, Desc(bootstrap), bootstrap ? cfxrpc::BootstrapProcedure() : cfxrpc::Procedure(operation),
                  operation, emit, read);
}
HRESULT Result(MIDL_STUB_MESSAGE& s) { return static_cast<HRESULT>(ReadU32(s)); }

// A counted array the server filled, then its count again.
template <class Item>
std::vector<Item> ReadArray(MIDL_STUB_MESSAGE& s, uint16_t type) {
  void* items = nullptr;
  NdrConformantArrayUnmarshall(&s, &items, Type(type), 1);
  const uint32_t count = s.MaxCount;
  std::vector<Item> out(static_cast<Item*>(items), static_cast<Item*>(items) + count);
  std::free(items);
  if (ReadU32(s) != count) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  return out;
}
std::vector<uint8_t> ReadBuffer(MIDL_STUB_MESSAGE& s) { return ReadArray<uint8_t>(s, Types().outBuffer); }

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
      binding, true, cfxrpc::kGetVersion, [&](Request& in) { in.U32(maxClientVersion).U32(minClientVersion); },
      [&](MIDL_STUB_MESSAGE& s) {
        *serverVersion = ReadU32(s);
        result = Result(s);
      });
  return result;
}

HRESULT CallCreate(RPC_BINDING_HANDLE binding, const std::wstring& clientName, uint32_t mode, uint32_t clientVersion,
                   uint32_t* serverVersion, NDR_CCONTEXT* context) {
  HRESULT result = E_FAIL;
  Call(
      binding, false, cfxrpc::kCreate,
      [&](Request& in) { in.String(Types().clientName, clientName).U32(mode).U32(clientVersion); },
      [&](MIDL_STUB_MESSAGE& s) {
        *serverVersion = ReadU32(s);
        NdrClientContextUnmarshall(&s, context, binding);
        result = Result(s);
      });
  return result;
}

HRESULT CallDestroy(RPC_BINDING_HANDLE binding, NDR_CCONTEXT* context, uint32_t operation) {
  HRESULT result = E_FAIL;
  Call(
      binding, false, operation, [&](Request& in) { in.Context(*context); },
      [&](MIDL_STUB_MESSAGE& s) {
        NdrClientContextUnmarshall(&s, context, binding);
        result = Result(s);
      });
  return result;
}

HRESULT CallRegisterUser(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, const cfxID& global,
                         const std::wstring& userName, const std::wstring& groupName, uint32_t flags,
                         uint32_t* identity, uint32_t* changeNumber, uint32_t userNameLength) {
  HRESULT result = E_FAIL;
  const uint16_t text = Types().wideString;
  const uint32_t userLength = userNameLength != 0 ? userNameLength : static_cast<uint32_t>(userName.size() + 1);
  const auto groupLength = static_cast<uint32_t>(groupName.size() + 1);
  Call(
      binding, false, cfxrpc::kRegisterUser,
      [&](Request& in) {
        in.Context(context).Id(global).U32(userLength).String(text, userName);
        in.U32(groupLength).String(text, groupName).U32(flags);
      },
      [&](MIDL_STUB_MESSAGE& s) {
        *identity = ReadU32(s);
        *changeNumber = ReadU32(s);
        result = Result(s);
      });
  return result;
}

HRESULT CallContextOnly(RPC_BINDING_HANDLE binding, uint32_t operation, NDR_CCONTEXT context, const uint32_t* value) {
  HRESULT result = E_FAIL;
  Call(
      binding, false, operation,
      [&](Request& in) {
        in.Context(context);
        if (value != nullptr) in.U32(*value);
      },
      [&](MIDL_STUB_MESSAGE& s) { result = Result(s); });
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
  const auto length = static_cast<uint32_t>(groupName.size() + 1);
  Call(
      binding, false, operation,
      [&](Request& in) {
        in.Context(context).U32(processID).U32(threadID).U32(length).String(Types().wideString, groupName);
      },
      [&](MIDL_STUB_MESSAGE& s) {
        if (canTransact != nullptr) {
          *canTransact = static_cast<BOOL>(ReadU32(s));
          *lastChangeNumber = ReadU32(s);
        }
        result = Result(s);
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
  Call(
      binding, false, operation, [&](Request& in) { in.Context(context).Pointer(Types().expertName, units.data()); },
      [&](MIDL_STUB_MESSAGE& s) {
        void* back = units.data();
        NdrPointerUnmarshall(&s, &back, Type(Types().expertName), 0);
        if (back != units.data()) std::memcpy(units.data(), back, 2 * units.size());
        result = Result(s);
      });
  return result;
}

HRESULT CallGetOne(RPC_BINDING_HANDLE binding, uint32_t operation, NDR_CCONTEXT context, uint32_t identity,
                   const cfxID& id, std::vector<uint8_t>& buffer) {
  HRESULT result = E_FAIL;
  Call(
      binding, false, operation, [&](Request& in) { in.Context(context).U32(identity).Id(id); },
      [&](MIDL_STUB_MESSAGE& s) {
        buffer = ReadBuffer(s);
        result = Result(s);
      });
  return result;
}

HRESULT CallGetObjectsByClass(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                              const std::vector<cfxID>& objectIDs, const std::vector<cfxID>& classIDs,
                              std::vector<uint8_t>& buffer, int64_t sentCount) {
  HRESULT result = E_FAIL;
  const uint32_t count = sentCount >= 0 ? static_cast<uint32_t>(sentCount) : static_cast<uint32_t>(objectIDs.size());
  Call(
      binding, false, cfxrpc::kGetObjectsByClass,
      [&](Request& in) {
        in.Context(context).U32(identity).U32(count);
        in.Array(Types().ids, objectIDs.data(), objectIDs.size()).Array(Types().ids, classIDs.data(), classIDs.size());
      },
      [&](MIDL_STUB_MESSAGE& s) {
        buffer = ReadBuffer(s);
        result = Result(s);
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
      [&](Request& in) {
        in.Context(context).U32(identity);
        if (dictionary != nullptr) in.Id(*dictionary);
      },
      [&](MIDL_STUB_MESSAGE& s) {
        out = ReadArray<Item>(s, type);
        result = Result(s);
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
  Call(
      binding, false, operation,
      [&](Request& in) { in.Context(context).U32(identity).U32(0).Id(object).Id(classID).U32(aid); },
      [&](MIDL_STUB_MESSAGE& s) {
        if (operation == cfxrpc::kGetReferences) *fetched = ReadU32(s);
        buffer = ReadBuffer(s);
        result = Result(s);
      });
  return result;
}

HRESULT CallRunExperts(RPC_BINDING_HANDLE binding, uint32_t operation, NDR_CCONTEXT context, uint32_t identity,
                       const std::vector<cfxID>& ids, const std::vector<uint8_t>& userBuffer,
                       std::vector<uint8_t>& server, uint32_t* changeNumber) {
  HRESULT result = E_FAIL;
  Call(
      binding, false, operation,
      [&](Request& in) {
        in.Context(context).U32(identity).U32(static_cast<uint32_t>(ids.size())).Array(Types().ids, ids.data(), ids.size());
        in.U32(static_cast<uint32_t>(userBuffer.size())).Array(Types().bytes, userBuffer.data(), userBuffer.size());
      },
      [&](MIDL_STUB_MESSAGE& s) {
        server = ReadBuffer(s);
        *changeNumber = ReadU32(s);
        result = Result(s);
      });
  return result;
}

CommitResult CallCommit(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                        const std::vector<uint8_t>& list, bool returnChanged) {
  CommitResult r;
  Call(
      binding, false, cfxrpc::kCommitChanges,
      [&](Request& in) {
        in.Context(context).U32(identity).U32(static_cast<uint32_t>(list.size()));
        in.Array(Types().bytes, list.data(), list.size()).U32(returnChanged ? 1 : 0);
      },
      [&](MIDL_STUB_MESSAGE& s) {
        r.server = ReadBuffer(s);
        r.changeNumber = ReadU32(s);
        r.changedCount = ReadU32(s);
        r.changed = ReadBuffer(s);
        r.result = Result(s);
      });
  return r;
}

HRESULT CallGetWorkingSet(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity, uint32_t* count,
                          std::vector<uint8_t>& buffer) {
  HRESULT result = E_FAIL;
  Call(
      binding, false, cfxrpc::kGetWorkingSet, [&](Request& in) { in.Context(context).U32(identity); },
      [&](MIDL_STUB_MESSAGE& s) {
        *count = ReadU32(s);
        buffer = ReadBuffer(s);
        result = Result(s);
      });
  return result;
}

HRESULT CallEnumObjects(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                        const std::vector<uint8_t>& query, uint32_t* count, std::vector<uint8_t>& buffer) {
  HRESULT result = E_FAIL;
  Call(
      binding, false, cfxrpc::kEnumObjects,
      [&](Request& in) {
        in.Context(context).U32(identity).U32(static_cast<uint32_t>(query.size()));
        in.Array(Types().bytes, query.data(), query.size());
      },
      [&](MIDL_STUB_MESSAGE& s) {
        *count = ReadU32(s);
        buffer = ReadBuffer(s);
        result = Result(s);
      });
  return result;
}

HRESULT CallEnumCreate(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity, BOOL objects, BOOL ids,
                       const std::vector<uint8_t>& query, NDR_CCONTEXT* enumerator) {
  HRESULT result = E_FAIL;
  Call(
      binding, false, cfxrpc::kEnumCreate,
      [&](Request& in) {
        in.Context(context).U32(identity).U32(static_cast<uint32_t>(objects)).U32(static_cast<uint32_t>(ids));
        in.U32(static_cast<uint32_t>(query.size())).Array(Types().bytes, query.data(), query.size());
      },
      [&](MIDL_STUB_MESSAGE& s) {
        NdrClientContextUnmarshall(&s, enumerator, binding);
        result = Result(s);
      });
  return result;
}

HRESULT CallEnumClone(RPC_BINDING_HANDLE binding, NDR_CCONTEXT enumerator, NDR_CCONTEXT* clone) {
  HRESULT result = E_FAIL;
  Call(
      binding, false, cfxrpc::kEnumClone, [&](Request& in) { in.Context(enumerator); },
      [&](MIDL_STUB_MESSAGE& s) {
        NdrClientContextUnmarshall(&s, clone, binding);
        result = Result(s);
      });
  return result;
}

HRESULT CallEnumNext(RPC_BINDING_HANDLE binding, NDR_CCONTEXT enumerator, uint32_t count, std::vector<GUID>& ids,
                     uint32_t* windowMaximum) {
  HRESULT result = E_FAIL;
  Call(
      binding, false, cfxrpc::kEnumNext,
      [&](Request& in) { in.Context(enumerator).U32(count).EmptyWindow(Types().idWindow, count); },
      [&](MIDL_STUB_MESSAGE& s) {
        void* window = nullptr;
        NdrConformantVaryingArrayUnmarshall(&s, &window, Type(Types().idWindow), 1);
        if (windowMaximum != nullptr) *windowMaximum = s.MaxCount;
        const uint32_t sent = s.ActualCount, first = s.Offset;
        const auto* items = static_cast<const GUID*>(window);
        ids.assign(items + first, items + first + sent);
        std::free(window);
        if (ReadU32(s) != sent) RpcRaiseException(RPC_X_BAD_STUB_DATA);
        result = Result(s);
      });
  return result;
}

HRESULT CallEnumNextObject(RPC_BINDING_HANDLE binding, NDR_CCONTEXT enumerator, uint32_t count, uint32_t* fetched,
                           std::vector<uint8_t>& buffer) {
  HRESULT result = E_FAIL;
  Call(
      binding, false, cfxrpc::kEnumNextObject, [&](Request& in) { in.Context(enumerator).U32(count); },
      [&](MIDL_STUB_MESSAGE& s) {
        *fetched = ReadU32(s);
        buffer = ReadBuffer(s);
        result = Result(s);
      });
  return result;
}

namespace {
// A file name as a counted array of wide characters, its terminator counted.
std::vector<wchar_t> FileName(const std::wstring& name) { return std::vector<wchar_t>(name.c_str(), name.c_str() + name.size() + 1); }
}  // namespace

HRESULT CallExportToFile(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                         const std::vector<cfxID>& ids, const std::wstring& fileName) {
  HRESULT result = E_FAIL;
  const std::vector<wchar_t> name = FileName(fileName);
  Call(
      binding, false, cfxrpc::kExportToFile,
      [&](Request& in) {
        in.Context(context).U32(identity).U32(static_cast<uint32_t>(ids.size())).Array(Types().ids, ids.data(), ids.size());
        in.U32(static_cast<uint32_t>(name.size())).Array(Types().wideArray, name.data(), name.size());
      },
      [&](MIDL_STUB_MESSAGE& s) { result = Result(s); });
  return result;
}

HRESULT CallImportFromFile(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                           const std::wstring& fileName, std::vector<uint8_t>& server, uint32_t* changeNumber) {
  HRESULT result = E_FAIL;
  const std::vector<wchar_t> name = FileName(fileName);
  Call(
      binding, false, cfxrpc::kImportFromFile,
      [&](Request& in) {
        in.Context(context).U32(identity).U32(static_cast<uint32_t>(name.size()));
        in.Array(Types().wideArray, name.data(), name.size());
      },
      [&](MIDL_STUB_MESSAGE& s) {
        server = ReadBuffer(s);
        *changeNumber = ReadU32(s);
        result = Result(s);
      });
  return result;
}

NDR_CCONTEXT HandleRecord(RPC_BINDING_HANDLE binding, uint32_t value) {
  auto* record = static_cast<NDR_CCONTEXT>(std::malloc(sizeof(NdrClientContext)));
  *record = {binding, value};
  return record;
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
