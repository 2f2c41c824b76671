#include "zk/qal/osdep/NamedEventLeftOvers.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "zk/qal/osdep/LockTable.h"
#include "zk/qal/osdep/NamedEventFiles.h"

namespace zk::qal::osdep::named_event {

namespace {

constexpr unsigned kSetMode = 0666;
constexpr uint64_t kKeyInodeBits = 0xFFFF;

// The caller defines the fourth argument of semctl.
union SemaphoreArgument {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

}  // namespace

bool LeftOverSet(int id, key_t key, int own) {
  if (!LockTableShowsEveryLock()) return false;
  semid_ds info{};
  SemaphoreArgument argument{};
  argument.buf = &info;
  if (::semctl(id, 0, IPC_STAT, argument) != 0) return false;
  const uid_t self = ::geteuid();
  if (info.sem_perm.cuid != self || info.sem_perm.uid != self || (info.sem_perm.mode & 0777) != kSetMode ||
      info.sem_nsems != kSlots)
    return false;
  struct stat file{};
  if (::fstat(own, &file) != 0) return false;
  std::ifstream table("/proc/locks");
  if (!table) return false;
  bool ownSeen = false;
  const uint64_t wanted = static_cast<uint64_t>(static_cast<uint32_t>(key)) & kKeyInodeBits;
  for (std::string line; std::getline(table, line);) {
    // A lock held or one waited for alike.
    LockTableLine lock;
    if (!ParseLockTableLine(line, lock)) continue;
    if (lock.device == file.st_dev && lock.inode == static_cast<uint64_t>(file.st_ino)) {
      ownSeen = true;
    } else if ((lock.inode & kKeyInodeBits) == wanted) {
      return false;
    }
  }
  return ownSeen && !table.bad();
}

}  // namespace zk::qal::osdep::named_event
