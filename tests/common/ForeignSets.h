#pragma once
// Another local user's semaphore sets at the keys a directory's next files
// take (ftok's keys, project 1, as the named events' set files have): what any
// user can make to stand in the way of the sets a later start needs.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace cfxtest {

// The distinct keys of the next `count` files made in `dir`, fewer when their
// inodes' low bits repeat (ext4 takes inodes from block groups far apart once
// the directory's is full): on tmpfs, which never hands an inode back, those
// of the inodes after one made now; elsewhere (ext4 hands the lowest free one
// back), those of `count` files made there and removed again.
std::vector<key_t> NextKeys(const std::string& dir, size_t count);

// Makes, as `user`, a set in the named events' form (0666, 128 semaphores) at
// each key in turn that has none, until the keys or the kernel's count of sets
// run out, then removes the last `spare` of them. The IDs of those that stand.
std::vector<int> MakeSetsAsUser(uid_t user, const std::vector<key_t>& keys, size_t spare);

// How many of `ids` still stand as sets that `user` made.
size_t SetsStanding(const std::vector<int>& ids, uid_t user);

// The most semaphore sets this IPC namespace allows (SEMMNI).
size_t SetLimit();

// The semaphore sets of this IPC namespace, whoever made them.
size_t SetsInUse();

// The IDs of every semaphore set of this IPC namespace, as any user reads them.
std::vector<int> EverySet();

// Removes every semaphore set of this IPC namespace, as a reboot does.
void RemoveEverySet();

}  // namespace cfxtest
