#pragma once
// CcfxRpcNotifierQueue: hands queued change notifications, in the order they
// were queued, to the manager's dispatch on the thread "CfxNotifierQueue", so
// that the operation that made a change does not wait for its delivery.
//
// Producers (any thread) append under queueLock_ and wake the thread; the
// thread moves the whole queue out under the lock and dispatches it as one
// batch without the lock. A producer never waits for a dispatch: a change
// never waits on its delivery (what is queued stays bounded because every
// wait of a dispatch is, see NOTIFY.md). Notifications are never reordered.
// Destruction stops and joins the thread (never from the thread itself: only
// the manager's shutdown deletes the queue) and drops what is still queued.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "source/Servers/Out/Server/cfxReaderId.h"
#include "support/HResult.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/Thread.h"

// The readers a notification is for, by their channels (a name that comes
// back with a later connection is another channel), sorted: taken when it is
// queued, so that a reader hears exactly the changes queued after it was
// added, whenever they are dispatched.
struct CcfxRpcReaders {
  std::vector<CfxReaderId> local;
  std::vector<CfxReaderId> remote;
};

// One queued notification: a change list in its stream form, the name of the
// client whose operation made it, and whether that client must be left out.
struct CcfxRpcNotification {
  zk::qal::String clientName;
  bool skipOriginator = false;
  // The list can be nested in another within the readers' depth limit.
  bool nestable = false;
  std::vector<unsigned char> data;
  CcfxRpcReaders readers;
  std::chrono::steady_clock::time_point queued;
};

class CcfxRpcNotifierQueue final : private zk::qal::osdep::Thread {
 public:
  // Every notification queued since the last call, in queue order.
  using Dispatch = std::function<void(const std::deque<CcfxRpcNotification>&)>;
  // Starts the thread; throws when it cannot.
  explicit CcfxRpcNotifierQueue(Dispatch dispatch);
  ~CcfxRpcNotifierQueue() override;

  // Copies and queues one notification for `readers`, stamped with the time:
  // S_OK; E_OUTOFMEMORY (reported) with nothing queued; E_FAIL when the queue
  // stopped.
  HRESULT QueueNotification(const zk::qal::String& clientName, uint32_t size, const unsigned char* data,
                            bool skipOriginator, bool nestable = false, CcfxRpcReaders readers = {});

 private:
  int32_t run() override;

  const Dispatch dispatch_;
  std::mutex queueLock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::deque<CcfxRpcNotification> queue_;
};
