/*
 * Brings up the listener and then a thread that sleeps until the stop event is set. From a
 * successful Start on, that thread decides the owner's lifetime: run() shuts the listener down and
 * deletes the CcfxRpcControlThread. If Start fails, run() does not happen, so the caller still has
 * to delete the object.
 */
#include "source/Servers/Out/Server/CcfxRpcControlThread.h"

#include <atomic>
#include <new>

#include "source/Common/cfxTestPoint.h"
#include "support/Lockdown.h"
#include "zk/qal/osdep/Thread.h"

namespace {

constexpr char kSigStart[] = "HRESULT CcfxRpcControlThread::Start(zk::qal::String, bool)";

}  // namespace

class CcfxRpcControlThread::XRunThread final : public zk::qal::osdep::Thread {
 public:
  explicit XRunThread(CcfxRpcControlThread& owner) : owner_(&owner) {}
  // Asks for the stop and waits for the thread (from itself: only the ask).
  ~XRunThread() override {
    if (!ended_.load(std::memory_order_acquire)) owner_->stopEvent_.set();
    stop();
  }
  // The release of the activation handle on the control thread itself.
  void ReleaseFromItself() {
    owner_->stopEvent_.set();
    detach();
  }

 protected:
  int32_t run() override {
    // Kept in a local for the whole shutdown. The delete must stay behind the listener calls,
    // because it destroys the listener and the stop event with the owner.
    CcfxRpcControlThread* owner = owner_;
    owner->stopEvent_.wait();
    owner->listener_->Withdraw();
    owner->listener_->Stop();
    owner->listener_->Finalize();
    delete owner;
    ended_.store(true, std::memory_order_release);
    return 0;
  }

 private:
  CcfxRpcControlThread* const owner_;
  std::atomic<bool> ended_{false};  // the owner is gone
};

CcfxRpcControlThread::CcfxRpcControlThread(CcfxRpcSingletonServer& owner) : owner_(owner) {}

CcfxRpcControlThread::~CcfxRpcControlThread() = default;

HRESULT CcfxRpcControlThread::Start(const zk::qal::String& endpoint, bool offline) {
  (void)owner_;
  // A firing test point takes the same path as a failed allocation.
  if (CFX_TEST_POINT_NT()) {
    cfxReportAllocationFailure(kSigStart);
    return E_OUTOFMEMORY;
  }
  listener_.reset(new (std::nothrow) CcfxRpcListenerThread(offline));
  if (listener_ == nullptr) {
    cfxReportAllocationFailure(kSigStart);
    return E_OUTOFMEMORY;
  }
  HRESULT result = listener_->Initialize(endpoint);
  if (FAILED(result)) return result;
  result = listener_->Start();
  if (FAILED(result)) {
    // The listener was initialized but not started, so Finalize alone undoes it.
    listener_->Finalize();
    return result;
  }
  XRunThread* thread = CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) XRunThread(*this);
  if (thread != nullptr) {
    try {
      // Stored before the thread runs, so that Start writes nothing more to an object that run()
      // will delete.
      runThread_ = thread;
      thread->start("CfxRpcControl", kCfxServiceThreadStack);
      return S_OK;
    } catch (...) {
      runThread_ = nullptr;
      delete thread;  // never started: nothing to wait for
      thread = nullptr;
    }
  }
  cfxReportAllocationFailure(kSigStart);
  // Without a run thread nobody would take the listener down later, so the steps of run() are done
  // here in the same order.
  listener_->Withdraw();
  listener_->Stop();
  listener_->Finalize();
  return E_OUTOFMEMORY;
}

void CcfxRpcControlThread::Release(void* activation) {
  auto* thread = static_cast<XRunThread*>(activation);
  if (thread == nullptr) return;
  if (thread->isCurrentThread())
    thread->ReleaseFromItself();
  else
    delete thread;
}
