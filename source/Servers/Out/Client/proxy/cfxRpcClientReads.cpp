// The stubs that read objects, classes, references and dictionaries.
#include <cstdint>

#include "source/Servers/Out/Client/proxy/cfxRpcClientStub.h"

using cfxclient::BindingOf;
using cfxclient::CallForBuffer;
using cfxclient::CallServer;
using cfxclient::ReadResult;
using cfxclient::Received;
using cfxclient::Request;
using cfxclient::Require;

namespace {

// Operations 4 and 5.
HRESULT ReadOne(NDR_CCONTEXT context, uint32_t operation, uint32_t identity, const cfxID* id,
                unsigned char** buffer, uint32_t* size) {
  // The emitter dereferences id, so it is checked before the call starts. CallForBuffer checks
  // buffer, size and the context.
  Require(id);
  // The null count tells CallForBuffer that this reply starts with the buffer itself, with no
  // number in front.
  return CallForBuffer(
      context, operation, [&](Request& in) { in.U32(identity).Id(*id); }, nullptr, buffer, size);
}

// Operations 7 and 8: the same inputs; 7 also answers how many objects it fetched.
HRESULT References(NDR_CCONTEXT context, uint32_t operation, uint32_t identity, int32_t objectID,
                   const cfxID* cfxObjectID, const cfxID* classID, uint32_t aid, uint32_t* objectsFetched,
                   unsigned char** buffer, uint32_t* size) {
  // objectsFetched is left unchecked because null has a meaning here: it selects the reply form
  // without a leading count. An operation that does answer a count must check it before coming
  // here.
  Require(cfxObjectID, classID);
  return CallForBuffer(
      context, operation,
      [&](Request& in) {
        // The signed objectID travels as its bit pattern, so -1 goes out as 0xFFFFFFFF.
        in.U32(identity).U32(static_cast<uint32_t>(objectID)).Id(*cfxObjectID).Id(*classID).U32(aid);
      },
      objectsFetched, buffer, size);
}

// Operations 12 and 13: an array of records (a dictionary given: its classes).
template <class Item>
HRESULT Dictionaries(NDR_CCONTEXT context, uint32_t operation, uint32_t identity, const cfxID* dictionaryID,
                     uint16_t type, Item** array, uint32_t* count) {
  Require(array, count);
  RPC_BINDING_HANDLE binding = BindingOf(context);
  HRESULT result = E_FAIL;
  CallServer(
      binding, operation,
      [&](Request& in) {
        in.Context(context).U32(identity);
        // Null means that the operation has no such input, and nothing is written in its place. A
        // caller whose operation expects the ID must therefore refuse null itself.
        if (dictionaryID != nullptr) in.Id(*dictionaryID);
      },
      [&](MIDL_STUB_MESSAGE& s) {
        Received out;
        // type describes the elements on the wire and Item their form in memory. Give casts the
        // block without a check, so each caller has to pass a pair that belongs together.
        out.Read(s, type);
        result = ReadResult(s);
        // The caller now owns the block and releases it with cfxRpcFreeBuffer. An empty array
        // arrives as a null pointer with a count of 0.
        out.Give(array, count);
      });
  return result;
}

}  // namespace

HRESULT cfxRpcServerGetClass(NDR_CCONTEXT context, uint32_t identity, const cfxID* classID, unsigned char** buffer,
                             uint32_t* size) {
  return ReadOne(context, cfxrpc::kGetClass, identity, classID, buffer, size);
}
HRESULT cfxRpcServerGetObject(NDR_CCONTEXT context, uint32_t identity, const cfxID* objectID, unsigned char** buffer,
                              uint32_t* size) {
  return ReadOne(context, cfxrpc::kGetObject, identity, objectID, buffer, size);
}

HRESULT cfxRpcServerGetObjectsByClass(NDR_CCONTEXT context, uint32_t identity, uint32_t objectCount,
                                      const cfxID* objectIDs, const cfxID* classIDs, unsigned char** buffer,
                                      uint32_t* size) {
  // Both arrays are required even for an objectCount of 0.
  Require(objectIDs, classIDs);
  const uint16_t ids = cfxrpc::Types().ids;
  return CallForBuffer(
      context, cfxrpc::kGetObjectsByClass,
      [&](Request& in) {
        // The one objectCount governs both arrays, so each must hold at least that many IDs. With
        // a count of 3, three object IDs go out, followed by three class IDs.
        in.U32(identity).U32(objectCount).Array(ids, objectIDs, objectCount).Array(ids, classIDs, objectCount);
      },
      nullptr, buffer, size);
}

HRESULT cfxRpcServerGetReferences(NDR_CCONTEXT context, uint32_t identity, int32_t objectID, const cfxID* cfxObjectID,
                                  const cfxID* classID, uint32_t aid, uint32_t* objectsFetched, unsigned char** buffer,
                                  uint32_t* size) {
  // Without this check a null would reach CallForBuffer as a sign that no count is in the reply,
  // and the count would be taken for the start of the buffer.
  Require(objectsFetched);
  return References(context, cfxrpc::kGetReferences, identity, objectID, cfxObjectID, classID, aid, objectsFetched,
                    buffer, size);
}
HRESULT cfxRpcServerGetReference(NDR_CCONTEXT context, uint32_t identity, int32_t objectID, const cfxID* cfxObjectID,
                                 const cfxID* classID, uint32_t aid, unsigned char** buffer, uint32_t* size) {
  // The inputs are those of cfxRpcServerGetReferences, but the null says that this reply has no
  // count of fetched objects.
  return References(context, cfxrpc::kGetReference, identity, objectID, cfxObjectID, classID, aid, nullptr, buffer,
                    size);
}

HRESULT cfxRpcGetDictionaries(NDR_CCONTEXT context, uint32_t identity, cfxDictionaryDependency** array,
                              uint32_t* dictCount) {
  // The null dictionary ID keeps the request down to the handle and identity.
  return Dictionaries(context, cfxrpc::kGetDictionaries, identity, nullptr, cfxrpc::Types().outDictionaries, array,
                      dictCount);
}
HRESULT cfxRpcGetDictionaryClasses(NDR_CCONTEXT context, uint32_t identity, const cfxID* dictionaryID, cfxID** array,
                                   uint32_t* classCount) {
  // Dictionaries would accept a null and quietly leave the ID out of the request, so it has to be
  // refused here.
  Require(dictionaryID);
  return Dictionaries(context, cfxrpc::kGetDictionaryClasses, identity, dictionaryID, cfxrpc::Types().outIds, array,
                      classCount);
}

HRESULT cfxRpcServerGetWorkingSet(NDR_CCONTEXT context, uint32_t identity, uint32_t* count, unsigned char** buffer,
                                  uint32_t* size) {
  // As with the other counted replies, a null count would change how the reply is read, so it
  // raises before anything is sent.
  Require(count);
  return CallForBuffer(
      context, cfxrpc::kGetWorkingSet, [&](Request& in) { in.U32(identity); }, count, buffer, size);
}
