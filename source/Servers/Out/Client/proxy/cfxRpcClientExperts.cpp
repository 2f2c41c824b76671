// The stubs of the resource experts: runs, and the names of the expert
// running now or last past its time.
#include <cstdint>
#include <cstring>

#include "source/Servers/Out/Client/proxy/cfxRpcClientStub.h"

using cfxclient::BindingOf;
using cfxclient::CallForChanges;
using cfxclient::CallServer;
using cfxclient::ReadResult;
using cfxclient::Request;
using cfxclient::Require;

namespace {

// Operations 14 and 15: the same arguments.
HRESULT RunExperts(NDR_CCONTEXT context, uint32_t operation, uint32_t identity, uint32_t count, const cfxID* ids,
                   uint32_t userBufferSize, const unsigned char* userBuffer, unsigned char** serverChangeBuffer,
                   uint32_t* serverChangeBufferSize, uint32_t* changeNumber) {
  // Both arrays must be non-null even when their counts are 0.
  Require(ids, userBuffer, serverChangeBuffer, serverChangeBufferSize, changeNumber);
  return CallForChanges(
      BindingOf(context), operation,
      [&](Request& in) {
        // Array sets the stub's MaxCount anew on each use, so the ID count and the user buffer's
        // size do not mix. Each count also goes out as a plain u32 just ahead of its array.
        in.Context(context).U32(identity).U32(count).Array(cfxrpc::Types().ids, ids, count);
        in.U32(userBufferSize).Array(cfxrpc::Types().bytes, userBuffer, userBufferSize);
      },
      serverChangeBuffer, serverChangeBufferSize, changeNumber);
}

// Operations 27 and 28: the 255 units go out as the caller's buffer holds
// them (each cut to 16 bits) and come back whole.
HRESULT ExpertName(NDR_CCONTEXT context, uint32_t operation, wchar_t* expertName) {
  Require(expertName);
  RPC_BINDING_HANDLE binding = BindingOf(context);
  HRESULT result = E_FAIL;
  const uint8_t* format = cfxrpc::Type(cfxrpc::Types().expertName);
  uint16_t units[cfxrpc::kExpertNameUnits];
  // All the units are read, with no stop at a terminator, so the caller's whole buffer must be
  // initialised before the call, even though the name is an output. Where wchar_t is wider than 16
  // bits, 0x12345 goes out as 0x2345.
  for (uint32_t i = 0; i < cfxrpc::kExpertNameUnits; ++i) units[i] = static_cast<uint16_t>(expertName[i]);
  CallServer(
      binding, operation, [&](Request& in) { in.Context(context).Pointer(cfxrpc::Types().expertName, units); },
      [&](MIDL_STUB_MESSAGE& s) {
        // units serves both as the input and as the memory offered for the reply. The copy below
        // goes through back and not units, since the engine receives the address of back and may
        // change it.
        void* back = units;
        NdrPointerUnmarshall(&s, &back, format, 0);
        uint16_t name[cfxrpc::kExpertNameUnits];
        std::memcpy(name, back, sizeof name);
        // The name waits in a local array until the result has been read; if that read raises,
        // expertName is still as the caller passed it.
        result = ReadResult(s);
        // Each 16-bit unit becomes one wchar_t with the same value, so a surrogate pair stays two
        // elements and is not joined into one character.
        for (uint32_t i = 0; i < cfxrpc::kExpertNameUnits; ++i) expertName[i] = name[i];
        // The terminator goes one past the units received, at index 255, so the caller's buffer
        // must have room for 256 wchar_t.
        expertName[cfxrpc::kExpertNameUnits] = L'\0';
      });
  return result;
}

}  // namespace

HRESULT cfxRpcServerRunResourceExperts(NDR_CCONTEXT context, uint32_t identity, uint32_t count,
                                       const cfxID* expertIDs, uint32_t userBufferSize,
                                       const unsigned char* userBuffer, unsigned char** serverChangeBuffer,
                                       uint32_t* serverChangeBufferSize, uint32_t* changeNumber) {
  // This run and the one for objects send requests of the same layout. Only the operation number
  // tells the service whether the array holds expert IDs or object IDs.
  return RunExperts(context, cfxrpc::kRunResourceExperts, identity, count, expertIDs, userBufferSize, userBuffer,
                    serverChangeBuffer, serverChangeBufferSize, changeNumber);
}
HRESULT cfxRpcServerRunResourceExpertsForObjects(NDR_CCONTEXT context, uint32_t identity, uint32_t count,
                                                 const cfxID* objectIDs, uint32_t userBufferSize,
                                                 const unsigned char* userBuffer, unsigned char** serverChangeBuffer,
                                                 uint32_t* serverChangeBufferSize, uint32_t* changeNumber) {
  return RunExperts(context, cfxrpc::kRunResourceExpertsForObjects, identity, count, objectIDs, userBufferSize,
                    userBuffer, serverChangeBuffer, serverChangeBufferSize, changeNumber);
}

HRESULT cfxRpcServerGetLastPastDueExpert(NDR_CCONTEXT context, wchar_t* expertName) {
  // The buffer rules of ExpertName apply to the caller here: initialised on entry, with room for
  // the terminator.
  return ExpertName(context, cfxrpc::kGetLastPastDueExpert, expertName);
}
HRESULT cfxRpcServerGetCurrentExpert(NDR_CCONTEXT context, wchar_t* expertName) {
  return ExpertName(context, cfxrpc::kGetCurrentExpert, expertName);
}
