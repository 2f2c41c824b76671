#include "zk/qal/osdep/NamedEventLeftOvers.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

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

// The file of one line of the table ("N: [-> ]KIND MODE ACCESS PID MAJ:MIN:INODE
// START END", the device in hex), a lock held or one waited for alike.
bool LockedFile(const std::string& line, dev_t& device, uint64_t& inode) {
  std::istringstream fields(line);
  for (std::string field; fields >> field;) {
    unsigned major = 0, minor = 0;
    unsigned long long node = 0;
    int used = 0;
    if (std::sscanf(field.c_str(), "%x:%x:%llu%n", &major, &minor, &node, &used) == 3 &&
        static_cast<size_t>(used) == field.size()) {
      device = ::makedev(major, minor);
      inode = node;
      return true;
    }
  }
  return false;
}

// The table leaves out the locks of processes its reader's PID namespace
// cannot see, so only a reader in the first namespace sees every lock. The
// kernel's thread maker (process 2, no parent) lives there alone.
bool TableShowsEveryLock() {
  std::ifstream status("/proc/2/status");
  bool named = false, orphan = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Name:", 0) == 0) named = line.find("kthreadd") != std::string::npos;
    if (line.rfind("PPid:", 0) == 0) orphan = line.find_first_not_of(" \t0", 5) == std::string::npos;
  }
  return named && orphan;
}

}  // namespace

bool LeftOverSet(int id, key_t key, int own) {
  if (!TableShowsEveryLock()) return false;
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
    dev_t device = 0;
    uint64_t inode = 0;
    if (!LockedFile(line, device, inode)) continue;
    if (device == file.st_dev && inode == static_cast<uint64_t>(file.st_ino)) {
      ownSeen = true;
    } else if ((inode & kKeyInodeBits) == wanted) {
      return false;
    }
  }
  return ownSeen && !table.bad();
}

}  // namespace zk::qal::osdep::named_event
