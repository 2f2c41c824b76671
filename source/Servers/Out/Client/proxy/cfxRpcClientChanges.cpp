// The stubs that change the configuration: commit, export and import.
#include <cstdint>

#include "source/Servers/Out/Client/proxy/cfxRpcClientStub.h"

using cfxclient::BindingOf;
using cfxclient::CallForChanges;
using cfxclient::CallServer;
using cfxclient::ReadResult;
using cfxclient::Received;
using cfxclient::Request;
using cfxclient::Require;

HRESULT cfxRpcServerCommitChanges(NDR_CCONTEXT context, uint32_t identity, uint32_t clientChangeBufferSize,
                                  const unsigned char* clientChangeBuffer, unsigned char** serverChangeBuffer,
                                  uint32_t* serverChangeBufferSize, uint32_t* changeNumber,
                                  BOOL returnChangedObjects, uint32_t* changedObjectCount,
                                  unsigned char** changedObjectsBuffer, uint32_t* changedObjectsBufferSize) {
  // All seven pointers are needed even when returnChangedObjects is false, because the reply is
  // read in the same form either way and each output is stored.
  Require(clientChangeBuffer, serverChangeBuffer, serverChangeBufferSize, changeNumber, changedObjectCount,
          changedObjectsBuffer, changedObjectsBufferSize);
  RPC_BINDING_HANDLE binding = BindingOf(context);
  // This value is not what a failed call returns: a failure leaves CallServer as an exception, and
  // a normal return means the reader has set result.
  HRESULT result = E_FAIL;
  CallServer(
      binding, cfxrpc::kCommitChanges,
      [&](Request& in) {
        // The sizing and writing passes must emit the same fields in the same order; a field added
        // in the writing pass alone would not fit the buffer that was sized.
        in.Context(context).U32(identity).U32(clientChangeBufferSize);
        in.Array(cfxrpc::Types().bytes, clientChangeBuffer, clientChangeBufferSize);
        in.U32(static_cast<uint32_t>(returnChangedObjects));
      },
      [&](MIDL_STUB_MESSAGE& s) {
        Received server, changed;
        // The reads follow the order of the reply: change buffer with its size, change number,
        // object count, changed objects with their size, result. Swapping two of them would
        // misread everything after.
        server.Read(s, cfxrpc::Types().outBuffer);
        const uint32_t number = ndr::ReadU32(s);
        const uint32_t changedCount = ndr::ReadU32(s);
        changed.Read(s, cfxrpc::Types().outBuffer);
        result = ReadResult(s);
        // Both blocks are still owned by the locals up to here, so an exception from any read
        // above frees them. The four outputs are set only after the last read.
        server.Give(serverChangeBuffer, serverChangeBufferSize);
        *changeNumber = number;
        *changedObjectCount = changedCount;
        changed.Give(changedObjectsBuffer, changedObjectsBufferSize);
      });
  return result;
}

HRESULT cfxRpcServerExportToFile(NDR_CCONTEXT context, uint32_t identity, uint32_t count, const cfxID* ids,
                                 uint32_t fileNameLength, const wchar_t* fileName) {
  Require(ids, fileName);
  RPC_BINDING_HANDLE binding = BindingOf(context);
  HRESULT result = E_FAIL;
  CallServer(
      binding, cfxrpc::kExportToFile,
      [&](Request& in) {
        in.Context(context).U32(identity).U32(count).Array(cfxrpc::Types().ids, ids, count);
        // The name goes as a counted array rather than through String, so fileNameLength alone
        // decides how much is sent and no terminator is looked for.
        in.U32(fileNameLength).Array(cfxrpc::Types().wideArray, fileName, fileNameLength);
      },
      [&](MIDL_STUB_MESSAGE& s) { result = ReadResult(s); });
  return result;
}

HRESULT cfxRpcServerImportFromFile(NDR_CCONTEXT context, uint32_t identity, uint32_t fileNameLength,
                                   const wchar_t* fileName, unsigned char** serverChangeBuffer,
                                   uint32_t* serverChangeBufferSize, uint32_t* changeNumber) {
  // CallForChanges does not check its output pointers, so they are checked here, ahead of the
  // handle and of any traffic.
  Require(fileName, serverChangeBuffer, serverChangeBufferSize, changeNumber);
  return CallForChanges(
      BindingOf(context), cfxrpc::kImportFromFile,
      [&](Request& in) {
        in.Context(context).U32(identity).U32(fileNameLength);
        in.Array(cfxrpc::Types().wideArray, fileName, fileNameLength);
      },
      serverChangeBuffer, serverChangeBufferSize, changeNumber);
}
