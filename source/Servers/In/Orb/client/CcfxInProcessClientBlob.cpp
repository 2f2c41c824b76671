/*
 * Passes a blob's byte operations on to the inner blob. Each one runs inside Guarded, which
 * answers first if the facade's work has ended, and then ApiCall takes the arguments for the
 * trace. Writes go on through the facade's Changing, while reads reach the inner blob directly.
 */
#include "source/Servers/In/Orb/client/CcfxInProcessClientBlob.h"

#include "source/Servers/In/Orb/client/CcfxInProcessClientCfg.h"
#include "source/Servers/In/Orb/client/cfxClientCall.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"

using cfxclient::ApiCall;
using cfxclient::Guarded;
using cfxclient::P;
using cfxclient::U;

CcfxInProcessClientBlob::CcfxInProcessClientBlob(CcfxInProcessClientCfg* facade, IcfxBlob* inner)
    : facade_(facade), inner_(inner) {
  // Hold keeps only the facade's memory, so a surviving blob does not delay the end of its work.
  facade_->Hold();
  inner_->AddRef();
}

CcfxInProcessClientBlob::~CcfxInProcessClientBlob() {
  // The inner blob goes first, because Drop may delete the facade and with it the server
  // reference.
  inner_->Release();
  facade_->Drop();
}

HRESULT CcfxInProcessClientBlob::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!cfxIsEqualGuid(iid, IID_IUnknown) && !cfxIsEqualGuid(iid, IID_IcfxBlob)) return E_NOINTERFACE;
  *out = static_cast<IcfxBlob*>(this);
  AddRef();
  return S_OK;
}

uint32_t CcfxInProcessClientBlob::AddRef() { return static_cast<uint32_t>(references_.increment()); }

uint32_t CcfxInProcessClientBlob::Release() {
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

HRESULT CcfxInProcessClientBlob::SetBytes(uint32_t count, unsigned char* bytes) {
  static constexpr char kSig[] = "virtual HRESULT CcfxInProcessClientBlob::SetBytes(u32, unsigned char*)";
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("count", &count), P("bytes", &bytes)});
    // Tested before Changing, so a refused write neither waits for the transaction lock nor counts
    // as a running change.
    if (readOnly_) return call.Leave(CFX_E_READONLY, "hr");
    return call.Leave(facade_->Changing([&] { return inner_->SetBytes(count, bytes); }), "hr");
  });
}

HRESULT CcfxInProcessClientBlob::AppendBytes(uint32_t count, unsigned char* bytes) {
  static constexpr char kSig[] = "virtual HRESULT CcfxInProcessClientBlob::AppendBytes(u32, unsigned char*)";
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("count", &count), P("bytes", &bytes)});
    if (readOnly_) return CFX_E_READONLY;
    // If BeginChange fails, the lambda never runs and that failure is the result.
    return call.Leave(facade_->Changing([&] { return inner_->AppendBytes(count, bytes); }), "hr");
  });
}

HRESULT CcfxInProcessClientBlob::GetBytes(uint32_t capacity, unsigned char* buffer, uint32_t* fetched) {
  static constexpr char kSig[] = "virtual HRESULT CcfxInProcessClientBlob::GetBytes(u32, unsigned char*, u32*)";
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("count", &capacity), P("bytes", &buffer)});
    // A read takes no transaction lock.
    return call.Leave(inner_->GetBytes(capacity, buffer, fetched), "hr", {U("*fetched", fetched)});
  });
}
