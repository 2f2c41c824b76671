/*
 * Queues chores and runs them: each laborer keeps a circular doubly linked list whose head's
 * fPrevious is the tail, and the laborers form a singly linked ring. A null fNext marks a chore as
 * not queued, which works because a lone chore points to itself. doChores takes a chore out before
 * running it, then deletes it or links it back at the tail.
 */
#include "objectdb/commit/OrbLaborer.h"

COrbLaborer* COrbLaborer::FLaborerList = nullptr;

COrbChore::COrbChore(COrbLaborer* laborer) : fLaborer(laborer) {}

COrbChore::~COrbChore() {
  if (fNext != nullptr && fLaborer != nullptr) fLaborer->unlinkChore(this);
}

bool COrbChore::perform(int32_t*) { return true; }

COrbLaborer::COrbLaborer() {
  if (FLaborerList == nullptr) {
    fNextLaborer = this;
  } else {
    // With A alone in the ring, B gives A, B, A; C then goes in after B, the laborer FLaborerList
    // names, and gives A, B, C, A.
    fNextLaborer = FLaborerList->fNextLaborer;
    FLaborerList->fNextLaborer = this;
  }
  FLaborerList = this;
}

COrbLaborer::~COrbLaborer() {
  if (fNextLaborer == this) {
    FLaborerList = nullptr;
  } else {
    COrbLaborer* before = fNextLaborer;
    while (before->fNextLaborer != this) before = before->fNextLaborer;
    before->fNextLaborer = fNextLaborer;
    if (FLaborerList == this) FLaborerList = fNextLaborer;
  }
  removeAllChores();
}

void COrbLaborer::linkChore(COrbChore* chore) {
  // A queued chore must leave through its present laborer, whose fHead may point at it, so this
  // comes before fLaborer is overwritten.
  if (chore->fNext != nullptr) chore->fLaborer->unlinkChore(chore);
  chore->fLaborer = this;
  if (fHead == nullptr) {
    fHead = chore;
    chore->fNext = chore;
    chore->fPrevious = chore;
    return;
  }
  COrbChore* tail = fHead->fPrevious;
  chore->fNext = fHead;
  chore->fPrevious = tail;
  tail->fNext = chore;
  fHead->fPrevious = chore;
}

void COrbLaborer::unlinkChore(COrbChore* chore) {
  if (chore->fNext == nullptr) return;
  if (chore->fNext == chore) {
    fHead = nullptr;
  } else {
    chore->fPrevious->fNext = chore->fNext;
    chore->fNext->fPrevious = chore->fPrevious;
    if (fHead == chore) fHead = chore->fNext;
  }
  chore->fNext = nullptr;
  chore->fPrevious = nullptr;
}

void COrbLaborer::removeAllChores() {
  while (fHead != nullptr) {
    COrbChore* chore = fHead;
    unlinkChore(chore);
    delete chore;
  }
}

COrbChore* COrbLaborer::getChore(int32_t selector, TOrbFocus<bool>& focus) {
  COrbChore* chore = fHead;
  if (chore == nullptr) return nullptr;
  do {
    if (!chore->fBusy && (selector == 0 || chore->getClassID() == selector)) {
      chore->fBusy = true;
      focus.setFocus(&chore->fBusy, false);
      unlinkChore(chore);
      return chore;
    }
    chore = chore->fNext;
  } while (chore != fHead);
  return nullptr;
}

void COrbLaborer::doChores(int32_t selector) {
  COrbChore* chore = nullptr;
  while (fHead != nullptr) {
    bool local = false;
    TOrbFocus<bool> focus(&local, false);
    if (chore == nullptr) {
      chore = getChore(selector, focus);
      if (chore == nullptr) return;
    }
    bool finished = false;
    try {
      int32_t budget = 10;
      finished = chore->perform(&budget);
    } catch (int32_t) {
      finished = false;
    } catch (...) {
      // The chore is out of the queue here; put it back so that it is not lost.
      focus.setFocus(&local);
      chore->fBusy = false;
      linkChore(chore);
      throw;
    }
    if (finished) {
      // The focus goes back to the local flag first, so that it does not keep pointing into the
      // deleted chore.
      focus.setFocus(&local);
      delete chore;
      chore = nullptr;
      continue;
    }
    chore->fBusy = false;
    // The next chore is picked while this one is still out of the queue, otherwise a lone
    // unfinished chore would be picked again at once and the run would not end.
    COrbChore* next = getChore(selector, focus);
    linkChore(chore);
    if (next == nullptr) return;
    chore = next;
  }
}

void COrbLaborer::DoChores(int32_t selector) {
  COrbLaborer* laborer = FLaborerList;
  if (laborer == nullptr) return;
  do {
    laborer->doChores(selector);
    laborer = laborer->fNextLaborer;
  } while (FLaborerList != nullptr && laborer != FLaborerList);
}

// Taking from the head and linking at the tail keeps the moved chores in their order.
void COrbLaborer::takeChoresFrom(COrbLaborer& other) {
  while (other.fHead != nullptr) {
    COrbChore* chore = other.fHead;
    other.unlinkChore(chore);
    linkChore(chore);
  }
}
