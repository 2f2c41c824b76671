/*
 * Passes notifications from the threads that make changes to one delivery thread.
 * QueueNotification builds the whole record before taking the lock, so the lock covers only the
 * append; run swaps the queue out and dispatches it unlocked. Both sides share queue_ and stop_
 * under queueLock_, and wake_ tells of a change to either.
 */
#include "source/Servers/Out/Server/CcfxRpcNotifierQueue.h"

#include <new>
#include <utility>

#include "source/Common/cfxTestPoint.h"

namespace {
constexpr char kSigQueue[] =
    "HRESULT CcfxRpcNotifierQueue::QueueNotification(const zk::qal::String&, u32, const unsigned char*, bool)";
}

CcfxRpcNotifierQueue::CcfxRpcNotifierQueue(Dispatch dispatch) : dispatch_(std::move(dispatch)) {
  start("CfxNotifierQueue");
}

CcfxRpcNotifierQueue::~CcfxRpcNotifierQueue() {
  {
    // Setting stop_ under the lock keeps the thread from missing it between testing its condition
    // and going to sleep.
    const std::lock_guard<std::mutex> hold(queueLock_);
    stop_ = true;
  }
  wake_.notify_all();
  stop();
}

HRESULT CcfxRpcNotifierQueue::QueueNotification(const zk::qal::String& clientName, uint32_t size,
                                                const unsigned char* data, bool skipOriginator, bool nestable,
                                                CcfxRpcReaders readers) {
  // Null data with size 0 is allowed and queues an empty list.
  if (data == nullptr && size != 0) return E_POINTER;
  try {
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigQueue);
    CcfxRpcNotification record;
    record.clientName = clientName;
    record.skipOriginator = skipOriginator;
    record.nestable = nestable;
    record.data.assign(data, data + size);
    record.readers = std::move(readers);
    record.queued = std::chrono::steady_clock::now();
    {
      const std::lock_guard<std::mutex> hold(queueLock_);
      if (stop_) return E_FAIL;
      queue_.push_back(std::move(record));
    }
    wake_.notify_one();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigQueue);
  }
}

int32_t CcfxRpcNotifierQueue::run() {
  for (;;) {
    std::deque<CcfxRpcNotification> batch;
    {
      std::unique_lock<std::mutex> hold(queueLock_);
      wake_.wait(hold, [this] { return stop_ || !queue_.empty(); });
      // Tested before the queue is taken, so a stop wins over waiting notifications.
      if (stop_) return 0;
      batch.swap(queue_);
    }
    dispatch_(batch);
  }
}
