#include "source/Servers/In/Orb/config/CcfxQuantumLock.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "support/Lockdown.h"
#include "support/Tracer.h"

using zk::qal::osdep::GetCurrentThreadID;
using zk::qal::osdep::ThreadID;

namespace {

void TraceApi(char level, const char* signature) {
  if ((cfTraceGetFlags() & kCfTraceApi) != 0) cfTracer::Trace(cfTracer0(level, kCfTraceApi, signature));
}

constexpr char kSigQLock[] = "HRESULT CcfxQuantumLock::QLock()";
constexpr char kSigQUnlock[] = "HRESULT CcfxQuantumLock::QUnlock()";
constexpr char kSigCoOptLock[] = "void CcfxQuantumLock::CoOptLock()";

}  // namespace

bool CcfxQuantumLock::IsManagedThread(const ThreadID& thread) const {
  return configuration_->IsManagedThread(thread);
}

bool CcfxQuantumLock::IsOutsider(const ThreadID& thread) const {
  return std::find(outsiders_.begin(), outsiders_.end(), thread) != outsiders_.end();
}

uint32_t CcfxQuantumLock::GuardDepthOf(const ThreadID& thread) const {
  for (const GuardDepth& guard : guards_)
    if (guard.thread == thread) return guard.depth;
  return 0;
}

void CcfxQuantumLock::Release() {
  owner_ = ThreadID();
  operations_ = 0;
  count_ = 0;
  changed_.notify_all();
}

HRESULT CcfxQuantumLock::QLock() {
  TraceApi('>', kSigQLock);
  const ThreadID self = GetCurrentThreadID();
  std::unique_lock hold(mutex_);
  const bool managed = IsManagedThread(self);
  if (!managed && IsOutsider(self)) {
    hold.unlock();
    TraceApi('<', kSigQLock);
    return CFX_E_LOCKDENIED;
  }
  if (!(owner_ == self)) {
    // A thread that waits is not working inside its guarded call: its guards do
    // not hold off a take-over meanwhile (else two guarded callers could wait for
    // each other, or a managed thread for a caller that waits for the owner).
    const uint32_t depth = GuardDepthOf(self);
    activeGuards_ -= depth;
    if (depth > 0 && activeGuards_ == 0) changed_.notify_all();
    if (managed) {
      WaitAsManaged(hold, self);
    } else {
      changed_.wait(hold, [&] { return owner_ == ThreadID(); });
      owner_ = self;
    }
    activeGuards_ += depth;
    // A managed thread may own the lock again after it lost it: it owns it now.
    outsiders_.erase(std::remove(outsiders_.begin(), outsiders_.end(), self), outsiders_.end());
  }
  // A managed owner never adds to the count.
  if (!managed) ++count_;
  hold.unlock();
  TraceApi('<', kSigQLock);
  return S_OK;
}

void CcfxQuantumLock::WaitAsManaged(std::unique_lock<std::mutex>& hold, const ThreadID& self) {
  for (;;) {
    const auto slice = std::chrono::milliseconds(sliceMilliseconds_);
    if (changed_.wait_for(hold, slice, [&] { return owner_ == ThreadID(); })) {
      // Released, whether or not this wait saw the signal.
      count_ = 0;
      owner_ = self;
      return;
    }
    if (count_ > 0) {
      // The owner's QLocks meanwhile bought it this slice.
      --count_;
      continue;
    }
    if (CoOptLock(hold, self, owner_)) return;
  }
}

bool CcfxQuantumLock::CoOptLock(std::unique_lock<std::mutex>& hold, const ThreadID& self, const ThreadID& victim) {
  TraceApi('>', kSigCoOptLock);
  cfxTestPointActs("CcfxQuantumLock::CoOptLock");
  // Guarded calls and the owner's operation in progress finish first; an owner
  // that changes meanwhile (a release, or another thread's take-over) is a new case
  // for the caller.
  changed_.wait(hold, [&] { return (activeGuards_ == 0 && operations_ == 0) || !(owner_ == victim); });
  bool owns = owner_ == ThreadID();
  if (owner_ == victim) {
    SetOutsider(victim);
    // Undoes the storage's pending list (a no-op while a commit, an expert run or an
    // import runs); under mutex_, so no guarded call starts meanwhile.
    configuration_->Revert();
    owns = true;
  }
  if (owns) {
    count_ = 0;
    owner_ = self;
  }
  TraceApi('<', kSigCoOptLock);
  return owns;
}

void CcfxQuantumLock::SetOutsider(const ThreadID& thread) {
  try {
    CFX_TEST_POINT();
    outsiders_.push_back(thread);
  } catch (const std::bad_alloc&) {
    cfxReportAllocationFailure("void CcfxQuantumLock::SetOutsider(const zk::qal::osdep::ThreadID&)");
  }
}

HRESULT CcfxQuantumLock::QUnlock() {
  TraceApi('>', kSigQUnlock);
  const ThreadID self = GetCurrentThreadID();
  {
    const std::lock_guard hold(mutex_);
    const bool managed = IsManagedThread(self);
    if (owner_ == self) {
      if (managed) outsiders_.clear();
      Release();
    } else if (!managed && IsOutsider(self)) {
      return CFX_E_LOCKDENIED;
    }
  }
  TraceApi('<', kSigQUnlock);
  return S_OK;
}

void CcfxQuantumLock::BeginOperation() {
  const std::lock_guard hold(mutex_);
  if (owner_ == GetCurrentThreadID()) ++operations_;
}

bool CcfxQuantumLock::DisableCoOpt() {
  TraceApi(' ', "void CcfxQuantumLock::DisableCoOpt()");
  const ThreadID self = GetCurrentThreadID();
  const std::lock_guard hold(mutex_);
  // A take-over runs whole under mutex_: once it is held, none is in progress.
  try {
    auto guard = std::find_if(guards_.begin(), guards_.end(), [&](const GuardDepth& g) { return g.thread == self; });
    if (guard != guards_.end()) {
      ++guard->depth;
    } else {
      CFX_TEST_POINT();
      guards_.push_back(GuardDepth{self, 1});
    }
  } catch (const std::bad_alloc&) {
    cfxReportAllocationFailure("void CcfxQuantumLock::DisableCoOpt()");
    return false;
  }
  ++activeGuards_;
  return true;
}

void CcfxQuantumLock::EnableCoOpt() {
  TraceApi(' ', "void CcfxQuantumLock::EnableCoOpt()");
  const ThreadID self = GetCurrentThreadID();
  const std::lock_guard hold(mutex_);
  for (auto guard = guards_.begin(); guard != guards_.end(); ++guard) {
    if (!(guard->thread == self)) continue;
    if (--guard->depth == 0) guards_.erase(guard);
    if (--activeGuards_ == 0) changed_.notify_all();
    return;
  }
}

CcfxCoOptGuard::CcfxCoOptGuard(CcfxQuantumLock* lock)
    : lock_(lock->IsManagedThread(GetCurrentThreadID()) ? nullptr : lock) {
  if (lock_ != nullptr && !lock_->DisableCoOpt()) lock_ = nullptr;
}

CcfxCoOptGuard::~CcfxCoOptGuard() {
  if (lock_ != nullptr) lock_->EnableCoOpt();
}
