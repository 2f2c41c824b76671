#pragma once
// The service's bootstrap and main interfaces as the RPC runtime registers
// them, and the manager routines their server stubs call.
//
// Kept true: a server context handle's cookie, and an enumeration handle,
// counts only on the connection whose call made it; from any other connection
// it answers CFX_E_NOSERVER and nothing changes, as for one nobody holds. The
// two kinds never pass for each other. A failed creation or
// destruction lists nothing for the connection and unlists nothing. No
// exception leaves a manager routine (CFX_E_UNEXPECTED instead).
#include <cstdint>

#include "rpc/Rpc.h"
#include "source/Common/IcfxDictionary.h"
#include "source/Common/IcfxStorage.h"

RPC_SERVER_INTERFACE* cfxRpcServerInterface();
RPC_SERVER_INTERFACE* cfxRpcBootstrapInterface();

// `binding` is the call's connection (RPC_MESSAGE::Handle).
HRESULT cfxRpcServerGetVersion(void* binding, uint32_t maxClientVersion, uint32_t minClientVersion,
                               uint32_t* serverVersion);
// *context is the new cookie, or 0xBADCBADC when the creation failed.
HRESULT cfxRpcServerCreate(void* binding, const wchar_t* clientName, uint32_t mode, uint32_t clientVersion,
                           uint32_t* serverVersion, void** context);
// Clears *context only when the context was destroyed.
HRESULT cfxRpcServerDestroy(void* binding, void** context);
// Outputs are 0 when the context is not the caller's.
HRESULT cfxRpcServerRegisterUser(void* binding, void* context, cfxID global, uint32_t userNameLength,
                                 const wchar_t* userName, uint32_t groupNameLength, const wchar_t* groupName,
                                 uint32_t flags, uint32_t* identity, uint32_t* changeNumber);
HRESULT cfxRpcServerUnregisterUser(void* binding, void* context, uint32_t identity);
// Outputs are 0 when the context is not the caller's.
HRESULT cfxRpcServerClientBeginTransaction(void* binding, void* context, uint32_t processID, uint32_t threadID,
                                           uint32_t groupNameLength, const wchar_t* groupName, BOOL* canTransact,
                                           uint32_t* lastChangeNumber);
HRESULT cfxRpcServerClientEndTransaction(void* binding, void* context, uint32_t processID, uint32_t threadID,
                                         uint32_t groupNameLength, const wchar_t* groupName);
// One object's or class's body; an empty buffer (null, 0) on failure.
HRESULT cfxRpcServerGetClass(void* binding, void* context, uint32_t identity, cfxID classID, unsigned char** buffer,
                             uint32_t* size);
HRESULT cfxRpcServerGetObject(void* binding, void* context, uint32_t identity, cfxID objectID, unsigned char** buffer,
                              uint32_t* size);
// A multi-object reply of the objects (classIDs one per object).
HRESULT cfxRpcServerGetObjectsByClass(void* binding, void* context, uint32_t identity, uint32_t objectCount,
                                      cfxID* objectIDs, cfxID* classIDs, unsigned char** buffer, uint32_t* size);
// The target(s) of a reference attribute as a multi-object reply; classID
// filters operation 7 (unless null) and is only traced by operation 8.
HRESULT cfxRpcServerGetReferences(void* binding, void* context, uint32_t identity, int32_t objectID, cfxID cfxObjectID,
                                  cfxID classID, uint32_t aid, uint32_t* objectsFetched, unsigned char** buffer,
                                  uint32_t* size);
HRESULT cfxRpcServerGetReference(void* binding, void* context, uint32_t identity, int32_t objectID, cfxID cfxObjectID,
                                 cfxID classID, uint32_t aid, unsigned char** buffer, uint32_t* size);
// Operations 14 and 15: the same call (the ids are experts or objects).
HRESULT cfxRpcServerRunResourceExperts(void* binding, void* context, uint32_t identity, uint32_t count, cfxID* ids,
                                       uint32_t userBufferSize, unsigned char* userBuffer,
                                       unsigned char** serverChangeBuffer, uint32_t* serverChangeBufferSize,
                                       uint32_t* changeNumber, bool forObjects);
