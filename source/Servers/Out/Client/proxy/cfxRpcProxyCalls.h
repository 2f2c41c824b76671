#pragma once
// The remote steps a storage proxy takes to connect: bind, create and destroy
// a server context, register its user, read the service's identity, make its
// change-notification queue, and the pause between retried creates.
//
// The proxy always calls through the current table. It is the real binding,
// stubs and queues unless a test put its own in place (before any proxy
// exists), so that the service's long waits and rare answers can be shown
// without a service that gives them. Each entry keeps the contract of the real
// call it stands for (cfxRpcClientStubs.h: failures raise RpcStatusError).
#include <cstdint>

#include "rpc/Rpc.h"
#include "rpc/RpcNdr.h"
#include "source/Common/IcfxDictionary.h"
#include "source/Common/cfxTypes.h"

class IcfxRemoteEventQueue;

struct CcfxRpcProxyCalls {
  HRESULT (*bind)(const wchar_t* url, RPC_BINDING_HANDLE* binding, BOOL* local, uint32_t rtTarget, BOOL offline,
                  const wchar_t* offlineName, uint32_t* serverVersion);
  HRESULT (*create)(RPC_BINDING_HANDLE binding, const wchar_t* clientName, uint32_t mode, uint32_t clientVersion,
                    uint32_t* serverVersion, NDR_CCONTEXT* context);
  HRESULT (*destroy)(RPC_BINDING_HANDLE binding, NDR_CCONTEXT* context);
  HRESULT (*registerUser)(NDR_CCONTEXT context, const cfxID* user, uint32_t userNameLength, const wchar_t* userName,
                          uint32_t groupNameLength, const wchar_t* groupName, uint32_t flags, uint32_t* identity,
                          uint32_t* changeNumber);
  HRESULT (*getObject)(NDR_CCONTEXT context, uint32_t identity, const cfxID* objectID, unsigned char** buffer,
                       uint32_t* size);
  // The local queue for a server on this host, else the remote one.
  HRESULT (*createQueue)(BOOL local, const wchar_t* connectionName, const wchar_t* url, IcfxRemoteEventQueue** out);
  void (*sleep)(uint32_t milliseconds);
  // Frees what the binding entry made.
  void (*freeBinding)(RPC_BINDING_HANDLE* binding);
  // Frees this side's record of a context the service was not told to end
  // (or could not be), and sets it null.
  void (*forgetContext)(NDR_CCONTEXT* context);

  // The reads a connection serves (the stubs of the same names); null in a
  // table that serves none.
  HRESULT (*getClass)(NDR_CCONTEXT context, uint32_t identity, const cfxID* classID, unsigned char** buffer,
                      uint32_t* size) = nullptr;
  HRESULT (*getObjectsByClass)(NDR_CCONTEXT context, uint32_t identity, uint32_t count, const cfxID* objectIDs,
                               const cfxID* classIDs, unsigned char** buffer, uint32_t* size) = nullptr;
  HRESULT (*getReferences)(NDR_CCONTEXT context, uint32_t identity, int32_t orbID, const cfxID* objectID,
                           const cfxID* classID, uint32_t aid, uint32_t* count, unsigned char** buffer,
                           uint32_t* size) = nullptr;
  HRESULT (*getReference)(NDR_CCONTEXT context, uint32_t identity, int32_t orbID, const cfxID* objectID,
                          const cfxID* classID, uint32_t aid, unsigned char** buffer, uint32_t* size) = nullptr;
  HRESULT (*enumObjects)(NDR_CCONTEXT context, uint32_t identity, uint32_t querySize, const unsigned char* query,
                         uint32_t* count, unsigned char** buffer, uint32_t* size) = nullptr;
  HRESULT (*getDictionaries)(NDR_CCONTEXT context, uint32_t identity, cfxDictionaryDependency** array,
                             uint32_t* count) = nullptr;
  HRESULT (*getDictionaryClasses)(NDR_CCONTEXT context, uint32_t identity, const cfxID* dictionaryID, cfxID** array,
                                  uint32_t* count) = nullptr;
  HRESULT (*commitChanges)(NDR_CCONTEXT context, uint32_t identity, uint32_t size, const unsigned char* changes,
                           unsigned char** serverChanges, uint32_t* serverChangesSize, uint32_t* changeNumber,
                           BOOL returnChangedObjects, uint32_t* changedCount, unsigned char** changedObjects,
                           uint32_t* changedObjectsSize) = nullptr;

