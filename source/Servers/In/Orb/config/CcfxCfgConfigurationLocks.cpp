// The transaction lock and the managed threads it marks, which may take the
// quantum lock over from ordinary threads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <new>

#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/config/CcfxQuantumLock.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "support/Lockdown.h"
#include "support/Tracer.h"

using zk::qal::osdep::Event;
using zk::qal::osdep::GetCurrentThreadID;
using zk::qal::osdep::RecursiveMutexLock;
using zk::qal::osdep::ThreadID;

// ---- One changing operation

CcfxCfgConfiguration::Operation::Operation(CcfxCfgConfiguration& configuration, std::atomic<bool>& busy)
    : configuration_(configuration), busy_(busy), started_(configuration.quantumLock_->QLock()) {
  if (FAILED(started_)) return;
  // Only the quantum's owner sets the flags, and no take-over ends a running
  // operation: a flag seen set now belongs to this thread's own operation.
  if (configuration_.Busy()) {
    started_ = E_UNEXPECTED;
    return;
  }
  owned_ = true;
  configuration_.quantumLock_->BeginOperation();
  busy_.store(true, std::memory_order_release);
}

CcfxCfgConfiguration::Operation::~Operation() {
  if (!owned_) return;
  configuration_.SetCurrentExpert(nullptr);
  busy_.store(false, std::memory_order_release);
  configuration_.quantumLock_->QUnlock();
}

// ---- Managed threads

void CcfxCfgConfiguration::AddManagedThread(const ThreadID& thread) {
  const RecursiveMutexLock hold(managedMutex_);
  try {
    CFX_TEST_POINT();
    managedThreads_.insert(thread);
  } catch (const std::bad_alloc&) {
    cfxReportAllocationFailure("void CcfxCfgConfiguration::AddManagedThread(const zk::qal::osdep::ThreadID&)");
  }
}

bool CcfxCfgConfiguration::IsManagedThread(const ThreadID& thread) const {
  const RecursiveMutexLock hold(managedMutex_);
  return managedThreads_.count(thread) != 0;
}

void CcfxCfgConfiguration::RemoveManagedThread(const ThreadID& thread) {
  const RecursiveMutexLock hold(managedMutex_);
  managedThreads_.erase(thread);
}

// ---- The transaction lock

namespace {

std::string GuidText(const cfxID& id) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(id.Data1),
                static_cast<unsigned>(id.Data2), static_cast<unsigned>(id.Data3), id.Data4[0], id.Data4[1],
                id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}

void TraceRefusal(const char* why, const cfxID& asker, const cfxID& holder) {
  if ((cfTraceGetFlags() & kCfTraceFailure) == 0) return;
  const std::string text = std::string("Transaction lock refused to ") + GuidText(asker) + ", held by " +
                           GuidText(holder) + ": " + why + ", Error.";
  cfTraceMessage(' ', text.c_str(), false);
}

}  // namespace

HRESULT CcfxCfgConfiguration::GetTransactionLock(cfxID holder) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxCfgConfiguration::GetTransactionLock(cfxID)";
  if (cfxIsNilGuid(holder)) return E_INVALIDARG;
  const ThreadID self = GetCurrentThreadID();
  const RecursiveMutexLock hold(transactionMutex_);
  const auto heldByOther = [&] {
    return !cfxIsNilGuid(transactionHolder_) && !cfxIsEqualGuid(transactionHolder_, holder);
  };
  // A thread marked under the holder would wait for itself: the holder's release
  // can only come from work this thread has yet to do.
  if (heldByOther() &&
      std::find(transactionThreads_.begin(), transactionThreads_.end(), self) != transactionThreads_.end()) {
    TraceRefusal("the calling thread works under the holder", holder, transactionHolder_);
    return CFX_E_LOCKDENIED;
  }
  try {
    CFX_TEST_POINT();
    // Room for this thread's mark before anything can wait for it.
    transactionThreads_.reserve(transactionThreads_.size() + 1);
    if (heldByOther()) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(transactionWaitMs_);
      Event woken(false, false);
      do {
        const auto now = std::chrono::steady_clock::now();
        const auto left = now < deadline ? std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count() : 0;
        if (left <= 0) {
          TraceRefusal("the wait for it ran out", holder, transactionHolder_);
          return CFX_E_LOCKDENIED;
        }
        transactionWaiters_.push_back(&woken);
        transactionMutex_.unlock();
        const bool set = woken.wait(static_cast<uint32_t>(left));
        transactionMutex_.lock();
        if (!set) {
          // A release may have taken this call's entry off and set its event
          // between the timeout and the lock: the wake-up is then this call's, and
          // consumed here (the event is already set).
          const auto entry = std::find(transactionWaiters_.begin(), transactionWaiters_.end(), &woken);
          if (entry != transactionWaiters_.end()) transactionWaiters_.erase(entry);
          else woken.wait();
        }
      } while (heldByOther());
      transactionThreads_.reserve(transactionThreads_.size() + 1);
    }
  } catch (const std::bad_alloc&) {
    // Nothing of this call is queued: a failed append leaves the queue as it was.
    return cfxOutOfMemory(kSignature);
  }
  transactionHolder_ = holder;
  if (std::find(transactionThreads_.begin(), transactionThreads_.end(), self) == transactionThreads_.end())
    transactionThreads_.push_back(self);
  AddManagedThread(self);
  return S_OK;
}

void CcfxCfgConfiguration::WakeNextWaiter() {
  if (transactionWaiters_.empty()) return;
  Event* front = transactionWaiters_.front();
  transactionWaiters_.pop_front();
  front->set();
}

HRESULT CcfxCfgConfiguration::ReleaseTransactionLock(cfxID holder) {
  const RecursiveMutexLock hold(transactionMutex_);
  if (cfxIsNilGuid(transactionHolder_) || !cfxIsEqualGuid(transactionHolder_, holder)) return S_FALSE;
  transactionHolder_ = kCfxNilID;
  for (const ThreadID& thread : transactionThreads_) RemoveManagedThread(thread);
  transactionThreads_.clear();
  WakeNextWaiter();
  return S_OK;
}
