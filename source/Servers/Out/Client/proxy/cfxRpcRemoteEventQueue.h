#pragma once
// CcfxRpcRemoteEventQueue: the event queue of a storage proxy whose service
// runs on another host. Change buffers come over TCP from the service's change
// port (CcfxRpcChangesListener, thread "CfxChangesListen"); requests of the
// proxy's own threads come through the base's lists.
//
// Kept true:
// - A pass that finds the socket-data event set hands every message received
//   so far to the handler, oldest first, whole, with the service's cookie.
// - When the stream ends other than by Reinitialize or the last release (the
//   service closed it, cut it off, sent what cannot be read), the same pass
//   then tells the handler HandleConnectionStatusChange(FALSE, null), once,
//   after the messages that came before the end: the proxy can disconnect
//   itself instead of running on with stale caches.
// - The last release, on any thread (the pump thread included), stops the
//   stream and waits for the listen thread; the listen thread holds no
//   reference to the queue.
//
// Initialize and Reinitialize run one at a time (initLock_); a pass may run
// beside them: it reads only the socket-data event, which stays from the first
// Initialize to the end, and the listener, which is safe from any thread.
#include <memory>
#include <mutex>
#include <string>

#include "source/Servers/Out/Client/proxy/CcfxRpcChangesListener.h"
#include "source/Servers/Out/Client/proxy/cfxRpcEventQueueBase.h"

class CcfxRpcRemoteEventQueue : public CcfxRpcEventQueueBase {
 public:
  static const ZKInterfaceMapEntry* InterfaceMap(CcfxRpcRemoteEventQueue* object);

  // A running queue in *out (null first): connected to the change port named
  // by the storage name `serverUrl` (cfxRemoteEventAddress.h), hello sent as
  // `connectionName`. E_POINTER for a null argument, E_OUTOFMEMORY,
  // CFX_E_TRANSPORT (traced) when the port is refused or the service cannot be
  // reached; nothing is left behind after a failure.
  static HRESULT Create(const wchar_t* connectionName, const wchar_t* serverUrl, IcfxRemoteEventQueue** out);

  HRESULT Initialize(const wchar_t* serverUrl, const wchar_t* connectionName);
  // Drops the old stream (and what it brought that was not dispatched), then
  // Initialize again; the events and the request lists stay.
  HRESULT Reinitialize(const wchar_t* serverUrl, const wchar_t* connectionName) override;
  // The pump's next pass ends, and the stream stops: its listen thread runs
  // no more (a leaked proxy's at unload).
  HRESULT SignalTerminate() override;

 protected:
  CcfxRpcRemoteEventQueue();
  ~CcfxRpcRemoteEventQueue() override;

  zk::qal::osdep::Event* DataEvent() noexcept override;
  HRESULT DispatchData(IcfxRemoteEventHandler* handler) override;

 private:
  HRESULT InitializeLocked(const wchar_t* serverUrl, const wchar_t* connectionName);

  std::mutex initLock_;
  std::wstring host_;
  std::wstring connectionName_;
  std::unique_ptr<zk::qal::osdep::Event> socketData_;
  std::unique_ptr<CcfxRpcChangesListener> listener_;  // made with socketData_, ended before it
};
