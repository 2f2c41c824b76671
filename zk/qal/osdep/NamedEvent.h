#pragma once
// NamedEvent: an event shared by every process of the machine that opens the
// same name. Each name owns one semaphore of a System V semaphore set; state
// files in the shared directory map names to semaphores, so that unrelated
// processes find the same one, the state of a process that died is reused,
// and a set is removed with its last user. A set file records its set's key,
// drawn at random when the set was made (NamedEventSets.h): nobody can stand a
// set in its way, and the file's next maker takes over a set that processes
// killed with it left. An event that wakes threads of one process only is no
// NamedEvent but a process-local Event, out of every other process's reach.
//
// Semaphore values: an auto-reset event is set at 1 and clear at 0; a
// manual-reset event is set at 0 (a wait-for-zero succeeds) and clear at 1.
// All NamedEvent objects of one name in a process share one record; a name is
// open in one reset mode only, machine-wide.
//
// Levels: root's state files (its events, its sets and their bell) lie in the
// level "rootEvent", which only root may write (see GetRootSharedFilePath), so
// no other user can make a file first at a name root needs; every other
// user's lie in "namedEvent", which every user may write. A process of
// another user opens root's event of a name when root has one, else the one
// in "namedEvent"; it never makes anything in root's level. Root's events
// share the numbered sets of root's level, which every user may signal (any
// user's process may set root's lockdown event, say). Each event of the
// level every user shares has a semaphore set of its own instead, mode 0600
// and its user's, found through the ID and key its file records: no other
// user can signal, reset or consume it, and no name another user makes in
// that level (at a set file's name or any other) stands in its way.
//
// Users: an event's state files are its maker's (0644); another user opens
// root's events to read their files and acts on their semaphores, which every
// local user may signal, but never writes, frees or takes the exclusive lock of
// a state file that is not its own. Root's processes take their locks on
// twins of root's files that only root may open (NamedEventStateFile.h), so
// whatever locks other users take on the files they read, a start of root's
// serves and nothing of root's outlives its last root user; another user's
// process that still uses root's event then finds its semaphore gone or
// given to another event. A process gives out slots only from set files of
// its own user, under that user's own state-file mutex, so no other user can
// stall it. A file of another user (not root) at an event's name is refused as
// planted (EPERM); another user's set file is passed over.
//
// An owned event (the second constructor) serves one user's process and the
// process that made it: its semaphore is a set of its own (mode 0600, owned by
// that user), its event file belongs to that user (when this process may give
// it away) and only that user may read it, and its record names the set's ID;
// one root makes for another user lies in "namedEvent", where that user may
// remove it. Opened by name as any event.
//
// The bell: set 0 of root's level ("sem_0", kept like the other sets while any
// process has one of root's events open) holds no events; its first semaphore
// counts the sets of root's events, from 0 up to the semaphores' maximum
// (32767), where it starts again at 0. Waits over several of root's events
// sleep until it passes the count they read before their pass. The shared
// level has no bell (a set there would be whoever's came first): waits over
// its events wake at their poll interval, and bell() is null for them.
#include <cstdint>

#include "zk/qal/String.h"
#include "zk/qal/osdep/WakeBell.h"

namespace zk::qal::osdep {

class NamedEvent {
 public:
  // Waits given in milliseconds: 0 polls, kInfinite waits without limit.
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  // Creates or opens the event. `initiallySet` applies only when no process
  // has the event open. Throws PosixError: EINVAL for a name that cannot be a
  // file name in the shared directory (empty, '/', "..", NUL, or the set-file
  // form "sem_" + digits) or that this process has open with the other reset
  // mode; ENOLCK when another process has it open with the other mode or its
  // state does not check out; EPERM when another user's file is at its name;
  // ENOSPC when no semaphore set or state file can take it (its message tells
  // the kernel's sets used up, every set number of root's level full, and no
  // room for a file, naming its directory, apart).
  NamedEvent(const String& name, bool manualReset, bool initiallySet);
  // Makes a new owned event for the user `owner` (see above); EEXIST when
  // something stands at its name, and the errors above.
  NamedEvent(const String& name, bool manualReset, bool initiallySet, uint32_t owner);
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // These act on the semaphore directly and take no lock; failures throw PosixError.
  // set also rings the bell; a ring that fails is not reported.
  void set();
  void reset();
  bool isSet();
  // True when set, without blocking; consumes an auto-reset event.
  bool tryWait();
  void wait();
  // True when set within `milliseconds` (consumed when auto-reset), false when
  // the time ran out.
  bool wait(uint32_t milliseconds);
  void clearIfAutoReset();
  // An owned event made by this process: removes its semaphore set now, so
  // that every process's waits and signals on it fail from then on (how a
  // service tells a client it no longer serves that the event is dead). Does
  // nothing for any other event.
  void withdraw() noexcept;
  // The bell of the event's level (see above); null in the shared level.
  WakeBell* bell() noexcept;

  // Removes the event files of this user (in every level it writes) that no
  // process holds any more, as processes killed with events open leave them,
  // with the slots their records took and the sets of owned ones
  // (NamedEventSweep.h); never a file some process holds. Another user's
  // files are left alone: only that user's state-file mutex orders them
  // against its processes' opens. Returns how many it removed; a failure
  // removes nothing more and is not reported.
  static uint32_t clearLeftOvers() noexcept;

  struct EventData;

 private:
  EventData* data_;
};

}  // namespace zk::qal::osdep