  // Users, files, client transactions, experts (the stubs of the same names).
  HRESULT (*unregisterUser)(NDR_CCONTEXT context, uint32_t identity) = nullptr;
  HRESULT (*exportToFile)(NDR_CCONTEXT context, uint32_t identity, uint32_t count, const cfxID* ids,
                          uint32_t fileNameLength, const wchar_t* fileName) = nullptr;
  HRESULT (*importFromFile)(NDR_CCONTEXT context, uint32_t identity, uint32_t fileNameLength, const wchar_t* fileName,
                            unsigned char** serverChanges, uint32_t* serverChangesSize,
                            uint32_t* changeNumber) = nullptr;
  HRESULT (*beginTransaction)(NDR_CCONTEXT context, uint32_t processID, uint32_t threadID, uint32_t groupNameLength,
                              const wchar_t* groupName, BOOL* canTransact, uint32_t* lastChangeNumber) = nullptr;
  HRESULT (*endTransaction)(NDR_CCONTEXT context, uint32_t processID, uint32_t threadID, uint32_t groupNameLength,
                            const wchar_t* groupName) = nullptr;
  HRESULT (*runExperts)(NDR_CCONTEXT context, uint32_t identity, uint32_t count, const cfxID* ids,
                        uint32_t userBufferSize, const unsigned char* userBuffer, unsigned char** serverChanges,
                        uint32_t* serverChangesSize, uint32_t* changeNumber) = nullptr;
  HRESULT (*runExpertsForObjects)(NDR_CCONTEXT context, uint32_t identity, uint32_t count, const cfxID* ids,
                                  uint32_t userBufferSize, const unsigned char* userBuffer,
                                  unsigned char** serverChanges, uint32_t* serverChangesSize,
                                  uint32_t* changeNumber) = nullptr;
  HRESULT (*lastPastDueExpert)(NDR_CCONTEXT context, wchar_t* expertName) = nullptr;
  HRESULT (*currentExpert)(NDR_CCONTEXT context, wchar_t* expertName) = nullptr;
  HRESULT (*refreshHook)(NDR_CCONTEXT context) = nullptr;
  // The binding's communication time-out (RpcMgmtInqComTimeout / Set).
  RPC_STATUS (*inqComTimeout)(RPC_BINDING_HANDLE binding, int32_t* value) = nullptr;
  RPC_STATUS (*setComTimeout)(RPC_BINDING_HANDLE binding, int32_t value) = nullptr;
};

// The real steps.
const CcfxRpcProxyCalls& cfxRealProxyCalls();
// The table in use.
const CcfxRpcProxyCalls& cfxProxyCalls();
// Tests only: puts `calls` in place (null: the real steps again). The table
// must outlive every proxy that uses it.
void cfxSetProxyCallsForTest(const CcfxRpcProxyCalls* calls);

// Sets a binding's time-out (through the table in use) for its life, and puts
// the binding's own back after (90000 ms when it could not be read), raised
// or not. Nothing with a null binding. Its owner keeps every other call off
// the binding meanwhile.
class cfxRpcTimeoutScope {
 public:
  cfxRpcTimeoutScope(RPC_BINDING_HANDLE binding, int32_t timeoutMs);
  ~cfxRpcTimeoutScope();
  cfxRpcTimeoutScope(const cfxRpcTimeoutScope&) = delete;
  cfxRpcTimeoutScope& operator=(const cfxRpcTimeoutScope&) = delete;

 private:
  RPC_BINDING_HANDLE binding_;
  int32_t previous_;
};
