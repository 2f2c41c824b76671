#pragma once
// The System V semaphore set a named events' set file names. Its key is drawn
// at random when the set is made and recorded in the file (NamedEventFiles.h),
// so no other user can know it in advance and stand a set there first, and a
// set under a recorded key was made for that one file: a process finds its set
// without a search, however many sets other users make and whatever they plant
// in the shared directory.
//
// A set outlives the processes killed with it open, and their set file stays;
// the file's next maker, alone with it, takes the set over through its key. A
// set under a recorded key counts only when the file's owner made it in the
// named events' form (mode 0666, kSlots semaphores): once the owner's set is
// gone (after a reboot, or an administrator's ipcrm), another user who read
// the key may stand a set there, and such a set is never joined, taken over or
// touched.
#include <sys/types.h>

namespace zk::qal::osdep::named_event {

// For the maker of the set file `fd` (this user's, held alone: no process uses
// its set): the set the file still names when this user made it, else a new one
// under a fresh key. The file is written fresh with the key and marked valid
// last. Returns the set's ID, or -1 with errno (ENOSPC: the kernel's sets are
// used up; else a read's or a write's error), leaving the file marked invalid
// and no set of it behind.
int MakeSet(int fd);

// For a user of the set file `fd`, which belongs to `owner`: the ID of the set
// it names when the file is valid and `owner` made that set in the named
// events' form; -1 otherwise.
int JoinRecordedSet(int fd, uid_t owner);

// A new set of `count` semaphores with permission bits `mode`, under a fresh
// random key (into `key`): its ID, or -1 with errno (ENOSPC: the kernel's sets
// are used up).
int MakeKeyedSet(int count, int mode, key_t& key);

// Whether the set `id` still stands under `key`: the one made under it, not a
// later set the kernel gave its ID to.
bool SetHasKey(int id, key_t key);

struct EventRecord;
// Removes the set of its own that an event file's record names, when it
// still stands under the recorded key and this user made it. A record of an
// earlier build has no key: the set it names may since be another event's,
// and is left.
void RemoveRecordedOwnSet(const EventRecord& record);

}  // namespace zk::qal::osdep::named_event
