/*
 * Passes class-ID reads on to a remote enumerator for as long as the configuration is connected.
 * Initialize must supply both objects first; each later call tests the connection through
 * Connected before it looks at its arguments or goes to the remote side. No position is kept here,
 * so the walk is the remote enumerator's own.
 */
#include "source/Servers/Out/Client/configuration/CcfxClientEnumClass.h"

#include "source/Common/cfxErrors.h"

const ZKInterfaceMapEntry* CcfxClientEnumClass::InterfaceMap(CcfxClientEnumClass* object) {
  static const ZKInterfaceMapEntry map[] = {zkMapEntry<IcfxEnumID>(object, &IID_IcfxEnumID), kZKMapEndEntry};
  return map;
}

HRESULT CcfxClientEnumClass::Initialize(IcfxClientClassHost* configuration, IcfxRemoteEnum* inner) {
  if (configuration == nullptr || inner == nullptr) return E_POINTER;
  // Both new references are taken before the old ones go, so passing the objects already held
  // cannot drop their last reference.
  configuration->AddRef();
  inner->AddRef();
  if (inner_ != nullptr) inner_->Release();
  if (configuration_ != nullptr) configuration_->Release();
  configuration_ = configuration;
  inner_ = inner;
  return S_OK;
}

// Null members count as not connected, so a call made before Initialize gets CFX_E_DISCONNECTED
// instead of using a null pointer.
bool CcfxClientEnumClass::Connected() const {
  return configuration_ != nullptr && inner_ != nullptr && configuration_->IsConnectedForProxy();
}

HRESULT CcfxClientEnumClass::Next(uint32_t count, cfxID* ids, uint32_t* fetched) {
  if (!Connected()) return CFX_E_DISCONNECTED;
  if (ids == nullptr || fetched == nullptr) return E_POINTER;
  if (count == 0) return E_INVALIDARG;
  return inner_->Next(count, ids, fetched);
}

HRESULT CcfxClientEnumClass::Skip(uint32_t count) {
  if (!Connected()) return CFX_E_DISCONNECTED;
  if (count == 0) return E_INVALIDARG;
  return inner_->Skip(count);
}

HRESULT CcfxClientEnumClass::Reset() {
  if (!Connected()) return CFX_E_DISCONNECTED;
  return inner_->Reset();
}

HRESULT CcfxClientEnumClass::Clone(IcfxEnumID** out) {
  // Cleared ahead of the connection test, so a disconnected caller gets null too.
  if (out != nullptr) *out = nullptr;
  if (!Connected()) return CFX_E_DISCONNECTED;
  if (out == nullptr) return E_POINTER;
  return E_NOTIMPL;
}

CcfxClientEnumClass::~CcfxClientEnumClass() {
  if (inner_ != nullptr) inner_->Release();
  if (configuration_ != nullptr) configuration_->Release();
}
