#include "source/Servers/Out/Server/CcfxRpcNotifierQueue.h"

#include <new>
#include <utility>

#include "source/Common/cfxTestPoint.h"

namespace {
constexpr char kSigQueue[] =
    "HRESULT CcfxRpcNotifierQueue::QueueNotification(const zk::qal::String&, u32, const unsigned char*, bool)";
}

CcfxRpcNotifierQueue::CcfxRpcNotifierQueue(Dispatch dispatch, uint64_t maxBytes)
    : dispatch_(std::move(dispatch)), maxBytes_(maxBytes) {
  start("CfxNotifierQueue");
}

CcfxRpcNotifierQueue::~CcfxRpcNotifierQueue() {
  {
    const std::lock_guard<std::mutex> hold(queueLock_);
    stop_ = true;
  }
  wake_.notify_all();
  room_.notify_all();
  stop();
}

HRESULT CcfxRpcNotifierQueue::QueueNotification(const zk::qal::String& clientName, uint32_t size,
                                                const unsigned char* data, bool skipOriginator, bool nestable) {
  if (data == nullptr && size != 0) return E_POINTER;
  try {
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigQueue);
    CcfxRpcNotification record;
    record.clientName = clientName;
    record.skipOriginator = skipOriginator;
    record.nestable = nestable;
    record.data.assign(data, data + size);
    {
      std::unique_lock<std::mutex> hold(queueLock_);
      // The queue's own thread never waits for itself.
      if (!isCurrentThread())
        room_.wait(hold, [&] { return stop_ || bytes_ == 0 || bytes_ + size <= maxBytes_; });
      if (stop_) return E_FAIL;
      queue_.push_back(std::move(record));
      bytes_ += size;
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
      if (stop_) return 0;
      batch.swap(queue_);
    }
    dispatch_(batch);
    uint64_t delivered = 0;
    for (const CcfxRpcNotification& notification : batch) delivered += notification.data.size();
    {
      const std::lock_guard<std::mutex> hold(queueLock_);
      bytes_ -= delivered;
    }
    room_.notify_all();
  }
}
