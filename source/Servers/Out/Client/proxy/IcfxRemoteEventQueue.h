#pragma once
// The queue through which work reaches a storage proxy's pump thread, and the
// handler the pump thread dispatches it to.
//
// Any thread queues requests; the pump thread alone calls WaitForEvents and so
// alone calls the handler. A queued request is dispatched exactly once or
// discarded with the queue.
#include <cstdint>

#include "source/Common/IcfxForward.h"
#include "source/Common/cfxTypes.h"
#include "support/ComBase.h"

class IcfxRemoteStorageObserver;

inline constexpr IID IID_IcfxRemoteEventQueue = {
    0x3191048c, 0x9968, 0x4262, {0x92, 0x2c, 0x8f, 0x33, 0x74, 0x62, 0x07, 0xa2}};
inline constexpr IID IID_IcfxRemoteEventHandler = {
    0xfa12f5e0, 0xf9eb, 0x43b2, {0x9b, 0x70, 0xae, 0x4e, 0x25, 0x4e, 0xf3, 0x38}};

// The cookie HandleNotifyChanges receives for a buffer the service sent.
inline constexpr uint32_t kCfxServerChangesCookie = 0xFFFFFFFFu;

class IcfxRemoteEventHandler : public IUnknown {
 public:
  // Registers the observer, writes its cookie, signals the completion wrapper.
  virtual HRESULT HandleObserverAdd(IcfxRemoteStorageObserver* observer, IcfxHandleWrapper* completion,
                                    uint32_t* cookie) = 0;
  // 1 when no observer is left after the removal, else 0.
  virtual HRESULT HandleObserverRemove(uint32_t cookie, IcfxHandleWrapper* completion) = 0;
  // The buffer is the caller's; it is valid during the call only.
  virtual HRESULT HandleNotifyChanges(uint32_t cookie, uint32_t byteCount, const unsigned char* buffer) = 0;
  // `completion` may be null; with connected FALSE it may be cfxRpcCutOffMark().
  virtual HRESULT HandleConnectionStatusChange(BOOL connected, IcfxHandleWrapper* completion) = 0;
};

// What a queue passes as the completion of a lost connection when the service
// cut this client off (it fell behind) while it still serves: the handler may
// connect again at once. It owns nothing and is never signalled.
IcfxHandleWrapper* cfxRpcCutOffMark();

class IcfxRemoteEventQueue : public IUnknown {
 public:
  // The queueing operations take one reference on a non-null completion
  // wrapper, released once the request is dispatched or discarded; the cookie
  // place must outlive the dispatch.
  virtual HRESULT QueueAddObserver(IcfxRemoteStorageObserver* observer, IcfxHandleWrapper* completion,
                                   uint32_t* cookie) = 0;
  virtual HRESULT QueueRemoveObserver(uint32_t cookie, IcfxHandleWrapper* completion) = 0;
  // Copies the buffer: the caller may free its own when this returns.
  virtual HRESULT QueueNotifyChanges(uint32_t cookie, uint32_t byteCount, const unsigned char* buffer) = 0;
  virtual HRESULT QueueConnectionStatusChange(BOOL connected, IcfxHandleWrapper* completion) = 0;
  // One pass: 0 to go on, 1 when the pump must end (terminate, or no observer
  // left), or a failure. A time-out of -1 waits without limit.
  virtual HRESULT WaitForEvents(IcfxRemoteEventHandler* handler, int32_t timeout) = 0;
  virtual HRESULT SignalQueued() = 0;
  virtual HRESULT SignalTerminate() = 0;
  // Reconnects to the service (remote queue only).
  virtual HRESULT Reinitialize(const wchar_t* serverUrl, const wchar_t* connectionName) = 0;
  virtual ~IcfxRemoteEventQueue() = default;
};
