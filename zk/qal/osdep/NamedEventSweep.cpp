#include "zk/qal/osdep/NamedEventSweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include "zk/qal/osdep/NamedEventFiles.h"
#include "zk/qal/osdep/NamedEventSets.h"
#include "zk/qal/osdep/NamedEventStateFile.h"
#include "zk/qal/osdep/SafeClose.h"

namespace zk::qal::osdep::named_event {

namespace {

bool SetFileName(const std::string& name) {
  return name.size() > 4 && name.compare(0, 4, "sem_") == 0 &&
         name.find_first_not_of("0123456789", 4) == std::string::npos;
}

// The names events can have (NamedEvent's check, on the file names).
bool EventFileName(const std::string& name) {
  return !name.empty() && name != "." && name.find("..") == std::string::npos && !SetFileName(name);
}

// Not following links, and never waiting on a FIFO planted at the name.
int OpenAt(int dir, const std::string& name, int access) {
  int fd;
  do fd = ::openat(dir, name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  while (fd == -1 && errno == EINTR);
  return fd;
}

// What the level's files still in use (or not this user's) name.
struct Named {
  std::set<std::pair<uint32_t, uint32_t>> slots;
  std::set<uint32_t> ownedSets;

  void add(const EventRecord& record) {
    if (record.owned()) {
      ownedSets.insert(record.slot);
    } else {
      slots.insert({record.set, record.slot});
    }
  }
};

// The level's event files and, when it has them, their twins' directory.
struct Level {
  int dir = -1;
  int twins = -1;  // -1 in a level without twins
};

// Whether the event file `name`, a regular file of this user, is held by no
// process. Its lock (the file's, or its twin's) is then taken into `lock`,
// -1 when a twin is missing: no holder lacks one.
bool Unheld(const Level& level, const std::string& name, struct stat& info, int& lock) {
  lock = -1;
  if (::fstatat(level.dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != ::geteuid())
    return false;
  lock = OpenAt(level.twins >= 0 ? level.twins : level.dir, name, O_RDWR);
  if (lock < 0) return level.twins >= 0 && errno == ENOENT;
  struct stat locked{};
  if (::fstat(lock, &locked) == 0 && S_ISREG(locked.st_mode) && (level.twins >= 0 || locked.st_ino == info.st_ino) &&
      LockStateFile(lock, LOCK_EX | LOCK_NB) == 0)
    return true;
  SafeClose(lock);
  lock = -1;
  return false;
}

// The lock Unheld took, let go.
void Release(int& lock) {
  if (lock >= 0) SafeClose(lock);
  lock = -1;
}

// The names of the directory's entries that could be event files.
std::vector<std::string> EventFileNames(int dir) {
  std::vector<std::string> names;
  const int listed = ::dup(dir);
  if (listed < 0) return names;
  DIR* listing = ::fdopendir(listed);
  if (listing == nullptr) {
    SafeClose(listed);
    return names;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing))
    if (EventFileName(entry->d_name)) names.emplace_back(entry->d_name);
  ::closedir(listing);
  return names;
}

// Gives the slot back when the set file of this user still has it taken
// under the removed file's key.
void FreeRecordedSlot(int dir, const EventRecord& record, key_t key) {
  const int setFd = OpenAt(dir, "sem_" + std::to_string(record.set), O_RDWR);
  if (setFd < 0) return;
  struct stat info{};
  SetHeader header;
  SlotRecord slot;
  if (::fstat(setFd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
      ReadSetHeader(setFd, header) && header.usable() && record.slot < header.nsems &&
      ReadSlot(setFd, record.slot, slot) && slot.inUse == 1 &&
      static_cast<uint32_t>(slot.link) == static_cast<uint32_t>(key))
    FreeSlot(setFd, record.slot);
  SafeClose(setFd);
}

// Removes the twins whose event file is gone and which no process holds.
void ClearOrphanTwins(const Level& level) {
  for (const std::string& name : EventFileNames(level.twins)) {
    struct stat info{};
    if (::fstatat(level.dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
    const int fd = OpenAt(level.twins, name, O_RDWR);
    if (fd < 0) continue;
    if (LockStateFile(fd, LOCK_EX | LOCK_NB) == 0) ::unlinkat(level.twins, name.c_str(), 0);
    SafeClose(fd);
  }
}

}  // namespace

uint32_t ClearEventLevel(const std::string& dir, uint32_t maxSets, bool twins) {
  Level level;
  do level.dir = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  while (level.dir == -1 && errno == EINTR);
  if (level.dir < 0) return 0;
  if (twins) level.twins = OpenAt(level.dir, kTwinDirectoryName, O_RDONLY | O_DIRECTORY);
  if (twins && level.twins < 0 && errno != ENOENT) {
    SafeClose(level.dir);
    return 0;
  }

  // First what the files in use name, then the left-overs, so that a slot or
  // set one of them names is never given back.
  Named named;
  std::vector<std::string> unheld;
  for (const std::string& name : EventFileNames(level.dir)) {
    struct stat info{};
    int lock = -1;
    if (Unheld(level, name, info, lock)) {
      unheld.push_back(name);
      Release(lock);
      continue;
    }
    const int fd = OpenAt(level.dir, name, O_RDONLY);
    if (fd < 0) continue;
    EventRecord record;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ReadEventFile(fd, record)) named.add(record);
    SafeClose(fd);
  }

  uint32_t removed = 0;
  for (const std::string& name : unheld) {
    struct stat info{};
    int lock = -1;
    if (!Unheld(level, name, info, lock)) continue;
    const int fd = OpenAt(level.dir, name, O_RDONLY);
    struct stat now{};
    if (fd >= 0 && ::fstat(fd, &now) == 0 && now.st_dev == info.st_dev && now.st_ino == info.st_ino) {
      EventRecord record;
      const std::string path = dir + "/" + name;
      if (ReadEventFile(fd, record)) {
        if (record.owned()) {
          if (named.ownedSets.count(record.slot) == 0) RemoveRecordedOwnSet(record);
        } else if (record.set >= 1 && record.set <= maxSets && named.slots.count({record.set, record.slot}) == 0) {
          const key_t key = ::ftok(path.c_str(), 1);
          if (key != -1) FreeRecordedSlot(level.dir, record, key);
        }
      }
      if (::unlinkat(level.dir, name.c_str(), 0) == 0) {
        ++removed;
        if (level.twins >= 0) ::unlinkat(level.twins, name.c_str(), 0);
      }
    }
    if (fd >= 0) SafeClose(fd);
    Release(lock);
  }
  if (level.twins >= 0) {
    ClearOrphanTwins(level);
    SafeClose(level.twins);
  }
  SafeClose(level.dir);
  return removed;
}

}  // namespace zk::qal::osdep::named_event
