#pragma once
// The client's stubs of the service's operations: one function per operation,
// named after it, that marshals its arguments with the shared description,
// calls the service and returns the HRESULT the service put in its reply.
//
// Every stub keeps to one contract:
// - A null reference argument (a handle a call is sent on, an input string,
//   ID or array, an output pointer) raises 1780 before anything is sent.
//   Arrays go with the count named beside them and must hold that many items.
// - A string the wire cannot carry (over 255 units with what is sent of its
//   terminator, or a character above 0xFFFF) raises 87 before anything is sent.
// - Any failure of the call raises its RPC status (RpcStatusError): a status
//   raised inside the call unchanged (1722 unreachable, 1726, 1745 a fault
//   reply, 1783 a reply that is short, long or inconsistent), anything else
//   as 1726. It is never returned as an HRESULT.
// - Outputs are written only once the whole reply has been read; a raised
//   status leaves them as they were (the IDs cfxRpcEnumNext reads straight
//   into the caller's memory excepted) and frees whatever was received.
// - Buffers and arrays a stub returns are cfxRpcAllocBuffer blocks (free with
//   cfxRpcFreeBuffer or cfxFree); an empty one is returned as null and 0.
// - A handle output (`NDR_CCONTEXT*`) must hold null or a record a stub gave;
//   the stub fills it, or frees it and sets null when the service cleared it.
// A call is sent on the binding its context or enumeration handle carries.
#include <cstddef>
#include <cstdint>

#include "rpc/Rpc.h"
#include "rpc/RpcNdr.h"
#include "source/Common/IcfxDictionary.h"
#include "source/Common/cfxTypes.h"

// The stub descriptors' allocator pair: the storage allocator.
void* cfxRpcAllocBuffer(size_t size);
void cfxRpcFreeBuffer(void* block);

// ---- Bootstrap interface: the version probe.
HRESULT cfxRpcServerGetVersion(RPC_BINDING_HANDLE binding, uint32_t maxClientVersion, uint32_t minClientVersion,
                               uint32_t* serverVersion);

// ---- Contexts, users, client transactions (cfxRpcClientStubs.cpp).
// clientName: at most 38 characters.
HRESULT cfxRpcServerCreate(RPC_BINDING_HANDLE binding, const wchar_t* clientName, uint32_t mode,
                           uint32_t clientVersion, uint32_t* serverVersion, NDR_CCONTEXT* context);
// *context may hold null (sent as 0); it is cleared when the service ended the context.
HRESULT cfxRpcServerDestroy(RPC_BINDING_HANDLE binding, NDR_CCONTEXT* context);
// Each name goes with its length counted in units, the terminator included;
// the service refuses a length that does not cover the name.
HRESULT cfxRpcServerRegisterUser(NDR_CCONTEXT context, const cfxID* user, uint32_t userNameLength,
                                 const wchar_t* userName, uint32_t groupNameLength, const wchar_t* groupName,
                                 uint32_t flags, uint32_t* identity, uint32_t* changeNumber);
HRESULT cfxRpcServerUnregisterUser(NDR_CCONTEXT context, uint32_t identity);
// groupNameLength as for the names of cfxRpcServerRegisterUser.
HRESULT cfxRpcServerClientBeginTransaction(NDR_CCONTEXT context, uint32_t processID, uint32_t threadID,
                                           uint32_t groupNameLength, const wchar_t* groupName, BOOL* canTransact,
                                           uint32_t* lastChangeNumber);
HRESULT cfxRpcServerClientEndTransaction(NDR_CCONTEXT context, uint32_t processID, uint32_t threadID,
                                         uint32_t groupNameLength, const wchar_t* groupName);
HRESULT cfxRpcServerRefreshHook(NDR_CCONTEXT context);

// ---- Reads (cfxRpcClientReads.cpp).
HRESULT cfxRpcServerGetClass(NDR_CCONTEXT context, uint32_t identity, const cfxID* classID, unsigned char** buffer,
                             uint32_t* size);
HRESULT cfxRpcServerGetObject(NDR_CCONTEXT context, uint32_t identity, const cfxID* objectID, unsigned char** buffer,
                              uint32_t* size);
// objectIDs and classIDs each hold objectCount IDs.
HRESULT cfxRpcServerGetObjectsByClass(NDR_CCONTEXT context, uint32_t identity, uint32_t objectCount,
                                      const cfxID* objectIDs, const cfxID* classIDs, unsigned char** buffer,
                                      uint32_t* size);
HRESULT cfxRpcServerGetReferences(NDR_CCONTEXT context, uint32_t identity, int32_t objectID, const cfxID* cfxObjectID,
                                  const cfxID* classID, uint32_t aid, uint32_t* objectsFetched, unsigned char** buffer,
                                  uint32_t* size);
