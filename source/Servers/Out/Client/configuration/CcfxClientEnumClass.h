#pragma once
// CcfxClientEnumClass: the class-ID enumerator a client configuration hands out
// for a class query (IcfxEnumID); created as CZKComObject<CcfxClientEnumClass>,
// then Initialize. It forwards to the storage proxy's remote enumerator and
// keeps the configuration alive while it lives.
//
// Holds one reference on each; lets the remote enumerator go first, then the
// configuration. Takes no lock: one enumerator serves one thread at a time.
#include <cstdint>

#include "source/Common/IcfxEnum.h"
#include "source/Servers/Out/Client/configuration/IcfxClientClassHost.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteEnum.h"
#include "source/Servers/Out/Client/proxy/ZKComObject.h"

class CcfxClientEnumClass : public CZKComObjectRootEx<CZKComMultiThreadModelNoCS>, public IcfxEnumID {
 public:
  static const ZKInterfaceMapEntry* InterfaceMap(CcfxClientEnumClass* object);

  // Takes a reference on each (letting earlier ones go). E_POINTER for either
  // null; S_OK.
  HRESULT Initialize(IcfxClientClassHost* configuration, IcfxRemoteEnum* inner);

  // Every operation answers CFX_E_DISCONNECTED first while the configuration
  // is not connected, then checks its arguments.

  // E_POINTER for a null buffer or fetched, E_INVALIDARG for count 0;
  // otherwise the remote enumerator's answer.
  HRESULT Next(uint32_t count, cfxID* ids, uint32_t* fetched) override;
  // E_INVALIDARG for 0; otherwise the remote enumerator's answer.
  HRESULT Skip(uint32_t count) override;
  HRESULT Reset() override;
  // Not offered: E_POINTER for a null out, else *out null and E_NOTIMPL.
  HRESULT Clone(IcfxEnumID** out) override;

  virtual ~CcfxClientEnumClass();

 protected:
  CcfxClientEnumClass() = default;

 private:
  bool Connected() const;

  IcfxClientClassHost* configuration_ = nullptr;
  IcfxRemoteEnum* inner_ = nullptr;
};
