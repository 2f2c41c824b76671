/*
 * Turns the raw bytes of set files and event files into records and back, and supplies the file
 * locks and kernel queries that go with them. Every transfer goes through one loop that moves all
 * the bytes or fails, at explicit offsets, so the descriptor's file position plays no part.
 * Nothing is cached between calls: the state shared by processes is in the files, and their lock
 * decides whether a process builds a file or joins its users.
 */
#include "zk/qal/osdep/NamedEventFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/Clock.h"

namespace zk::qal::osdep::named_event {

// An empty list, head kNoSlot, passes only with a free count of 0; any other head must be a slot
// below nsems.
bool SetHeader::usable() const {
  return magic == kMagic && valid == 1 && nsems == kSlots && freeCount <= nsems &&
         (head < nsems || (head == kNoSlot && freeCount == 0));
}

namespace {

// Moves all `size` bytes through pread or pwrite, resuming after signals and
// short transfers; false on an error or at the end of the file.
template <typename Byte, typename Transfer>
bool TransferAt(Transfer transfer, int fd, off_t offset, Byte* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = transfer(fd, bytes, size, offset);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early; treating it as progress would loop forever.
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

bool ReadAt(int fd, off_t offset, void* data, size_t size) {
  return TransferAt(::pread, fd, offset, static_cast<char*>(data), size);
}

bool WriteAt(int fd, off_t offset, const void* data, size_t size) {
  return TransferAt(::pwrite, fd, offset, static_cast<const char*>(data), size);
}

bool ReadU32(int fd, off_t offset, uint32_t& value) { return ReadAt(fd, offset, &value, sizeof value); }

bool WriteU32(int fd, off_t offset, uint32_t value) { return WriteAt(fd, offset, &value, sizeof value); }

bool ReadSetHeader(int fd, SetHeader& header) {
  unsigned char bytes[kHeaderSize];
  if (!ReadAt(fd, 0, bytes, sizeof bytes)) return false;
  // The fields after the valid byte sit at unaligned offsets (6, 10, 14), so they are copied out
  // rather than read through a cast pointer.
  std::memcpy(&header.magic, bytes, 4);
  header.valid = bytes[5];
  std::memcpy(&header.nsems, bytes + 6, 4);
  std::memcpy(&header.freeCount, bytes + 10, 4);
  std::memcpy(&header.head, bytes + 14, 4);
  return true;
}

bool WriteFreshSetFile(int fd, key_t key) {
  // Zeroing leaves the valid byte 0, so usable() rejects the file until that byte is set
  // separately.
  unsigned char bytes[kSetFileSize] = {};
  std::memcpy(bytes, &kMagic, 4);
  std::memcpy(bytes + 6, &kSlots, 4);
  std::memcpy(bytes + 10, &kSlots, 4);
  const uint32_t head = 0;
  std::memcpy(bytes + 14, &head, 4);
  for (uint32_t i = 0; i < kSlots; ++i) {
    // Slot 0 links to 1, and slot 127 to all ones, whose low 32 bits are kNoSlot.
    const uint64_t link = i + 1 < kSlots ? i + 1 : ~uint64_t{0};
    std::memcpy(bytes + SlotOffset(i) + 2, &link, 8);
  }
  const int32_t recorded = key;
  std::memcpy(bytes + kKeyOffset, &recorded, 4);
  return WriteAt(fd, 0, bytes, sizeof bytes);
}

bool ReadSetKey(int fd, key_t& key) {
  int32_t recorded = 0;
  if (!ReadAt(fd, kKeyOffset, &recorded, sizeof recorded)) return false;
  key = recorded;
  return true;
}

// Slot 3 starts at 18 + 10 * 3 = 48; slot 127 ends at 1298, where the key begins.
off_t SlotOffset(uint32_t slot) { return kHeaderSize + kSlotSize * static_cast<off_t>(slot); }

bool ReadSlot(int fd, uint32_t slot, SlotRecord& record) {
  unsigned char bytes[kSlotSize];
  if (slot >= kSlots || !ReadAt(fd, SlotOffset(slot), bytes, sizeof bytes)) return false;
  record.inUse = bytes[0];
  record.manual = bytes[1];
  std::memcpy(&record.link, bytes + 2, 8);
  return true;
}

bool FreeSlot(int setFd, uint32_t slot) {
  uint32_t freeCount = 0, head = 0;
  const uint8_t unused[2] = {0, 0};
  if (!ReadU32(setFd, kFreeCountOffset, freeCount) || !WriteU32(setFd, kFreeCountOffset, freeCount + 1) ||
      !ReadU32(setFd, kHeadOffset, head) || !WriteU32(setFd, kHeadOffset, slot) ||
      !WriteAt(setFd, SlotOffset(slot), unused, sizeof unused))
    return false;
  // Freeing into an empty list stores 0x00000000FFFFFFFF, not the all ones of a fresh file, so
  // only the low 32 bits can mark the end.
  const uint64_t link = head;
  return WriteAt(setFd, SlotOffset(slot) + 2, &link, sizeof link);
}

bool ReadEventFile(int fd, EventRecord& record) {
  unsigned char bytes[kOwnedEventFileSize];
  if (!ReadAt(fd, 0, bytes, kEventFileSize)) return false;
  std::memcpy(&record.set, bytes + 1, 4);
  std::memcpy(&record.slot, bytes + 5, 4);
  // A missing key does not fail the read: keyed stays false and the key 0.
  record.keyed = record.owned() && ReadAt(fd, kEventFileSize, bytes + kEventFileSize, 4);
  int32_t key = 0;
  if (record.keyed) std::memcpy(&key, bytes + kEventFileSize, 4);
  record.key = key;
  return true;
}

bool WriteEventFile(int fd, const EventRecord& record) {
  unsigned char bytes[kOwnedEventFileSize] = {};
  std::memcpy(bytes + 1, &record.set, 4);
  std::memcpy(bytes + 5, &record.slot, 4);
  const int32_t key = record.key;
  std::memcpy(bytes + kEventFileSize, &key, 4);
  return WriteAt(fd, 0, bytes, record.keyed ? kOwnedEventFileSize : kEventFileSize);
}

int LockStateFile(int fd, int operation) {
  struct flock range{};
  const int kind = operation & ~LOCK_NB;
  range.l_type = static_cast<short>(kind == LOCK_EX ? F_WRLCK : kind == LOCK_SH ? F_RDLCK : F_UNLCK);
  range.l_whence = SEEK_SET;  // the whole file
  // Unlocking never has to wait, so it takes the non-blocking command too.
  const int command = (operation & LOCK_NB) != 0 || kind == LOCK_UN ? F_OFD_SETLK : F_OFD_SETLKW;
  int result;
  do result = ::fcntl(fd, command, &range);
  while (result != 0 && errno == EINTR);
  return result;
}

int StatSemaphoreSet(int id, semid_ds& info) {
  SemaphoreArgument argument{};
  argument.buf = &info;
  return ::semctl(id, 0, IPC_STAT, argument);
}

bool KernelSetsUsedUp() {
  seminfo info{};
  union {
    seminfo* info;
  } argument{&info};
  // SEM_INFO: the limits, with the sets and semaphores in use in place of two of them.
  if (::semctl(0, 0, SEM_INFO, argument) < 0) return false;
  // SEM_INFO puts the sets in use in semusz and the semaphores in use in semaem. With semmns 32000
  // and 31900 in use, 31900 + 128 exceeds the limit, so the result is true.
  return info.semusz >= info.semmni || info.semaem + static_cast<int>(kSlots) > info.semmns;
}

Claim AcquireStateFile(int fd, bool own) {
  constexpr int kAttempts = 501;
  for (int attempt = 1;; ++attempt) {
    // Exclusive comes first, since a shared lock would also succeed on a file nobody else holds
    // and hide that this process should build it. When own is false the result can only be kUser.
    if (own && LockStateFile(fd, LOCK_EX | LOCK_NB) == 0) return Claim::kCreator;
    if (LockStateFile(fd, LOCK_SH | LOCK_NB) == 0) return Claim::kUser;
    // Recorded as the named events' failure, which callers know by this location.
    if (attempt == kAttempts) exception::ThrowAt<PosixError>("NamedEvent", 342, errno);
    // Both locks failed, so another holder may have the exclusive one; 501 attempts leave 500 such
    // pauses.
    SleepMilliseconds(1);
  }
}

}  // namespace zk::qal::osdep::named_event
