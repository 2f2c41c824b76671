#pragma once
// CcfxRpcNotifierQueue: hands queued change notifications, in the order they
// were queued, to the manager's dispatch on the thread "CfxNotifierQueue", so
// that the operation that made a change never waits for its delivery.
//
// Producers (any thread) append under queueLock_ and wake the thread; the
// thread moves the whole queue out under the lock and dispatches without it,
// so a slow dispatch never holds a producer. Notifications are never merged or
// reordered. Destruction stops and joins the thread (never from the thread
// itself: only the manager's shutdown deletes the queue) and drops what is
// still queued.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "support/HResult.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/Thread.h"

// One queued notification: a change list in its stream form, the name of the
// client whose operation made it, and whether that client must be left out.
struct CcfxRpcNotification {
  zk::qal::String clientName;
  bool skipOriginator = false;
  std::vector<unsigned char> data;
};

class CcfxRpcNotifierQueue final : private zk::qal::osdep::Thread {
 public:
  using Dispatch = std::function<void(const CcfxRpcNotification&)>;
  // Starts the thread; throws when it cannot.
  explicit CcfxRpcNotifierQueue(Dispatch dispatch);
  ~CcfxRpcNotifierQueue() override;

  // Copies and queues one notification: S_OK, or E_OUTOFMEMORY (reported)
  // with nothing queued.
  HRESULT QueueNotification(const zk::qal::String& clientName, uint32_t size, const unsigned char* data,
                            bool skipOriginator);

 private:
  int32_t run() override;

  const Dispatch dispatch_;
  std::mutex queueLock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::deque<CcfxRpcNotification> queue_;
};
