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
// A key's bits of the file: the inode's low 16, and above them the device's low 8.
constexpr uint64_t kKeyInodeBits = 0xFFFF;
constexpr uint32_t kKeyDeviceBits = 0xFF;
constexpr int kKeyDeviceShift = 16;

}  // namespace

bool LeftOverSet(int id, key_t key, int own) {
  // The set's record first: it settles another user's sets, which a search for
  // a free key may meet by the thousand, without reading a file.
  semid_ds info{};
  if (StatSemaphoreSet(id, info) != 0) return false;
  const uid_t self = ::geteuid();
  if (info.sem_perm.cuid != self || info.sem_perm.uid != self || (info.sem_perm.mode & 0777) != kSetMode ||
      info.sem_nsems != kSlots)
    return false;
  if (!LockTableShowsEveryLock()) return false;
  struct stat file{};
  if (::fstat(own, &file) != 0) return false;
  std::ifstream table("/proc/locks");
  if (!table) return false;
  bool ownSeen = false;
  const uint32_t keyBits = static_cast<uint32_t>(key);
  const uint64_t wantedInode = keyBits & kKeyInodeBits;
  const uint32_t wantedDevice = (keyBits >> kKeyDeviceShift) & kKeyDeviceBits;
  for (std::string line; std::getline(table, line);) {
    // A lock held or one waited for alike.
    LockTableLine lock;
    if (!ParseLockTableLine(line, lock)) continue;
    if (lock.device == file.st_dev && lock.inode == static_cast<uint64_t>(file.st_ino)) {
      ownSeen = true;
    } else if ((lock.inode & kKeyInodeBits) == wantedInode &&
               (static_cast<uint32_t>(lock.device) & kKeyDeviceBits) == wantedDevice) {
      return false;
    }
  }
  return ownSeen && !table.bad();
}

}  // namespace zk::qal::osdep::named_event
