/*
 * Runs the service's RPC operations for tests, mostly through the client library's stubs, against
 * a server that it can start and stop in the test's own process. A typical call builds a
 * short-lived handle record with On, turns vectors and strings into pointer and count with Items
 * and Units, runs the stub, then copies the returned block and frees it with Take. RawSession
 * bypasses the stubs and writes request bytes straight to a socket. StartRpcServer comes first,
 * since its port is what BindTo and RawSession connect to.
 */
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
#include "source/Servers/Out/Client/proxy/cfxRpcClientStub.h"
#include "source/Servers/Out/Client/proxy/cfxRpcClientStubs.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"
#include "source/Servers/Out/Server/cfxRpcServerInterfaces.h"
#include "tests/rpc/RpcTestListen.h"

namespace svrtest {

namespace {

using cfxrpc::Types;

// The handle a test names, sent on the binding it names: the two may differ
// (a handle of one connection tried on another), and a null handle goes as 0.
NdrClientContext On(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context) {
  // Only the value is read from the caller's record, which stays unchanged. The result is a
  // temporary record, so callers keep it in a local that outlives the stub call it is passed to.
  return NdrClientContext{binding, context != nullptr ? context->value : 0};
}

// A stub's block as the test keeps it.
template <class Item>
std::vector<Item> Take(Item* items, uint32_t count) {
  // A null block gives an empty vector whatever the count says, so no pointer arithmetic is done
  // on null with a non-zero count.
  std::vector<Item> out(items, items + (items != nullptr ? count : 0));
  // The items are already copied into the vector, so the block can go back through the stub
  // library's own free function. The caller must not use the pointer afterwards.
  cfxRpcFreeBuffer(items);
  return out;
}
std::vector<uint8_t> TakeBuffer(unsigned char* items, uint32_t count) { return Take<uint8_t>(items, count); }

// An array's items; an empty one still goes as an array (of none).
template <class Item>
const Item* Items(const std::vector<Item>& items) {
  // data() of an empty vector may be null, so an empty one borrows the address of this item
  // instead. It is static because the pointer is used after this function returns; the count sent
  // beside it is still 0.
  static const Item none{};
  return items.empty() ? &none : items.data();
}

// Counts wchar_t units with the terminator, so L"ann" gives 4 and an empty string gives 1.
uint32_t Units(const std::wstring& text) { return static_cast<uint32_t>(text.size() + 1); }

}  // namespace

uint16_t StartRpcServer() {
  // The second registration is tried only when the first succeeded, and listening starts only when
  // both did, so a non-zero port means that both interfaces are in place.
  if (RpcServerRegisterIf(cfxRpcServerInterface(), nullptr, nullptr) != RPC_S_OK ||
      RpcServerRegisterIf(cfxRpcBootstrapInterface(), nullptr, nullptr) != RPC_S_OK)
    return 0;
  return rpctest::ListenOnChosenPort();
}

void StopRpcServer() { rpctest::StopListening(); }

RPC_BINDING_HANDLE BindTo(uint16_t port) { return rpctest::BindLoopback("", port); }

HRESULT CallGetVersion(RPC_BINDING_HANDLE binding, uint32_t maxClientVersion, uint32_t minClientVersion,
                       uint32_t* serverVersion) {
  return cfxRpcServerGetVersion(binding, maxClientVersion, minClientVersion, serverVersion);
}

HRESULT CallCreate(RPC_BINDING_HANDLE binding, const std::wstring& clientName, uint32_t mode, uint32_t clientVersion,
                   uint32_t* serverVersion, NDR_CCONTEXT* context) {
  return cfxRpcServerCreate(binding, clientName.c_str(), mode, clientVersion, serverVersion, context);
}

HRESULT CallDestroy(RPC_BINDING_HANDLE binding, NDR_CCONTEXT* context, uint32_t operation) {
  // Any operation other than kEnumDestroy goes to the server context's destroy. The stub gets the
  // address of the caller's own handle variable, not a record made by On, so that it can change
  // that handle.
  return operation == cfxrpc::kEnumDestroy ? cfxRpcEnumDestroy(binding, context)
                                           : cfxRpcServerDestroy(binding, context);
}

HRESULT CallRegisterUser(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, const cfxID& global,
                         const std::wstring& userName, const std::wstring& groupName, uint32_t flags,
                         uint32_t* identity, uint32_t* changeNumber, uint32_t userNameLength) {
  NdrClientContext on = On(binding, context);
  // A userNameLength of 0 means that the real length is used, 4 for L"ann". Any other number is
  // passed as it stands with the same text, which lets a test claim a wrong length. A claimed
  // length of 0 therefore cannot be sent from here.
  return cfxRpcServerRegisterUser(&on, &global, userNameLength != 0 ? userNameLength : Units(userName),
                                  userName.c_str(), Units(groupName), groupName.c_str(), flags, identity,
                                  changeNumber);
}

HRESULT CallContextOnly(RPC_BINDING_HANDLE binding, uint32_t operation, NDR_CCONTEXT context, const uint32_t* value) {
  NdrClientContext on = On(binding, context);
  // Only the unregister and skip cases read value, so it must point to a number for those two and
  // may be null for reset and refresh.
  switch (operation) {
    case cfxrpc::kUnregisterUser:
      return cfxRpcServerUnregisterUser(&on, *value);
    case cfxrpc::kEnumSkip:
      return cfxRpcEnumSkip(&on, *value);
    case cfxrpc::kEnumReset:
      return cfxRpcEnumReset(&on);
    case cfxrpc::kRefreshHook:
      return cfxRpcServerRefreshHook(&on);
    default:
      // Raising leaves the function by an exception, so no return is needed after it. A test that
      // names an operation not listed here gets this error without a request being sent.
      RpcRaiseException(RPC_S_INVALID_ARG);
  }
}

HRESULT CallUnregisterUser(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity) {
  // The address of the parameter is enough, as the value is read before CallContextOnly returns.
  return CallContextOnly(binding, cfxrpc::kUnregisterUser, context, &identity);
}
HRESULT CallRefreshHook(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context) {
  return CallContextOnly(binding, cfxrpc::kRefreshHook, context, nullptr);
}

HRESULT CallBeginTransaction(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t processID, uint32_t threadID,
                             const std::wstring& groupName, BOOL* canTransact, uint32_t* lastChangeNumber) {
  NdrClientContext on = On(binding, context);
  return cfxRpcServerClientBeginTransaction(&on, processID, threadID, Units(groupName), groupName.c_str(),
                                            canTransact, lastChangeNumber);
}
HRESULT CallEndTransaction(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t processID, uint32_t threadID,
                           const std::wstring& groupName) {
  NdrClientContext on = On(binding, context);
  return cfxRpcServerClientEndTransaction(&on, processID, threadID, Units(groupName), groupName.c_str());
}

HRESULT CallExpertName(RPC_BINDING_HANDLE binding, uint32_t operation, NDR_CCONTEXT context,
                       std::vector<uint16_t>& units) {
  NdrClientContext on = On(binding, context);
  // Shorter input is padded with zeros and longer input is cut, so the copy below can't run past
  // the name array, and the caller gets back a vector of exactly this many units.
  units.resize(cfxrpc::kExpertNameUnits);
  // One element more than the units copied in, so the array still ends in a zero when all the
  // units are in use.
  wchar_t name[cfxrpc::kExpertNameUnits + 1] = {};
  std::copy(units.begin(), units.end(), name);
  const HRESULT result = operation == cfxrpc::kGetCurrentExpert ? cfxRpcServerGetCurrentExpert(&on, name)
                                                                : cfxRpcServerGetLastPastDueExpert(&on, name);
  // wchar_t is wider than 16 bits on Linux, so each unit was widened on the way in and is narrowed
  // here to its low 16 bits. The extra last element is not copied back.
  std::transform(name, name + cfxrpc::kExpertNameUnits, units.begin(),
                 [](wchar_t c) { return static_cast<uint16_t>(c); });
  return result;
}

HRESULT CallGetOne(RPC_BINDING_HANDLE binding, uint32_t operation, NDR_CCONTEXT context, uint32_t identity,
                   const cfxID& id, std::vector<uint8_t>& buffer) {
  NdrClientContext on = On(binding, context);
  // Null and 0 are the values that TakeBuffer turns into an empty vector, so a stub that returns
  // without setting them leaves nothing to copy.
  unsigned char* items = nullptr;
  uint32_t size = 0;
  const HRESULT result = operation == cfxrpc::kGetClass ? cfxRpcServerGetClass(&on, identity, &id, &items, &size)
                                                        : cfxRpcServerGetObject(&on, identity, &id, &items, &size);
  // The buffer is replaced whatever the result is, so a failed call does not leave the bytes of an
  // earlier one in it. If the stub raises, this line is not reached and the caller's buffer keeps
  // its contents.
  buffer = TakeBuffer(items, size);
  return result;
}

HRESULT CallGetObjectsByClass(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                              const std::vector<cfxID>& objectIDs, const std::vector<cfxID>& classIDs,
                              std::vector<uint8_t>& buffer, int64_t sentCount) {
  NdrClientContext on = On(binding, context);
  unsigned char* items = nullptr;
  uint32_t size = 0;
  // The stub takes a single count for both arrays, so it can serve only lists of equal length with
  // no count forced on them. A sentCount of 0 is a forced count too, as only a negative one means
  // none.
  if (sentCount < 0 && objectIDs.size() == classIDs.size()) {
    const HRESULT result = cfxRpcServerGetObjectsByClass(&on, identity, static_cast<uint32_t>(objectIDs.size()),
                                                         Items(objectIDs), Items(classIDs), &items, &size);
    buffer = TakeBuffer(items, size);
    return result;
  }
  // A lying client: a count that is not its arrays', which no stub can send.
  const auto count = static_cast<uint32_t>(sentCount >= 0 ? sentCount : static_cast<int64_t>(objectIDs.size()));
  // This value stays if the reply reader below does not get to run.
  HRESULT result = E_FAIL;
  cfxclient::CallServer(
      binding, cfxrpc::kGetObjectsByClass,
      [&](cfxclient::Request& in) {
        // Fields go in the order written: context, identity, count, then the two arrays. Each
        // array is written with its own real size, so only the separate count field disagrees with
        // them.
        in.Context(&on).U32(identity).U32(count);
        in.Array(Types().ids, objectIDs.data(), objectIDs.size()).Array(Types().ids, classIDs.data(), classIDs.size());
      },
      [&](MIDL_STUB_MESSAGE& s) {
        // The out buffer is read before the result, in reply order. Give then hands the block to
        // items and size, so that TakeBuffer can free it just as on the stub path.
        cfxclient::Received out;
        out.Read(s, Types().outBuffer);
        result = cfxclient::ReadResult(s);
        out.Give(&items, &size);
      });
  buffer = TakeBuffer(items, size);
  return result;
}

HRESULT CallGetDictionaries(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                            std::vector<cfxDictionaryDependency>& out) {
  NdrClientContext on = On(binding, context);
  cfxDictionaryDependency* items = nullptr;
  uint32_t count = 0;
  const HRESULT result = cfxRpcGetDictionaries(&on, identity, &items, &count);
  out = Take(items, count);
  return result;
}
HRESULT CallGetDictionaryClasses(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                                 const cfxID& dictionary, std::vector<cfxID>& out) {
  NdrClientContext on = On(binding, context);
  cfxID* items = nullptr;
  uint32_t count = 0;
  const HRESULT result = cfxRpcGetDictionaryClasses(&on, identity, &dictionary, &items, &count);
  out = Take(items, count);
  return result;
}

HRESULT CallGetReferences(RPC_BINDING_HANDLE binding, uint32_t operation, NDR_CCONTEXT context, uint32_t identity,
                          const cfxID& object, const cfxID& classID, uint32_t aid, uint32_t* fetched,
                          std::vector<uint8_t>& buffer) {
  NdrClientContext on = On(binding, context);
  unsigned char* items = nullptr;
  uint32_t size = 0;
  // The literal 0 fills the OrbID parameter, which the server traces as objectID, while object
  // goes in the next one, traced as cfxObjectID. The single-reference stub has no count to return,
  // so fetched is not passed to it.
  const HRESULT result =
      operation == cfxrpc::kGetReferences
          ? cfxRpcServerGetReferences(&on, identity, 0, &object, &classID, aid, fetched, &items, &size)
          : cfxRpcServerGetReference(&on, identity, 0, &object, &classID, aid, &items, &size);
  buffer = TakeBuffer(items, size);
  return result;
}

HRESULT CallRunExperts(RPC_BINDING_HANDLE binding, uint32_t operation, NDR_CCONTEXT context, uint32_t identity,
                       const std::vector<cfxID>& ids, const std::vector<uint8_t>& userBuffer,
                       std::vector<uint8_t>& server, uint32_t* changeNumber) {
  NdrClientContext on = On(binding, context);
  unsigned char* items = nullptr;
  uint32_t size = 0;
  // Both lengths are element counts. An empty ids or userBuffer sends 0 with the non-null pointer
  // from Items.
  const auto count = static_cast<uint32_t>(ids.size());
  const auto userSize = static_cast<uint32_t>(userBuffer.size());
  const HRESULT result =
      operation == cfxrpc::kRunResourceExpertsForObjects
          ? cfxRpcServerRunResourceExpertsForObjects(&on, identity, count, Items(ids), userSize, Items(userBuffer),
                                                     &items, &size, changeNumber)
          : cfxRpcServerRunResourceExperts(&on, identity, count, Items(ids), userSize, Items(userBuffer), &items,
                                           &size, changeNumber);
  server = TakeBuffer(items, size);
  return result;
}

CommitResult CallCommit(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                        const std::vector<uint8_t>& list, bool returnChanged) {
  NdrClientContext on = On(binding, context);
  CommitResult r;
  // The stub can return two separate blocks, so each has its own pointer and size and is freed by
  // its own TakeBuffer below.
  unsigned char *server = nullptr, *changed = nullptr;
  uint32_t serverSize = 0, changedSize = 0;
  // The numbers are written straight into r, so any that the stub does not set keep the defaults
  // of CommitResult. If the stub raises, the caller gets no CommitResult.
  r.result = cfxRpcServerCommitChanges(&on, identity, static_cast<uint32_t>(list.size()), Items(list), &server,
                                       &serverSize, &r.changeNumber, returnChanged ? 1 : 0, &r.changedCount,
                                       &changed, &changedSize);
  r.server = TakeBuffer(server, serverSize);
  r.changed = TakeBuffer(changed, changedSize);
  return r;
}

HRESULT CallGetWorkingSet(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity, uint32_t* count,
                          std::vector<uint8_t>& buffer) {
  NdrClientContext on = On(binding, context);
  unsigned char* items = nullptr;
  uint32_t size = 0;
  const HRESULT result = cfxRpcServerGetWorkingSet(&on, identity, count, &items, &size);
  buffer = TakeBuffer(items, size);
  return result;
}

HRESULT CallEnumObjects(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                        const std::vector<uint8_t>& query, uint32_t* count, std::vector<uint8_t>& buffer) {
  NdrClientContext on = On(binding, context);
  unsigned char* items = nullptr;
  uint32_t size = 0;
  const HRESULT result =
      cfxRpcServerEnumObjects(&on, identity, static_cast<uint32_t>(query.size()), Items(query), count, &items, &size);
  buffer = TakeBuffer(items, size);
  return result;
}

HRESULT CallEnumCreate(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity, BOOL objects, BOOL ids,
                       const std::vector<uint8_t>& query, NDR_CCONTEXT* enumerator) {
  NdrClientContext on = On(binding, context);
  return cfxRpcEnumCreate(&on, identity, objects, ids, static_cast<uint32_t>(query.size()), Items(query), enumerator);
}

HRESULT CallEnumClone(RPC_BINDING_HANDLE binding, NDR_CCONTEXT enumerator, NDR_CCONTEXT* clone) {
  NdrClientContext on = On(binding, enumerator);
  return cfxRpcEnumClone(&on, clone);
}

HRESULT CallEnumNext(RPC_BINDING_HANDLE binding, NDR_CCONTEXT enumerator, uint32_t count, std::vector<GUID>& ids,
                     uint32_t* windowMaximum) {
  // A window of 0 still gets one element, so that data() is a usable pointer while the stub is
  // told 0.
  NdrClientContext on = On(binding, enumerator);
  // The stub checks that the window came back as wide as asked.
  std::vector<GUID> window(count == 0 ? 1 : count);
  uint32_t fetched = 0;
  const HRESULT result = cfxRpcEnumNext(&on, count, window.data(), &fetched);
  // Reports the width that was asked for; it is not read from the reply here.
  if (windowMaximum != nullptr) *windowMaximum = count;
  // Only the fetched front part holds answers. With count 5 and fetched 2 the caller gets 2 IDs,
  // and the 3 blank ones are dropped.
  ids.assign(window.begin(), window.begin() + fetched);
  return result;
}

HRESULT CallEnumNextObject(RPC_BINDING_HANDLE binding, NDR_CCONTEXT enumerator, uint32_t count, uint32_t* fetched,
                           std::vector<uint8_t>& buffer) {
  NdrClientContext on = On(binding, enumerator);
  unsigned char* items = nullptr;
  uint32_t size = 0;
  const HRESULT result = cfxRpcEnumNextObject(&on, count, fetched, &items, &size);
  buffer = TakeBuffer(items, size);
  return result;
}

HRESULT CallExportToFile(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                         const std::vector<cfxID>& ids, const std::wstring& fileName) {
  NdrClientContext on = On(binding, context);
  // The units include the terminator, so L"/nonexistent/x", with 14 characters, goes as 15.
  return cfxRpcServerExportToFile(&on, identity, static_cast<uint32_t>(ids.size()), Items(ids), Units(fileName),
                                  fileName.c_str());
}

HRESULT CallImportFromFile(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                           const std::wstring& fileName, std::vector<uint8_t>& server, uint32_t* changeNumber) {
  NdrClientContext on = On(binding, context);
  unsigned char* items = nullptr;
  uint32_t size = 0;
  const HRESULT result =
      cfxRpcServerImportFromFile(&on, identity, Units(fileName), fileName.c_str(), &items, &size, changeNumber);
  server = TakeBuffer(items, size);
  return result;
}

NDR_CCONTEXT HandleRecord(RPC_BINDING_HANDLE binding, uint32_t value) {
  // The caller owns the block and must release it with free, not delete. On takes only the value
  // from it, so the binding stored here does not steer the calls in this file.
  auto* record = static_cast<NDR_CCONTEXT>(std::malloc(sizeof(NdrClientContext)));
  *record = {binding, value};
  return record;
}

// Connects at once, so a single object can carry several calls over one connection.
RawSession::RawSession(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connection closes the socket here and leaves -1, which keeps the destructor from
  // closing it a second time and makes Call return an empty reply.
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
  // The long header is 52 bytes: operation at 0, call ID at 20, body length at 24, interface at 32
  // to 47 and data representation at 48. Bytes 4 to 19 stay zero, the same mark that tells a long
  // reply below. An 8-byte body makes a request of 60 bytes.
  std::vector<uint8_t> request(52, 0);
  // Words are stored in this machine's byte order whatever dataRepresentation says. That argument
  // changes only the word at 48, so the caller must encode the body to match it.
  auto put32 = [&](size_t at, uint32_t value) { std::memcpy(request.data() + at, &value, 4); };
  put32(0, operation);
  put32(20, callId);
  put32(24, static_cast<uint32_t>(body.size()));
  put32(28, 2);
  std::memcpy(request.data() + 32, &interface, 16);
  put32(48, dataRepresentation);
  request.insert(request.end(), body.begin(), body.end());
  std::vector<uint8_t> reply;
  // MSG_NOSIGNAL turns a write to a closed connection into an error from send; otherwise SIGPIPE
  // could end the test process. A partial send counts as a failure as well.
  if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return reply;
  // The header's form tells its length: 16 zero bytes after the first word mark the long one.
  auto readFully = [&](size_t want) {
    while (reply.size() < want) {
      uint8_t chunk[4096];
      // Never asks for more than is still wanted, so bytes of a later reply on the same connection
      // stay in the socket.
      const ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, want - reply.size()), 0);
      if (got <= 0) return false;
      reply.insert(reply.end(), chunk, chunk + got);
    }
    return true;
  };
  // 28 bytes are the whole short header and also reach past the length word at 24, which has the
  // same place in both forms.
  if (readFully(28)) {
    const bool longForm = std::all_of(reply.begin() + 4, reply.begin() + 20, [](uint8_t b) { return b == 0; });
    uint32_t length;
    std::memcpy(&length, reply.data() + 24, 4);
    // The 28 bytes already read are part of the total: a body of 100 makes 152 bytes in the long
    // form and 128 in the short. Adding in size_t keeps a large length from wrapping at 32 bits on
    // a 64-bit build.
    if (!readFully((longForm ? 52 : 28) + size_t{length})) reply.clear();
  } else {
    // A partial header is dropped too, so the caller sees either a whole reply or none.
    reply.clear();
  }
  return reply;
}

std::vector<uint8_t> RawCall(uint16_t port, const GUID& interface, uint32_t operation, uint32_t callId,
                             const std::vector<uint8_t>& body, uint32_t dataRepresentation) {
  // The connection lasts for this one call, as the session's destructor closes it on return.
  RawSession session(port);
  return session.Call(interface, operation, callId, body, dataRepresentation);
}

}  // namespace svrtest