// The configuration's dictionaries, and one dictionary's classes (malloc blocks).
HRESULT cfxRpcGetDictionaries(void* binding, void* context, uint32_t identity, cfxDictionaryDependency** array,
                              uint32_t* dictCount);
HRESULT cfxRpcGetDictionaryClasses(void* binding, void* context, uint32_t identity, cfxID dictionaryID,
                                   cfxID** array, uint32_t* classCount);
// Buffers empty (null, 0) and counts 0 on failure.
HRESULT cfxRpcServerCommitChanges(void* binding, void* context, uint32_t identity, uint32_t clientChangeBufferSize,
                                  const unsigned char* clientChangeBuffer, unsigned char** serverChangeBuffer,
                                  uint32_t* serverChangeBufferSize, uint32_t* changeNumber,
                                  BOOL returnChangedObjects, uint32_t* changedObjectCount,
                                  unsigned char** changedObjectsBuffer, uint32_t* changedObjectsBufferSize);
// Always the empty set.
HRESULT cfxRpcServerGetWorkingSet(void* binding, void* context, uint32_t identity, uint32_t* count,
                                  unsigned char** buffer, uint32_t* size);
// expertName holds 255 characters and a terminator; its first is cleared first.
HRESULT cfxRpcServerGetLastPastDueExpert(void* binding, void* context, wchar_t* expertName);
HRESULT cfxRpcServerGetCurrentExpert(void* binding, void* context, wchar_t* expertName);
// Every object the query selects as one multi-object reply (count, buffer).
HRESULT cfxRpcServerEnumObjects(void* binding, void* context, uint32_t identity, uint32_t queryBufferSize,
                                unsigned char* queryBuffer, uint32_t* objectCount, unsigned char** buffer,
                                uint32_t* objectBufferSize);
// Export of the objects named (one null ID: all) to the caller's file, and
// import of one; the name holds its terminator within its length. Only a
// local caller whose user is known reaches a file (E_ACCESSDENIED otherwise).
HRESULT cfxRpcServerExportToFile(void* binding, void* context, uint32_t identity, uint32_t count, cfxID* ids,
                                 uint32_t filenameLength, wchar_t* filename);
HRESULT cfxRpcServerImportFromFile(void* binding, void* context, uint32_t identity, uint32_t filenameLength,
                                   wchar_t* filename, unsigned char** serverChangeBuffer,
                                   uint32_t* serverChangeBufferSize, uint32_t* changeNumber);

// Enumerators. A handle is the manager's enumeration number, never an
// address; it counts only on the connection that made it and while the
// context that made it is that connection's: any other answers CFX_E_NOSERVER
// (E_INVALIDARG for a destruction) and nothing changes. *enumContext and
// *clone are null unless made.
HRESULT cfxRpcEnumCreate(void* binding, void* serverContext, uint32_t identity, BOOL objects, BOOL ids,
                         uint32_t queryBufferSize, unsigned char* queryBuffer, void** enumContext);
// Clears *context only when the enumerator was destroyed.
HRESULT cfxRpcEnumDestroy(void* binding, void** context);
// ids holds count IDs; a count above kCfxMaxNextCount is refused before the
// stub allocates anything (ids is then null).
HRESULT cfxRpcEnumNext(void* binding, void* context, uint32_t count, GUID* ids, uint32_t* fetched);
HRESULT cfxRpcEnumNextObject(void* binding, void* context, uint32_t requestedObjectCount,
                             uint32_t* fetchedObjectCount, unsigned char** buffer, uint32_t* objectsBufferSize);
HRESULT cfxRpcEnumSkip(void* binding, void* context, uint32_t count);
HRESULT cfxRpcEnumReset(void* binding, void* context);
HRESULT cfxRpcEnumClone(void* binding, void* context, void** clone);
// The runtime's rundown of an enumeration handle whose connection was lost.
void cfxRpcEnumContext_rundown(void* context);

// Any context value, the caller's or not: the hook reads the process's settings only.
HRESULT cfxRpcServerRefreshHook(void* binding, void* context);
// The runtime's rundown of a server context handle whose connection was lost.
void cfxRpcServerContext_rundown(void* context);
