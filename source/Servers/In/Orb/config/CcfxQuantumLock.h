#pragma once
// CcfxQuantumLock: the configuration's lock around every change of the
// configuration (start-up expert passes, commits, expert runs).
//
// This form admits one owner thread at a time and no co-operative hand-over:
// QLock blocks until the calling thread owns the lock and counts its holds;
// QUnlock ends the owner's whole quantum, however many holds it took.
//
// Invariants: owner_ is the empty thread ID exactly when depth_ is 0; both
// change only under mutex_.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "support/HResult.h"

class CcfxQuantumLock {
 public:
  CcfxQuantumLock() = default;
  CcfxQuantumLock(const CcfxQuantumLock&) = delete;
  CcfxQuantumLock& operator=(const CcfxQuantumLock&) = delete;

  // Waits until the lock is free or already the caller's; S_OK.
  HRESULT QLock();
  // S_OK and the lock free; CFX_E_LOCKDENIED for a thread that does not own it,
  // which changes nothing.
  HRESULT QUnlock();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::thread::id owner_;
  uint32_t depth_ = 0;
};
