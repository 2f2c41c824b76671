#pragma once
// CcfxQuantumLock: the token one thread at a time holds while it changes the
// configuration (commits, expert runs, imports, and every changing call an expert
// makes through the expert view). Not a plain mutex:
//
// - An ordinary thread waits without limit until nobody owns the lock. Each QLock
//   of the owner adds one unit to its quantum count; its one QUnlock ends the whole
//   quantum.
// - A managed thread (one that holds the configuration's transaction lock) waits in
//   slices of kSliceMilliseconds. A slice that ends with the lock still owned uses
//   up one unit of the owner's count; one that ends with none left takes the lock
//   over: the owner's pending changes are reverted (the configuration's Revert,
//   which undoes the storage's one pending list, every caller's changes included)
//   and the owner becomes an outsider.
// - An outsider is refused (CFX_E_LOCKDENIED) by QLock and QUnlock until a managed
//   owner next releases the lock. A managed thread is never refused, and one that
//   owns the lock again is no outsider any more: an owner can always release.
// - While an ordinary thread is inside a guarded call (CcfxCoOptGuard) that is not
//   waiting for the lock, no take-over completes: the managed thread waits for the
//   last such call to end. It passes the named test point
//   "CcfxQuantumLock::CoOptLock" as it begins to wait for them.
// - While the owner runs a changing operation of its own (a commit, an expert run,
//   an import, from BeginOperation to the QUnlock that ends its quantum), no take-over completes
//   either: the managed thread waits until the operation ends, so the operation's
//   experts never work beside a second owner.
//
// Invariants (under mutex_):
// - owner_ is the null thread ID exactly when the lock is free; at most one thread
//   owns it. count_ is 0 while the lock is free or a managed thread owns it.
// - activeGuards_ is the sum of the guard depths in guards_ of the threads that are
//   not waiting inside QLock. A take-over runs whole under mutex_ and starts only
//   when activeGuards_ is 0 and no operation runs, so no guarded call and no
//   operation runs during one.
// - operations_ counts the owner's operations in progress; it is 0 whenever the
//   lock is free.
//
// Locks, in the order they are taken (the same everywhere in the configuration):
// mutex_ (this lock's state; guards and take-overs count under it), then the
// configuration's managed-thread mutex (IsManagedThread, asked with mutex_ held),
// then the process-wide database mutex (the Revert of a take-over runs with mutex_
// held). Nothing that holds a later one takes an earlier one, and the Revert never
// comes back into this lock. Waits release mutex_.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "support/HResult.h"
#include "zk/qal/osdep/Thread.h"

class CcfxCfgConfiguration;

class CcfxQuantumLock {
 public:
  // The product's slice; only a test shortens it.
  static constexpr uint32_t kSliceMilliseconds = 1000;

  // The configuration answers which threads are managed and reverts on a take-over;
  // it outlives the lock.
  explicit CcfxQuantumLock(CcfxCfgConfiguration* configuration) : configuration_(configuration) {}
  CcfxQuantumLock(const CcfxQuantumLock&) = delete;
  CcfxQuantumLock& operator=(const CcfxQuantumLock&) = delete;

  // S_OK once the calling thread owns the lock (see above); CFX_E_LOCKDENIED for an
  // outsider, which changes nothing. A managed owner's further QLock changes nothing.
  HRESULT QLock();
  // The owner's release: S_OK and the lock free. CFX_E_LOCKDENIED for an ordinary
  // outsider. Any other thread, a managed one whose lock was taken over included:
  // S_OK and nothing changes (the new owner keeps the lock).
  HRESULT QUnlock();

  // A guarded call begins and ends on the calling thread; calls nest. False (out of
  // memory, reported) when it could not begin: the caller then must not end it.
  bool DisableCoOpt();
  void EnableCoOpt();

  bool IsManagedThread(const zk::qal::osdep::ThreadID& thread) const;

  // The owner starts a changing operation (see above); its QUnlock ends it.
  void BeginOperation();

 private:
  friend struct QuantumLockTestAccess;

  struct GuardDepth {
    zk::qal::osdep::ThreadID thread;
    uint32_t depth;
  };

  // Waits as a managed thread until it owns the lock, taking it over when the
  // owner's quantum runs out.
  void WaitAsManaged(std::unique_lock<std::mutex>& hold, const zk::qal::osdep::ThreadID& self);
  // The take-over from `victim`: true once the caller owns the lock; false when the
  // owner changed while it waited for the guarded calls to end.
  bool CoOptLock(std::unique_lock<std::mutex>& hold, const zk::qal::osdep::ThreadID& self,
                 const zk::qal::osdep::ThreadID& victim);
  // Adds the thread to the outsiders; out of memory is reported and the take-over
  // goes on without the entry.
  void SetOutsider(const zk::qal::osdep::ThreadID& thread);
  bool IsOutsider(const zk::qal::osdep::ThreadID& thread) const;
  // The calling thread's guard depth (0 when none).
  uint32_t GuardDepthOf(const zk::qal::osdep::ThreadID& thread) const;
  void Release();

  CcfxCfgConfiguration* const configuration_;
  uint32_t sliceMilliseconds_ = kSliceMilliseconds;
  mutable std::mutex mutex_;
  // Told whenever the owner is cleared or the last active guard ends.
  std::condition_variable changed_;
  zk::qal::osdep::ThreadID owner_;
  uint32_t count_ = 0;
  // May hold a thread twice; emptied by a managed owner's release.
  std::vector<zk::qal::osdep::ThreadID> outsiders_;
  std::vector<GuardDepth> guards_;
  uint32_t activeGuards_ = 0;
  uint32_t operations_ = 0;
};

// Holds off co-operative take-over for one expert-view call of an ordinary thread;
// does nothing on a managed thread. What the constructor took, the destructor gives
// back, even when the thread became or stopped being managed meanwhile.
class CcfxCoOptGuard {
 public:
  explicit CcfxCoOptGuard(CcfxQuantumLock* lock);
  ~CcfxCoOptGuard();
  CcfxCoOptGuard(const CcfxCoOptGuard&) = delete;
  CcfxCoOptGuard& operator=(const CcfxCoOptGuard&) = delete;

 private:
  CcfxQuantumLock* lock_;
};
