// The storage proxy's reads: the cache first, then one remote step, with the
// service's multi-object replies checked whole before anything is kept.
#include <cstdio>
#include <cstring>

#include "source/Common/CcfxOutputStream.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcEnumProxy.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/cfxRpcBufferCache.h"
#include "source/Servers/Out/Client/proxy/cfxRpcClientStubs.h"
#include "source/Servers/Out/Client/proxy/cfxRpcProxyCalls.h"
#include "source/Servers/Out/Interface/cfxMultiObjectReply.h"
#include "support/Tracer.h"

namespace {

// Raised by a stub before it sends anything.
constexpr uint32_t kStatusNullArgument = RPC_X_NULL_REF_POINTER;
constexpr uint32_t kStatusUnsendableArgument = 87;

constexpr const char* kSigCollapse =
    "HRESULT CcfxRpcStorageProxy::CollapseBuffer(u32, u32, const unsigned char*, unsigned char**, u32*)";

// Nulling the pointer after the free keeps a caller's out-parameter from pointing at released
// memory.
template <class T>
void Drop(T** block) {
  cfxFree(*block);
  *block = nullptr;
}

}  // namespace

// Runs one stub call and folds its two failure channels into one: a returned HRESULT and a thrown
// RpcStatusError both end up in status. Any result other than the two server-loss codes passes
// through unchanged, so S_FALSE or an ordinary failure reaches the caller with the connection
// kept.
HRESULT CcfxRpcStorageProxy::Remote(const char* operation, const std::function<HRESULT(NDR_CCONTEXT)>& call) {
  if (IsDisconnected()) return CFX_E_NOSERVER;
  HRESULT result = S_OK;
  uint32_t status = 0;
  {
    // Shared mode lets several calls run at once on the same context. The block ends before
    // HandleRemoteFailure is reached, so Disconnect is not entered from here with this lock held;
    // a thread must not lock a shared_mutex it already holds.
    std::shared_lock<std::shared_mutex> calls(callsLock_);
    if (context_ == nullptr) return CFX_E_NOSERVER;  // a disconnection under way
    try {
      result = call(context_);
      // Only these two returned codes count as loss of the server. Another failure, E_FAIL for
      // example, leaves status at 0 and goes back to the caller as it is.
      if (result == CFX_E_NOSERVER || result == CFX_E_UNEXPECTED) status = static_cast<uint32_t>(result);
    } catch (const RpcStatusError& error) {
      status = error.status;
    }
  }
  // Argument faults concern this one call, so both return before HandleRemoteFailure and the proxy
  // stays connected.
  if (status == kStatusNullArgument) return E_POINTER;
  if (status == kStatusUnsendableArgument) return E_INVALIDARG;
  if (status != 0) return HandleRemoteFailure(status, operation);
  return result;
}

// Traces the cause, disconnects the proxy and answers CFX_E_NOSERVER whatever the status was. A
// server's CFX_E_UNEXPECTED therefore reaches the caller as CFX_E_NOSERVER, and only the trace
// tells them apart.
HRESULT CcfxRpcStorageProxy::HandleRemoteFailure(uint32_t status, const char* operation) {
  char text[200];
  if (status == static_cast<uint32_t>(CFX_E_NOSERVER))
    std::snprintf(text, sizeof text, "CcfxRpcStorageProxy: %s: server returned CFX_E_NOSERVER", operation);
  else if (status == static_cast<uint32_t>(CFX_E_UNEXPECTED))
    std::snprintf(text, sizeof text, "CcfxRpcStorageProxy: %s: server returned CFX_E_UNEXPECTED", operation);
  else
    std::snprintf(text, sizeof text, "CcfxRpcStorageProxy: %s: caught unknown exception 0x%08lx ", operation,
                  static_cast<unsigned long>(status));
  cfTraceIfFlagged(text, kCfTraceFailure);
  Disconnect(0, 1);
  return CFX_E_NOSERVER;
}

