#pragma once
// The client's handle of one enumerator the service keeps for a storage proxy
// (IcfxRemoteEnum); created as CZKComObject<CcfxRpcEnumProxy>, then Initialize.
//
// What it keeps true: arguments are checked before anything else; once the
// service is lost (the storage reports itself disconnected, the server context
// the handle was opened on has ended, the service answers CFX_E_NOSERVER or
// CFX_E_UNEXPECTED, or a call raises an RPC status) the handle is closed for
// good, holds no enumeration handle and reaches the service no more, not even
// when destroyed: every call goes through the context's life, so none runs on
// a binding a reconnection has freed, and none with a time-out another call
// set on the binding. Otherwise its destruction ends the service's enumerator
// once, a teardown call (kTeardownTimeoutMs): unanswered, the handle is
// dropped, and the service ends the enumerator with its context or
// connection. Callers serialise their use of one handle.
#include <cstdint>
#include <memory>

#include "rpc/Rpc.h"
#include "rpc/RpcNdr.h"
#include "source/Common/cfxQuery.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteEnum.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorage.h"
#include "source/Servers/Out/Client/proxy/ZKComObject.h"
#include "source/Servers/Out/Client/proxy/cfxRpcContextLife.h"

class CcfxRpcEnumProxy : public CZKComObjectRootEx<CZKComMultiThreadModelNoCS>, public IcfxRemoteEnum {
 public:
  static const ZKInterfaceMapEntry* InterfaceMap(CcfxRpcEnumProxy* object);

  // Opens the service's enumerator of `query` on the storage's server context
  // (objects, ids: the service's two flags), whose life `life` is. Takes a
  // reference on the storage. A failure leaves no enumerator open.
  HRESULT Initialize(IcfxRemoteStorage* storage, std::shared_ptr<CcfxRpcContextLife> life,
                     NDR_CCONTEXT serverContext, uint32_t identity, BOOL objects, BOOL ids, const cfxQuery* query);

  HRESULT Next(uint32_t count, cfxID* ids, uint32_t* fetched) override;
  HRESULT NextObject(uint32_t count, uint32_t* fetched, unsigned char** buffer, uint32_t* size) override;
  HRESULT Skip(uint32_t count) override;
  HRESULT Reset() override;

  ~CcfxRpcEnumProxy() override;

 protected:
  CcfxRpcEnumProxy() = default;

 private:
  // CFX_E_NOSERVER when the handle is or becomes closed, else S_OK.
  HRESULT CheckOpen();
  // Runs one remote call; a lost service closes the handle (CFX_E_NOSERVER).
  template <class Call>
  HRESULT Remote(const char* operation, Call&& call);
  void Close();

  IcfxRemoteStorage* storage_ = nullptr;  // one reference
  std::shared_ptr<CcfxRpcContextLife> life_;  // null once closed
  NDR_CCONTEXT enumContext_ = nullptr;    // null when none is open
  uint32_t closed_ = 0;                   // goes from 0 to non-zero only
};
