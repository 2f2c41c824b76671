#pragma once
// A test-only client of the service's interfaces: each well-formed call goes
// through the client library's stub of its operation, so both ends run the
// one marshalling; a lying count goes through the stubs' call helper, and
// raw-socket helpers send hand-written requests; and a server of this process
// with both interfaces registered.
#include <cstdint>
#include <string>
#include <vector>

#include "rpc/RpcNdr.h"
#include "source/Common/IcfxDictionary.h"
#include "source/Common/IcfxStorage.h"

namespace svrtest {

// Starts listening on a free loopback port with both interfaces; 0 on failure.
uint16_t StartRpcServer();
void StopRpcServer();
RPC_BINDING_HANDLE BindTo(uint16_t port);

// Client calls; they raise RpcStatusError as the client's stubs do. A handle
// goes with its value on the binding named, whatever binding its record holds.
HRESULT CallGetVersion(RPC_BINDING_HANDLE binding, uint32_t maxClientVersion, uint32_t minClientVersion,
                       uint32_t* serverVersion);
HRESULT CallCreate(RPC_BINDING_HANDLE binding, const std::wstring& clientName, uint32_t mode, uint32_t clientVersion,
                   uint32_t* serverVersion, NDR_CCONTEXT* context);
// Operation 1, or 21 for an enumerator.
HRESULT CallDestroy(RPC_BINDING_HANDLE binding, NDR_CCONTEXT* context, uint32_t operation = 1);
// A call of a context (or enumerator) and at most one u32 answering only its result.
HRESULT CallContextOnly(RPC_BINDING_HANDLE binding, uint32_t operation, NDR_CCONTEXT context, const uint32_t* value);
// Each name is sent with its length plus the terminator unless a length is given.
HRESULT CallRegisterUser(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, const cfxID& global,
                         const std::wstring& userName, const std::wstring& groupName, uint32_t flags,
                         uint32_t* identity, uint32_t* changeNumber, uint32_t userNameLength = 0);
HRESULT CallUnregisterUser(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity);
HRESULT CallBeginTransaction(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t processID, uint32_t threadID,
                             const std::wstring& groupName, BOOL* canTransact, uint32_t* lastChangeNumber);
HRESULT CallEndTransaction(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t processID, uint32_t threadID,
                           const std::wstring& groupName);
// Operations 27 and 28: the 255 units sent and the 255 that came back.
HRESULT CallExpertName(RPC_BINDING_HANDLE binding, uint32_t operation, NDR_CCONTEXT context,
                       std::vector<uint16_t>& units);
// Operations 4 and 5: the buffer as it came (empty for size 0).
HRESULT CallGetOne(RPC_BINDING_HANDLE binding, uint32_t operation, NDR_CCONTEXT context, uint32_t identity,
                   const cfxID& id, std::vector<uint8_t>& buffer);
// Operation 6; `sentCount` stands in for the count when given (a lying client).
HRESULT CallGetObjectsByClass(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                              const std::vector<cfxID>& objectIDs, const std::vector<cfxID>& classIDs,
                              std::vector<uint8_t>& buffer, int64_t sentCount = -1);
HRESULT CallGetDictionaries(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                            std::vector<cfxDictionaryDependency>& out);
HRESULT CallGetDictionaryClasses(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                                 const cfxID& dictionary, std::vector<cfxID>& out);
// Operations 7 (fetched is read) and 8 (fetched stays as it was).
HRESULT CallGetReferences(RPC_BINDING_HANDLE binding, uint32_t operation, NDR_CCONTEXT context, uint32_t identity,
                          const cfxID& object, const cfxID& classID, uint32_t aid, uint32_t* fetched,
                          std::vector<uint8_t>& buffer);
// Operations 14 and 15: the server change buffer and change number.
HRESULT CallRunExperts(RPC_BINDING_HANDLE binding, uint32_t operation, NDR_CCONTEXT context, uint32_t identity,
                       const std::vector<cfxID>& ids, const std::vector<uint8_t>& userBuffer,
                       std::vector<uint8_t>& server, uint32_t* changeNumber);
struct CommitResult {
  HRESULT result = E_FAIL;
  std::vector<uint8_t> server;
  uint32_t changeNumber = 0;
  uint32_t changedCount = 0;
  std::vector<uint8_t> changed;
};
CommitResult CallCommit(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                        const std::vector<uint8_t>& list, bool returnChanged);
HRESULT CallRefreshHook(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context);
// Operation 16: the count and buffer that came back.
HRESULT CallGetWorkingSet(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity, uint32_t* count,
                          std::vector<uint8_t>& buffer);
HRESULT CallEnumObjects(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                        const std::vector<uint8_t>& query, uint32_t* count, std::vector<uint8_t>& buffer);
HRESULT CallEnumCreate(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity, BOOL objects, BOOL ids,
                       const std::vector<uint8_t>& query, NDR_CCONTEXT* enumerator);
HRESULT CallEnumClone(RPC_BINDING_HANDLE binding, NDR_CCONTEXT enumerator, NDR_CCONTEXT* clone);
// Sends a window of `count` with none of its IDs; the IDs that came back, and
// the window's maximum when asked.
HRESULT CallEnumNext(RPC_BINDING_HANDLE binding, NDR_CCONTEXT enumerator, uint32_t count, std::vector<GUID>& ids,
                     uint32_t* windowMaximum = nullptr);
HRESULT CallEnumNextObject(RPC_BINDING_HANDLE binding, NDR_CCONTEXT enumerator, uint32_t count, uint32_t* fetched,
                           std::vector<uint8_t>& buffer);
// The file name goes with its terminator counted.
HRESULT CallExportToFile(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                         const std::vector<cfxID>& ids, const std::wstring& fileName);
HRESULT CallImportFromFile(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context, uint32_t identity,
                           const std::wstring& fileName, std::vector<uint8_t>& server, uint32_t* changeNumber);

// A client's record of a handle value, as a client that kept or forged one
// holds it (a malloc block, as the engine's own records).
NDR_CCONTEXT HandleRecord(RPC_BINDING_HANDLE binding, uint32_t value);

// One request in the long header form and the whole reply, header and body;
// the reply is empty when the connection closed. Data representation 0x10 is
// little-endian, 0 big-endian.
// Several raw requests on one connection.
class RawSession {
 public:
  explicit RawSession(uint16_t port);
  ~RawSession();
  RawSession(const RawSession&) = delete;
  RawSession& operator=(const RawSession&) = delete;
  std::vector<uint8_t> Call(const GUID& interface, uint32_t operation, uint32_t callId,
                            const std::vector<uint8_t>& body, uint32_t dataRepresentation = 0x10);

 private:
  int fd_ = -1;
};
std::vector<uint8_t> RawCall(uint16_t port, const GUID& interface, uint32_t operation, uint32_t callId,
                             const std::vector<uint8_t>& body, uint32_t dataRepresentation = 0x10);

}  // namespace svrtest
