/*
 * Carries a client's enumeration calls to an enumerator kept by the service. Initialize marshals
 * the query and opens the remote enumerator; later calls check their arguments, then CheckOpen,
 * then run their stub through Remote. Remote makes the call within the life of the server context
 * and turns each sign of a lost service into CFX_E_NOSERVER, closing the handle. Close drops the
 * local record and the context's life, which is also what keeps the destructor from calling the
 * service afterwards.
 */
#include "source/Servers/Out/Client/proxy/CcfxRpcEnumProxy.h"

#include <cstdio>
#include <cstdlib>

#include "source/Common/CcfxOutputStream.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/cfxRpcClientStubs.h"
#include "support/Tracer.h"

namespace {

// Tests the flag first, so nothing is formatted when failures are not traced.
void Trace(const char* format, auto... values) {
  if ((cfTraceGetFlags() & kCfTraceFailure) == 0) return;
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  cfTraceIfFlagged(text, kCfTraceFailure);
}

constexpr uint32_t kQueryReserve = 256;

}  // namespace

const ZKInterfaceMapEntry* CcfxRpcEnumProxy::InterfaceMap(CcfxRpcEnumProxy* object) {
  static const ZKInterfaceMapEntry map[] = {zkMapEntry<IcfxRemoteEnum>(object, &IID_IcfxRemoteEnum), kZKMapEndEntry};
  return map;
}

HRESULT CcfxRpcEnumProxy::Initialize(IcfxRemoteStorage* storage, std::shared_ptr<CcfxRpcContextLife> life,
                                     NDR_CCONTEXT serverContext, uint32_t identity, BOOL objects, BOOL ids,
                                     const cfxQuery* query) {
  if (storage == nullptr || life == nullptr || query == nullptr) return E_POINTER;
  // A stored storage pointer marks the object as initialized, even after a failed attempt: a
  // second Initialize is refused and the reference stays until the destructor.
  if (storage_ != nullptr) return E_UNEXPECTED;
  storage->AddRef();
  storage_ = storage;
  life_ = std::move(life);
  CcfxOutputStream stream;
  HRESULT result = stream.Reserve(kQueryReserve);
  if (SUCCEEDED(result)) result = cfxMarshalQueryToStream(query, &stream);
  // Nothing has been sent yet, so a marshalling failure leaves no enumerator at the service.
  if (FAILED(result)) return result;
  return Remote("cfxRpcEnumCreate", [&] {
    return cfxRpcEnumCreate(serverContext, identity, objects, ids, stream.Size(), stream.Data(), &enumContext_);
  });
}

HRESULT CcfxRpcEnumProxy::Next(uint32_t count, cfxID* ids, uint32_t* fetched) {
  if (ids == nullptr || fetched == nullptr) return E_POINTER;
  // Refused before CheckOpen, so a bad argument never closes the handle or reaches the service.
  if (count == 0) return E_INVALIDARG;
  if (const HRESULT open = CheckOpen(); FAILED(open)) return open;
  return Remote("cfxRpcEnumNext", [&] { return cfxRpcEnumNext(enumContext_, count, ids, fetched); });
}

HRESULT CcfxRpcEnumProxy::NextObject(uint32_t count, uint32_t* fetched, unsigned char** buffer, uint32_t* size) {
  // The buffer and size places are checked too: both are written below.
  if (fetched == nullptr || buffer == nullptr || size == nullptr) return E_POINTER;
  if (count == 0) return E_INVALIDARG;
  if (const HRESULT open = CheckOpen(); FAILED(open)) return open;
  *buffer = nullptr;
  const HRESULT result =
      Remote("cfxRpcEnumNextObject", [&] { return cfxRpcEnumNextObject(enumContext_, count, fetched, buffer, size); });
  // The call may have filled the buffer before failing. It is freed here, so on a failure the
  // caller gets null and owns nothing.
  if (FAILED(result)) {
    cfxFree(*buffer);
    *buffer = nullptr;
  }
  return result;
}

