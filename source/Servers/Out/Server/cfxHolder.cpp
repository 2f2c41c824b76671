#include "source/Servers/Out/Server/cfxHolder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "source/Servers/Out/Server/cfxSocketOwner.h"
#include "source/Servers/Out/Server/cfxSocketTable.h"
#include "zk/qal/osdep/LockTable.h"

namespace {

constexpr uint8_t kListen = 0x0A;

// The inode of a socket listening on the port, from one table; 0 when none.
ino_t ListeningInode(const char* table, uint16_t port) {
  std::ifstream rows(table);
  for (std::string line; std::getline(rows, line);) {
    CfxTcpRow row;
    if (!CfxParseTcpRow(line, row) || row.state != kListen || row.local.port != port) continue;
    // The inode is the tenth field: "N: LOCAL REMOTE ST TX:RX TR:WHEN RETR UID TIMEOUT INODE".
    std::istringstream fields(line);
    std::string field;
    for (int n = 0; n < 10 && fields >> field; ++n) {
    }
    const unsigned long long inode = std::strtoull(field.c_str(), nullptr, 10);
    if (inode != 0) return static_cast<ino_t>(inode);
  }
  return 0;
}

// Calls `visit` with the number of each process other than this one and the
// name of each of its descriptors ("N" of "/proc/PID/fd/N"), as far as they
// can be seen, until it answers true for one; that process's number, or 0.
template <class Visit>
pid_t FindDescriptor(Visit visit) {
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return 0;
  pid_t found = 0;
  while (dirent* process = ::readdir(processes)) {
    char* end = nullptr;
    const long pid = std::strtol(process->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    DIR* descriptors = ::opendir((std::string("/proc/") + process->d_name + "/fd").c_str());
    if (descriptors == nullptr) continue;
    while (dirent* descriptor = ::readdir(descriptors)) {
      if (descriptor->d_name[0] != '.' && visit(static_cast<pid_t>(pid), std::string(descriptor->d_name))) {
        found = static_cast<pid_t>(pid);
        break;
      }
    }
    ::closedir(descriptors);
    if (found != 0) break;
  }
  ::closedir(processes);
  return found;
}

// The process other than this one with a descriptor of the socket; 0 when none is seen.
pid_t SocketHolder(ino_t inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  return FindDescriptor([&](pid_t pid, const std::string& fd) {
    char target[64];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + fd;
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 && wanted == std::string_view(target, static_cast<size_t>(length));
  });
}

// The processes other than this one whose open descriptions hold a lock on the
// file: the kernel's table shows such a lock with no process (PID -1), and
// only the holding descriptor's "fdinfo" lists it.
void AddDescriptionHolders(dev_t device, ino_t inode, std::vector<pid_t>& holders) {
  FindDescriptor([&](pid_t pid, const std::string& fd) {
    const std::string at = "/proc/" + std::to_string(pid);
    struct stat file {};
    if (::stat((at + "/fd/" + fd).c_str(), &file) != 0 || file.st_dev != device || file.st_ino != inode) return false;
    std::ifstream info(at + "/fdinfo/" + fd);
    for (std::string line; std::getline(info, line);) {
      zk::qal::osdep::LockTableLine lock;
      if (line.rfind("lock:", 0) == 0 && zk::qal::osdep::ParseLockTableLine(line.substr(5), lock) && !lock.waited &&
          lock.device == device && lock.inode == static_cast<uint64_t>(inode)) {
        if (std::find(holders.begin(), holders.end(), pid) == holders.end()) holders.push_back(pid);
        break;
      }
    }
    return false;  // every process that holds one
  });
}

}  // namespace

std::string cfxProcessText(pid_t pid) {
  std::string name;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::getline(comm, name);
  return "process " + std::to_string(pid) + (name.empty() ? std::string() : " (" + name + ")");
}

bool cfxLockLineHolder(std::string_view line, dev_t device, ino_t inode, pid_t& pid) {
  zk::qal::osdep::LockTableLine lock;
  if (!zk::qal::osdep::ParseLockTableLine(line, lock) || lock.waited || lock.pid <= 0) return false;
  if (lock.device != device || lock.inode != static_cast<uint64_t>(inode)) return false;
  pid = lock.pid;
  return true;
}

std::vector<pid_t> cfxFileLockHolders(dev_t device, ino_t inode) {
  std::vector<pid_t> holders;
  bool ofDescriptions = false;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    pid_t pid = 0;
    if (cfxLockLineHolder(line, device, inode, pid)) {
      if (pid != ::getpid()) holders.push_back(pid);
      continue;
    }
    zk::qal::osdep::LockTableLine lock;
    ofDescriptions = ofDescriptions || (zk::qal::osdep::ParseLockTableLine(line, lock) && !lock.waited &&
                                        lock.pid <= 0 && lock.device == device &&
                                        lock.inode == static_cast<uint64_t>(inode));
  }
  if (ofDescriptions) AddDescriptionHolders(device, inode, holders);
  return holders;
}

std::string cfxFileLockHolder(dev_t device, ino_t inode) {
  const std::vector<pid_t> holders = cfxFileLockHolders(device, inode);
  return holders.empty() ? std::string() : cfxProcessText(holders.front());
}

std::string cfxPortHolder(uint16_t port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const ino_t inode = ListeningInode(table, port);
    if (inode == 0) continue;
    if (const pid_t pid = SocketHolder(inode); pid != 0) return cfxProcessText(pid);
  }
  return std::string();
}
