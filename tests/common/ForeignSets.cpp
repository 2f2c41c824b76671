/*
 * Predicts the ftok keys of files about to be made in a directory, occupies them with another
 * user's semaphore sets, and counts or removes sets. Keys from NextKeys go to MakeSetsAsUser,
 * whose IDs SetsStanding can check later. The totals and the full list come from /proc.
 */
#include "tests/common/ForeignSets.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <set>
#include <stdexcept>

#include "tests/common/ChildProcess.h"

namespace cfxtest {

namespace {

// ftok puts the inode's low 16 bits in the low half of the key, so the next keys can be computed
// by changing that half alone.
constexpr uint32_t kInodeBits = 0xFFFF;

key_t MakeProbe(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd == -1) throw std::runtime_error("cannot make " + path);
  ::close(fd);
  return ::ftok(path.c_str(), 1);
}

}  // namespace

std::vector<key_t> NextKeys(const std::string& dir, size_t count) {
  struct statfs where{};
  if (::statfs(dir.c_str(), &where) != 0) throw std::runtime_error("cannot stat " + dir);
  std::vector<key_t> keys;
  std::set<key_t> seen;
  const std::string probe = dir + "/probe.";
  if (where.f_type == TMPFS_MAGIC) {
    const key_t made = MakeProbe(probe + "0");
    ::unlink((probe + "0").c_str());
    const uint32_t base = static_cast<uint32_t>(made);
    // Starts at 1 because the probe used up base itself. The mask wraps without a carry into the
    // upper half: a base ending in FFFE is followed by FFFF, 0000, 0001. Past 65535 steps the keys
    // would repeat.
    for (uint32_t next = 1; next <= count && next <= kInodeBits; ++next)
      keys.push_back(static_cast<key_t>((base & ~kInodeBits) | ((base + next) & kInodeBits)));
    return keys;
  }
  for (size_t i = 0; i < count; ++i) {
    const key_t key = MakeProbe(probe + std::to_string(i));
    if (seen.insert(key).second) keys.push_back(key);
  }
  // Removed only after all are made; unlinking each at once could hand the same inode to the next
  // probe.
  for (size_t i = 0; i < count; ++i) ::unlink((probe + std::to_string(i)).c_str());
  return keys;
}

std::vector<int> MakeSetsAsUser(uid_t user, const std::vector<key_t>& keys, size_t spare) {
  // The body runs in a forked child, so its list is lost with it and the IDs are looked up again
  // by key below.
  zk::qal::osdep::test::SucceedsAsUser(user, [&] {
    std::vector<int> made;
    for (const key_t key : keys) {
      // IPC_EXCL makes a taken key fail with EEXIST, which is skipped; another error ends the
      // loop.
      const int id = ::semget(key, 128, IPC_CREAT | IPC_EXCL | 0666);
      if (id != -1) made.push_back(id);
      else if (errno != EEXIST) break;
    }
    for (size_t i = 0; i < spare && !made.empty(); ++i) {
      ::semctl(made.back(), 0, IPC_RMID);
      made.pop_back();
    }
    return true;
  });
  std::vector<int> ids;
  for (const key_t key : keys) {
    // Size 0 without flags only looks up a set. The creator check then leaves out those that
    // others already had at these keys.
    const int id = ::semget(key, 0, 0);
    semid_ds info{};
    if (id != -1 && ::semctl(id, 0, IPC_STAT, &info) == 0 && info.sem_perm.cuid == user) ids.push_back(id);
  }
  return ids;
}

size_t SetsStanding(const std::vector<int>& ids, uid_t user) {
  size_t standing = 0;
  for (const int id : ids) {
    semid_ds info{};
    if (::semctl(id, 0, IPC_STAT, &info) == 0 && info.sem_perm.cuid == user) ++standing;
  }
  return standing;
}

size_t SetLimit() {
  std::ifstream limits("/proc/sys/kernel/sem");
  size_t perSet = 0, total = 0, perCall = 0, sets = 0;
  // The limit on sets is the fourth number; if the file cannot be read, the result stays 0.
  limits >> perSet >> total >> perCall >> sets;
  return sets;
}

size_t SetsInUse() {
  std::ifstream table("/proc/sysvipc/sem");
  size_t lines = 0;
  for (std::string line; std::getline(table, line);) ++lines;
  return lines == 0 ? 0 : lines - 1;  // a heading first
}

std::vector<int> EverySet() {
  std::vector<int> ids;
  std::ifstream table("/proc/sysvipc/sem");
  std::string line;
  std::getline(table, line);  // the heading
  for (int32_t key = 0, id = 0; table >> key >> id && std::getline(table, line);) ids.push_back(id);
  return ids;
}

void RemoveEverySet() {
  // The IDs are collected before the first removal, so the table does not change while it is being
  // read.
  for (const int id : EverySet()) ::semctl(id, 0, IPC_RMID);
}

}  // namespace cfxtest