HRESULT cfxRpcServerGetReference(NDR_CCONTEXT context, uint32_t identity, int32_t objectID, const cfxID* cfxObjectID,
                                 const cfxID* classID, uint32_t aid, unsigned char** buffer, uint32_t* size);
HRESULT cfxRpcGetDictionaries(NDR_CCONTEXT context, uint32_t identity, cfxDictionaryDependency** array,
                              uint32_t* dictCount);
HRESULT cfxRpcGetDictionaryClasses(NDR_CCONTEXT context, uint32_t identity, const cfxID* dictionaryID, cfxID** array,
                                   uint32_t* classCount);
HRESULT cfxRpcServerGetWorkingSet(NDR_CCONTEXT context, uint32_t identity, uint32_t* count, unsigned char** buffer,
                                  uint32_t* size);

// ---- Changes (cfxRpcClientChanges.cpp).
HRESULT cfxRpcServerCommitChanges(NDR_CCONTEXT context, uint32_t identity, uint32_t clientChangeBufferSize,
                                  const unsigned char* clientChangeBuffer, unsigned char** serverChangeBuffer,
                                  uint32_t* serverChangeBufferSize, uint32_t* changeNumber,
                                  BOOL returnChangedObjects, uint32_t* changedObjectCount,
                                  unsigned char** changedObjectsBuffer, uint32_t* changedObjectsBufferSize);
// The file name is fileNameLength wide characters, its terminator among them.
HRESULT cfxRpcServerExportToFile(NDR_CCONTEXT context, uint32_t identity, uint32_t count, const cfxID* ids,
                                 uint32_t fileNameLength, const wchar_t* fileName);
HRESULT cfxRpcServerImportFromFile(NDR_CCONTEXT context, uint32_t identity, uint32_t fileNameLength,
                                   const wchar_t* fileName, unsigned char** serverChangeBuffer,
                                   uint32_t* serverChangeBufferSize, uint32_t* changeNumber);

// ---- Experts (cfxRpcClientExperts.cpp).
HRESULT cfxRpcServerRunResourceExperts(NDR_CCONTEXT context, uint32_t identity, uint32_t count,
                                       const cfxID* expertIDs, uint32_t userBufferSize,
                                       const unsigned char* userBuffer, unsigned char** serverChangeBuffer,
                                       uint32_t* serverChangeBufferSize, uint32_t* changeNumber);
HRESULT cfxRpcServerRunResourceExpertsForObjects(NDR_CCONTEXT context, uint32_t identity, uint32_t count,
                                                 const cfxID* objectIDs, uint32_t userBufferSize,
                                                 const unsigned char* userBuffer, unsigned char** serverChangeBuffer,
                                                 uint32_t* serverChangeBufferSize, uint32_t* changeNumber);
// expertName holds 256 wide characters: the first 255 go out and come back
// (the service sends all of them), and the 256th is set to the terminator.
HRESULT cfxRpcServerGetLastPastDueExpert(NDR_CCONTEXT context, wchar_t* expertName);
HRESULT cfxRpcServerGetCurrentExpert(NDR_CCONTEXT context, wchar_t* expertName);

// ---- Queries and enumerators (cfxRpcClientEnums.cpp).
HRESULT cfxRpcServerEnumObjects(NDR_CCONTEXT context, uint32_t identity, uint32_t queryBufferSize,
                                const unsigned char* queryBuffer, uint32_t* objectCount, unsigned char** buffer,
                                uint32_t* objectBufferSize);
// ids set: an enumerator of IDs; clear: of objects.
HRESULT cfxRpcEnumCreate(NDR_CCONTEXT context, uint32_t identity, BOOL objects, BOOL ids, uint32_t queryBufferSize,
                         const unsigned char* queryBuffer, NDR_CCONTEXT* enumContext);
// As cfxRpcServerDestroy, for an enumeration handle.
HRESULT cfxRpcEnumDestroy(RPC_BINDING_HANDLE binding, NDR_CCONTEXT* enumContext);
// ids holds count IDs; the first *fetched of them are filled. A reply whose
// IDs would not start at the first or would pass count raises 1783.
HRESULT cfxRpcEnumNext(NDR_CCONTEXT enumContext, uint32_t count, GUID* ids, uint32_t* fetched);
HRESULT cfxRpcEnumNextObject(NDR_CCONTEXT enumContext, uint32_t requestedObjectCount, uint32_t* fetchedObjectCount,
                             unsigned char** buffer, uint32_t* objectsBufferSize);
HRESULT cfxRpcEnumSkip(NDR_CCONTEXT enumContext, uint32_t count);
HRESULT cfxRpcEnumReset(NDR_CCONTEXT enumContext);
HRESULT cfxRpcEnumClone(NDR_CCONTEXT enumContext, NDR_CCONTEXT* clone);
