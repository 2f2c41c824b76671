#pragma once
// Deferred work. A chore is work that cannot run while the structure it changes is
// in use; it waits in the queue of a laborer (every database and the environment)
// until the laborer runs its chores. All laborers of the process form one ring so
// that the pending chores of every database can be run in one call.
//
// Not thread-safe: the database engine runs on one thread at a time.
#include <cstdint>

#include "objectdb/commit/OrbFocus.h"

class COrbLaborer;

class COrbChore {
 public:
  explicit COrbChore(COrbLaborer* laborer);
  // A chore deleted while queued leaves its queue first.
  virtual ~COrbChore();
  COrbChore(const COrbChore&) = delete;
  COrbChore& operator=(const COrbChore&) = delete;

  // The kind of chore: a negative number, 0 for the base class.
  virtual int32_t getClassID() const { return 0; }
  // Does the work; true when finished (the chore is then deleted), false when it
  // cannot run yet (it stays queued). The budget is 10 on each call.
  virtual bool perform(int32_t* budget);
  virtual bool operator==(const COrbChore& other) const { return this == &other; }

  bool isBusy() const { return fBusy; }
  COrbLaborer* getLaborer() const { return fLaborer; }

 private:
  friend class COrbLaborer;
  bool fBusy = false;
  COrbLaborer* fLaborer;
  COrbChore* fNext = nullptr;  // circular list of the laborer; null when not queued
  COrbChore* fPrevious = nullptr;
};

class COrbLaborer {
 public:
  // Joins the ring just after the laborer FLaborerList points to, and becomes it.
  COrbLaborer();
  // Leaves the ring, then deletes every queued chore.
  ~COrbLaborer();
  COrbLaborer(const COrbLaborer&) = delete;
  COrbLaborer& operator=(const COrbLaborer&) = delete;

  // Appends the chore at the tail of the queue; the chore now belongs to this laborer.
  void addChore(COrbChore* chore) { linkChore(chore); }
  void linkChore(COrbChore* chore);
  void removeChore(COrbChore* chore) { unlinkChore(chore); }
  void unlinkChore(COrbChore* chore);
  void removeAllChores();

  // Takes the first chore that is not busy and whose kind equals the selector (any
  // kind for 0) out of the queue, marked busy through the focus; null when none.
  COrbChore* getChore(int32_t selector, TOrbFocus<bool>& focus);

  // Runs the queued chores of one kind (0: all). Finished chores are deleted; an
  // unfinished one (false, or an engine error code thrown) goes to the back of the
  // queue, and the run ends when no other chore of the kind is waiting.
  void doChores(int32_t selector);

  // Runs doChores on every laborer of the ring once.
  static void DoChores(int32_t selector);

  COrbChore* getFirstChore() const { return fHead; }
  COrbLaborer* getNextLaborer() const { return fNextLaborer; }

  static COrbLaborer* FLaborerList;

 protected:
  // Moves every queued chore of another laborer to the tail of this one's queue.
  void takeChoresFrom(COrbLaborer& other);

 private:
  COrbChore* fHead = nullptr;
  COrbLaborer* fNextLaborer = nullptr;
};