// Turns a multi-object reply into a packed array of IDs: the reader checks the whole reply, the
// cache takes the bodies, and the IDs are then copied out in reply order. Three records at 16
// bytes an ID give a 48-byte block, which the caller owns. The reply itself stays the caller's to
// free.
HRESULT CcfxRpcStorageProxy::CollapseBuffer(uint64_t stamp, uint32_t count, uint32_t size,
                                            const unsigned char* reply, unsigned char** collapsed,
                                            uint32_t* collapsedSize) {
  // Cleared first, so each failure below leaves null and 0 behind. Either pointer may be null, in
  // which case the bodies are cached and no IDs are returned.
  if (collapsed != nullptr) *collapsed = nullptr;
  if (collapsedSize != nullptr) *collapsedSize = 0;
  CcfxMultiObjectReplyReader reader;
  HRESULT result = reader.Open(count, size, reply, false);
  if (FAILED(result)) return result;
  // The bodies must be stored before the IDs go out, because the caller gets nothing but IDs. That
  // is why a failed store fails the read here, while the single-buffer reads ignore one.
  result = cache_->CacheReplyBodies(reader, stamp);
  if (FAILED(result)) return result;
  // An empty reply is a success with a null block and size 0, not an allocation of zero bytes.
  if (collapsed == nullptr || collapsedSize == nullptr || reader.Count() == 0) return S_OK;
  const uint32_t bytes = reader.Count() * static_cast<uint32_t>(sizeof(cfxID));  // the table bounds the count
  // A test point that fires takes the same path as a failed allocation.
  auto* ids = CFX_TEST_POINT_NT() ? nullptr : static_cast<unsigned char*>(cfxRpcAllocBuffer(bytes));
  if (ids == nullptr) return cfxOutOfMemory(kSigCollapse);
  for (uint32_t i = 0; i < reader.Count(); ++i) {
    const cfxID id = reader.At(i).id;
    std::memcpy(ids + i * sizeof(cfxID), &id, sizeof id);
  }
  *collapsed = ids;
  *collapsedSize = bytes;
  return S_OK;
}

// ---- Single buffers

HRESULT CcfxRpcStorageProxy::GetClass(uint32_t identity, const cfxID* classID, unsigned char** buffer,
                                      uint32_t* size) {
  if (classID == nullptr || buffer == nullptr || size == nullptr) return E_POINTER;
  // Checked ahead of the cache, so a disconnected proxy refuses even a read that the cache could
  // answer.
  if (IsDisconnected()) return CFX_E_NOSERVER;
  // Compared with S_OK rather than tested with SUCCEEDED, because a miss is S_FALSE, which is also
  // a success code.
  if (cache_->GetCachedClassBuffer(*classID, size, buffer) == S_OK) return S_OK;
  *buffer = nullptr;
  const uint64_t stamp = cache_->Stamp();
  const HRESULT result = Remote("cfxRpcServerGetClass", [&](NDR_CCONTEXT context) {
    return cfxProxyCalls().getClass(context, identity, classID, buffer, size);
  });
  // Anything but S_OK, S_FALSE included, frees whatever the stub left, so the caller owns a block
  // only on S_OK.
  if (result != S_OK) {
    Drop(buffer);
    return result;
  }
  cache_->CacheClassBufferSince(stamp, *classID, *size, *buffer);  // a full cache only costs a later call
  return S_OK;
}

HRESULT CcfxRpcStorageProxy::GetObject(uint32_t identity, const cfxID* objectID, unsigned char** buffer,
                                       uint32_t* size) {
  if (objectID == nullptr || buffer == nullptr || size == nullptr) return E_POINTER;
  if (IsDisconnected()) return CFX_E_NOSERVER;
  if (cache_->GetCachedObjectBuffer(*objectID, size, buffer) == S_OK) return S_OK;
  *buffer = nullptr;
  // Taken before the request: a reply answered before a change whose
  // invalidation comes first is not kept.
  const uint64_t stamp = cache_->Stamp();
  const HRESULT result = Remote("cfxRpcServerGetObject", [&](NDR_CCONTEXT context) {
    return cfxProxyCalls().getObject(context, identity, objectID, buffer, size);
  });
  if (result != S_OK) {
    Drop(buffer);
    return result;
  }
  cache_->CacheObjectBufferSince(stamp, *objectID, *size, *buffer);
  return S_OK;
}

void CcfxRpcStorageProxy::ForgetRefusedObject(const cfxID& object) { cache_->ForgetObjectBody(object); }

// Asks the service without looking in the cache first, since a cached body would not show that the
// service still has the object. The answer is the result of the call itself.
HRESULT CcfxRpcStorageProxy::HoldsObject(uint32_t identity, const cfxID& object) {
  if (IsDisconnected()) return CFX_E_NOSERVER;
  unsigned char* buffer = nullptr;
  uint32_t size = 0;
  const uint64_t stamp = cache_->Stamp();
  const HRESULT result = Remote("cfxRpcServerGetObject", [&](NDR_CCONTEXT context) {
    return cfxProxyCalls().getObject(context, identity, &object, &buffer, &size);
  });
  // The body has been fetched anyway, so it is kept for a later GetObject. The cache takes its own
  // copy, which is why the block can be dropped right after.
  if (result == S_OK) cache_->CacheObjectBufferSince(stamp, object, size, buffer);
  Drop(&buffer);
  return result;
}