HRESULT CcfxRpcEnumProxy::Skip(uint32_t count) {
  if (count == 0) return E_INVALIDARG;
  if (const HRESULT open = CheckOpen(); FAILED(open)) return open;
  return Remote("cfxRpcEnumSkip", [&] { return cfxRpcEnumSkip(enumContext_, count); });
}

HRESULT CcfxRpcEnumProxy::Reset() {
  if (const HRESULT open = CheckOpen(); FAILED(open)) return open;
  return Remote("cfxRpcEnumReset", [&] { return cfxRpcEnumReset(enumContext_); });
}

// Closing is permanent: if the storage reconnects later, this handle still answers CFX_E_NOSERVER
// and the caller needs a new enumerator.
HRESULT CcfxRpcEnumProxy::CheckOpen() {
  if (closed_ != 0) return CFX_E_NOSERVER;
  if (storage_ != nullptr && storage_->IsDisconnected() != 0) {
    // A reconnection may replace the binding the handle would be ended on.
    Close();
    return CFX_E_NOSERVER;
  }
  return S_OK;
}

template <class Call>
HRESULT CcfxRpcEnumProxy::Remote(const char* operation, Call&& call) {
  HRESULT result = CFX_E_NOSERVER;
  bool ran = false;
  try {
    // `ran` separates a context that had ended, where the stub was never called, from a call that
    // ran and returned a failure. A null life_ counts as ended.
    ran = life_ != nullptr && life_->WhileAlive([&](RPC_BINDING_HANDLE) { result = call(); });
  } catch (const RpcStatusError& error) {
    // Going through uint32_t keeps a negative status at eight hex digits where long has 64 bits.
    Trace("CcfxRpcEnumProxy: %s: caught unknown exception 0x%08lx ", operation,
          static_cast<unsigned long>(static_cast<uint32_t>(error.status)));
    Close();
    return CFX_E_NOSERVER;
  }
  if (!ran) {
    // The context ended: its enumerators went with it.
    Close();
    return CFX_E_NOSERVER;
  }
  // Both codes mean the service is lost and reach the caller as CFX_E_NOSERVER. Other failures are
  // returned as they are and leave the handle open.
  if (result == CFX_E_NOSERVER || result == CFX_E_UNEXPECTED) {
    Trace(result == CFX_E_NOSERVER ? "CcfxRpcEnumProxy: %s: server returned CFX_E_NOSERVER"
                                   : "CcfxRpcEnumProxy: %s: server returned CFX_E_UNEXPECTED",
          operation);
    Close();
    return CFX_E_NOSERVER;
  }
  return result;
}

// May run more than once: free accepts null and resetting an empty pointer does nothing. No remote
// call is made here.
void CcfxRpcEnumProxy::Close() {
  closed_ = 1;
  // The record is ours; the service's enumerator goes with its lost context.
  std::free(enumContext_);
  enumContext_ = nullptr;
  life_.reset();
}

CcfxRpcEnumProxy::~CcfxRpcEnumProxy() {
  closed_ = 1;
  // After Close both are null, so a handle whose service was lost is destroyed without a remote
  // call.
  if (life_ != nullptr && enumContext_ != nullptr) {
    // A teardown call: the service ends the enumerator with its context or
    // its connection anyway, so a release never waits on a service that does
    // not answer beyond kTeardownTimeoutMs. Unanswered, the handle is dropped
    // and nothing is disconnected.
    try {
      life_->WhileAliveAlone(kTeardownTimeoutMs,
                             [&](RPC_BINDING_HANDLE binding) { cfxRpcEnumDestroy(binding, &enumContext_); });
    } catch (const RpcStatusError& error) {
      Trace("caught unknown exception 0x%08lx destroying enum context",
            static_cast<unsigned long>(static_cast<uint32_t>(error.status)));
    }
  }
  // Frees the record if the remote call did not run or left it in place; null is harmless.
  std::free(enumContext_);
  enumContext_ = nullptr;
  life_.reset();
  // Null when Initialize refused its arguments or was never called, as no reference was taken
  // then.
  if (storage_ != nullptr) storage_->Release();
}
