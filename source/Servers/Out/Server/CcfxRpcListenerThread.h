#pragma once
// CcfxRpcListenerThread: registers the service's two interfaces, runs the
// runtime's listen loop on the thread "CfxRpcListener" and, while it listens,
// keeps the remote clients' change port open.
//
// Kept true: Start returns only once the thread listens or has failed; Stop
// returns only once the thread has ended (unless the runtime refused the
// stop). Start, Stop, Withdraw and Finalize run on one thread at a time.
#include <cstdint>

#include "rpc/Rpc.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/Event.h"
#include "zk/qal/osdep/Thread.h"

// The stacks of the threads "CfxRpcListener" and "CfxRpcControl". 32 KiB
// overflowed on the target (the settings read and the runtime's listen start
// run on the listener's stack); 256 KiB holds them under the sanitizers too.
inline constexpr uint32_t kCfxServiceThreadStack = 0x40000;

class CcfxRpcListenerThread final : public zk::qal::osdep::Thread {
 public:
  explicit CcfxRpcListenerThread(bool offline);
  ~CcfxRpcListenerThread() override;

  // Bootstrap (remote only), then main interface; S_OK or E_FAIL (nothing
  // left registered then).
  HRESULT Initialize(const zk::qal::String& endpoint);
  // S_OK when the thread listens, else E_FAIL.
  HRESULT Start();
  // Always S_OK.
  HRESULT Stop();
  // Takes both interfaces off the locator; call while still listening.
  void Withdraw();
  // Main, then bootstrap interface unregistered; E_FAIL when either failed.
  HRESULT Finalize();

 protected:
  int32_t run() override;

 private:
  zk::qal::osdep::Event ready_{true, false};
  bool listening_ = true;  // written by the thread before ready_ is set
  RPC_BINDING_VECTOR* bootstrapBindings_ = nullptr;
  RPC_BINDING_VECTOR* mainBindings_ = nullptr;
  zk::qal::String endpoint_;  // the local endpoint given to Initialize (empty: the setting's)
  const bool offline_;
};