// The reply goes on as received; its bodies are kept so that a later read of
// an object the service then sends as its ID alone is answered here.
HRESULT CcfxRpcStorageProxy::GetObjectsByClass(uint32_t identity, uint32_t count, const cfxID* objectIDs,
                                               const cfxID* classIDs, unsigned char** buffer, uint32_t* size) {
  if (buffer == nullptr || size == nullptr) return E_POINTER;
  // Null arrays are accepted only when count is 0.
  if (count > 0 && (objectIDs == nullptr || classIDs == nullptr)) return E_POINTER;
  if (IsDisconnected()) return CFX_E_NOSERVER;
  *buffer = nullptr;
  *size = 0;
  const uint64_t stamp = cache_->Stamp();
  HRESULT result = Remote("cfxRpcServerGetObjectsByClass", [&](NDR_CCONTEXT context) {
    return cfxProxyCalls().getObjectsByClass(context, identity, count, objectIDs, classIDs, buffer, size);
  });
  if (result == S_OK) {
    CcfxMultiObjectReplyReader reader;
    // The reply is checked against the number of objects asked for, as this call returns no count
    // of its own.
    result = reader.Open(count, *size, *buffer, true);  // a missing object is an empty record here
    if (SUCCEEDED(result)) result = cache_->CacheReplyBodies(reader, stamp);
    if (SUCCEEDED(result)) return S_OK;
  }
  // Reached when the call, the check of the reply or the storing of its bodies did not succeed.
  // The raw reply is then withheld even if it arrived whole.
  Drop(buffer);
  *size = 0;
  return result;
}

// ---- Multi-object replies handed on as IDs

HRESULT CcfxRpcStorageProxy::CollapsedRead(
    const char* operation, uint64_t stamp, uint32_t* count, unsigned char** buffer, uint32_t* size,
    const std::function<HRESULT(NDR_CCONTEXT, uint32_t*, unsigned char**, uint32_t*)>& call) {
  *buffer = nullptr;
  *size = 0;
  *count = 0;
  // The raw reply stays in locals, and the caller's out-parameters receive only the collapsed IDs.
  unsigned char* reply = nullptr;
  uint32_t replySize = 0;
  uint32_t n = 0;
  HRESULT result = Remote(operation, [&](NDR_CCONTEXT context) { return call(context, &n, &reply, &replySize); });
  if (result == S_OK) {
    result = CollapseBuffer(stamp, n, replySize, reply, buffer, size);
    // The count is worked back from the bytes: 48 bytes are 3 IDs, and an empty reply's size 0
    // gives 0.
    if (SUCCEEDED(result)) *count = *size / static_cast<uint32_t>(sizeof(cfxID));
  }
  // The IDs live in a block of their own, so the raw reply is released on success and failure
  // alike.
  cfxFree(reply);
  return result;
}

HRESULT CcfxRpcStorageProxy::GetReferences(uint32_t identity, uint32_t orbID, const cfxID* objectID,
                                           const cfxID* classID, uint32_t aid, uint32_t* count,
                                           unsigned char** buffer, uint32_t* size) {
  if (objectID == nullptr || classID == nullptr || count == nullptr || buffer == nullptr || size == nullptr)
    return E_POINTER;
  if (IsDisconnected()) return CFX_E_NOSERVER;
  // Entries are keyed by object and attribute and hold the packed IDs, so a hit has the same shape
  // as what CollapsedRead returns.
  if (cache_->GetCachedReferenceArrayBuffer(*objectID, aid, count, size, buffer) == S_OK) return S_OK;
  const uint64_t stamp = cache_->Stamp();
  const HRESULT result = CollapsedRead(
      "cfxRpcServerGetReferences", stamp, count, buffer, size,
      [&](NDR_CCONTEXT context, uint32_t* n, unsigned char** reply, uint32_t* replySize) {
        return cfxProxyCalls().getReferences(context, identity, static_cast<int32_t>(orbID), objectID, classID, aid,
                                             n, reply, replySize);
      });
  // An empty result is offered to the cache too, with count 0 and a null buffer.
  if (result == S_OK) cache_->CacheReferenceArrayBufferSince(stamp, *objectID, aid, *count, *size, *buffer);
  return result;
}

