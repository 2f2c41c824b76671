#include "zk/qal/osdep/NamedEventSets.h"

#include <sys/ipc.h>
#include <sys/random.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "zk/qal/osdep/NamedEventFiles.h"

namespace zk::qal::osdep::named_event {

namespace {

constexpr int kSetMode = 0666;
// A fresh key meets a standing set only by chance (one in 2^32 a set): so many
// tries all meet one only when something else is wrong.
constexpr int kKeyTries = 64;

// A key nobody can foresee; never IPC_PRIVATE, which names no set.
bool RandomKey(key_t& key) {
  uint32_t bits = 0;
  for (;;) {
    const ssize_t n = ::getrandom(&bits, sizeof bits, 0);
    if (n == static_cast<ssize_t>(sizeof bits) && static_cast<key_t>(bits) != IPC_PRIVATE) break;
    if (n < 0 && errno != EINTR) return false;
  }
  key = static_cast<key_t>(bits);
  return true;
}

bool NamedEventsForm(int id, uid_t owner) {
  semid_ds info{};
  return StatSemaphoreSet(id, info) == 0 && info.sem_perm.cuid == owner && info.sem_perm.uid == owner &&
         (info.sem_perm.mode & 0777) == kSetMode && info.sem_nsems == kSlots;
}

// The set the file's key names, when `owner` made it for the named events.
int RecordedSet(key_t key, uid_t owner) {
  if (key == IPC_PRIVATE) return -1;
  const int id = ::semget(key, 0, 0);
  return id != -1 && NamedEventsForm(id, owner) ? id : -1;
}

}  // namespace

int MakeSet(int fd) {
  SetHeader left;
  key_t key = IPC_PRIVATE;
  const bool named = ReadSetHeader(fd, left) && left.magic == kMagic && ReadSetKey(fd, key);
  // Until the file is written anew it names no set: a reader that may not take
  // its lock (another user) could otherwise join a set that is being remade.
  const uint8_t invalid = 0;
  if (named && !WriteAt(fd, kValidOffset, &invalid, 1)) return -1;
  int id = named ? RecordedSet(key, ::geteuid()) : -1;
  if (id == -1) id = MakeKeyedSet(static_cast<int>(kSlots), kSetMode, key);
  if (id == -1) return -1;
  const uint8_t valid = 1;
  if (!WriteFreshSetFile(fd, key) || !WriteAt(fd, kValidOffset, &valid, 1)) {
    const int error = errno;
    // Made now or taken over, no process uses it.
    ::semctl(id, 0, IPC_RMID);
    errno = error;
    return -1;
  }
  return id;
}

int MakeKeyedSet(int count, int mode, key_t& key) {
  for (int tries = 0; tries < kKeyTries; ++tries) {
    if (!RandomKey(key)) return -1;
    const int id = ::semget(key, count, IPC_CREAT | IPC_EXCL | mode);
    if (id != -1 || errno != EEXIST) return id;
  }
  errno = EEXIST;
  return -1;
}

bool SetHasKey(int id, key_t key) {
  semid_ds info{};
  return key != IPC_PRIVATE && StatSemaphoreSet(id, info) == 0 && info.sem_perm.__key == key;
}

void RemoveRecordedOwnSet(const EventRecord& record) {
  if (!record.owned() || !record.keyed || record.slot > 0x7FFFFFFFu) return;
  const int id = static_cast<int>(record.slot);
  semid_ds info{};
  if (StatSemaphoreSet(id, info) == 0 && info.sem_perm.__key == record.key && info.sem_perm.cuid == ::geteuid())
    ::semctl(id, 0, IPC_RMID);
}

int JoinRecordedSet(int fd, uid_t owner) {
  SetHeader header;
  key_t key = IPC_PRIVATE;
  if (!ReadSetHeader(fd, header) || !header.usable() || !ReadSetKey(fd, key)) return -1;
  return RecordedSet(key, owner);
}

}  // namespace zk::qal::osdep::named_event
