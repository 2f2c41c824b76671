// The transaction lock and the managed threads it marks, which may take the
// quantum lock over from ordinary threads.
#include <algorithm>
#include <new>

#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/config/CcfxQuantumLock.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "support/Lockdown.h"

using zk::qal::osdep::Event;
using zk::qal::osdep::GetCurrentThreadID;
using zk::qal::osdep::RecursiveMutexLock;
using zk::qal::osdep::ThreadID;

// ---- One changing operation

CcfxCfgConfiguration::Operation::Operation(CcfxCfgConfiguration& configuration, std::atomic<bool>& busy)
    : configuration_(configuration), busy_(busy), started_(configuration.quantumLock_->QLock()) {
  if (FAILED(started_)) return;
  configuration_.quantumLock_->BeginOperation();
  busy_.store(true, std::memory_order_release);
}

CcfxCfgConfiguration::Operation::~Operation() {
  if (FAILED(started_)) return;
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

HRESULT CcfxCfgConfiguration::GetTransactionLock(cfxID holder) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxCfgConfiguration::GetTransactionLock(cfxID)";
  if (cfxIsNilGuid(holder)) return E_INVALIDARG;
  const ThreadID self = GetCurrentThreadID();
  const RecursiveMutexLock hold(transactionMutex_);
  try {
    CFX_TEST_POINT();
    // Room for this thread's mark before anything can wait for it.
    transactionThreads_.reserve(transactionThreads_.size() + 1);
    if (!cfxIsNilGuid(transactionHolder_) && !cfxIsEqualGuid(transactionHolder_, holder)) {
      Event woken(false, false);
      do {
        transactionWaiters_.push_back(&woken);
        // Only the release that wakes this call takes its entry off the queue.
        transactionMutex_.unlock();
        woken.wait();
        transactionMutex_.lock();
      } while (!cfxIsNilGuid(transactionHolder_) && !cfxIsEqualGuid(transactionHolder_, holder));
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

HRESULT CcfxCfgConfiguration::ReleaseTransactionLock(cfxID holder) {
  const RecursiveMutexLock hold(transactionMutex_);
  if (cfxIsNilGuid(transactionHolder_) || !cfxIsEqualGuid(transactionHolder_, holder)) return S_FALSE;
  transactionHolder_ = kCfxNilID;
  for (const ThreadID& thread : transactionThreads_) RemoveManagedThread(thread);
  transactionThreads_.clear();
  if (!transactionWaiters_.empty()) {
    Event* front = transactionWaiters_.front();
    transactionWaiters_.pop_front();
    front->set();
  }
  return S_OK;
}