HRESULT CcfxRpcStorageProxy::GetReference(uint32_t identity, uint32_t orbID, const cfxID* objectID,
                                          const cfxID* classID, uint32_t aid, unsigned char** buffer,
                                          uint32_t* size) {
  if (objectID == nullptr || classID == nullptr || buffer == nullptr || size == nullptr) return E_POINTER;
  if (IsDisconnected()) return CFX_E_NOSERVER;
  if (cache_->GetCachedReferenceBuffer(*objectID, aid, size, buffer) == S_OK) return S_OK;
  uint32_t count = 0;
  const uint64_t stamp = cache_->Stamp();
  const HRESULT result = CollapsedRead(
      "cfxRpcServerGetReference", stamp, &count, buffer, size,
      [&](NDR_CCONTEXT context, uint32_t* n, unsigned char** reply, uint32_t* replySize) {
        *n = 1;
        // This stub reports no count, so n is set to 1 beforehand and CollapseBuffer opens the
        // reply as a single record.
        return cfxProxyCalls().getReference(context, identity, static_cast<int32_t>(orbID), objectID, classID, aid,
                                            reply, replySize);
      });
  if (result == S_OK) cache_->CacheReferenceBufferSince(stamp, *objectID, aid, *size, *buffer);
  return result;
}

HRESULT CcfxRpcStorageProxy::EnumObjects(uint32_t identity, const cfxQuery* query, uint32_t* count,
                                         unsigned char** buffer, uint32_t* size) {
  if (query == nullptr || count == nullptr || buffer == nullptr || size == nullptr) return E_POINTER;
  if (IsDisconnected()) return CFX_E_NOSERVER;
  // Looked up by the query itself, so a hit avoids the marshalling as well as the call.
  if (cache_->GetCachedQueryBuffer(query, count, size, buffer) == S_OK) return S_OK;
  CcfxOutputStream stream;
  HRESULT result = stream.Reserve(256);
  if (SUCCEEDED(result)) result = cfxMarshalQueryToStream(query, &stream);
  if (FAILED(result)) return result;
  const uint64_t stamp = cache_->Stamp();
  result = CollapsedRead("cfxRpcServerEnumObjects", stamp, count, buffer, size,
                         [&](NDR_CCONTEXT context, uint32_t* n, unsigned char** reply, uint32_t* replySize) {
                           // The stub reads the stream's bytes in place; the stream is a local of
                           // EnumObjects and outlives the call.
                           return cfxProxyCalls().enumObjects(context, identity, stream.Size(), stream.Data(), n,
                                                              reply, replySize);
                         });
  if (result == S_OK) cache_->CacheQueryBufferSince(stamp, query, *count, *size, *buffer);
  return result;
}

// Hands out the stamp that the other reads take for themselves. A caller must fetch it before its
// enumeration starts and give it back to KeepEnumeration, or a change made meanwhile could go
// unnoticed.
uint64_t CcfxRpcStorageProxy::EnumerationMark() { return cache_->Stamp(); }

void CcfxRpcStorageProxy::KeepEnumeration(uint64_t mark, const cfxQuery* query, uint32_t count,
                                          const unsigned char* ids) {
  // The last test keeps count * 16 within 32 bits: 268435455 IDs still fit, while 268435456 would
  // wrap to a size of 0. A rejected enumeration is just not kept.
  if (query == nullptr || (count > 0 && ids == nullptr) || count > UINT32_MAX / 16) return;
  // Kept as a collapsed read of the query would be: every body was sent whole
  // and lives in the configuration's proxies.
  cache_->CacheQueryBufferSince(mark, query, count, count * 16, ids);
}

// Answers from the cache alone and makes no remote call. S_FALSE means a miss, with the outputs
// left at 0 and null.
HRESULT CcfxRpcStorageProxy::KeptEnumeration(const cfxQuery* query, uint32_t* count, unsigned char** buffer,
                                             uint32_t* size) {
  if (query == nullptr || count == nullptr || buffer == nullptr || size == nullptr) return E_POINTER;
  *count = 0;
  *buffer = nullptr;
  *size = 0;
  if (IsDisconnected()) return CFX_E_NOSERVER;
  return cache_->GetCachedQueryBuffer(query, count, size, buffer) == S_OK ? S_OK : S_FALSE;
}

// ---- Enumerations

