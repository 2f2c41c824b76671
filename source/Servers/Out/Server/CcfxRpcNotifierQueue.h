#pragma once
// CcfxRpcNotifierQueue: hands queued change notifications, in the order they
// were queued, to the manager's dispatch on the thread "CfxNotifierQueue", so
// that the operation that made a change does not wait for its delivery.
//
// Producers (any thread) append under queueLock_ and wake the thread; the
// thread moves the whole queue out under the lock and dispatches it as one
// batch without the lock, so a slow dispatch holds no producer while the bytes
// queued and in delivery stay within the bound (the constructor's, by default
// kCfxMaxQueuedNotificationBytes). Beyond it a producer waits until the
// dispatch made room; a notification larger than the bound alone waits until
// nothing else is queued. Notifications are never reordered. Destruction stops
// and joins the thread (never from the thread itself: only the manager's
// shutdown deletes the queue), wakes waiting producers and drops what is still
// queued.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "source/Servers/Out/Server/cfxRpcLimits.h"
#include "support/HResult.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/Thread.h"

// One queued notification: a change list in its stream form, the name of the
// client whose operation made it, and whether that client must be left out.
struct CcfxRpcNotification {
  zk::qal::String clientName;
  bool skipOriginator = false;
  // The list can be nested in another within the readers' depth limit.
  bool nestable = false;
  std::vector<unsigned char> data;
};

class CcfxRpcNotifierQueue final : private zk::qal::osdep::Thread {
 public:
  // Every notification queued since the last call, in queue order.
  using Dispatch = std::function<void(const std::deque<CcfxRpcNotification>&)>;
  // Starts the thread; throws when it cannot.
  explicit CcfxRpcNotifierQueue(Dispatch dispatch, uint64_t maxBytes = kCfxMaxQueuedNotificationBytes);
  ~CcfxRpcNotifierQueue() override;

  // Copies and queues one notification, first waiting for room (not on the
  // queue's own thread): S_OK; E_OUTOFMEMORY (reported) with nothing queued;
  // E_FAIL when the queue stopped meanwhile.
  HRESULT QueueNotification(const zk::qal::String& clientName, uint32_t size, const unsigned char* data,
                            bool skipOriginator, bool nestable = false);

 private:
  int32_t run() override;

  const Dispatch dispatch_;
  const uint64_t maxBytes_;
  std::mutex queueLock_;
  std::condition_variable wake_;
  std::condition_variable room_;  // the dispatch let bytes go, or the queue stops
  bool stop_ = false;
  std::deque<CcfxRpcNotification> queue_;
  uint64_t bytes_ = 0;  // of the queue and of the batch in delivery
};