HRESULT CcfxRpcStorageProxy::CreateEnum(uint32_t identity, const cfxQuery* query, BOOL objects, BOOL ids,
                                        IcfxRemoteEnum** out) {
  if (out == nullptr || query == nullptr) return E_POINTER;
  *out = nullptr;
  if (IsDisconnected()) return CFX_E_NOSERVER;
  CZKComObject<CcfxRpcEnumProxy>* made = nullptr;
  if (FAILED(CZKComObject<CcfxRpcEnumProxy>::CreateInstance(&made)))
    return cfxOutOfMemory("HRESULT CcfxRpcStorageProxy::CreateEnum(u32, const cfxQuery*, BOOL, BOOL, IcfxRemoteEnum**)");
  // This reference holds the object through Initialize. QueryInterface adds the caller's own, and
  // the Release below gives this one up whether or not the setup worked.
  made->AddRef();
  // Opened through the context's life, which takes the calls lock itself: the
  // context read here is sent only while its life lives, and it is ended or
  // freed only once its life has ended.
  std::shared_ptr<CcfxRpcContextLife> life;
  NDR_CCONTEXT context = nullptr;
  {
    // Both members are copied under one hold of the lock, so the life and the context belong
    // together. The lock is let go before Initialize, which leads to code that takes it again.
    std::shared_lock<std::shared_mutex> calls(callsLock_);
    life = contextLife_;
    context = context_;
  }
  HRESULT result = CFX_E_NOSERVER;
  // If either is null the preset CFX_E_NOSERVER stands and Initialize is not run.
  if (context != nullptr && life != nullptr)
    result = made->Initialize(this, std::move(life), context, identity, objects, ids, query);
  if (SUCCEEDED(result)) result = made->QueryInterface(IID_IcfxRemoteEnum, reinterpret_cast<void**>(out));
  made->Release();
  if (FAILED(result)) {
    *out = nullptr;
    // Initialize does not go through Remote here, so the disconnection that HandleRemoteFailure
    // would make is made by hand.
    if (result == CFX_E_NOSERVER) Disconnect(0, 1);
  }
  return result;
}

// The three creators differ only in the objects and ids flags: (0, 1) here, (1, 1) for object IDs
// and (1, 0) for objects.
HRESULT CcfxRpcStorageProxy::CreateClassEnum(uint32_t identity, const cfxQuery* query, IcfxRemoteEnum** out) {
  return CreateEnum(identity, query, 0, 1, out);
}
HRESULT CcfxRpcStorageProxy::CreateObjectIDEnum(uint32_t identity, const cfxQuery* query, IcfxRemoteEnum** out) {
  return CreateEnum(identity, query, 1, 1, out);
}
HRESULT CcfxRpcStorageProxy::CreateObjectEnum(uint32_t identity, const cfxQuery* query, IcfxRemoteEnum** out) {
  return CreateEnum(identity, query, 1, 0, out);
}

// ---- Dictionaries

HRESULT CcfxRpcStorageProxy::GetDictionaries(uint32_t identity, cfxDictionaryDependency** array, uint32_t* count) {
  if (array == nullptr || count == nullptr) return E_POINTER;
  if (IsDisconnected()) return CFX_E_NOSERVER;
  *array = nullptr;
  *count = 0;
  // Neither dictionary read uses the cache, so each call on a connected proxy goes to the service.
  const HRESULT result = Remote("cfxRpcGetDictionaries", [&](NDR_CCONTEXT context) {
    return cfxProxyCalls().getDictionaries(context, identity, array, count);
  });
  // Tests FAILED, not result != S_OK as GetObject does, so an array that comes with another
  // success code stays with the caller.
  if (FAILED(result)) {
    Drop(array);
    *count = 0;
  }
  return result;
}

HRESULT CcfxRpcStorageProxy::GetDictionaryClasses(uint32_t identity, const cfxID* dictionaryID, cfxID** array,
                                                  uint32_t* count) {
  if (dictionaryID == nullptr || array == nullptr || count == nullptr) return E_POINTER;
  if (IsDisconnected()) return CFX_E_NOSERVER;
  *array = nullptr;
  *count = 0;
  const HRESULT result = Remote("cfxRpcGetDictionaryClasses", [&](NDR_CCONTEXT context) {
    return cfxProxyCalls().getDictionaryClasses(context, identity, dictionaryID, array, count);
  });
  // Same rule as in GetDictionaries: on failure the caller gets a null array and count 0, with
  // nothing to free.
  if (FAILED(result)) {
    Drop(array);
    *count = 0;
  }
  return result;
}
